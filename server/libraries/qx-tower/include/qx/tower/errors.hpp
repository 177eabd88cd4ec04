#pragma once
// The wiring error of the service framework: the request's database connection, transaction or
// project scope could not be set up. A fault of the server, never of the caller: every code lies in
// the 5000s. (A value a service needs is a member of its typed context, so its absence cannot be met
// at run time.)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qx/database/pg.hpp"
#include "qx/error.hpp"

namespace qx::tower {

struct ConnectionError {
  static constexpr std::string_view type_name = "ConnectionError";

  enum class Variant : std::uint16_t {
    CannotGetConnection = 5000,
    CannotBeginTransaction = 5001,
    CannotCommitTransaction = 5002,
    ConnectionLost = 5003,
    CannotSetProjectScope = 5004,
    ProjectScopeUnresolved = 5005,
    CannotBypassProjectScope = 5006,
  };

  Variant variant;
  std::optional<database::PgError> driver; // every variant but ConnectionLost and ProjectScopeUnresolved
  std::shared_ptr<const ErrorCause> cause; // the driver failure, as this error's source

  static ConnectionError of(Variant v) { return {v, std::nullopt, nullptr}; }
  static ConnectionError with_driver(Variant v, database::PgError failure);

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string_view variant_name() const;
  std::string message() const;
  std::string debug() const;
  const ErrorCause* source() const { return cause.get(); }
};

} // namespace qx::tower
