/*
 * Turns one request to run a function into a stored execution and answers with its resolved plan.
 * The function is checked, the catalog graph around it is walked as of the request's time and a
 * plan is built. The execution, its transactions, function runs, table data versions and pointers
 * are then inserted in that order. Only after that are the edges' versions resolved, through one
 * cache shared by the answer and the runs' inputs, because a cached answer is not refreshed. Two
 * entry points, by function path and by function version, meet in execute_core, while
 * stored_execution_response rebuilds the same kind of answer from stored rows without inserting
 * anything.
 */
#include "qx/runs/executions/execute.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/objects/versions_order.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/common/logging.hpp"
#include "qx/error.hpp"
#include "qx/functions/version_resolver.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/graph_steps.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/versions.hpp"
#include "qx/records/transactions.hpp"
#include "qx/runs/executions/execution_plan.hpp"
#include "qx/runs/executions/execution_read.hpp"
#include "qx/tower/project_scope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
namespace rows = queries::execution_rows;
using objects::FunctionNode;
using objects::GraphIndex;
using objects::TableNode;
using objects::TableVersions;
using ExecDb = database::DomainConnection<database::Apiserver>;
using ExecuteCtx = FunctionExecuteService::Ctx;

// Errors raised below carry these fixed pairs of path and line as their site, not the position of
// the fail call. Moving code around in here therefore leaves the reported sites as they are, and a
// new error needs a site of its own.
constexpr std::string_view version_checks_file =
    "server/libraries/qx-services/src/execution/layers/execution_version.cpp";
constexpr std::string_view execution_layer_file = "server/libraries/qx-services/src/execution/layers/execution.cpp";
constexpr ErrorSite version_mismatch_site{version_checks_file, 26};
constexpr ErrorSite skip_if_running_site{version_checks_file, 80};
constexpr ErrorSite dedup_lock_site{version_checks_file, 117};
constexpr ErrorSite external_uid_in_use_site{version_checks_file, 165};
constexpr ErrorSite not_active_site{execution_layer_file, 58};
constexpr ErrorSite override_notice_site{execution_layer_file, 66};
constexpr ErrorSite not_enabled_site{execution_layer_file, 72};
constexpr ErrorSite producer_missing_site{execution_layer_file, 254};
constexpr ErrorSite edges_exhausted_site{execution_layer_file, 469};
constexpr ErrorSite consumer_missing_site{execution_layer_file, 540};

// The target is looked up on the first call and the reference kept for the life of the process, so
// later calls cost no lookup.
spdlog::logger& execute_log() {
  static spdlog::logger& logger = common::log_target("qx_services::execution::layers::execution");
  return logger;
}

// ---- the function and its checks -------------------------------------------------------------------

// The function's version in force at the time, by its collection and its own id or name.
asio::awaitable<Result<records::FunctionDBWithNames>> function_at(ExecDb& db, const records::FunctionParam& path,
                                                                  const objects::AtTime& at) {
  // The path's collection and function each become a key condition, and the historic select
  // narrows the versions to the one in force at `at`. Passing the request's time rather than the
  // current clock keeps this lookup in step with the graph, which is walked with the same value.
  const auto& v = queries::versioned::functions_with_names;
  QX_CO_TRY(auto keys, queries::all_keys_condition(v.history, path.collection, path.function));
  queries::Select select = queries::historic_select(v, std::move(keys), at, std::nullopt);
  select.limit(1);
  const queries::SqlStatement statement = select.statement();
  co_return co_await queries::fetch_one_of(db, v.history, statement);
}

// Refuses while the latest execution of this version, started the same way, has its attempt in flight.
asio::awaitable<Result<void>> reject_if_running(ExecDb& db, const records::FunctionDBWithNames& function,
                                                const std::optional<records::ExecutionDB>& latest) {
  // Without an earlier execution there is nothing to wait for, so a first run passes whatever
  // skip_if_running says.
  if (!latest) {
    execute_log().debug("No latest execution found");
    co_return Result<void>{};
  }
  // The check follows a chain: execution, its logical run of this version, that run's current
  // pointer, the physical run the pointer names. A link that is absent ends the check with a pass;
  // only a physical run found in flight at the end refuses. A database error on the way is passed
  // up and is not taken for a missing link.
  QX_CO_TRY(auto run,
            co_await database::fetch_optional_of<records::LogicalFunctionRunDB>(
                db, queries::relations::logical_function_runs.entity,
                rows::execution_run_statement(latest->id, "function_version_id", queries::key_sql_value(function.id))));
  if (!run)
    co_return Result<void>{};
  const auto& pointers = rows::logical_function_run_pointers_current;
  queries::Select pointer_select;
  pointer_select.columns(pointers.columns).from(pointers.name);
  pointer_select.where(queries::eq(queries::Sql::ident("logical_function_run_id"),
                                   queries::Sql::value(queries::key_sql_value(run->id))));
  pointer_select.limit(1);
  QX_CO_TRY(auto pointer, co_await database::fetch_optional_of<records::LogicalFunctionRunPointerDB>(
                              db, pointers.entity, pointer_select.statement()));
  // Pointers are minted without a physical run, so an execution whose run has not been attempted
  // yet does not hold the new request back.
  if (!pointer || !pointer->physical_function_run_id)
    co_return Result<void>{};
  const auto& attempts = queries::relations::physical_function_runs;
  queries::Select attempt_select;
  attempt_select.columns(attempts.columns).from(attempts.name);
  attempt_select.where(queries::eq(queries::Sql::ident("id"),
                                   queries::Sql::value(queries::key_sql_value(*pointer->physical_function_run_id))));
  // If the id matches several rows, the one triggered last decides the status.
  attempt_select.order_by(queries::Sql::ident("triggered_on"), queries::Direction::Desc).limit(1);
  QX_CO_TRY(auto attempt, co_await database::fetch_optional_of<records::PhysicalFunctionRunDB>(
                              db, attempts.entity, attempt_select.statement()));
  if (!attempt || !objects::physical_function_run_in_flight(attempt->status))
    co_return Result<void>{};
  execute_log().debug("Latest function run running physical_function_run_id={} status={}", attempt->id.text(),
                      objects::code(attempt->status));
  co_return fail(InlineError::at(
      ApiError::any(425),
      fmt::format("Function is currently running (execution '{}'); retry once it finishes", latest->id.text()),
      skip_if_running_site));
}

// Requests with one external uid for one function pass one after the other, and the second finds the
// first one's execution.
asio::awaitable<Result<void>> lock_and_check_external_uid(ExecDb& db, const records::FunctionDBWithNames& function,
                                                          const objects::ExternalUid& uid) {
  // The key is built from the function's id, not its version's id, so a uid stays taken when the
  // function gets a new version. Uid "job-7" on function F locks "execution_dedup:F:job-7"; the
  // same uid on another function gives another key and does not wait.
  const std::string key = fmt::format("execution_dedup:{}:{}", function.function_id.to_text(), uid.str());
  const objects::SqlStatement lock = rows::advisory_xact_lock_statement(key);
  // The lock has to come before the lookup. If the lookup ran first, two simultaneous requests
  // could both find no execution and both insert one. A transaction-level lock is held until
  // commit or rollback, so the second request looks only once the first one's rows are visible or
  // gone.
  if (auto locked = co_await database::execute_of(db, "Execution", lock); !locked)
    co_return fail(InlineError::at(ApiError::InternalError,
                                   fmt::format("dedup advisory lock failed: {}", locked.error().message()),
                                   dedup_lock_site));
  QX_CO_TRY(auto found,
            co_await database::fetch_optional_of<records::ExecutionDB>(
                db, rows::executions.entity, rows::execution_by_external_uid_statement(function.function_id, uid)));
  if (!found)
    co_return Result<void>{};
  // The run is matched by function id as well, because the execution that holds the uid may have
  // run an older version than the one asked for now.
  QX_CO_TRY(auto run,
            co_await database::fetch_optional_of<records::LogicalFunctionRunDB>(
                db, queries::relations::logical_function_runs.entity,
                rows::execution_run_statement(found->id, "function_id", queries::key_sql_value(function.function_id))));
  using S = objects::LogicalFunctionRunStatus;
  // A canceled or yanked run frees its uid for another try. In other states the uid stays taken,
  // and also when the execution is there but no run of the function is found for it.
  if (run && (run->status == S::Canceled || run->status == S::Yanked))
    co_return Result<void>{};
  co_return fail(InlineError::at(ApiError::any(409),
                                 fmt::format("external_uid already in use by execution '{}'", found->id.text()),
                                 external_uid_in_use_site));
}

// The latest execution is looked up by version id and trigger type, so a run started another way
// does not count for skip_if_running. The uid check comes last: a request already refused as
// running does not take the lock, and one that passes keeps it while the execution is written.
asio::awaitable<Result<void>> execution_version_checks(ExecDb& db, const records::FunctionDBWithNames& function,
                                                       objects::TriggerType trigger_type,
                                                       const records::ExecutionRequest& request) {
  QX_CO_TRY(auto latest, co_await database::fetch_optional_of<records::ExecutionDB>(
                             db, rows::executions.entity, rows::latest_execution_statement(function.id, trigger_type)));
  if (request.skip_if_running.value())
    QX_CO_CHECK(co_await reject_if_running(db, function, latest));
  if (request.external_uid)
    QX_CO_CHECK(co_await lock_and_check_external_uid(db, function, *request.external_uid));
  co_return Result<void>{};
}

// The override lifts only the enabled flag, not the status. An inactive function is refused in
// either case; an active and disabled one is refused without the override and passes with it,
// leaving a notice in the request context.
Result<void> check_function_executable(records::ReqCtx& req_ctx, const records::FunctionDBWithNames& function,
                                       bool override_disabled) {
  if (function.status != objects::FunctionStatus::Active)
    return fail(
        InlineError::at(ApiError::InputError,
                        fmt::format("Function '{}' must be in an active status to execute. Current status: '{}'",
                                    function.name.str(), objects::code(function.status)),
                        not_active_site));
  if (function.enabled.value())
    return {};
  if (!override_disabled)
    return fail(InlineError::at(ApiError::InputError,
                                fmt::format("Function '{}' must be enabled to be executed", function.name.str()),
                                not_enabled_site));
  // This error is built but not returned: its domain serves as the notice's group, so that the
  // notice is grouped like an error raised at the same site.
  const InlineError site = InlineError::at(ApiError::InputError, {}, override_notice_site);
  records::Message notice{
      .code = "Message::0000",
      .group = site.domain,
      .message = fmt::format("Trigger function '{}' is disabled but override_disabled_trigger is set to true",
                             function.name.str()),
      .template_ = std::nullopt,
      .args = std::nullopt,
      .link = std::nullopt};
  // The log line has to stand before the push below, which moves the notice and its texts away.
  execute_log().debug("api_message: Message {{ code: {:?}, group: {:?}, message: {:?}, template: None, args: None, "
                      "link: None }}",
                      notice.code, notice.group, notice.message);
  req_ctx.notifications.push_back(std::move(notice));
  return {};
}

// ---- the graph and the plan --------------------------------------------------------------------------

asio::awaitable<Result<objects::CatalogGraph>>
execution_graph(ExecDb& db, const objects::AtTime& at, const objects::FunctionId& function,
                const objects::RecursionOptions& options,
                queries::StartFunctions start_functions = queries::StartFunctions::ActiveEnabled) {
  // Each query takes the same `at`, so the graph shows the catalog of a single moment. The
  // recursion options reach only the trigger walk; dependencies and outputs are then read for the
  // functions it gave together with the start function. The two map steps look up the tables and
  // functions those results mention, so they must come after them.
  const queries::FunctionOrTable start{function};
  QX_CO_TRY(auto triggers, co_await queries::walk_triggers_step(db, at, start, options, start_functions));
  QX_CO_TRY(auto start_function, co_await queries::start_function_step(db, at, start));
  const std::vector<objects::FunctionId> functions = queries::graph_functions_step(start_function, triggers);
  QX_CO_TRY(auto dependencies, co_await queries::graph_dependencies_step(db, at, functions));
  QX_CO_TRY(auto outputs, co_await queries::graph_output_tables_step(db, at, functions));
  QX_CO_TRY(auto tables, co_await queries::graph_tables_map_step(db, at, triggers, dependencies, outputs));
  QX_CO_TRY(auto functions_map, co_await queries::graph_functions_map_step(db, at, triggers, dependencies, outputs));
  co_return queries::build_graph_step(triggers, dependencies, outputs, tables, functions_map);
}

// An execution runs what lies downstream of the function, so the upstream depth is fixed at 0.
// With function_only the downstream depth is 0 too, otherwise it keeps the default of the options
// type. The same value is stored with the execution, and stored_execution_response walks the graph
// again with it.
objects::RecursionOptions recursion_options(const records::ExecutionRequest& request) {
  objects::RecursionOptionsV1 v1;
  v1.max_upstream_depth = 0;
  if (request.function_only.value())
    v1.max_downstream_depth = 0;
  v1.override_disabled_trigger = request.override_disabled_trigger.value();
  return objects::RecursionOptions{v1};
}

// The recursion options go in as JSON; every other column as its field binds.
asio::awaitable<Result<void>> insert_execution(ExecDb& db, const records::ExecutionDB& execution,
                                               const objects::RecursionOptions& options) {
  using queries::field_sql_value;
  using queries::Sql;
  queries::Insert insert(rows::executions.name);
  insert.columns(rows::executions.columns);
  const std::string stored = boost::json::serialize(objects::recursion_options_to_db(options));
  // Values are matched to columns by position, so this list must follow the order of
  // rows::executions.columns; a column added there needs its value at the same place here. The row
  // is written by hand instead of through insert_rows_chunked because the last value needs the
  // jsonb cast.
  insert.row({Sql::value(field_sql_value(execution.id)), Sql::value(field_sql_value(execution.name)),
              Sql::value(field_sql_value(execution.collection_id)), Sql::value(field_sql_value(execution.function_id)),
              Sql::value(field_sql_value(execution.function_version_id)),
              Sql::value(field_sql_value(execution.triggered_on)),
              Sql::value(field_sql_value(execution.triggered_by_id)),
              Sql::value(field_sql_value(execution.trigger_type)), Sql::value(field_sql_value(execution.external_uid)),
              queries::cast(Sql::value(objects::SqlValue(stored)), "jsonb")});
  QX_CO_TRY(auto statement, insert.statement());
  QX_CO_CHECK(co_await database::execute_of(db, rows::executions.entity, statement));
  co_return Result<void>{};
}

// ---- transactions --------------------------------------------------------------------------------

struct TransactionValue {
  // In a new execution the collection and group are those of the first function that opened the
  // transaction. Functions that join it later do not change them.
  objects::TransactionId id;
  objects::CollectionId collection_id;
  objects::GroupId group_id;
};

// Groups functions into transactions: `by` decides how a node becomes a key, and nodes with equal
// keys share one transaction. The hash map has no order of its own, so `order` holds each key
// exactly once for building the rows. An entry added to one must be added to the other, or
// build_transactions would leave it out or throw in at().
struct TransactionMap {
  objects::TransactionBy by;
  std::unordered_map<std::string, TransactionValue> values;
  std::vector<std::string> order; // keys in the order they were opened

  Result<const TransactionValue*> find(const FunctionNode& node) const {
    // The key is computed with the map's own grouping, so a map read from stored rows must carry
    // the grouping those rows were written with. The pointer returned points into the map, which
    // has to outlive it.
    const std::string key = transaction_key(node, by);
    auto found = values.find(key);
    if (found == values.end())
      return fail(records::TransactionMapperError::missing_transaction_key(key));
    return &found->second;
  }
};

// Transactions, runs, table data versions and inputs are built from this one walk in ascending
// node index. Their rows thus follow the graph's order and do not depend on how the triggered set
// iterates.
std::vector<GraphIndex> triggered_in_order(const ExecutionPlan& plan) {
  std::vector<GraphIndex> out(plan.triggered.begin(), plan.triggered.end());
  std::ranges::sort(out);
  return out;
}

// The triggered set holds table nodes beside function nodes, so callers must expect null and skip
// it. The pointer points into the plan's graph.
const FunctionNode* function_at_index(const ExecutionPlan& plan, GraphIndex i) {
  return std::get_if<FunctionNode>(&plan.graph.node(i));
}

// The first function with a new key opens a transaction with a fresh id, and later ones with that
// key join it. If nodes 0, 2 and 5 have the keys k1, k2 and k1, two transactions result, in the
// order k1, k2, and node 5 shares the one node 0 opened. A second call would mint other ids, so
// one map must serve all rows of an execution.
TransactionMap build_transaction_map(const ExecutionPlan& plan, objects::TransactionBy by) {
  TransactionMap map{by, {}, {}};
  for (GraphIndex i : triggered_in_order(plan)) {
    const FunctionNode* node = function_at_index(plan, i);
    if (node == nullptr)
      continue;
    std::string key = transaction_key(*node, by);
    if (map.values.contains(key))
      continue;
    // The key is copied into the map first and moved into the order afterwards. The other way
    // round, the entry would be filed under a moved-from string.
    map.values.emplace(key, TransactionValue{objects::TransactionId::new_id(), node->collection_id, node->group_id});
    map.order.push_back(std::move(key));
  }
  return map;
}

// The grouping of a stored execution, from its transactions; keys in the order the rows come. The
// grouping is the one the transactions were written with: the server's setting may have changed since,
// and its keys would find none of them.
Result<TransactionMap> stored_transaction_map(const std::vector<records::TransactionDB>& transactions,
                                              objects::TransactionBy by) {
  // One row is enough to tell the grouping, since build_transactions writes the same text into
  // each transaction of an execution. A text that is neither grouping is an error and does not
  // fall back to the server's setting. With no rows the given grouping stays and the map is empty,
  // so the first lookup reports a missing key.
  if (!transactions.empty()) {
    const std::string_view written = transactions.front().transaction_by.str();
    if (written == transaction_by_text(objects::TransactionBy::Function))
      by = objects::TransactionBy::Function;
    else if (written == transaction_by_text(objects::TransactionBy::Collection))
      by = objects::TransactionBy::Collection;
    else
      return fail(records::TransactionMapperError::invalid_transaction_by());
  }
  TransactionMap map{by, {}, {}};
  for (const records::TransactionDB& transaction : transactions) {
    std::string key = transaction.transaction_key.str();
    // If a key comes up again, the first row's transaction is kept, as in build_transaction_map.
    if (map.values.contains(key))
      continue;
    map.values.emplace(key, TransactionValue{transaction.id, transaction.collection_id, transaction.group_id});
    map.order.push_back(std::move(key));
  }
  return map;
}

// Time and user are taken from the execution, so its transactions all carry the same ones. The
// grouping is written out as text beside each key, and stored_transaction_map later needs that
// text to compute matching keys.
Result<std::vector<records::TransactionDB>> build_transactions(const TransactionMap& map,
                                                               const records::ExecutionDB& execution) {
  std::vector<records::TransactionDB> out;
  auto by = QX_TRY(objects::TransactionByStr::try_from(transaction_by_text(map.by)));
  for (const std::string& key : map.order) {
    const TransactionValue& value = map.values.at(key);
    auto key_text = QX_TRY(objects::TransactionKey::try_from(key));
    out.push_back(records::TransactionDB{value.id, value.collection_id, execution.id, by, std::move(key_text),
                                         execution.triggered_on, execution.triggered_by_id, value.group_id});
  }
  return out;
}

// Serves the tables whose fields bind as they are. record_values must give the fields in the order
// of relation.columns, since values and columns are matched by position.
template <class R>
asio::awaitable<Result<void>> insert_rows_chunked(ExecDb& db, const queries::Relation<R>& relation,
                                                  const std::vector<R>& records) {
  std::vector<queries::ValueRow> values;
  values.reserve(records.size());
  for (const R& record : records)
    values.push_back(queries::record_values(record));
  // The span only views `values`, which must therefore stay alive and unchanged until the awaited
  // insert is done.
  const std::span<const queries::ValueRow> all(values);
  QX_CO_CHECK(co_await queries::chunked_insert(db, relation.entity, relation.name, relation.columns, all));
  co_return Result<void>{};
}

// ---- logical runs and table data versions ------------------------------------------------------------

Result<std::vector<records::LogicalFunctionRunDB>> build_logical_function_runs(const ExecutionPlan& plan,
                                                                               const TransactionMap& map,
                                                                               const records::ExecutionDB& execution,
                                                                               const objects::ProjectId& project) {
  // The trigger index must name a function node; std::get throws otherwise. Within an execution
  // only the function that was asked for gets the trigger Manual, whatever the execution's own
  // trigger type is, and each function reached from it gets Dependency.
  const FunctionNode& trigger = std::get<FunctionNode>(plan.graph.node(plan.trigger_index));
  std::vector<records::LogicalFunctionRunDB> out;
  std::set<FunctionNode> seen;
  for (GraphIndex i : triggered_in_order(plan)) {
    const FunctionNode* node = function_at_index(plan, i);
    // Equal function nodes yield one run. Without the set, a node that appears twice would be run
    // twice in the same execution.
    if (node == nullptr || !seen.insert(*node).second)
      continue;
    auto transaction = QX_TRY(map.find(*node));
    // Runs start as Scheduled. update_initial_function_run_status may later set some of them to
    // OnHold in the database, but it does not touch these records in memory.
    out.push_back(records::LogicalFunctionRunDB{
        objects::LogicalFunctionRunId::new_id(), project, node->collection_id, execution.id, transaction->id,
        node->function_id, node->function_version_id,
        *node == trigger ? objects::Trigger::Manual : objects::Trigger::Dependency, execution.triggered_on,
        execution.triggered_by_id, objects::LogicalFunctionRunStatus::Scheduled, node->group_id});
  }
  return out;
}

// Each run gets one pointer, in the same order, that names no physical run yet and is therefore
// Pending. Its time is the execution's triggered_on, so reading the pointers as of that moment and
// reading the runs agree.
std::vector<records::LogicalFunctionRunPointerDB>
build_logical_function_run_pointers(const std::vector<records::LogicalFunctionRunDB>& runs) {
  std::vector<records::LogicalFunctionRunPointerDB> out;
  out.reserve(runs.size());
  for (const auto& run : runs)
    out.push_back(records::LogicalFunctionRunPointerDB{objects::LogicalFunctionRunPointerId::new_id(), run.project_id,
                                                       run.id, objects::LogicalPointerStatus::Pending, std::nullopt,
                                                       objects::AtTime(run.triggered_on.value()), run.triggered_by_id,
                                                       objects::LogicalPointerReason::InitialMint});
  return out;
}

using RunIndex = std::unordered_map<objects::FunctionId, const records::LogicalFunctionRunDB*>;

// The index points into the given vector, which must neither grow nor go away while the index is
// in use. Should a function id occur twice, the last run wins.
RunIndex run_index(const std::vector<records::LogicalFunctionRunDB>& runs) {
  RunIndex index;
  for (const auto& run : runs)
    index.insert_or_assign(run.function_id, &run);
  return index;
}

// Makes one version for each table that a triggered function writes, tied to the run that will
// write it. If A writes t1 and t2 and B writes t3, three rows result, the first two with A's run
// and the third with B's. The runs have to be built from the same plan beforehand.
Result<std::vector<records::LogicalTableDataVersionDB>>
build_logical_table_data_versions(const ExecutionPlan& plan, const TransactionMap& map,
                                  const records::ExecutionDB& execution,
                                  const std::vector<records::LogicalFunctionRunDB>& runs) {
  const RunIndex index = run_index(runs);
  const auto& g = plan.graph;
  std::vector<records::LogicalTableDataVersionDB> out;
  for (GraphIndex i : triggered_in_order(plan)) {
    const FunctionNode* function = function_at_index(plan, i);
    if (function == nullptr)
      continue;
    for (GraphIndex e : g.out_edges(i)) {
      const auto& edge = g.edge(e);
      const auto* table = std::get_if<TableNode>(&g.node(edge.target));
      if (table == nullptr)
        continue;
      auto transaction = QX_TRY(map.find(*function));
      auto producer = index.find(function->function_id);
      // The runs come from the same triggered nodes, so a missing producer means that the run list
      // and the plan do not belong together. Going on would leave a version without a run to write
      // it.
      if (producer == index.end())
        return fail(InlineError::at(ApiError::InternalError,
                                    fmt::format("Producer LFR not found for function_id {} while building LTDVs",
                                                function->function_id.to_text()),
                                    producer_missing_site));
      // The position stays empty when the output has none; it is not replaced by 0, which would
      // read as a real first position.
      std::optional<objects::TableFunctionParamPos> position;
      if (const auto* output = std::get_if<objects::OutputEdge<TableVersions>>(&edge.value);
          output != nullptr && output->output.output_pos)
        position = objects::TableFunctionParamPos(*output->output.output_pos);
      const records::LogicalFunctionRunDB& run = *producer->second;
      // The collection is the function's, while project and group are taken over from the run, so
      // a version cannot differ from its producer in those two.
      out.push_back(records::LogicalTableDataVersionDB{
          objects::LogicalTableDataVersionId::new_id(), run.project_id, function->collection_id, execution.id,
          transaction->id, table->table_id, run.id, position, table->private_, execution.triggered_on,
          execution.triggered_by_id, run.group_id});
    }
  }
  return out;
}

// Each version gets a pointer with no physical version behind it. Until a newer pointer names one,
// the version resolves as a logical version whose data cannot be read yet.
std::vector<records::LogicalTableDataVersionPointerDB>
build_logical_table_data_version_pointers(const std::vector<records::LogicalTableDataVersionDB>& versions) {
  std::vector<records::LogicalTableDataVersionPointerDB> out;
  out.reserve(versions.size());
  for (const auto& version : versions)
    out.push_back(records::LogicalTableDataVersionPointerDB{
        objects::LogicalTableDataVersionPointerId::new_id(), version.project_id, version.id,
        objects::LogicalPointerStatus::Pending, std::nullopt, objects::AtTime(version.triggered_on.value()),
        version.triggered_by_id, objects::LogicalPointerReason::InitialMint});
  return out;
}

// ---- resolution of the edges' versions ---------------------------------------------------------------

// What one edge asks: the versions of the table the function reads (or writes).
struct ResolutionQuestion {
  objects::FunctionId function;
  objects::TableId table;
  TableVersions versions;
};

// One resolution per (function, table, versions) for the whole request: the plan's edges and the
// runs' inputs ask the same questions inside one transaction that writes nothing in between.
class ResolutionCache {
public:
  ResolutionCache(ExecDb& db, objects::AtTime at) : db_(db), at_(at) {}

  // Answers from the cache or resolves once and keeps the result. The pointer stays valid while
  // the cache lives, because adding to a std::map does not move its entries; resolve_plan collects
  // such pointers while further questions may still be added. A failed resolution is not stored,
  // so asking again would query again.
  asio::awaitable<Result<const functions::ResolvedSlots*>>
  get(const objects::FunctionId& function, const objects::TableId& table, const TableVersions& versions) {
    std::string key = key_text(function, table, versions);
    if (auto found = entries_.find(key); found != entries_.end())
      co_return &found->second;
    const functions::VersionResolver resolver{function, table, versions, at_, false};
    QX_CO_TRY(auto slots, co_await resolver.resolve(db_));
    auto [it, added] = entries_.emplace(std::move(key), std::move(slots));
    co_return &it->second;
  }
  const std::map<std::string, functions::ResolvedSlots>& entries() const { return entries_; }

  // Resolves every HEAD-relative question of the list at once, a batch of tables per statement; the
  // others are asked one by one later. The answers are those the one-by-one resolution gives.
  asio::awaitable<Result<void>> prefetch_heads(const std::vector<ResolutionQuestion>& questions) {
    // Only questions that head_depth can express and that are not answered yet go into the batch.
    // Other kinds of versions are left to get(), so calling this first saves statements but does
    // not change which questions can be answered.
    std::vector<functions::HeadVersionsRequest> requests;
    for (const ResolutionQuestion& question : questions)
      if (auto depth = functions::head_depth(question.versions); depth && !entries_.contains(key_of(question)))
        requests.push_back(functions::HeadVersionsRequest{question.table, *depth});
    if (requests.empty())
      co_return Result<void>{};
    QX_CO_TRY(auto newest, co_await functions::newest_versions_of_tables(db_, requests, at_));
    // The loop passes over all the questions again, including repeated ones and those answered
    // earlier, for which no rows may have been fetched. try_emplace leaves an existing entry
    // alone; assigning instead could overwrite a good answer with an empty slot.
    for (const ResolutionQuestion& question : questions) {
      const auto depth = functions::head_depth(question.versions);
      if (!depth)
        continue;
      // Depth counts from 1 for the newest version. With the versions v9, v8 and v7, newest first,
      // depth 1 gives v9 and depth 2 gives v8. Depth 4 finds too few, and one empty slot is
      // stored. That differs from a list without slots, which the input builder treats as a case
      // of its own.
      std::optional<records::LogicalTableDataVersionDB> slot;
      if (auto found = newest.find(question.table);
          found != newest.end() && static_cast<std::int64_t>(found->second.size()) >= *depth)
        slot = found->second[static_cast<std::size_t>(*depth - 1)];
      entries_.try_emplace(key_of(question), functions::ResolvedSlots{std::move(slot)});
    }
    co_return Result<void>{};
  }

private:
  static std::string key_of(const ResolutionQuestion& q) { return key_text(q.function, q.table, q.versions); }
  // The version's alternative goes in beside its text, so two kinds of versions that happen to
  // print alike do not share an entry.
  static std::string key_text(const objects::FunctionId& function, const objects::TableId& table,
                              const TableVersions& versions) {
    return fmt::format("{}|{}|{}|{}", function.to_text(), table.to_text(), versions.value.index(),
                       versions.to_string());
  }

  // Held by reference: the connection must outlive the cache, and the lookups run inside its open
  // transaction, where they see the rows this execution has already inserted.
  ExecDb& db_;
  objects::AtTime at_;
  // The map must keep its entries in place when it grows, since callers hold pointers to them. A
  // container that moves its elements would leave those pointers dangling.
  std::map<std::string, functions::ResolvedSlots> entries_;
};

// The versions an edge reads with: a function reading its own output reads the version before.
TableVersions versions_to_resolve(const objects::GraphEdge<TableVersions>& edge) {
  // Only a dependency edge marked as a self dependency is shifted. The result becomes part of the
  // cache key, so resolve_plan and the input builder must both come through here; otherwise they
  // would ask different questions about the same edge and the answer would not match the stored
  // inputs.
  return std::visit(
      [](const auto& e) -> TableVersions {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, objects::DependencyEdge<TableVersions>>)
          return e.dependency.self_dependency ? functions::self_dependency_versions(e.versions) : e.versions;
        else
          return e.versions;
      },
      edge);
}

// Gives the versions as the edge states them, without the shift for self dependencies. The
// reference points into the edge.
const TableVersions& edge_versions(const objects::GraphEdge<TableVersions>& edge) {
  return std::visit([](const auto& e) -> const TableVersions& { return e.versions; }, edge);
}

// The fields are matched by position, not by name. Neighbours of the same type would swap
// unnoticed, so a change to the read record's field order has to be repeated here.
records::ExecutionTableDataVersionRead read_of(const records::PhysicalTableDataVersionDBWithFunction& r) {
  return records::ExecutionTableDataVersionRead{r.id,
                                                r.project_id,
                                                r.collection_id,
                                                r.table_id,
                                                r.name,
                                                r.table_version_id,
                                                r.function_version_id,
                                                r.function_version_patch_id,
                                                r.execution_id,
                                                r.transaction_id,
                                                r.physical_function_run_id,
                                                r.function_param_pos,
                                                r.triggered_on,
                                                r.base_path,
                                                r.has_data,
                                                r.schema_changed,
                                                r.column_count,
                                                r.row_count,
                                                r.data_bytes,
                                                r.schema_hash,
                                                r.with_data_table_data_version_id,
                                                r.triggered_by_id,
                                                r.started_on,
                                                r.ended_on,
                                                r.status,
                                                r.storage_version};
}

// Keeps the kind of the edge and its own data, the output or the dependency, and replaces only the
// versions it carries. The trigger edge has nothing else to carry over.
template <class V2> objects::GraphEdge<V2> edge_with(const objects::GraphEdge<TableVersions>& edge, V2 versions) {
  return std::visit(
      [&](const auto& e) -> objects::GraphEdge<V2> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, objects::OutputEdge<TableVersions>>)
          return objects::OutputEdge<V2>{std::move(versions), e.output};
        else if constexpr (std::is_same_v<E, objects::TriggerEdge<TableVersions>>)
          return objects::TriggerEdge<V2>{std::move(versions)};
        else
          return objects::DependencyEdge<V2>{std::move(versions), e.dependency};
      },
      edge);
}

// Replaces the versions on each edge by the physical versions they stand for at `at`. One question
// is made per edge, the questions give logical versions, the newest pointers give physical ids,
// and those are read in bulk. The graph is then rebuilt with the same shape. Slots without data
// stay as empty places.
asio::awaitable<Result<ResolvedPlan>> resolve_plan(ExecDb& db, ResolutionCache& cache, const ExecutionPlan& plan,
                                                   const objects::AtTime& at) {
  const auto& g = plan.graph;
  std::vector<ResolutionQuestion> questions;
  questions.reserve(g.edge_count());
  for (const auto& edge : g.edges()) {
    // Output edges run from function to table, trigger and dependency edges from table to
    // function, so the kind of the edge tells which end is which. A pair that does not fit is an
    // internal error.
    const bool output = std::holds_alternative<objects::OutputEdge<TableVersions>>(edge.value);
    const GraphIndex function_end = output ? edge.source : edge.target;
    const GraphIndex table_end = output ? edge.target : edge.source;
    const auto* function = std::get_if<FunctionNode>(&g.node(function_end));
    const auto* table = std::get_if<TableNode>(&g.node(table_end));
    if (function == nullptr || table == nullptr)
      co_return fail(InlineError::at(ApiError::InternalError, "internal error: entered unreachable code",
                                     {"server/libraries/qx-services/src/executions/execute.cpp", 573}));
    // Question i belongs to edge i. The rebuild below relies on this, so no edge may be skipped
    // here.
    questions.push_back(ResolutionQuestion{function->function_id, table->table_id, versions_to_resolve(edge.value)});
  }
  QX_CO_CHECK(co_await cache.prefetch_heads(questions));
  std::vector<const functions::ResolvedSlots*> per_edge;
  per_edge.reserve(questions.size());
  for (const ResolutionQuestion& question : questions) {
    QX_CO_TRY(auto slots, co_await cache.get(question.function, question.table, question.versions));
    per_edge.push_back(slots);
  }

  // The ids are taken from the cache as a whole and made unique, because several edges often read
  // the same table version. The cache must hold all of this plan's answers by now, which the loop
  // above has seen to.
  std::vector<objects::LogicalTableDataVersionId> logical_ids;
  std::set<std::string> seen_logical;
  for (const auto& [key, slots] : cache.entries())
    for (const auto& slot : slots)
      if (slot && seen_logical.insert(std::string(slot->id.text())).second)
        logical_ids.push_back(slot->id);
  std::unordered_map<objects::LogicalTableDataVersionId, objects::PhysicalTableDataVersionId> pointer_map;
  if (!logical_ids.empty()) {
    QX_CO_TRY(auto pointers, co_await queries::latest_of_each_at(
                                 db, queries::history::logical_table_data_version_pointers,
                                 std::span<const objects::LogicalTableDataVersionId>(logical_ids), at));
    // A logical version whose newest pointer names no physical one is left out and ends up as an
    // empty slot. This is the case for the versions minted by the execution itself, which nothing
    // has written yet.
    for (const auto& pointer : pointers)
      if (pointer.physical_table_data_version_id)
        pointer_map.insert_or_assign(pointer.logical_table_data_version_id, *pointer.physical_table_data_version_id);
  }
  std::vector<objects::PhysicalTableDataVersionId> physical_ids;
  std::set<std::string> seen_physical;
  for (const auto& [logical, physical] : pointer_map)
    if (seen_physical.insert(std::string(physical.text())).second)
      physical_ids.push_back(physical);
  std::unordered_map<objects::PhysicalTableDataVersionId, records::ExecutionTableDataVersionRead> physical_map;
  if (!physical_ids.empty()) {
    const auto& relation = rows::physical_table_data_versions_with_function;
    queries::Select prepared;
    prepared.columns(relation.columns).from(relation.name);
    prepared.order_by(queries::Sql::ident("triggered_on"), queries::Direction::Desc);
    QX_CO_TRY(auto found,
              co_await queries::chunked_select(db, relation, prepared,
                                               std::span<const objects::PhysicalTableDataVersionId>(physical_ids)));
    for (const auto& row : found)
      physical_map.insert_or_assign(row.id, read_of(row));
  }

  // The triggered set and the trigger index are copied as plain node positions, and the edges
  // below use positions too. The nodes must therefore go in completely and in the same order
  // before an edge is added.
  ResolvedPlan out{{}, plan.triggered, plan.trigger_index};
  for (const auto& node : g.nodes())
    QX_CO_CHECK(out.graph.add_node(node.value));
  for (GraphIndex i = 0; i < g.edge_count(); ++i) {
    if (i >= per_edge.size())
      co_return fail(InlineError::at(ApiError::InternalError,
                                     "Pre-computed edge results exhausted during execution plan resolution",
                                     edges_exhausted_site));
    const auto& edge = g.edge(i);
    // The versions are recorded as the edge states them, while the slots were resolved from the
    // shifted ones. A function that reads its own output at HEAD thus shows HEAD in the answer
    // with the version before it in the slot.
    ResolvedVersion resolved{edge_versions(edge.value), {}};
    for (const auto& slot : *per_edge[i]) {
      // The slot remains empty when any step is missing: no logical version, no physical id behind
      // it or no row for that id. It is still pushed, because the answer finds an input by its
      // position in this list.
      std::optional<records::ExecutionTableDataVersionRead> read;
      if (slot)
        if (auto p = pointer_map.find(slot->id); p != pointer_map.end())
          if (auto r = physical_map.find(p->second); r != physical_map.end())
            read = r->second;
      resolved.inner.push_back(std::move(read));
    }
    QX_CO_CHECK(out.graph.add_edge(edge.source, edge.target, edge_with(edge.value, std::move(resolved))));
  }
  co_return out;
}

// ---- the runs' inputs ----------------------------------------------------------------------------------

bool positional(const TableVersions& versions) {
  // These kinds can stand for several versions, so each slot is numbered by its place; for the
  // other kinds the version position is written as -1. The input builder writes by this rule and
  // the answer looks inputs up by it, so a change has to suit both.
  return std::holds_alternative<TableVersions::Range>(versions.value) ||
         std::holds_alternative<TableVersions::List>(versions.value) ||
         std::holds_alternative<TableVersions::New>(versions.value);
}

// Edges that are not dependencies have no position, and an empty optional compares as less than
// any number, which puts them first in the sort below.
std::optional<std::int32_t> dependency_position(const objects::GraphEdge<TableVersions>& edge) {
  if (const auto* d = std::get_if<objects::DependencyEdge<TableVersions>>(&edge))
    return d->dependency.dep_pos;
  return std::nullopt;
}

// Writes one row per slot for each edge from a table into a triggered function, trigger edges
// included. The version position tells the slots of an edge apart, and the input index numbers the
// dependency versions that exist. An edge without slots still leaves one row, so nothing the
// function waits for or reads goes unrecorded.
asio::awaitable<Result<std::vector<records::LogicalFunctionRunInputDB>>>
build_logical_function_run_inputs(ResolutionCache& cache, const ExecutionPlan& plan, const TransactionMap& map,
                                  const records::ExecutionDB& execution,
                                  const std::vector<records::LogicalFunctionRunDB>& runs) {
  const RunIndex index = run_index(runs);
  const auto& g = plan.graph;
  std::vector<GraphIndex> inputs;
  std::set<GraphIndex> seen;
  for (GraphIndex i : triggered_in_order(plan))
    for (GraphIndex e : g.in_edges(i)) {
      const auto& edge = g.edge(e);
      // In the node variant index 1 is a table and 0 a function, as the std::get calls below
      // require. Reordering the variant would drop all inputs here without an error.
      if (g.node(edge.source).index() == 1 && g.node(edge.target).index() == 0 && seen.insert(e).second)
        inputs.push_back(e);
    }
  // Input indexes are handed out in this order, so it has to be repeatable: first by the function
  // id's text, then by dependency position. Being stable, the sort leaves edges that tie in the
  // order in which the walk found them.
  std::ranges::stable_sort(inputs, [&](GraphIndex a, GraphIndex b) {
    const std::string fa = std::get<FunctionNode>(g.node(g.edge(a).target)).function_id.to_text();
    const std::string fb = std::get<FunctionNode>(g.node(g.edge(b).target)).function_id.to_text();
    if (auto c = fa <=> fb; c != 0)
      return c < 0;
    return dependency_position(g.edge(a).value) < dependency_position(g.edge(b).value);
  });

  std::vector<records::LogicalFunctionRunInputDB> out;
  // The counter runs on over all functions of the execution and is not reset for each. If the
  // first function takes the indexes 0 to 2, the next one's first existing version gets 3.
  std::int32_t counter = 0;
  for (GraphIndex e : inputs) {
    const auto& edge = g.edge(e);
    const auto& function = std::get<FunctionNode>(g.node(edge.target));
    const auto& table = std::get<TableNode>(g.node(edge.source));
    auto run = index.find(function.function_id);
    if (run == index.end())
      co_return fail(
          InlineError::at(ApiError::InternalError,
                          fmt::format("Consumer LFR not found for function_id {} while building logical inputs",
                                      function.function_id.to_text()),
                          consumer_missing_site));
    QX_CO_TRY(auto transaction, map.find(function));
    const bool dependency = std::holds_alternative<objects::DependencyEdge<TableVersions>>(edge.value);
    const std::optional<std::int32_t> position = dependency_position(edge.value);
    // This is the same question resolve_plan asked for the edge, so the cache answers it and the
    // stored input names the version the answer shows.
    const TableVersions versions = versions_to_resolve(edge.value);
    QX_CO_TRY(auto slots, co_await cache.get(function.function_id, table.table_id, versions));
    auto row = [&](std::optional<objects::LogicalTableDataVersionId> version, std::int32_t version_pos,
                   std::optional<std::int32_t> input_idx) {
      out.push_back(records::LogicalFunctionRunInputDB{
          objects::LogicalFunctionRunInputId::new_id(), function.collection_id, execution.id, transaction->id,
          run->second->id, std::move(version), input_idx ? std::optional(objects::InputIdx(*input_idx)) : std::nullopt,
          position ? std::optional(objects::DependencyPos(*position)) : std::nullopt,
          objects::VersionPos(version_pos)});
    };
    // No slot at all gives a single row without a version, marked by version position -2 to set it
    // apart from -1, a single version, and from 0 upwards, a place in a list. A dependency gets
    // input index -1, a trigger none.
    if (slots->empty()) {
      row(std::nullopt, -2, dependency ? std::optional<std::int32_t>(-1) : std::nullopt);
      continue;
    }
    for (std::size_t j = 0; j < slots->size(); ++j) {
      const auto& slot = (*slots)[j];
      // Take a dependency on a range with three slots, the middle one empty, followed by one on
      // HEAD. The rows get version positions 0, 1, 2 and input indexes 0, -1, 1, and then version
      // position -1 with index 2. An empty slot keeps its place but uses up no index, and a
      // trigger edge gets no index at all.
      const std::int32_t version_pos = positional(versions) ? static_cast<std::int32_t>(j) : -1;
      std::optional<std::int32_t> input_idx;
      if (dependency)
        input_idx = slot ? counter++ : -1;
      row(slot ? std::optional(slot->id) : std::nullopt, version_pos, input_idx);
    }
  }
  co_return out;
}

// ---- initial hold ----------------------------------------------------------------------------------------

asio::awaitable<Result<void>>
update_initial_function_run_status(ExecDb& db, const records::ExecutionDB& execution, const objects::AtTime& at,
                                   const std::vector<records::LogicalFunctionRunDB>& runs) {
  // The statement is given only the execution's id and the time, so it can judge only by rows
  // already stored. The runs and their inputs must be inserted before this is called.
  const auto& relation = queries::relations::logical_function_runs;
  const objects::SqlStatement on_hold = rows::initial_on_hold_statement(execution.id, at);
  auto held = co_await database::fetch_scalars_of<std::string>(db, relation.entity, on_hold);
  if (!held) {
    execute_log().error("execution.layer.update_initial_function_run_status execution_id={} error={}",
                        execution.id.text(), held.error().message());
    co_return std::unexpected(std::move(held).error());
  }
  // The statement returns ids as text. Matching them against the runs at hand recovers the typed
  // ids for the update and ignores any id that is not among them.
  std::vector<objects::LogicalFunctionRunId> ids;
  for (const auto& run : runs)
    if (std::ranges::find(*held, std::string(run.id.text())) != held->end())
      ids.push_back(run.id);
  execute_log().debug("execution.initial_on_hold: {} LFR(s) start OnHold execution_id={} on_hold_count={}", ids.size(),
                      execution.id.text(), ids.size());
  // Most of the work ends here when no run has to wait: the runs keep the status Scheduled they
  // were inserted with, and no update is sent.
  if (ids.empty())
    co_return Result<void>{};
  queries::Update update(relation.name);
  update.set("status", objects::to_sql_value(objects::LogicalFunctionRunStatus::OnHold));
  QX_CO_CHECK(
      co_await queries::chunked_update(db, relation, update, std::span<const objects::LogicalFunctionRunId>(ids)));
  co_return Result<void>{};
}

// ---- the answer ------------------------------------------------------------------------------------------

struct PlanRelationRow {
  // Both pointers point into the resolved plan's graph, so a row may not outlive the plan. They
  // are also set whichever way the edge runs.
  const FunctionNode* function;
  const TableNode* table;
  // Filled from the index of the edge variant, so the numbers depend on the order of its
  // alternatives; relation_cmp and relation_response test for them directly.
  std::size_t kind; // Output, Trigger, Dependency
  // The slots' ids as text, kept only to compare rows; the answer takes its typed ids from
  // `versions`. Empty slots stay in the list, so position j means the same here as in input_idxs.
  std::vector<std::optional<std::string>> inner;
  std::vector<std::int32_t> input_idxs;
  TableVersions original;
  std::optional<std::int32_t> output_pos;
  objects::GraphDependency dependency;
  records::ResolvedVersionResponse versions;
  std::vector<records::ExecutionTableDataVersionRead> reads;
};

// Orders the relations and also decides which are duplicates: rows that compare as equal are
// reduced to one. A field added to the relation in the answer must be compared here as well, or
// relations that differ only in it would be merged.
std::weak_ordering relation_cmp(const PlanRelationRow& a, const PlanRelationRow& b) {
  if (auto c = std::string_view(a.function->function_version_id.text()) <=>
               std::string_view(b.function->function_version_id.text());
      c != 0)
    return c;
  if (auto c = a.table->table_version_id <=> b.table->table_version_id; c != 0)
    return c;
  if (auto c = a.kind <=> b.kind; c != 0)
    return c;
  // Slots are compared one by one and then by count, so [a] comes before [a, b]. An empty slot
  // comes before a filled one.
  for (std::size_t i = 0; i < a.inner.size() && i < b.inner.size(); ++i)
    if (auto c = a.inner[i] <=> b.inner[i]; c != 0)
      return c;
  if (auto c = a.inner.size() <=> b.inner.size(); c != 0)
    return c;
  for (std::size_t i = 0; i < a.input_idxs.size() && i < b.input_idxs.size(); ++i)
    if (auto c = a.input_idxs[i] <=> b.input_idxs[i]; c != 0)
      return c;
  if (auto c = a.input_idxs.size() <=> b.input_idxs.size(); c != 0)
    return c;
  if (auto c = objects::versions_order(a.original, b.original); c != 0)
    return c;
  // Both rows have the same kind by now, so testing one is enough. Only outputs have an output
  // position and only dependencies have dependency data; two trigger rows that got this far are
  // the same relation.
  if (a.kind == 0)
    return a.output_pos <=> b.output_pos;
  if (a.kind == 2)
    return a.dependency <=> b.dependency;
  return std::weak_ordering::equivalent;
}

records::FunctionNodeResponse function_response(const FunctionNode& node) {
  return {node.collection_id, node.collection.str(), node.function_version_id, node.name.str(), node.enabled.value()};
}

records::TableNodeResponse table_response(const TableNode& node) {
  return {node.collection_id,    node.collection.str(), node.function_version_id,
          node.table_version_id, node.name.str(),       node.system.value()};
}

records::PlanRelation relation_response(const PlanRelationRow& r) {
  using V = records::ResolvedVersionResponse;
  if (r.kind == 0)
    return {r.function->function_version_id, r.table->table_version_id,
            records::OutputEdge<V>{r.versions, records::GraphOutput{r.output_pos}}};
  if (r.kind == 1)
    return {r.function->function_version_id, r.table->table_version_id, records::TriggerEdge<V>{r.versions}};
  return {r.function->function_version_id, r.table->table_version_id,
          records::DependencyEdge<V>{r.versions,
                                     records::GraphDependency{r.dependency.dep_pos, r.dependency.self_dependency}}};
}

// Works purely on what it is given and runs no query, so a new execution and a stored one are
// answered by the same code. The grouping map must know the key of each triggered function and of
// the trigger, otherwise the answer fails.
Result<records::ExecutionResponse>
build_execution_response(const ResolvedPlan& plan, const TransactionMap& map, const records::ExecutionDB& execution,
                         const std::vector<records::LogicalFunctionRunDB>& runs,
                         const std::vector<records::LogicalFunctionRunInputDB>& inputs) {
  const auto& g = plan.graph;
  // Input rows name a run, while the plan's edges know only functions, so the run ids are
  // translated first.
  std::unordered_map<std::string, objects::FunctionId> run_function;
  for (const auto& run : runs)
    run_function.emplace(run.id.text(), run.function_id);
  // Finds an input index by function, dependency position and version position. Trigger inputs are
  // left out, as they have neither a dependency position nor an index. The row written for a
  // dependency without slots goes in with position -2 but is not asked for, because such an edge
  // has no slots to look up.
  std::map<std::tuple<std::string, std::int32_t, std::int32_t>, std::int32_t> input_index;
  for (const auto& input : inputs) {
    if (!input.requirement_input_idx || !input.requirement_dependency_pos)
      continue;
    auto function = run_function.find(std::string(input.logical_function_run_id.text()));
    if (function == run_function.end())
      continue;
    input_index.emplace(std::tuple(function->second.to_text(), input.requirement_dependency_pos->value(),
                                   input.requirement_version_pos.value()),
                        input.requirement_input_idx->value());
  }

  const auto* trigger = std::get_if<FunctionNode>(&g.node(plan.trigger_index));
  if (trigger == nullptr)
    return fail(InlineError::at(ApiError::InternalError,
                                "internal error: entered unreachable code: trigger_index must point to a Function node",
                                {"server/libraries/qx-services/src/executions/execute.cpp", 832}));

  // The fields are filled by position; the empty braces are the collections that the loops below
  // fill in. A field added in the middle of the record shifts the ones after it.
  records::ExecutionResponse out{execution.id,
                                 execution.name,
                                 execution.triggered_on,
                                 execution.trigger_type,
                                 plan_dot(plan),
                                 {},
                                 {},
                                 trigger->function_version_id,
                                 {},
                                 {},
                                 {},
                                 {},
                                 {},
                                 {},
                                 {}};
  // A function version is listed once per transaction, however often it is added. This is what
  // allows the trigger to be added again after the loop.
  auto add_to_transaction = [&](const FunctionNode& node) -> Result<void> {
    auto transaction = QX_TRY(map.find(node));
    auto& members = out.transactions[transaction->id];
    if (std::ranges::find(members, node.function_version_id) == members.end())
      members.push_back(node.function_version_id);
    return {};
  };
  for (GraphIndex i = 0; i < g.node_count(); ++i) {
    const auto& node = g.node(i);
    // Each node is listed among all functions or tables, but only a triggered function counts as
    // run and only a triggered table as created. A table that is merely read appears without being
    // marked as created.
    const bool triggered = plan.triggered.contains(i);
    if (const auto* f = std::get_if<FunctionNode>(&node)) {
      out.all_functions.insert_or_assign(f->function_version_id, function_response(*f));
      if (triggered) {
        out.triggered_functions.insert(f->function_version_id);
        QX_TRY(add_to_transaction(*f));
      }
    } else {
      const auto& t = std::get<TableNode>(node);
      out.all_tables.insert_or_assign(t.table_version_id, table_response(t));
      if (triggered)
        out.created_tables.insert(t.table_version_id);
      (t.system.value() ? out.system_tables : out.user_tables).insert(t.table_version_id);
    }
  }
  // Makes sure the trigger's transaction is listed even if the triggered set does not hold the
  // trigger itself.
  QX_TRY(add_to_transaction(*trigger));

  std::vector<PlanRelationRow> relations;
  for (const auto& edge : g.edges()) {
    const auto* function = std::get_if<FunctionNode>(&g.node(edge.source));
    const auto* table = std::get_if<TableNode>(&g.node(edge.target));
    // The source is not a function, so this must be a trigger or dependency edge, which runs from
    // table to function, and the ends are read the other way round. If that does not fit either,
    // the plan is broken and the answer fails.
    if (function == nullptr) {
      function = std::get_if<FunctionNode>(&g.node(edge.target));
      table = std::get_if<TableNode>(&g.node(edge.source));
    }
    if (function == nullptr || table == nullptr)
      return fail(InlineError::at(ApiError::InternalError, "internal error: entered unreachable code",
                                  {"server/libraries/qx-services/src/executions/execute.cpp", 885}));
    PlanRelationRow row{function, table, edge.value.index(), {}, {}, {}, std::nullopt, {}, {}, {}};
    const ResolvedVersion& resolved =
        std::visit([](const auto& e) -> const ResolvedVersion& { return e.versions; }, edge.value);
    row.original = resolved.original;
    row.versions.original = resolved.original.to_string();
    // Each slot adds an entry to both id lists, filled or not, while `reads` takes only the filled
    // ones. `reads` can therefore be shorter and must not be indexed by slot.
    for (std::size_t j = 0; j < resolved.inner.size(); ++j) {
      const auto& slot = resolved.inner[j];
      row.inner.push_back(slot ? std::optional(std::string(slot->id.text())) : std::nullopt);
      row.versions.inner.push_back(slot ? std::optional(slot->id) : std::nullopt);
      if (slot)
        row.reads.push_back(*slot);
    }
    if (const auto* output = std::get_if<objects::OutputEdge<ResolvedVersion>>(&edge.value))
      row.output_pos = output->output.output_pos;
    if (const auto* dependency = std::get_if<objects::DependencyEdge<ResolvedVersion>>(&edge.value)) {
      row.dependency = dependency->dependency;
      if (std::get_if<FunctionNode>(&g.node(edge.target)) != nullptr) {
        const bool by_position = positional(resolved.original);
        for (std::size_t j = 0; j < resolved.inner.size(); ++j) {
          // A range with two slots at dependency position 0 asks for (F, 0, 0) and (F, 0, 1), a
          // HEAD version for (F, 0, -1). No match gives -1, as for a function that is in the graph
          // but not triggered, because inputs are written only for triggered ones.
          auto found = input_index.find(std::tuple(function->function_id.to_text(), dependency->dependency.dep_pos,
                                                   by_position ? static_cast<std::int32_t>(j) : -1));
          row.input_idxs.push_back(found == input_index.end() ? -1 : found->second);
        }
      }
    }
    row.versions.input_idxs = row.input_idxs;
    relations.push_back(std::move(row));
  }
  std::ranges::stable_sort(relations,
                           [](const PlanRelationRow& a, const PlanRelationRow& b) { return relation_cmp(a, b) < 0; });
  for (std::size_t i = 0; i < relations.size(); ++i) {
    // Sorting has put equal rows side by side, so looking at the previous row is enough, even if
    // that one was skipped itself. Equal rows have the same slot ids, so leaving out the reads of
    // a duplicate loses nothing.
    if (i > 0 && relation_cmp(relations[i - 1], relations[i]) == 0)
      continue;
    for (const auto& read : relations[i].reads)
      out.relations_info.insert_or_assign(read.id, read);
    out.relations.push_back(relation_response(relations[i]));
  }
  return out;
}

// ---- the service -------------------------------------------------------------------------------------

// The shared core: the function's current version is checked, planned and written as one execution.
template <class Ctx>
asio::awaitable<Result<records::ExecutionResponse>>
execute_core(Ctx& ctx, ExecDb& db, const records::FunctionDBWithNames& function, const objects::ProjectId& project,
             objects::TriggerType trigger_type, const records::ExecutionRequest& request) {
  const records::RequestContext& context = ctx.request.context;
  // The request's time is the only clock used. The graph, the execution's triggered_on and the
  // resolution of versions all derive from it, so an execution can later be rebuilt from the time
  // stored with it.
  const objects::AtTime at(context.time);
  const objects::TransactionBy grouping = ctx.template provided<TransactionGrouping>().by;

  // Rights first: a caller without them learns nothing of the function's executions.
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(project)));
  QX_CO_CHECK(co_await execution_version_checks(db, function, trigger_type, request));
  QX_CO_CHECK(check_function_executable(ctx.req_ctx, function, request.override_disabled_trigger.value()));

  const objects::RecursionOptions options = recursion_options(request);
  // Planning is finished before the first insert: a graph that cannot be planned, or one that is
  // cyclic under the chosen grouping, is refused while nothing is written.
  QX_CO_TRY(auto graph, co_await execution_graph(db, at, function.function_id, options));
  QX_CO_TRY(auto plan, build_execution_plan(std::move(graph), function));
  QX_CO_CHECK(check_plan_acyclic(plan, grouping));

  const records::ExecutionDB execution{objects::ExecutionId::new_id(),
                                       request.name,
                                       function.collection_id,
                                       function.function_id,
                                       function.id,
                                       objects::TriggeredOn(context.time),
                                       context.user_id,
                                       trigger_type,
                                       request.external_uid,
                                       objects::Json<objects::RecursionOptions>{options}};
  // From here on rows are inserted parents first. Each later row carries ids made in an earlier
  // step: the execution's, then the transaction's, then the run's, then the version's.
  QX_CO_CHECK(co_await insert_execution(db, execution, options));

  // The ids of the transactions are minted here once. The transaction rows, runs, versions, inputs
  // and the answer all look them up in this map.
  const TransactionMap map = build_transaction_map(plan, grouping);
  QX_CO_TRY(auto transactions, build_transactions(map, execution));
  QX_CO_CHECK(co_await insert_rows_chunked(db, queries::relations::transactions, transactions));
  QX_CO_TRY(auto runs, build_logical_function_runs(plan, map, execution, project));
  QX_CO_CHECK(co_await insert_rows_chunked(db, queries::relations::logical_function_runs, runs));
  const auto run_pointers = build_logical_function_run_pointers(runs);
  QX_CO_CHECK(co_await insert_rows_chunked(db, queries::relations::logical_function_run_pointers, run_pointers));
  QX_CO_TRY(auto versions, build_logical_table_data_versions(plan, map, execution, runs));
  QX_CO_CHECK(co_await insert_rows_chunked(db, rows::logical_table_data_versions, versions));
  const auto version_pointers = build_logical_table_data_version_pointers(versions);
  QX_CO_CHECK(
      co_await insert_rows_chunked(db, queries::relations::logical_table_data_version_pointers, version_pointers));

  const objects::AtTime triggered_at(execution.triggered_on.value());
  // Created only after the new table data versions and their pointers are inserted, because an
  // answer once cached stays as it is. Versions inserted later would be missed by the edges and
  // inputs resolved from it.
  ResolutionCache cache(db, triggered_at);
  QX_CO_TRY(auto resolved, co_await resolve_plan(db, cache, plan, triggered_at));
  // Runs after resolve_plan with the same cache, so the inputs name the very versions that the
  // edges were resolved to, and the questions are not sent a second time.
  QX_CO_TRY(auto inputs, co_await build_logical_function_run_inputs(cache, plan, map, execution, runs));
  QX_CO_CHECK(co_await insert_rows_chunked(db, queries::relations::logical_function_run_inputs, inputs));
  // Comes after the inputs are stored and before the commit, so others do not see a run as
  // Scheduled that should have started OnHold.
  QX_CO_CHECK(co_await update_initial_function_run_status(db, execution, at, runs));

  // The answer is built before the wake-up is registered, so a failure here returns without having
  // queued anything.
  QX_CO_TRY(auto answer, build_execution_response(resolved, map, execution, runs, inputs));
  // The wake-up is handed to post_commit instead of being sent now: until the commit, the
  // scheduler's own connection could not see the new rows.
  functions::wake_scheduler_after_commit(ctx.post_commit, ctx.template provided_handle<functions::SchedulerNotify>());
  co_return std::move(answer);
}

// The route for a function named by its path. The project comes from the request's context, and
// the trigger type is set to Manual here rather than taken from the body.
asio::awaitable<Result<records::ExecutionResponse>> execute_function(ExecuteCtx& ctx) {
  ExecDb& db = *ctx.connection;
  QX_CO_TRY(auto function, co_await function_at(db, ctx.request.params, objects::AtTime(ctx.request.context.time)));
  co_return co_await execute_core(ctx, db, function, ctx.project_id, objects::TriggerType::Manual, ctx.request.body);
}

// A worker asks for the version it runs for: it must still be the function's current version.
asio::awaitable<Result<records::ExecutionResponse>> execute_function_version(FunctionVersionExecuteService::Ctx& ctx) {
  const records::ExecutionRequestInternal& body = ctx.request.body;
  const objects::FunctionVersionId& requested = ctx.request.params.function_version_id;
  const objects::AtTime at(ctx.request.context.time);
  ExecDb& db = *ctx.connection;
  // The request names only a version, so the project has to be found by way of the version's
  // collection. Its scope is then applied to the connection before the current version is read and
  // the shared core starts.
  QX_CO_TRY(auto version, co_await queries::select_one_by(db, queries::relations::functions_with_names, requested));
  QX_CO_TRY(auto collection,
            co_await queries::select_one_by(db, queries::relations::collections_active, version.collection_id));
  const objects::ProjectId project = collection.project_id;
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, project));
  QX_CO_TRY(auto current, co_await queries::historic_select_by(db, queries::versioned::functions_with_names,
                                                               version.function_id, at));
  // The ids must be equal: if the function was changed after the worker's version was made, the
  // request is refused instead of silently running the newer code. After this check `current` and
  // the requested version are the same one.
  if (requested.text() != current.id.text())
    co_return fail(InlineError::at(ApiError::InputError,
                                   fmt::format("Function version missmatch. There is a newer version of the function.\n"
                                               "            Requested function version '{}' must be the current "
                                               "version of the function '{}'.",
                                               requested.text(), current.id.text()),
                                   version_mismatch_site));
  // The override is fixed to false because the internal body offers none, so a disabled function
  // is refused on this route. The trigger type, unlike on the user's route, comes from the body.
  const records::ExecutionRequest request{body.name, body.function_only, objects::OverrideDisabledTrigger(false),
                                          body.skip_if_running, body.external_uid};
  co_return co_await execute_core(ctx, db, current, project, body.trigger_type, request);
}
} // namespace

asio::awaitable<Result<records::ExecutionResponse>> stored_execution_response(ExecDb& db,
                                                                              const records::ExecutionDB& execution,
                                                                              objects::TransactionBy transaction_by,
                                                                              queries::StartFunctions start_functions) {
  // The stored trigger time replaces the clock, so graph, versions and pointers are read as they
  // stood when the execution was made. Data written since then does not show up in the answer.
  const objects::AtTime triggered_at(execution.triggered_on.value());
  // An execution stored without options is walked with the default ones, which need not be the
  // depths that recursion_options would set.
  const objects::RecursionOptions options =
      execution.recursion_options ? execution.recursion_options->value : objects::RecursionOptions{};
  QX_CO_TRY(auto transactions, co_await queries::transactions_of_execution(db, execution.id));
  // The transactions and inputs are read back, not built anew, because new ones would get ids that
  // no stored row has. The passed grouping is only a fallback for an execution without
  // transactions.
  QX_CO_TRY(const TransactionMap map, stored_transaction_map(transactions, transaction_by));
  QX_CO_TRY(auto inputs, co_await queries::inputs_of_execution(db, execution.id));
  QX_CO_TRY(auto runs, co_await queries::live_select_by(db, queries::live::logical_function_runs, execution.id));
  // The version that was run is fetched by its own id, so the plan starts from it even if the
  // function has a newer version by now.
  QX_CO_TRY(auto trigger, co_await queries::select_one_by(db, queries::relations::functions_with_names,
                                                          execution.function_version_id));
  QX_CO_TRY(auto graph, co_await execution_graph(db, triggered_at, execution.function_id, options, start_functions));
  QX_CO_TRY(auto plan, build_execution_plan(std::move(graph), trigger));
  ResolutionCache cache(db, triggered_at);
  QX_CO_TRY(auto resolved, co_await resolve_plan(db, cache, plan, triggered_at));
  co_return build_execution_response(resolved, map, execution, runs, inputs);
}

// The notifier and the grouping are handed to the service, and execute_core takes them back out of
// the request's context. Both are shared, so they live as long as the service needs them.
FunctionExecuteService function_execute_service(std::shared_ptr<database::ServingPool> pool,
                                                std::shared_ptr<authz::SqlRbacSource> rbac,
                                                std::shared_ptr<functions::SchedulerNotify> notify,
                                                std::shared_ptr<TransactionGrouping> grouping) {
  return FunctionExecuteService(std::move(pool), std::move(rbac), std::move(notify), std::move(grouping),
                                execute_function);
}

// Takes the same parts as the service above and differs only in its handler, so both routes group
// transactions and wake the scheduler alike.
FunctionVersionExecuteService function_version_execute_service(std::shared_ptr<database::ServingPool> pool,
                                                               std::shared_ptr<authz::SqlRbacSource> rbac,
                                                               std::shared_ptr<functions::SchedulerNotify> notify,
                                                               std::shared_ptr<TransactionGrouping> grouping) {
  return FunctionVersionExecuteService(std::move(pool), std::move(rbac), std::move(notify), std::move(grouping),
                                       execute_function_version);
}

} // namespace qx::runs
