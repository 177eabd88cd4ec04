#pragma once
// Database components: a schema the server owns, with what it takes to provision, install, upgrade
// and check it. The catalog is the component "apiserver"; the agent store is another.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/database/db_error.hpp"
#include "qx/database/pool.hpp"
#include "qx/database/serving.hpp"

namespace qx::database {

using Statements = std::vector<std::string>;

// A component's schema definition, PostgreSQL dialect; every list holds one SQL command per entry.
class SchemaSource {
public:
  virtual ~SchemaSource() = default;
  virtual std::uint64_t schema_version() const = 0;
  virtual Statements tables() const = 0;
  virtual Statements triggers() const = 0;
  virtual Statements views() const = 0;
  virtual Statements indexes() const = 0;
  virtual Statements seeds() const = 0;
  virtual Statements row_security() const = 0;
  // The statements that move the schema from version - 1 to version; none when the source has none.
  virtual std::optional<Statements> delta(std::uint64_t version) const = 0;

  struct DerivedObjects {
    Statements drops;   // drop every trigger and view when it exists
    Statements creates; // and create them again
  };
  virtual DerivedObjects derived_objects() const = 0;

  // Tables, triggers, views, indexes, seeds, then row-level security; a source with a composer of its
  // own answers through it.
  virtual Statements install_script() const;
};

// The system table holding the schema's own state: "quorilex_version", "db_version", "edition".
std::string create_system_table();

constexpr std::uint64_t program_major_version = 2;
// The two editions a database may carry: the running program's, and the other one, which the upgrade
// moves to the program's. Names compare byte for byte: no case folding, no trimming.
constexpr std::string_view enterprise_edition = "enterprise";
constexpr std::string_view opensource_edition = "opensource";
constexpr std::string_view program_edition = enterprise_edition;

constexpr bool is_known_edition(std::string_view text) {
  return text == enterprise_edition || text == opensource_edition;
}
constexpr bool is_opensource_edition(std::string_view text) { return text == opensource_edition; }

class DatabaseComponent;

struct ProvisionParams {
  std::string schema;
  std::string owner;
  std::string owner_password; // never written into a statement or a log line
  std::string app_role;
};

// A component's connection as configured: the application role, the schema and a pool.
struct ComponentConnection {
  std::string app_role;
  std::optional<std::string> schema;
  std::shared_ptr<PgPool> pool;
};

template <class T> using DbResult = std::expected<T, DbError>;

class DatabaseComponent {
public:
  virtual ~DatabaseComponent() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view schema_name() const = 0;
  virtual const SchemaSource& schema_source() const = 0;

  virtual asio::awaitable<DbResult<void>> provision(PgPool& server, const ProvisionParams& params) const;
  virtual asio::awaitable<DbResult<void>> check_upgrader(const ComponentConnection& conn) const;
  // Runs inside the caller's transaction on the component connection; the caller commits.
  virtual asio::awaitable<DbResult<void>> upgrade(const ComponentConnection& conn, PgConnection& tx) const;
  virtual asio::awaitable<DbResult<void>> check(const ServingPool& pool) const;
  // Runs after the upgrade was committed, on the component's connection (its pool has the schema on
  // its search path); nothing by default.
  virtual asio::awaitable<DbResult<void>> final_hook(const ComponentConnection& conn) const;
};

// The process-wide registry, filled while the program starts; the newest registration comes first.
void register_component(const DatabaseComponent& component);
std::vector<const DatabaseComponent*> registered_components();
DbResult<const DatabaseComponent*> find_component(std::string_view name);

// A stored schema version: unsigned decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_schema_version(std::string_view text);

// The failure of a read of the system table: a missing table means the schema was never installed
// (DatabaseSchemaDoesNotExist); anything else is SqlError carrying the driver's failure.
DbError system_read_error(PgError failure);
// Runs each text as one statement without parameters, in order, logging each at debug level; the
// first failure ends the list.
asio::awaitable<PgResultOf<void>> run_statements(PgConnection& conn, const Statements& statements);

// A row of the system table, read on a connection (a pool's or a transaction's). A missing table is
// DatabaseSchemaDoesNotExist; any other failure SqlError.
asio::awaitable<DbResult<std::optional<std::string>>> read_system_value(PgConnection& conn, std::string_view name);
// The server must be PostgreSQL 15 or newer.
asio::awaitable<DbResult<void>> check_postgres_version(PgConnection& conn);

// The start-up checks of a component: major version, schema version, edition, server version and a
// serving role subject to row-level security.
asio::awaitable<DbResult<void>> check_component(const ServingPool& pool, const SchemaSource& source);
asio::awaitable<DbResult<void>> check_component_upgrader(const ComponentConnection& conn);
// Steps of a component's own that its upgrade runs last, in the same transaction.
using UpgradeSteps = std::function<asio::awaitable<DbResult<void>>(PgConnection& tx)>;
// The upgrade of a component from its schema source, then `own_steps`; "Database upgrade complete" is
// logged once the last of them succeeded.
asio::awaitable<DbResult<void>> upgrade_component(const ComponentConnection& conn, PgConnection& tx,
                                                  const SchemaSource& source, UpgradeSteps own_steps = {});
asio::awaitable<DbResult<void>> provision_component(PgPool& server, const ProvisionParams& params);

} // namespace qx::database
