#include "qx/queries/lookups_failure.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace qx::queries {

namespace {
// Until the shared classification of driver failures is in: a missing row and everything else.
struct DriverFailure {
  static constexpr std::string_view type_name = "SqlError";
  std::string entity;
  database::PgError failure;

  bool not_found() const { return failure.kind == database::PgError::Kind::RowNotFound; }
  std::uint16_t code() const { return not_found() ? 1001 : 5000; }
  std::string message() const {
    return not_found() ? fmt::format("[{}] The requested entity was not found", entity)
                       : fmt::format("[{}] SQL error: {}", entity, failure.text);
  }
};
} // namespace

QxError statement_failure(std::string_view entity, database::PgError failure) {
  return QxError(DriverFailure{std::string(entity), std::move(failure)});
}

} // namespace qx::queries
