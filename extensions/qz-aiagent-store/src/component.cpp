#include "qz/aiagent/component.hpp"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/database/pool.hpp"
#include "qz/aiagent/baseline.hpp"
#include "qz/aiagent/schema.hpp"
#include "qz/aiagent/statements.hpp"

namespace qz::aiagent {

using database::DbError;
using database::DbResult;
using database::PgConnection;
using V = DbError::Variant;

namespace {

spdlog::logger& upgrade_log() { return qx::common::log_target("qx_database::components::upgrade"); }

DbError not_an_integer(std::string_view value) {
  return DbError::with_text(V::DatabaseCorrupted,
                            fmt::format("'{}' value '{}' must be an integer", "db_version", value));
}

// The stored version: none when the table or the row is missing.
asio::awaitable<DbResult<std::optional<std::uint64_t>>> stored_version(PgConnection& conn) {
  auto row = co_await database::read_system_value(conn, "db_version");
  if (!row && row.error().variant != V::DatabaseSchemaDoesNotExist)
    co_return std::unexpected(std::move(row).error());
  if (!row || !*row)
    co_return std::optional<std::uint64_t>{};
  auto version = database::parse_schema_version(**row);
  if (!version)
    co_return std::unexpected(not_an_integer(**row));
  co_return version;
}

std::unexpected<DbError> schema_failed(database::PgError e) {
  return std::unexpected(DbError::with_driver(V::FailedToCreateOrUpgradeDatabaseSchema, std::move(e)));
}

} // namespace

void register_agent_store_component() {
  static std::once_flag once;
  std::call_once(once, [] { database::register_component(agent_store_component()); });
}

database::Statements AgentStoreSchemaSource::tables() const { return collect_tables(SqlBackend::Postgres); }
database::Statements AgentStoreSchemaSource::indexes() const { return collect_indexes(SqlBackend::Postgres); }

const database::SchemaSource& AgentStoreComponent::schema_source() const {
  static const AgentStoreSchemaSource source;
  return source;
}

const AgentStoreComponent& agent_store_component() {
  static const AgentStoreComponent component;
  return component;
}

asio::awaitable<DbResult<void>> AgentStoreComponent::check_upgrader(const database::ComponentConnection&) const {
  co_return DbResult<void>{};
}

asio::awaitable<DbResult<void>> AgentStoreComponent::upgrade(const database::ComponentConnection& conn,
                                                             PgConnection& tx) const {
  return agent_store_upgrade(conn, tx);
}

asio::awaitable<DbResult<void>> AgentStoreComponent::check(const database::ServingPool& pool) const {
  auto conn = co_await pool.ro->acquire();
  if (!conn)
    co_return std::unexpected(DbError::with_driver(V::SqlError, std::move(conn).error()));
  co_return co_await agent_store_check(**conn);
}

asio::awaitable<DbResult<void>> AgentStoreComponent::final_hook(const database::ComponentConnection& conn) const {
  co_return co_await agent_store_bootstrap(*conn.pool);
}

asio::awaitable<database::PgResultOf<void>> run_batch(PgConnection& conn, const database::Statements& statements) {
  auto& log = qx::common::log_target("qx_database::dynamic::connection");
  for (std::size_t i = 0; i < statements.size(); ++i) {
    log.debug("Executing batch statement stmt_index={} stmt_total={} sql={}", i + 1, statements.size(), statements[i]);
    if (auto r = co_await conn.execute_script(statements[i]); !r)
      co_return std::unexpected(std::move(r).error());
  }
  co_return database::PgResultOf<void>{};
}

asio::awaitable<DbResult<void>> agent_store_check(PgConnection& conn) {
  constexpr std::uint64_t expected = AgentStoreSchemaSource::version;
  QX_CO_TRY(auto found, co_await stored_version(conn));
  if (!found)
    co_return std::unexpected(
        DbError::with_text(V::DatabaseCorrupted, "Missing 'db_version' row in 'quorilex_system'"));
  if (*found < expected)
    co_return std::unexpected(DbError::with_text(
        V::DatabaseNeedsUpgrade,
        fmt::format("Quorilex database version is '{}', binary database version is '{}'", *found, expected)));
  if (*found > expected)
    co_return std::unexpected(DbError::database_is_newer(std::to_string(*found), expected));
  co_return DbResult<void>{};
}

asio::awaitable<DbResult<void>> agent_store_upgrade(const database::ComponentConnection& conn, PgConnection& tx) {
  const auto& source = agent_store_component().schema_source();
  const database::Statements create = {database::create_system_table()};
  if (auto r = co_await run_batch(tx, create); !r)
    co_return schema_failed(std::move(r).error());
  // Upgrades of this schema wait for each other here, until the first one's transaction ends.
  const database::Statements lock = {"LOCK TABLE quorilex_system IN ACCESS EXCLUSIVE MODE"};
  if (auto r = co_await run_batch(tx, lock); !r)
    co_return schema_failed(std::move(r).error());

  const std::uint64_t program = source.schema_version();
  QX_CO_TRY(auto stored, co_await stored_version(tx));

  auto write_version = [&]() -> asio::awaitable<database::PgResultOf<void>> {
    QX_CO_CHECK(co_await qx::queries::run_text(tx, system_version_upsert(program)));
    co_return database::PgResultOf<void>{};
  };

  auto& log = upgrade_log();
  if (!stored) {
    log.info("No existing schema found, creating fresh install version={}", program);
    if (auto r = co_await run_batch(tx, source.install_script()); !r)
      co_return schema_failed(std::move(r).error());
    if (auto r = co_await write_version(); !r)
      co_return schema_failed(std::move(r).error());
    log.info("Fresh schema created version={}", program);
  } else if (*stored == program) {
    log.debug("Schema version is up to date version={}", program);
  } else if (*stored > program) {
    log.warn("Database is newer than binary database_version={} binary_version={}", *stored, program);
    co_return std::unexpected(DbError::database_is_newer(std::to_string(*stored), program));
  } else {
    log.info("Upgrading schema from={} to={}", *stored, program);
    auto derived = source.derived_objects();
    if (!derived.drops.empty()) {
      if (auto r = co_await run_batch(tx, derived.drops); !r)
        co_return schema_failed(std::move(r).error());
      log.debug("Derived objects dropped count={}", derived.drops.size());
    }
    for (std::uint64_t target = *stored + 1; target <= program; ++target) {
      const database::Statements delta = source.delta(target).value_or(database::Statements{});
      if (auto r = co_await run_batch(tx, delta); !r)
        co_return schema_failed(std::move(r).error());
      log.info("Schema delta applied target={}", target);
    }
    if (auto r = co_await write_version(); !r)
      co_return schema_failed(std::move(r).error());
    if (!derived.creates.empty()) {
      if (auto r = co_await run_batch(tx, derived.creates); !r)
        co_return schema_failed(std::move(r).error());
      log.debug("Derived objects rebuilt count={}", derived.creates.size());
    }
  }

  const std::string schema = database::quote_identifier(conn.schema.value_or(""));
  const std::string role = database::quote_identifier(conn.app_role);
  const database::Statements grants = {
      fmt::format("GRANT USAGE ON SCHEMA {} TO {}", schema, role),
      fmt::format("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA {} TO {}", schema, role),
      fmt::format("ALTER DEFAULT PRIVILEGES IN SCHEMA {} GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO {}", schema,
                  role),
  };
  if (auto r = co_await run_batch(tx, grants); !r)
    co_return schema_failed(std::move(r).error());
  log.debug("Granted RLS app role privileges role={}", conn.app_role);
  co_return DbResult<void>{};
}

} // namespace qz::aiagent
