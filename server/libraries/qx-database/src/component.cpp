/*
 * Keeps a process-wide list of database components and provisions, upgrades and checks the schema
 * behind each. State lives in the `quorilex_system` table, whose rows hold the schema version, the
 * edition and the major version; the checks compare them with what the program was built for, and
 * the upgrade brings version and edition up to it. Provisioning comes first, since it creates the
 * roles and the schema that the upgrade grants rights on. The upgrade runs in a transaction its
 * caller owns, provisioning in one of its own, and the serving checks take a pooled connection for
 * each step.
 */
#include "qx/database/component.hpp"

#include <atomic>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/panic.hpp"
#include "qx/database/sql_states.hpp"

namespace qx::database {

using V = DbError::Variant;

namespace {
// Written as PostgreSQL's `server_version_num` gives it: 150000 is 15.0, the first release with
// the `security_invoker` views that row-level security needs here.
constexpr std::uint32_t min_server_version = 150000;

// The body of a DO block between dollar quotes whose tag occurs in none of the names placed in it.
std::string do_block(const std::string& body) {
  std::string tag = "$$";
  // A body containing `$$` gets the tag `$qx1$`, and if that occurs in it too, `$qx2$`, and so on.
  // A tag found inside the body would end the quoted text early.
  for (int n = 1; body.find(tag) != std::string::npos; ++n)
    tag = fmt::format("$qx{}$", n);
  // The spaces keep a `$` at either end of the body from running into the tag.
  return "DO " + tag + " " + body + " " + tag;
}

DbError not_an_integer(std::string_view row, std::string_view value) {
  return DbError::with_text(V::DatabaseCorrupted, fmt::format("'{}' value '{}' must be an integer", row, value));
}

// Reads the first column of the first row as text. No row and a NULL both come back as an empty
// optional, so the caller decides what absence means; a failed query is an error.
asio::awaitable<DbResult<std::optional<std::string>>> single_value(PgConnection& conn, std::string_view sql,
                                                                   const std::vector<PgParam>& params) {
  auto r = co_await conn.query(sql, params);
  if (!r)
    co_return std::unexpected(DbError::with_driver(V::SqlError, std::move(r).error()));
  if (r->rows() == 0 || r->is_null(0, 0))
    co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(r->value(0, 0)));
}

// A node is not changed once it has been published, so readers can walk the list without a lock.
struct RegistryNode {
  const DatabaseComponent* component;
  const RegistryNode* next;
};
std::atomic<const RegistryNode*> registry_head{nullptr};
} // namespace

// Accepts decimal digits with at most one leading `+`: "+7" gives 7, while "", "+", "-1" and "7 "
// give nothing. Callers turn that into a corrupted-database error and do not assume a version.
std::optional<std::uint64_t> parse_schema_version(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits,
    // giving the largest 64-bit value, but a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10)
      return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Separates a database that has no system table yet from a query that went wrong;
// `upgrade_component` and `check_component` test for the first by its variant.
DbError system_read_error(PgError e) {
  if (e.sqlstate == sql_states::undefined_table)
    return DbError::of(V::DatabaseSchemaDoesNotExist);
  return DbError::with_driver(V::SqlError, std::move(e));
}

// Runs the statements one after the other and stops at the first failure. Those before it are not
// undone here: the caller needs a transaction around the call if they must not stay.
asio::awaitable<PgResultOf<void>> run_statements(PgConnection& conn, const Statements& statements) {
  for (std::size_t i = 0; i < statements.size(); ++i) {
    spdlog::debug("Executing batch statement stmt_index={} stmt_total={} sql={}", i + 1, statements.size(),
                  statements[i]);
    if (auto r = co_await conn.execute_script(statements[i]); !r)
      co_return std::unexpected(std::move(r).error());
  }
  co_return PgResultOf<void>{};
}

Statements SchemaSource::install_script() const {
  Statements all;
  // `part` is a copy because the elements of an initializer list are const and could not be moved
  // from. The order matters: triggers and indexes can only be created on tables that exist, and
  // seeds need tables to go into.
  for (auto part : {tables(), triggers(), views(), indexes(), seeds(), row_security()})
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  return all;
}

std::string create_system_table() {
  return "CREATE TABLE IF NOT EXISTS quorilex_system (name text NOT NULL PRIMARY KEY, value text NULL)";
}

// ---- registry ----

void register_component(const DatabaseComponent& component) {
  // Nodes live for the whole process: the registry is only ever added to.
  auto* node = new RegistryNode{&component, registry_head.load(std::memory_order_relaxed)};
  const RegistryNode* expected = node->next;
  // Release order publishes the node's fields together with the pointer, matching the acquire
  // loads of the readers. When another thread got in first, `expected` receives the new head, and
  // the node must be linked to that before the next try, or the other component would drop out of
  // the list.
  while (!registry_head.compare_exchange_weak(expected, node, std::memory_order_release, std::memory_order_relaxed))
    node->next = expected;
}

// Nodes are added at the head, so the component registered last comes first.
std::vector<const DatabaseComponent*> registered_components() {
  std::vector<const DatabaseComponent*> out;
  for (auto* n = registry_head.load(std::memory_order_acquire); n != nullptr; n = n->next)
    out.push_back(n->component);
  return out;
}

// If two components share a name, the one registered last is found.
DbResult<const DatabaseComponent*> find_component(std::string_view name) {
  for (auto* n = registry_head.load(std::memory_order_acquire); n != nullptr; n = n->next)
    if (n->component->name() == name)
      return n->component;
  return std::unexpected(DbError::with_text(V::UnknownSchemaEntry, std::string(name)));
}

// ---- reads and checks ----

asio::awaitable<DbResult<std::optional<std::string>>> read_system_value(PgConnection& conn, std::string_view name) {
  std::vector<PgParam> params{std::string(name)};
  auto r = co_await conn.query("SELECT value FROM quorilex_system WHERE name = $1", params);
  if (!r)
    co_return std::unexpected(system_read_error(std::move(r).error()));
  // The `value` column may be NULL; such a row reads the same as a missing one.
  if (r->rows() == 0 || r->is_null(0, 0))
    co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(r->value(0, 0)));
}

asio::awaitable<DbResult<void>> check_postgres_version(PgConnection& conn) {
  const std::vector<PgParam> none;
  QX_CO_TRY(auto v, co_await single_value(conn, "SELECT current_setting('server_version_num')::int", none));
  // No value counts as version 0 and so fails the comparison below, as 140011 would.
  std::int64_t found = v ? std::stoll(*v) : 0;
  if (found < min_server_version)
    co_return std::unexpected(DbError::with_numbers(V::UnsupportedPostgresVersion, found, min_server_version));
  spdlog::debug("db.check: postgres version OK server_version_num={}", found);
  co_return DbResult<void>{};
}

namespace {
// One pooled connection per statement, as the checks run outside any transaction.
template <class F> asio::awaitable<DbResult<void>> on_connection(PgPool& pool, F step) {
  // The connection is held until `step` has finished. `step` is a by-value parameter kept in this
  // coroutine's frame, so the captures of a lambda that is itself a coroutine stay valid across
  // its suspensions.
  auto conn = co_await pool.acquire();
  if (!conn)
    co_return std::unexpected(DbError::with_driver(V::SqlError, std::move(conn).error()));
  co_return co_await step(**conn);
}
} // namespace

// Decides whether the program may serve from this database, changing nothing in it. The steps go
// from major version through schema version, edition and server version to the role's rights, and
// the first failure is returned, so the operator hears of the most basic mismatch first.
asio::awaitable<DbResult<void>> check_component(const ServingPool& pool, const SchemaSource& source) {
  PgPool& ro = *pool.ro;

  auto major = co_await on_connection(ro, [](PgConnection& c) -> asio::awaitable<DbResult<void>> {
    QX_CO_TRY(auto row, co_await read_system_value(c, "quorilex_version"));
    // A database without the row counts as major version 1. A row that is there must parse: a
    // damaged one is not taken for 1.
    std::uint64_t found = 1;
    if (row) {
      auto parsed = parse_schema_version(*row);
      if (!parsed)
        co_return std::unexpected(not_an_integer("quorilex_version", *row));
      found = *parsed;
    }
    if (found != program_major_version)
      co_return std::unexpected(
          DbError::with_numbers(V::IncompatibleMajorVersion, static_cast<std::int64_t>(found), program_major_version));
    spdlog::debug("db.check: quorilex version OK");
    co_return DbResult<void>{};
  });
  if (!major)
    co_return major;

  const std::uint64_t program = source.schema_version();
  auto schema = co_await on_connection(ro, [program](PgConnection& c) -> asio::awaitable<DbResult<void>> {
    auto row = co_await read_system_value(c, "db_version");
    // A missing table is treated like a missing row at this point, and both end as
    // `DatabaseCorrupted`. A database that has no system table is normally stopped by the major
    // version check above, with `DatabaseSchemaDoesNotExist`.
    if (!row && row.error().variant != V::DatabaseSchemaDoesNotExist)
      co_return std::unexpected(std::move(row).error());
    std::optional<std::string> value = row ? std::move(*row) : std::nullopt;
    if (!value)
      co_return std::unexpected(
          DbError::with_text(V::DatabaseCorrupted, "Missing 'db_version' row in 'quorilex_system'"));
    auto found = parse_schema_version(*value);
    if (!found)
      co_return std::unexpected(not_an_integer("db_version", *value));
    // Only an equal version passes. For a program at 12, a stored 13 means the program is too old,
    // and a stored 11 means the database must be upgraded first; serving does not upgrade it.
    if (*found > program)
      co_return std::unexpected(DbError::database_is_newer(std::to_string(*found), program));
    if (*found < program)
      co_return std::unexpected(
          DbError::with_text(V::DatabaseNeedsUpgrade, fmt::format("Quorilex database version is '{}', binary database "
                                                                  "version is '{}'",
                                                                  *found, program)));
    spdlog::debug("db.check: db version OK");
    co_return DbResult<void>{};
  });
  if (!schema)
    co_return schema;

  auto edition = co_await on_connection(ro, [](PgConnection& c) -> asio::awaitable<DbResult<void>> {
    QX_CO_TRY(auto row, co_await read_system_value(c, "edition"));
    if (!row)
      co_return std::unexpected(
          DbError::with_text(V::DatabaseNeedsUpgrade,
                             fmt::format("instance edition is undefined, binary edition is '{}'", program_edition)));
    // Tested before the unknown editions because it can be mended: `upgrade_component` moves this
    // edition to the program's own, whereas an unknown one is refused there too.
    if (is_opensource_edition(*row))
      co_return std::unexpected(
          DbError::with_text(V::DatabaseNeedsUpgrade, fmt::format("instance edition is '{}', binary edition is '{}'",
                                                                  opensource_edition, program_edition)));
    // Known and not the other edition: the program's own.
    if (!is_known_edition(*row))
      co_return std::unexpected(DbError::with_text(V::InvalidEdition, *row, std::string(program_edition)));
    spdlog::debug("db.check: edition OK");
    co_return DbResult<void>{};
  });
  if (!edition)
    co_return edition;

  auto version = co_await on_connection(ro, [](PgConnection& c) { return check_postgres_version(c); });
  if (!version)
    co_return version;

  // Row-level security does not apply to superusers or to roles with BYPASSRLS, and queries would
  // not fail but return too many rows, so this has to be found before serving. `current_user` is
  // the role in effect after a SET ROLE, hence the role the queries run as, not the one that
  // logged in.
  co_return co_await on_connection(ro, [](PgConnection& c) -> asio::awaitable<DbResult<void>> {
    const std::vector<PgParam> none;
    QX_CO_TRY(auto bypass, co_await single_value(
                               c, "SELECT rolsuper OR rolbypassrls FROM pg_roles WHERE rolname = current_user", none));
    // `t` is PostgreSQL's text form of a true boolean.
    if (bypass && *bypass == "t")
      co_return std::unexpected(DbError::of(V::ConnectedRoleBypassesRls));
    spdlog::debug("db.pool.check: serving RLS posture OK");
    co_return DbResult<void>{};
  });
}

// Checks, before an upgrade is tried, that the server is new enough and that the connecting role
// may create objects in the component's schema.
asio::awaitable<DbResult<void>> check_component_upgrader(const ComponentConnection& conn) {
  const std::string schema = conn.schema.value_or("");
  auto version = co_await on_connection(*conn.pool, [](PgConnection& c) { return check_postgres_version(c); });
  if (!version)
    co_return version;
  co_return co_await on_connection(*conn.pool, [&](PgConnection& c) -> asio::awaitable<DbResult<void>> {
    // The schema name is passed as a bound text value and so must not be quoted as an identifier.
    // For a schema that does not exist PostgreSQL raises an error, which comes back as `SqlError`,
    // not as a missing privilege.
    std::vector<PgParam> params{schema};
    QX_CO_TRY(auto allowed,
              co_await single_value(c, "SELECT has_schema_privilege(current_user, $1, 'CREATE')", params));
    if (!allowed || *allowed != "t")
      co_return std::unexpected(DbError::with_text(V::UpgraderLacksPermissions, "CREATE on schema " + schema));
    spdlog::debug("db.pool.check: upgrader permissions OK");
    co_return DbResult<void>{};
  });
}

// Brings the schema and the edition to the program's level and renews the app role's rights. `tx`
// must be inside an open transaction, which LOCK TABLE requires. Nothing is committed here: on an
// error the caller has to roll back, or the steps already done would be kept.
asio::awaitable<DbResult<void>> upgrade_component(const ComponentConnection& conn, PgConnection& tx,
                                                  const SchemaSource& source, UpgradeSteps own_steps) {
  auto schema_failed = [](PgError e) {
    return std::unexpected(DbError::with_driver(V::FailedToCreateOrUpgradeDatabaseSchema, std::move(e)));
  };
  spdlog::info("Starting database upgrade");
  // Created before anything else, so that even an empty database has a table to lock and to read
  // the version from.
  const Statements create = {create_system_table()};
  if (auto r = co_await run_statements(tx, create); !r)
    co_return schema_failed(std::move(r).error());
  // This mode conflicts with every other table lock and is held until the transaction ends. A
  // second upgrade started at the same time waits here and reads the version only after the first
  // has finished, so the two do not apply the same deltas.
  const Statements lock = {"LOCK TABLE quorilex_system IN ACCESS EXCLUSIVE MODE"};
  if (auto r = co_await run_statements(tx, lock); !r)
    co_return schema_failed(std::move(r).error());

  const std::uint64_t program = source.schema_version();
  auto stored_row = co_await read_system_value(tx, "db_version");
  if (!stored_row && stored_row.error().variant != V::DatabaseSchemaDoesNotExist)
    co_return std::unexpected(std::move(stored_row).error());
  // Stays empty when there is no version, which selects the fresh install below. A value that
  // cannot be parsed is an error instead, so the install script is not run over an existing
  // schema.
  std::optional<std::uint64_t> stored;
  if (stored_row && *stored_row) {
    stored = parse_schema_version(**stored_row);
    if (!stored)
      co_return std::unexpected(not_an_integer("db_version", **stored_row));
  }

  // Inserts the row after a fresh install and overwrites it after an upgrade. It records the
  // program's version, so it must run only once the schema has reached it.
  auto write_version = [&]() -> asio::awaitable<PgResultOf<void>> {
    std::vector<PgParam> params{std::string("db_version"), std::to_string(program)};
    QX_CO_CHECK(co_await tx.query("INSERT INTO quorilex_system (name, value) VALUES ($1, $2) ON CONFLICT (name) DO "
                                  "UPDATE SET value = EXCLUDED.value",
                                  params));
    co_return PgResultOf<void>{};
  };

  if (!stored) {
    spdlog::info("No existing schema found, creating fresh install version={}", program);
    if (auto r = co_await run_statements(tx, source.install_script()); !r)
      co_return schema_failed(std::move(r).error());
    if (auto r = co_await write_version(); !r)
      co_return schema_failed(std::move(r).error());
    spdlog::info("Fresh schema created version={}", program);
  } else if (*stored == program) {
    spdlog::debug("Schema version is up to date version={}", *stored);
  } else if (*stored > program) {
    spdlog::warn("Database is newer than binary database_version={} binary_version={}", *stored, program);
    // A schema is not taken back to an older version; the upgrade ends before touching the
    // component's own tables.
    co_return std::unexpected(DbError::database_is_newer(std::to_string(*stored), program));
  } else {
    spdlog::info("Upgrading schema from={} to={}", *stored, program);
    // Derived objects are dropped before the deltas and created again after them. PostgreSQL
    // refuses, for instance, to drop a column that a view still uses, and the new definitions may
    // need columns the deltas add.
    auto derived = source.derived_objects();
    if (!derived.drops.empty()) {
      if (auto r = co_await run_statements(tx, derived.drops); !r)
        co_return schema_failed(std::move(r).error());
      spdlog::debug("Derived objects dropped count={}", derived.drops.size());
    }
    // Applies one delta per version, in order: going from 3 to 5 runs the deltas for 4 and then 5.
    // The stored version is written once, after the last of them.
    for (std::uint64_t target = *stored + 1; target <= program; ++target) {
      auto delta = source.delta(target);
      // A gap in the deltas is a mistake in the program and not a state of the database, so it
      // ends the process instead of being returned as an error.
      if (!delta)
        common::panic(fmt::format("No delta migration for version {}", target));
      if (auto r = co_await run_statements(tx, *delta); !r)
        co_return schema_failed(std::move(r).error());
      spdlog::info("Schema delta applied target={}", target);
    }
    if (auto r = co_await write_version(); !r)
      co_return schema_failed(std::move(r).error());
    if (!derived.creates.empty()) {
      if (auto r = co_await run_statements(tx, derived.creates); !r)
        co_return schema_failed(std::move(r).error());
      spdlog::debug("Derived objects rebuilt count={}", derived.creates.size());
    }
  }

  // The edition is handled apart from the schema version, so a database whose schema is already
  // current can still change edition here.
  QX_CO_TRY(auto edition, co_await read_system_value(tx, "edition"));
  auto edition_failed = [](PgError e) {
    return std::unexpected(DbError::with_driver(V::FailedToCreateOrUpgradeDatabaseEdition, std::move(e)));
  };
  if (!edition) {
    spdlog::info("Setting initial edition edition={}", program_edition);
    std::vector<PgParam> params{std::string("edition"), std::string(program_edition)};
    if (auto r = co_await tx.query("INSERT INTO quorilex_system (name, value) VALUES ($1, $2)", params); !r)
      co_return edition_failed(std::move(r).error());
  } else if (is_opensource_edition(*edition)) {
    spdlog::info("Upgrading edition from={} to={}", opensource_edition, program_edition);
    std::vector<PgParam> params{std::string(program_edition), std::string("edition")};
    if (auto r = co_await tx.query("UPDATE quorilex_system SET value = $1 WHERE name = $2", params); !r)
      co_return edition_failed(std::move(r).error());
  } else if (is_known_edition(*edition)) {
    spdlog::debug("Edition is up to date edition={}", program_edition);
  } else {
    // An edition the program does not know is left as it is and fails the upgrade, since nothing
    // says how its data would have to change.
    spdlog::warn("Incompatible edition instance={} runtime={}", *edition, program_edition);
    co_return std::unexpected(
        DbError::with_text(V::CannotUpgradeEdition, fmt::format("instance edition is '{}' cannot be upgraded to '{}'",
                                                                *edition, program_edition)));
  }

  // Names in a GRANT cannot be bound parameters, so they go into the statement text as quoted
  // identifiers.
  const std::string schema = quote_identifier(conn.schema.value_or(""));
  const std::string role = quote_identifier(conn.app_role);
  // These run at every upgrade, also when the schema was current. The grant on all tables reaches
  // only tables that exist now, so it has to follow the install or the deltas; the default
  // privileges cover tables the same role creates in the schema later.
  Statements grants = {
      fmt::format("GRANT USAGE ON SCHEMA {} TO {}", schema, role),
      fmt::format("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA {} TO {}", schema, role),
      fmt::format("ALTER DEFAULT PRIVILEGES IN SCHEMA {} GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO {}", schema,
                  role),
  };
  if (auto r = co_await run_statements(tx, grants); !r)
    co_return schema_failed(std::move(r).error());
  spdlog::debug("Granted RLS app role privileges role={}", conn.app_role);
  // Optional further work of a component. It runs in the same transaction and after the grants, so
  // its failure fails the whole upgrade.
  if (own_steps)
    QX_CO_CHECK(co_await own_steps(tx));
  spdlog::info("Database upgrade complete");
  co_return DbResult<void>{};
}

// Creates the owner role, the schema and the app role in one transaction, so a failure half-way
// leaves none of them behind. It can be repeated on a server that already has them.
asio::awaitable<DbResult<void>> provision_component(PgPool& server, const ProvisionParams& p) {
  auto failed = [](PgError e) {
    return std::unexpected(DbError::with_driver(V::FailedToCreateOrUpgradeDatabaseSchema, std::move(e)));
  };
  auto conn = co_await server.acquire();
  if (!conn)
    co_return failed(std::move(conn).error());
  auto tx = co_await PgTransaction::begin(std::move(*conn));
  if (!tx)
    co_return failed(std::move(tx).error());

  // The password travels as a bound value into a transaction-local setting, never in statement text.
  const std::string setting = "qx.owner_password";
  // A DO block takes no bound parameters, which is why the block below reads the password with
  // `current_setting`. It has to run in this same transaction: the last argument, `true`, makes
  // the setting end with it, so the pooled connection does not carry the password on.
  std::vector<PgParam> params{setting, p.owner_password};
  if (auto r = co_await tx->connection().query("SELECT set_config($1, $2, true)", params); !r)
    co_return failed(std::move(r).error());

  // Inside the DO blocks names are needed as string values, for `format` and for comparisons with
  // `pg_roles`, so they are quoted as literals. Where a name stands directly in a statement it is
  // quoted as an identifier instead.
  const std::string owner = quote_literal(p.owner), key = quote_literal(setting), app = quote_literal(p.app_role);
  // The owner must exist before the schema it is to own, and the app role before it is granted to
  // the owner, who needs that membership to switch to it. If the owner exists already, a superuser
  // leaves it alone with a warning, an admin who is a member of it tries to set its password, and
  // anyone else gets an exception. Catching the duplicate inside a block undoes only that block,
  // so the transaction goes on.
  Statements statements = {
      do_block(fmt::format(
          "BEGIN EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L', {0}, current_setting({1})); IF NOT (SELECT "
          "rolsuper FROM pg_roles WHERE rolname = current_user) THEN EXECUTE format('GRANT %I TO CURRENT_USER', {0}); "
          "END IF; EXCEPTION WHEN duplicate_object OR unique_violation THEN IF (SELECT rolsuper FROM pg_roles WHERE "
          "rolname = current_user) THEN RAISE WARNING 'role % already exists; leaving it untouched (its password is "
          "not converged)', {0}; ELSIF pg_has_role(current_user, {0}, 'MEMBER') THEN BEGIN EXECUTE format('ALTER ROLE "
          "%I WITH PASSWORD %L', {0}, current_setting({1})); EXCEPTION WHEN insufficient_privilege THEN RAISE WARNING "
          "'role % already exists and is not alterable by %: %; continuing with its existing password', {0}, "
          "current_user, SQLERRM; END; ELSE RAISE EXCEPTION 'role % already exists and was not provisioned by %; to "
          "adopt a pre-created role, GRANT it to this admin first', {0}, current_user; END IF; END",
          owner, key)),
      fmt::format("CREATE SCHEMA IF NOT EXISTS {} AUTHORIZATION {}", quote_identifier(p.schema),
                  quote_identifier(p.owner)),
      do_block(
          fmt::format("BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = {0}) THEN BEGIN CREATE ROLE {1} "
                      "NOBYPASSRLS; EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END; END IF; END",
                      app, quote_identifier(p.app_role))),
      do_block(fmt::format("BEGIN IF NOT pg_has_role({0}, {1}, 'MEMBER') THEN EXECUTE format('GRANT %I TO %I', {1}, "
                           "{0}); END IF; END",
                           owner, app)),
  };
  if (auto r = co_await run_statements(tx->connection(), statements); !r)
    co_return failed(std::move(r).error());
  // The roles and the schema become visible to other connections only here.
  if (auto r = co_await tx->commit(); !r)
    co_return failed(std::move(r).error());
  spdlog::debug("Provisioned schema, owner and app role owner={} schema={} role={}", p.owner, p.schema, p.app_role);
  co_return DbResult<void>{};
}

// ---- default component operations ----

asio::awaitable<DbResult<void>> DatabaseComponent::provision(PgPool& server, const ProvisionParams& params) const {
  return provision_component(server, params);
}
asio::awaitable<DbResult<void>> DatabaseComponent::check_upgrader(const ComponentConnection& conn) const {
  return check_component_upgrader(conn);
}
asio::awaitable<DbResult<void>> DatabaseComponent::upgrade(const ComponentConnection& conn, PgConnection& tx) const {
  return upgrade_component(conn, tx, schema_source());
}
asio::awaitable<DbResult<void>> DatabaseComponent::check(const ServingPool& pool) const {
  return check_component(pool, schema_source());
}
asio::awaitable<DbResult<void>> DatabaseComponent::final_hook(const ComponentConnection&) const {
  co_return DbResult<void>{};
}

} // namespace qx::database
