#pragma once
// The failure of building or running a catalog statement.

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::queries {

struct SqlError {
  static constexpr std::string_view type_name = "SqlError";

  enum class Variant : std::uint16_t {
    TypeNotFound = 5001,
    QueryError = 5002,
    SelectVersionsNew = 5003,
  };

  Variant variant;
  // TypeNotFound: the type's name and the relation; QueryError: the builder's reason.
  std::string text0, text1;

  // A statement that could not be built, with the builder's reason.
  static SqlError query_error(std::string reason) { return {Variant::QueryError, std::move(reason), {}}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
};

} // namespace qx::queries
