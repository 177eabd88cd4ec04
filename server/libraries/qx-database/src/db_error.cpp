/*
 * Turns a database error into text. An error is a variant with general-purpose slots: two texts,
 * two numbers and an optional driver failure. What a slot holds depends on the variant, so the
 * code that builds an error and the cases here must agree on it. `message` explains the problem
 * and its remedy to an operator, while `debug` gives the variant's name with its raw values. The
 * two builders that take a driver failure also decide whether it becomes the error's cause. A new
 * variant needs an entry in the name list, a message and, if it carries values, a case in `debug`.
 */
#include "qx/database/db_error.hpp"

#include <fmt/format.h>

namespace qx::database {

using V = DbError::Variant;

// Builds an error whose details come from the driver alone; the texts stay empty and the numbers
// 0.
DbError DbError::with_driver(Variant v, PgError failure) {
  // `failure` is copied into the error before it is moved into the cause below. The messages read
  // the copy, so the two steps must keep this order.
  DbError e{v, {}, {}, 0, 0, failure, {}};
  // Connection checks show the driver failure in their message but do not chain it.
  if (v != V::CannotGetDomainConnection)
    e.cause = make_cause(std::move(failure));
  return e;
}

// The role goes into the first text and the schema into the second; `message` builds its GRANT
// statements from them in that order. The driver failure is both shown and chained.
DbError DbError::app_role_not_switchable(std::string role, std::string schema, PgError failure) {
  DbError e{V::AppRoleNotSwitchable, std::move(role), std::move(schema), 0, 0, failure, {}};
  e.cause = make_cause(std::move(failure));
  return e;
}

// Gives the enumerator's own spelling, which `debug` puts in front of the values. The view points
// to a string literal or to fixed text, so it outlives the error.
std::string_view DbError::variant_name() const {
  switch (variant) {
// The name is made from the enumerator itself, so the two cannot drift apart when one is renamed.
// The switch has no default, which lets a compiler with the usual warnings point out a variant
// left out of the list.
#define QX_DB_ERROR_NAME(name)                                                                                         \
  case V::name: return #name;
    QX_DB_ERROR_NAME(MissingBackend)
    QX_DB_ERROR_NAME(InvalidMaxConnections)
    QX_DB_ERROR_NAME(InvalidConnections)
    QX_DB_ERROR_NAME(DatabaseSchemaDoesNotExist)
    QX_DB_ERROR_NAME(DatabaseNeedsUpgrade)
    QX_DB_ERROR_NAME(DatabaseIsNewer)
    QX_DB_ERROR_NAME(DatabaseCorrupted)
    QX_DB_ERROR_NAME(FailedToConnectToDatabase)
    QX_DB_ERROR_NAME(FailedToCreateOrUpgradeDatabaseSchema)
    QX_DB_ERROR_NAME(SqlError)
    QX_DB_ERROR_NAME(MultipleBackends)
    QX_DB_ERROR_NAME(InvalidEdition)
    QX_DB_ERROR_NAME(FailedToCreateOrUpgradeDatabaseEdition)
    QX_DB_ERROR_NAME(CannotUpgradeEdition)
    QX_DB_ERROR_NAME(IncompatibleMajorVersion)
    QX_DB_ERROR_NAME(EmbeddedPostgres)
    QX_DB_ERROR_NAME(AppRoleNotSwitchable)
    QX_DB_ERROR_NAME(UnsupportedPostgresVersion)
    QX_DB_ERROR_NAME(ConnectedRoleBypassesRls)
    QX_DB_ERROR_NAME(UpgraderLacksPermissions)
    QX_DB_ERROR_NAME(MissingSchema)
    QX_DB_ERROR_NAME(CannotGetDomainConnection)
    QX_DB_ERROR_NAME(MissingServerEntry)
    QX_DB_ERROR_NAME(UnknownSchemaEntry)
    QX_DB_ERROR_NAME(MissingSqlitePath)
    QX_DB_ERROR_NAME(MissingCredentials)
    QX_DB_ERROR_NAME(UnexpectedSchemaEntries)
    QX_DB_ERROR_NAME(NoComponentsRegistered)
    QX_DB_ERROR_NAME(MissingComponentEntry)
    QX_DB_ERROR_NAME(NonLocalServerHost)
    QX_DB_ERROR_NAME(ServerBackendNotPostgres)
    QX_DB_ERROR_NAME(ServerSchemaNotAllowed)
    QX_DB_ERROR_NAME(MissingDatabaseDir)
    QX_DB_ERROR_NAME(EmbeddedUsernameNotAllowed)
    QX_DB_ERROR_NAME(ServerUsernameNotBootable)
    QX_DB_ERROR_NAME(ServerPortMismatch)
    QX_DB_ERROR_NAME(ServerAuthenticationFailed)
    QX_DB_ERROR_NAME(ServerAppRoleNotAllowed)
    QX_DB_ERROR_NAME(IdentifierTooLong)
    QX_DB_ERROR_NAME(CreatePreconditionFailed)
    QX_DB_ERROR_NAME(UpgradePreconditionFailed)
#undef QX_DB_ERROR_NAME
  }
  // Reached for a value that has no entry above.
  return "DbError";
}

// The texts use numbered placeholders because several name the same value more than once. Texts
// supplied by the caller are placed in the middle of a sentence, so they should be clauses without
// a full stop at the end.
std::string DbError::message() const {
  const std::string& a = text0;
  const std::string& b = text1;
  // Empty when the error carries no driver failure; the sentence is then printed with nothing in
  // that place.
  const std::string d = driver ? driver->text : std::string();
  switch (variant) {
  case V::MissingBackend:
    return "A database entry needs exactly one backend key (`sqlite:`, `postgres:`, or `mysql:`) holding its "
           "connection options.";
  case V::InvalidMaxConnections:
    return fmt::format("Invalid pool configuration: `max_connections` must be greater than 0 (got {0}). Set "
                       "`max_connections` to a positive value in the database pool configuration.",
                       number0);
  // The first number is the maximum and the second the minimum: 2 and 5 read as `max_connections`
  // (2) having to be at least `min_connections` (5).
  case V::InvalidConnections:
    return fmt::format("Invalid pool configuration: `max_connections` ({0}) must be greater than or equal to "
                       "`min_connections` ({1}). Raise `max_connections` or lower `min_connections` in the database "
                       "pool configuration.",
                       number0, number1);
  // `system_read_error` gives this variant when the system table is missing, which is why the
  // advice is to create the database and not to upgrade it.
  case V::DatabaseSchemaDoesNotExist:
    return "The Quorilex database schema has not been created. Create it with `qxvserver create` on a managed "
           "instance, or `qx_dbmanager db create` directly against an external database.";
  // The text is a whole clause naming both sides, such as "Quorilex database version is '11',
  // binary database version is '12'". An edition that is missing or still to be upgraded is
  // reported through this variant as well.
  case V::DatabaseNeedsUpgrade:
    return fmt::format("The Quorilex database schema is out of date and must be upgraded: {0}. Back up the database, "
                       "then run `qx_dbmanager db upgrade` against it.",
                       a);
  // The two versions sit in different slots: the database's is text and the program's a number. A
  // stored 13 with a program at 12 gives version '13' and then '12'.
  case V::DatabaseIsNewer:
    return fmt::format("The Quorilex database is at version '{0}', but this binary only supports version '{1}' — the "
                       "database was created or upgraded by a newer Quorilex release. Upgrade this binary to a version "
                       "at least as new as the database, or point it at a database created by this binary.",
                       a, number0);
  // The clause says what was wrong in the system table, for example "'db_version' value 'abc' must
  // be an integer" or that the row is missing.
  case V::DatabaseCorrupted:
    return fmt::format("The Quorilex database is corrupted: {0}. Restore from a known-good backup; if none is "
                       "available, create a fresh database (`qxvserver create` or `qx_dbmanager db create`) and "
                       "re-ingest your data.",
                       a);
  case V::FailedToConnectToDatabase:
    return fmt::format("Failed to connect to the database: {0}. Verify the database server is running and reachable, "
                       "and that the configured host, port, credentials, and database name are correct (and that any "
                       "firewall or TLS settings allow the connection).",
                       d);
  // Covers more than the deltas: failures while provisioning roles and schema, creating the system
  // table, locking it, writing the version and granting rights arrive here too. The driver's text
  // is what tells them apart.
  case V::FailedToCreateOrUpgradeDatabaseSchema:
    return fmt::format("Failed to create or upgrade the database schema: {0}. The connecting (upgrader) role may lack "
                       "CREATE/ALTER on the application schema, or a previous run left the schema partially migrated. "
                       "Check the role's privileges and the server logs, then retry the upgrade (`qx_dbmanager db "
                       "upgrade`).",
                       d);
  // Used for queries with no more exact variant, including a pooled connection that could not be
  // had during the component checks.
  case V::SqlError:
    return fmt::format("Database query failed: {0}. This is unexpected — check the server logs and the database "
                       "server's health; if it persists, report it with the surrounding log context.",
                       d);
  case V::MultipleBackends:
    return "A database entry has more than one backend key. Keep exactly one of `sqlite:`, `postgres:`, or `mysql:`.";
  // The first text is the instance's edition and the second the program's. Each occurs several
  // times in the sentence, so swapping them where the error is built would turn the advice round.
  case V::InvalidEdition:
    return fmt::format("This Quorilex instance is edition '{0}', but the binary is edition '{1}'; a '{1}' binary "
                       "cannot run a '{0}' instance. Run the instance with a binary built for the '{0}' edition.",
                       a, b);
  // Concerns the writing of the edition row only. A failure to read it comes from
  // `read_system_value` with that function's own variants.
  case V::FailedToCreateOrUpgradeDatabaseEdition:
    return fmt::format("Failed to create or upgrade the database edition marker: {0}. Check the upgrader role's "
                       "privileges and the server logs, then retry the create/upgrade.",
                       d);
  // Raised when the stored edition is one the upgrade does not know; the text names it and the
  // program's edition.
  case V::CannotUpgradeEdition:
    return fmt::format("Cannot change the Quorilex edition: {0}. Run the binary that matches the instance's current "
                       "edition; in-place edition changes are not performed automatically.",
                       a);
  // The first number is the major version found in the database, the second the program's. Other
  // than with a schema version, there is no path from one to the other, so the advice is a new
  // database.
  case V::IncompatibleMajorVersion:
    return fmt::format("The Quorilex database belongs to major version '{0}' and cannot be opened by major version "
                       "'{1}'. Cross-major upgrade is not supported: back up the existing database, create a fresh one "
                       "with this release (`qxvserver create` or `qx_dbmanager db create`), and re-ingest your data.",
                       number0, number1);
  case V::EmbeddedPostgres:
    return fmt::format("Failed to start the embedded PostgreSQL server: {0}. Ensure the data directory is writable "
                       "and not already in use, the chosen port is free, and the OS has enough System V shared memory "
                       "and semaphores (on macOS inspect `sysctl kern.sysv` and clear orphaned segments with `ipcrm`). "
                       "Check the server logs for the postmaster's startup output.",
                       a);
  // The role appears both in plain quotes and, within the SQL, in double quotes as an identifier.
  // The commands are meant to be run by hand, so the role and the schema must be the real names,
  // not yet quoted.
  case V::AppRoleNotSwitchable:
    return fmt::format("Cannot switch the connection to the row-level-security app role '{0}'. The role must exist and "
                       "the connecting role must be a member of it — run `qx_dbmanager db create` against this "
                       "database, or grant it manually: CREATE ROLE \"{0}\" NOBYPASSRLS; GRANT \"{0}\" TO <connecting "
                       "role>; GRANT USAGE ON SCHEMA \"{1}\" TO \"{0}\"; GRANT SELECT, INSERT, UPDATE, DELETE ON ALL "
                       "TABLES IN SCHEMA \"{1}\" TO \"{0}\". (Underlying error: {2})",
                       a, b, d);
  // Both numbers are in the `server_version_num` form, so a 14.11 server shows as 140011 against
  // 150000.
  case V::UnsupportedPostgresVersion:
    return fmt::format("PostgreSQL server version is too old: server_version_num={0}, but project isolation requires "
                       "{1} or newer. Views are created `WITH (security_invoker = true)` (PostgreSQL 15+) so row-level "
                       "security is evaluated as the querying role rather than the view owner; without it, views over "
                       "RLS tables would bypass project isolation. Upgrade the PostgreSQL server to 15 or newer.",
                       number0, number1);
  // Carries no values: the serving check learns only that the role is a superuser or has
  // BYPASSRLS, not which of the two.
  case V::ConnectedRoleBypassesRls:
    return "The serving PostgreSQL role bypasses row-level security (it is a SUPERUSER or has BYPASSRLS). Serving "
           "connections switch to the app role in `after_connect`; that role must be NOBYPASSRLS. Project isolation "
           "rests entirely on RLS, so a bypassing role would let every project read and write every other project's "
           "rows — with no error. Refusing to start. Recreate the app role NOBYPASSRLS.";
  // The text names the missing right, as in "CREATE on schema" followed by the schema's name.
  case V::UpgraderLacksPermissions:
    return fmt::format("The database upgrader role lacks a privilege schema create/upgrade needs (it must be able to "
                       "create and alter objects in the application schema). Connect the upgrader as a role that owns "
                       "— or has CREATE on — that schema. (Missing: {0})",
                       a);
  case V::MissingSchema:
    return "No schema resolved for the PostgreSQL connection. Component connections derive it from the database name "
           "(`<database>_<component>`) or take an explicit `schema:`; this connection was built with neither. Set "
           "`database:` on the backend entry, or an explicit `schema:`.";
  // The driver's text is part of this message and is not chained as a cause by `with_driver`, so a
  // log that prints the whole chain does not show it twice.
  case V::CannotGetDomainConnection: return fmt::format("Cannot get a connection from the domain's pool: {0}", d);
  case V::MissingServerEntry:
    return "No `database_server:` section in the configuration. This operation needs the privileged server connection "
           "(its target and admin credentials).";
  // `find_component` also uses this variant, for a name under which no component is registered.
  case V::UnknownSchemaEntry:
    return fmt::format("Unknown database schema entry '{0}'. Add an entry named '{0}' to the database configuration.",
                       a);
  case V::MissingSqlitePath:
    return "The `sqlite:` entry has no database file. Set `path:` (or `in_memory: true` for an ephemeral database).";
  case V::MissingCredentials:
    return "Missing database credentials. Set both `username` and `password` in the entry's backend configuration.";
  // The first text lists the entries expected and the second those found, the same order in which
  // `debug` labels them.
  case V::UnexpectedSchemaEntries:
    return fmt::format("Unexpected database schema entries. Expected exactly: {0}. Found: {1}. Adjust the `database` "
                       "configuration to define those entries.",
                       a, b);
  case V::NoComponentsRegistered:
    return "No database schema components are registered. This binary is missing the `qz_database::force_link!()` "
           "anchor, so the linker dropped the component registrations. Add the anchor at the binary's top level.";
  case V::MissingComponentEntry:
    return fmt::format("No configuration entry for database component '{0}'. Every registered component needs its own "
                       "entry under `database:` with its backend connection and credentials.",
                       a);
  case V::NonLocalServerHost:
    return fmt::format("The `database_server:` entry points at non-local host '{0}', so its server is not ours to run. "
                       "Point the `host:` at localhost to boot a server here.",
                       a);
  case V::ServerBackendNotPostgres:
    return "The `database_server:` backend is not PostgreSQL, but the managed server is. Configure the entry under a "
           "`postgres:` key.";
  case V::ServerSchemaNotAllowed:
    return "The `database_server:` entry must not define a `schema:`. It is the privileged server connection and has "
           "no home schema.";
  case V::MissingDatabaseDir:
    return "The database data directory cannot be resolved. Set the QX_DATABASE_DIR environment variable (or "
           "QX_URI_REPOSITORY, whose `database` subdirectory is the default).";
  case V::EmbeddedUsernameNotAllowed:
    return "`${embedded}` is not valid for a component's `username`: the owner role name is the schema name, which is "
           "already the default when the field is omitted.";
  // The doubled braces are how the format library writes single ones, so the reader sees
  // `${embedded}`. The text of the case before it is not formatted and therefore has them single.
  case V::ServerUsernameNotBootable:
    return fmt::format("The booted server's superuser is always 'postgres' — it cannot be named '{0}'. Set the "
                       "`database_server:` `username:` to 'postgres', `${{embedded}}`, or omit it.",
                       a);
  // The port the running server listens on comes first, the configured one second.
  case V::ServerPortMismatch:
    return fmt::format("A database server is already running on the data directory, but it listens on port {0} while "
                       "the `database_server:` URL configures port {1}. Align the URL with the running server, or stop "
                       "the server before starting it on the new port.",
                       number0, number1);
  case V::ServerAuthenticationFailed:
    return fmt::format("The database server rejected the configured admin credentials: {0}. The data directory was "
                       "likely initialized with different credentials (e.g. the secret changed after the first boot). "
                       "Restore the original credentials in the configuration, or re-initialize the data directory "
                       "(destroying its data) so the next boot bakes in the new ones.",
                       a);
  case V::ServerAppRoleNotAllowed:
    return "The `database_server:` entry must not define an `app_role:`. It is the privileged server connection; each "
           "component's own entry carries the app role it provisions and serves with.";
  // The limit is in bytes, not characters, so a name with non-ASCII letters reaches it with fewer
  // than 63 of them.
  case V::IdentifierTooLong:
    return fmt::format("Identifier '{0}' exceeds PostgreSQL's 63-byte limit (it would be silently truncated). Use a "
                       "shorter database name, or set an explicit `schema:` / `app_role:` on the entry.",
                       a);
  // The text is the subject of the sentence and says what was found, where the next case takes
  // what was not.
  case V::CreatePreconditionFailed:
    return fmt::format("Cannot create the database: {0} already present. Create provisions a fresh database; run "
                       "'upgrade' to bring an existing one up to date, or 'drop --force' to remove it first.",
                       a);
  case V::UpgradePreconditionFailed:
    return fmt::format("Cannot upgrade the database: {0} missing. Upgrade works on an existing database; run 'create' "
                       "to provision it first.",
                       a);
  }
  // All the cases above return, so this serves a variant without a message: its bare name is still
  // better than an empty string.
  return std::string(variant_name());
}

// The compact form for logs: the variant's name, then its values. Each variant prints only the
// slots it uses, so unused texts and zeros do not look like data.
std::string DbError::debug() const {
  // `{:?}` puts the text in quotes and escapes what is in it, so a quote or a line break in a
  // driver's message cannot be taken for the end of the value.
  const std::string d = driver ? fmt::format("PgError({:?})", driver->text) : std::string();
  switch (variant) {
  case V::InvalidMaxConnections:
  case V::IncompatibleMajorVersion:
  case V::UnsupportedPostgresVersion:
    // The three variants share a case but not a shape: `InvalidMaxConnections` has one number, as
    // in `InvalidMaxConnections(0)`, and the others two, as in `UnsupportedPostgresVersion(140011,
    // 150000)`.
    return variant == V::InvalidMaxConnections ? fmt::format("{}({})", variant_name(), number0)
                                               : fmt::format("{}({}, {})", variant_name(), number0, number1);
  case V::InvalidConnections: return fmt::format("{}({}, {})", variant_name(), number0, number1);
  // The database's version is text and so appears in quotes, the program's is a number and does
  // not: `DatabaseIsNewer("13", 12)`.
  case V::DatabaseIsNewer: return fmt::format("{}({:?}, {})", variant_name(), text0, number0);
  case V::InvalidEdition: return fmt::format("{}({:?}, {:?})", variant_name(), text0, text1);
  // Two values of the same kind are easy to mix up, so they are labelled here. The doubled braces
  // come out as single ones.
  case V::UnexpectedSchemaEntries:
    return fmt::format("{} {{ expected: {:?}, actual: {:?} }}", variant_name(), text0, text1);
  case V::ServerPortMismatch:
    return fmt::format("{} {{ running: {}, configured: {} }}", variant_name(), number0, number1);
  // `d` is placed without `{:?}` because its text was quoted when it was built; quoting it again
  // would escape those quotes.
  case V::AppRoleNotSwitchable: return fmt::format("{}({:?}, {:?}, {})", variant_name(), text0, text1, d);
  // These variants show the driver failure alone, for example `SqlError(PgError("..."))`. Without
  // one the parentheses stay empty.
  case V::FailedToConnectToDatabase:
  case V::FailedToCreateOrUpgradeDatabaseSchema:
  case V::SqlError:
  case V::FailedToCreateOrUpgradeDatabaseEdition:
  case V::CannotGetDomainConnection: return fmt::format("{}({})", variant_name(), d);
  // The variants from here on carry a single text, which is printed in quotes.
  case V::DatabaseNeedsUpgrade:
  case V::DatabaseCorrupted:
  case V::CannotUpgradeEdition:
  case V::EmbeddedPostgres:
  case V::UpgraderLacksPermissions:
  case V::UnknownSchemaEntry:
  case V::MissingComponentEntry:
  case V::NonLocalServerHost:
  case V::ServerUsernameNotBootable:
  case V::ServerAuthenticationFailed:
  case V::IdentifierTooLong:
  case V::CreatePreconditionFailed:
  case V::UpgradePreconditionFailed: return fmt::format("{}({:?})", variant_name(), text0);
  // For variants whose name says everything. One that carries values but has no case above would
  // also end here, and its values would be missing from the output.
  default: return std::string(variant_name());
  }
}

} // namespace qx::database
