#pragma once
// The two wiring errors of the service framework: a value a service needs is not in its request's
// context, or the request's database connection, transaction or project scope could not be set up.
// Both are faults of the server, never of the caller: every code lies in the 5000s.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qx/database/pg.hpp"
#include "qx/error.hpp"

namespace qx::tower {

// Full type names of the request values that services take from their context, as the wiring errors
// name them.
inline constexpr std::string_view req_ctx_type_name = "qx_tower::ctx_service::ReqCtx";
inline constexpr std::string_view post_commit_actions_type_name = "qx_tower::post_commit::PostCommitActions";
inline constexpr std::string_view domain_connection_type_name =
    "qx_database::domain::DomainConnection<qx_database::domain::Apiserver>";

struct FromHandlerError {
  static constexpr std::string_view type_name = "FromHandlerError";

  // InternalError: a value in the context that cannot be taken out because it is still shared. Steps
  // only read the context, so nothing raises it; its code and message stay in the table of codes.
  enum class Variant : std::uint16_t { NotFound = 5000, InternalError = 5001 };

  Variant variant;
  std::string value_type; // the full name of the value's type

  // A value that is not in the context at all.
  static FromHandlerError not_found(std::string_view value_type) {
    return {Variant::NotFound, std::string(value_type)};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string_view variant_name() const;
  std::string message() const;
  std::string debug() const;
};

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
