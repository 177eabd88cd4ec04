/*
 * Keeps the ordered list of catalog objects and composes from it the SQL that installs the schema,
 * re-creates its triggers and views, and upgrades it. The collecting methods walk the list and
 * render what each object defines; the methods without a backend argument call them for
 * PostgreSQL. compose_install_script joins the parts for a new database, and
 * compose_derived_objects orders drops and creates. An upgrade goes through ApiserverComponent,
 * which hands catalog_upgrade_steps to the database library. The object list, the schema sources
 * and the component are function-local statics, built on first use and shared afterwards.
 */
#include "qx/schema/catalog.hpp"

#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"

#include "objects.hpp"
#include "qx/common/panic.hpp"

namespace qx::schema {

// The list order is the order of the statements in each collected part. PostgreSQL accepts a
// foreign key only to a table that exists, and a view only over relations that exist, so a new
// object goes after those it refers to.
const std::vector<std::unique_ptr<SchemaTable>>& catalog_objects() {
  static const auto objects = [] {
    using namespace definitions;
    // Filled with push_back because a braced list would have to copy its elements, and unique_ptr
    // cannot be copied. The loop runs over plain function pointers, so the factories must all have
    // the same signature.
    std::vector<std::unique_ptr<SchemaTable>> list;
    for (auto make : {system_object,
                      users_object,
                      groups_object,
                      projects_object,
                      connections_object,
                      collections_object,
                      roles_object,
                      users_roles_object,
                      sessions_object,
                      permissions_object,
                      bundles_object,
                      functions_object,
                      functions_current_object,
                      function_patches_object,
                      function_patches_current_object,
                      function_versions_object,
                      tables_object,
                      tables_current_object,
                      dependencies_object,
                      dependencies_current_object,
                      triggers_object,
                      triggers_current_object,
                      executions_object,
                      transactions_object,
                      physical_function_runs_object,
                      physical_table_data_versions_object,
                      table_partitions_object,
                      workers_object,
                      logical_function_runs_object,
                      lfr_pointers_object,
                      lfr_pointers_current_object,
                      logical_table_data_versions_object,
                      ltdv_pointers_object,
                      ltdv_pointers_current_object,
                      logical_function_run_inputs_object,
                      status_views_object})
      list.push_back(make());
    return list;
  }();
  return objects;
}

// Kept by hand, apart from catalog_objects(): rls_tables() renders row security for these names
// alone, so a new project-scoped table needs an entry here as well.
const std::vector<std::string_view>& project_scoped_tables() {
  static const std::vector<std::string_view> tables = {"groups",
                                                       "connections",
                                                       "collections",
                                                       "bundles",
                                                       "functions",
                                                       "functions_current",
                                                       "function_patches",
                                                       "function_patches_current",
                                                       "tables",
                                                       "tables_current",
                                                       "dependencies",
                                                       "dependencies_current",
                                                       "triggers",
                                                       "triggers_current",
                                                       "executions",
                                                       "transactions",
                                                       "physical_function_runs",
                                                       "physical_table_data_versions",
                                                       "table_partitions",
                                                       "workers",
                                                       "logical_function_runs",
                                                       "logical_table_data_versions",
                                                       "logical_function_run_inputs",
                                                       "logical_function_run_pointers",
                                                       "logical_function_run_pointers_current",
                                                       "logical_table_data_version_pointers",
                                                       "logical_table_data_version_pointers_current"};
  return tables;
}

Statements ApiserverSchemaSource::collect_tables(SqlBackend backend) const {
  Statements out;
  for (const auto& o : catalog_objects())
    for (const auto& t : o->create_table())
      out.push_back(render_table(t, backend));
  return out;
}

// Each trigger keeps its creates and drops together, since compose_derived_objects() needs both
// and an install only the creates.
std::vector<DerivedObjectStatements> ApiserverSchemaSource::collect_triggers(SqlBackend backend) const {
  std::vector<DerivedObjectStatements> out;
  for (const auto& o : catalog_objects())
    for (const auto& t : o->current_trigger())
      out.push_back(render_triggers(t, backend));
  return out;
}

std::vector<DerivedObjectStatements> ApiserverSchemaSource::collect_views(SqlBackend backend) const {
  std::vector<DerivedObjectStatements> out;
  for (const auto& o : catalog_objects())
    for (const auto& v : o->create_views(backend))
      out.push_back(render_views(v, backend));
  return out;
}

// Returns definitions rather than SQL because create_missing_indexes() needs each index's name and
// table. collect_indexes() renders this same list, so installs and upgrades work from one set of
// indexes.
std::vector<IndexDef> ApiserverSchemaSource::index_definitions() const {
  std::vector<IndexDef> out;
  for (const auto& o : catalog_objects())
    for (auto& i : o->create_indexes())
      out.push_back(std::move(i));
  return out;
}

Statements ApiserverSchemaSource::collect_indexes(SqlBackend backend) const {
  Statements out;
  for (const auto& i : index_definitions())
    out.push_back(render_index(i, backend));
  return out;
}

Statements ApiserverSchemaSource::seed_current(SqlBackend backend) const {
  Statements out;
  for (const auto& o : catalog_objects())
    for (auto& s : o->seeds())
      out.push_back(std::move(s));
  // A second pass over all objects, not a step of the first loop: current tables are filled from
  // history rows, so the plain seeds of every object have to come before any of these statements.
  for (const auto& o : catalog_objects())
    for (const auto& s : o->seed_current())
      out.push_back(render_seed_current(s, backend));
  return out;
}

Statements ApiserverSchemaSource::rls_tables(SqlBackend backend) const {
  Statements out;
  // Postgres is the enum's only value, so this branch is not taken now. Another dialect would get
  // an empty list, which adds nothing to the install script.
  if (backend != SqlBackend::Postgres)
    return out;
  for (auto t : project_scoped_tables())
    for (auto& s : render_rls(t))
      out.push_back(std::move(s));
  return out;
}

// Has no statements for any version: each call panics with the version it was asked for.
Statements ApiserverSchemaSource::schema_delta(std::uint64_t version, SqlBackend) const {
  common::panic(fmt::format("No delta migration for version {}", version));
}

namespace {
Statements creates_of(const std::vector<DerivedObjectStatements>& objects) {
  Statements out;
  for (const auto& o : objects)
    out.insert(out.end(), o.creates.begin(), o.creates.end());
  return out;
}
} // namespace

Statements ApiserverSchemaSource::tables() const { return collect_tables(SqlBackend::Postgres); }
Statements ApiserverSchemaSource::triggers() const { return creates_of(collect_triggers(SqlBackend::Postgres)); }
Statements ApiserverSchemaSource::views() const { return creates_of(collect_views(SqlBackend::Postgres)); }
Statements ApiserverSchemaSource::indexes() const { return collect_indexes(SqlBackend::Postgres); }
Statements ApiserverSchemaSource::seeds() const { return seed_current(SqlBackend::Postgres); }
Statements ApiserverSchemaSource::row_security() const { return rls_tables(SqlBackend::Postgres); }
std::optional<Statements> ApiserverSchemaSource::delta(std::uint64_t version) const {
  // Also keeps the subtraction below from wrapping, as version is unsigned and 0 - 1 would become
  // the largest 64-bit value.
  if (version == 0) // no schema comes before the first
    return std::nullopt;
  // schema_delta() is keyed by the version being left: delta(1) asks for schema_delta(0), so the
  // panic text names version 0.
  return schema_delta(version - 1, SqlBackend::Postgres);
}

database::SchemaSource::DerivedObjects ApiserverSchemaSource::derived_objects() const {
  // Both halves have the same type, so swapping them would still compile; drops come first in the
  // pair and in the result.
  auto [drops, creates] = compose_derived_objects(*this, SqlBackend::Postgres);
  return {std::move(drops), std::move(creates)};
}

Statements ApiserverSchemaSource::install_script() const { return compose_install_script(*this, SqlBackend::Postgres); }

// Tables come first because everything after them refers to them. Triggers are in place before the
// seeds, so seed inserts into a table with insert triggers fire them. Row security follows the
// seeds, so its statements have not yet run when the rows are written.
Statements compose_install_script(const ApiserverSchemaSource& source, SqlBackend backend) {
  Statements script = source.collect_tables(backend);
  // Taken before the other parts are appended, so the log can give the table count beside the
  // total.
  const auto tables = script.size();
  // The loop variable is a copy on purpose: elements of a braced list are const, and strings could
  // not be moved out of a reference to them.
  for (auto part : {creates_of(source.collect_triggers(backend)), creates_of(source.collect_views(backend)),
                    source.collect_indexes(backend), source.seed_current(backend), source.rls_tables(backend)})
    script.insert(script.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  common::log_target("qx_schema::catalog")
      .debug("Install script composed version={} backend={} tables={} total={}", source.schema_version(),
             debug_text(backend), tables, script.size());
  return script;
}

std::pair<Statements, Statements> compose_derived_objects(const ApiserverSchemaSource& source, SqlBackend backend) {
  const auto triggers = source.collect_triggers(backend);
  const auto views = source.collect_views(backend);
  Statements drops, creates;
  // Views are dropped in reverse, because PostgreSQL refuses to drop a view that another still
  // reads. If B reads A and the list is A, B, the drops run B, A and the creates A, B.
  for (auto v = views.rbegin(); v != views.rend(); ++v)
    drops.insert(drops.end(), v->drops.begin(), v->drops.end());
  for (const auto& t : triggers)
    drops.insert(drops.end(), t.drops.begin(), t.drops.end());
  for (const auto& t : triggers)
    creates.insert(creates.end(), t.creates.begin(), t.creates.end());
  for (const auto& v : views)
    creates.insert(creates.end(), v.creates.begin(), v.creates.end());
  return {std::move(drops), std::move(creates)};
}

const database::SchemaSource& ApiserverComponent::schema_source() const {
  static const ApiserverSchemaSource source;
  return source;
}

// Compares by name only: an existing index is left as it is even if its definition here has
// changed, so a changed index needs a new name to reach existing databases. Returns the names
// created, as the database keeps them, or an empty list when none was missing.
boost::asio::awaitable<database::PgResultOf<std::vector<std::string>>>
create_missing_indexes(database::PgConnection& tx) {
  // The database keeps a name of at most 63 bytes: a longer one is found, and was created, cut.
  constexpr std::size_t kept_name_bytes = 63;
  // Index names are unique per schema, so one of the same name in another schema must not count as
  // present.
  QX_CO_TRY(auto existing, co_await tx.query("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()"));
  std::set<std::string> names;
  for (int r = 0; r < existing.rows(); ++r)
    names.emplace(existing.value(r, 0));
  static const ApiserverSchemaSource source;
  std::vector<std::string> created;
  for (const IndexDef& index : source.index_definitions()) {
    // A 70-byte name is stored as its first 63 bytes. Compared uncut, it would never be found, and
    // the next upgrade would try to create it again.
    const std::string name = index.name.substr(0, kept_name_bytes);
    if (names.contains(name))
      continue;
    const Statements create = {render_index(index, SqlBackend::Postgres)};
    QX_CO_CHECK(co_await database::run_statements(tx, create));
    spdlog::info("Catalog index created name={} table={}", name, index.table);
    // Two definitions that agree in their first 63 bytes count as one index: the second is skipped
    // instead of failing on a name already taken.
    names.insert(name);
    created.push_back(name);
  }
  co_return created;
}

namespace {
// What the catalog adds to every component's upgrade: the indexes it lacks and the metrics' change counts.
boost::asio::awaitable<database::DbResult<void>> catalog_upgrade_steps(database::PgConnection& tx) {
  // The steps run in order on the caller's connection, and the first failure ends the sequence.
  // Each driver error is wrapped in the same schema-upgrade variant, with the cause kept inside.
  // The list of created names is not passed on.
  auto created = co_await create_missing_indexes(tx);
  if (!created)
    co_return std::unexpected(database::DbError::with_driver(
        database::DbError::Variant::FailedToCreateOrUpgradeDatabaseSchema, std::move(created).error()));
  auto changes = co_await ensure_metrics_changes(tx);
  if (!changes)
    co_return std::unexpected(database::DbError::with_driver(
        database::DbError::Variant::FailedToCreateOrUpgradeDatabaseSchema, std::move(changes).error()));
  auto summaries = co_await ensure_run_summaries(tx);
  if (!summaries)
    co_return std::unexpected(database::DbError::with_driver(
        database::DbError::Variant::FailedToCreateOrUpgradeDatabaseSchema, std::move(summaries).error()));
  co_return database::DbResult<void>{};
}
} // namespace

boost::asio::awaitable<database::DbResult<void>> ApiserverComponent::upgrade(const database::ComponentConnection& conn,
                                                                             database::PgConnection& tx) const {
  // schema_source() refers to a static object, so the reference stays valid while the coroutine is
  // suspended.
  co_return co_await database::upgrade_component(conn, tx, schema_source(), catalog_upgrade_steps);
}

// Registration passes this object by reference, so it is a static that outlives the call.
const ApiserverComponent& apiserver_component() {
  static const ApiserverComponent component;
  return component;
}

void register_apiserver_component() {
  // Repeated or concurrent calls register the component once. If registration throws, the flag
  // stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] { database::register_component(apiserver_component()); });
}

} // namespace qx::schema
