#pragma once
// The one error of the database layer: every variant has a fixed code and a message written for the
// operator, saying what went wrong and what to do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qx/database/pg.hpp"

namespace qx::database {

struct DbError {
  static constexpr std::string_view type_name = "DbError";

  enum class Variant : std::uint16_t {
    MissingBackend = 0,
    InvalidMaxConnections = 1,
    InvalidConnections = 2,
    DatabaseSchemaDoesNotExist = 5000,
    DatabaseNeedsUpgrade = 5001,
    DatabaseIsNewer = 5002,
    DatabaseCorrupted = 5003,
    FailedToConnectToDatabase = 5007,
    FailedToCreateOrUpgradeDatabaseSchema = 5008,
    SqlError = 5009,
    MultipleBackends = 5013,
    InvalidEdition = 5014,
    FailedToCreateOrUpgradeDatabaseEdition = 5015,
    CannotUpgradeEdition = 5016,
    IncompatibleMajorVersion = 5017,
    EmbeddedPostgres = 5018,
    AppRoleNotSwitchable = 5019,
    UnsupportedPostgresVersion = 5020,
    ConnectedRoleBypassesRls = 5021,
    UpgraderLacksPermissions = 5022,
    MissingSchema = 5023,
    CannotGetDomainConnection = 5024,
    MissingServerEntry = 5025,
    UnknownSchemaEntry = 5027,
    MissingSqlitePath = 5028,
    MissingCredentials = 5029,
    UnexpectedSchemaEntries = 5031,
    NoComponentsRegistered = 5032,
    MissingComponentEntry = 5033,
    NonLocalServerHost = 5034,
    ServerBackendNotPostgres = 5035,
    ServerSchemaNotAllowed = 5036,
    MissingDatabaseDir = 5037,
    EmbeddedUsernameNotAllowed = 5038,
    ServerUsernameNotBootable = 5039,
    ServerPortMismatch = 5040,
    ServerAuthenticationFailed = 5041,
    ServerAppRoleNotAllowed = 5042,
    IdentifierTooLong = 5043,
    CreatePreconditionFailed = 5044,
    UpgradePreconditionFailed = 5045,
  };

  Variant variant;
  // The variant's fields in order: texts first, then numbers; a driver failure apart.
  std::string text0, text1;
  std::int64_t number0 = 0, number1 = 0;
  std::optional<PgError> driver;
  std::shared_ptr<const ErrorCause> cause; // the driver failure, where the variant exposes it

  static DbError of(Variant v) { return {v, {}, {}, 0, 0, {}, {}}; }
  static DbError with_text(Variant v, std::string a, std::string b = {}) {
    return {v, std::move(a), std::move(b), 0, 0, {}, {}};
  }
  static DbError with_numbers(Variant v, std::int64_t a, std::int64_t b = 0) { return {v, {}, {}, a, b, {}, {}}; }
  static DbError with_driver(Variant v, PgError failure);
  static DbError app_role_not_switchable(std::string role, std::string schema, PgError failure);
  static DbError database_is_newer(std::string found, std::uint64_t supported) {
    return {Variant::DatabaseIsNewer, std::move(found), {}, static_cast<std::int64_t>(supported), 0, {}, {}};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string_view variant_name() const;
  std::string message() const;
  std::string debug() const;
  // The driver failure, for the variants that expose it as their cause.
  const ErrorCause* source() const { return cause.get(); }
};

} // namespace qx::database
