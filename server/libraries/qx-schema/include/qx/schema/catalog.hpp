#pragma once
// The catalog's schema: 36 schema objects in a fixed order, the schema source that renders them, and
// the catalog's database component "apiserver".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/database/component.hpp"
#include "qx/database/pg.hpp"
#include "qx/schema/render.hpp"

namespace qx::schema {

// One schema object; every operation builds its list afresh, the empty list meaning "nothing of
// that kind".
class SchemaTable {
public:
  virtual ~SchemaTable() = default;
  virtual std::vector<TableDef> create_table() const { return {}; }
  virtual std::vector<IndexDef> create_indexes() const { return {}; }
  virtual std::vector<ViewDef> create_views(SqlBackend) const { return {}; }
  virtual std::vector<TriggerDef> current_trigger() const { return {}; }
  virtual Statements seeds() const { return {}; }
  virtual std::vector<SeedCurrentDef> seed_current() const { return {}; }
};

// The 36 objects, in the order every collector visits them.
const std::vector<std::unique_ptr<SchemaTable>>& catalog_objects();

// The transaction-local setting from which the install reads the administrator's password hash (a
// PHC string): set it with set_config(name, hash, true) before the install runs. Nothing is built in.
constexpr std::string_view admin_password_hash_setting = "qx.admin_password_hash";

// The seeded users, roles and the marker of a grant on every entity.
constexpr std::string_view system_user_id = "00000000000000000000000000";
constexpr std::string_view admin_user_id = "00000000000000000000000004";
constexpr std::string_view all_entities_id = "00000000000000000000000204";

class ApiserverSchemaSource final : public database::SchemaSource {
public:
  static constexpr std::uint64_t version = 1;

  std::uint64_t schema_version() const override { return version; }
  Statements collect_tables(SqlBackend backend) const;
  std::vector<DerivedObjectStatements> collect_triggers(SqlBackend backend) const;
  std::vector<DerivedObjectStatements> collect_views(SqlBackend backend) const;
  Statements collect_indexes(SqlBackend backend) const;
  // Every index of the catalog's objects, in object order.
  std::vector<IndexDef> index_definitions() const;
  // The seed rows, then the current-table seeding.
  Statements seed_current(SqlBackend backend) const;
  // The four row-level-security statements of each project-scoped table.
  Statements rls_tables(SqlBackend backend) const;
  // The statements that upgrade a schema of `version` to the next. The catalog has none for any
  // version: asking for one is a programming error that stops the process, naming `version`.
  Statements schema_delta(std::uint64_t version, SqlBackend backend) const;

  // The database layer's view of the same source.
  Statements tables() const override;
  Statements triggers() const override;
  Statements views() const override;
  Statements indexes() const override;
  Statements seeds() const override;
  Statements row_security() const override;
  // The delta into `version` is the schema_delta of the version before it.
  std::optional<Statements> delta(std::uint64_t version) const override;
  DerivedObjects derived_objects() const override;
  Statements install_script() const override;
};

// The project-scoped tables, in the order their row-level security is installed.
const std::vector<std::string_view>& project_scoped_tables();

// Tables, trigger creates, view creates, indexes, seeds and seeding, row-level security.
Statements compose_install_script(const ApiserverSchemaSource& source, SqlBackend backend);
// (drops, creates) of every view and current-table trigger.
std::pair<Statements, Statements> compose_derived_objects(const ApiserverSchemaSource& source, SqlBackend backend);

class ApiserverComponent final : public database::DatabaseComponent {
public:
  std::string_view name() const override { return "apiserver"; }
  std::string_view schema_name() const override { return "qx_apiserver"; }
  const database::SchemaSource& schema_source() const override;
  // The upgrade of every component, then the indexes of this program that the catalog lacks (a
  // catalog installed before an index was added gets it, whatever its schema version), then the
  // metrics' change counts and the run summaries.
  boost::asio::awaitable<database::DbResult<void>> upgrade(const database::ComponentConnection& conn,
                                                           database::PgConnection& tx) const override;
};

// The indexes of the catalog that the schema on the connection's search path lacks, created; their
// names, as the database keeps them.
boost::asio::awaitable<database::PgResultOf<std::vector<std::string>>>
create_missing_indexes(database::PgConnection& tx);

// The metrics' change counts (a count a bucket of run ends, and the triggers that keep them): made
// where the catalog holds none or those of another definition; whether they were.
boost::asio::awaitable<database::PgResultOf<bool>> ensure_metrics_changes(database::PgConnection& tx);

// The summaries of executions, transactions, function runs and workers that the lists filter and order
// by, and the triggers that keep them: made, and filled from the catalog's rows, where the catalog holds
// none or those of another definition; whether they were.
boost::asio::awaitable<database::PgResultOf<bool>> ensure_run_summaries(database::PgConnection& tx);
// The run counts of a summary of executions or transactions (under `alias`) as the status views show
// them: a JSON object of the count of each status that occurs, keyed by its code.
std::string kept_status_counts(std::string_view alias);

const ApiserverComponent& apiserver_component();
// Adds the catalog's component to the process-wide registry; later calls do nothing.
void register_apiserver_component();

} // namespace qx::schema
