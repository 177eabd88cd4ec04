// The execute services: one coroutine of named steps in the order they run, on the request's
// transaction; and the answer of a stored execution, built by the same steps.
#include "executions/execute/execute_steps.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/common/logging.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"
#include "qx/queries/runs_statements.hpp"
#include "qx/queries/versions.hpp"
#include "qx/records/transactions.hpp"
#include "qx/runs/error_codes.hpp"
#include "qx/runs/executions/execute.hpp"
#include "qx/runs/executions/execution_read.hpp"
#include "qx/tower/project_scope.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace execute_steps {

spdlog::logger& execute_log() {
  static spdlog::logger& logger = common::log_target("qx_services::execution::layers::execution");
  return logger;
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using ExecuteCtx = FunctionExecuteService::Ctx;

// The runs' inputs of a new execution and their INSERT, from the answers of its plan's edges; awaited
// beside the reads of the versions bound to those.
asio::awaitable<Result<PlannedInputs>> planned_inputs(const ResolutionCache& cache, const ExecutionPlan& plan,
                                                      const TransactionMap& map, const records::ExecutionDB& execution,
                                                      const std::vector<records::LogicalFunctionRunDB>& runs) {
  QX_CO_TRY(auto rows, build_logical_function_run_inputs(cache, plan, map, execution, runs));
  QX_CO_TRY(auto insert, run_inputs_insert(rows));
  co_return PlannedInputs{std::move(rows), std::move(insert)};
}

// The answer of a new execution, from its plan with the edges' answers and the versions bound to
// them, and its runs' inputs; awaited beside the statement that writes them. A plan that does not
// resolve fails the request before an answer that does not build.
struct BuiltAnswer {
  Result<void> resolved;
  std::optional<Result<records::ExecutionResponse>> answer; // none when the plan did not resolve
};
asio::awaitable<BuiltAnswer> execution_response_of(const ResolutionCache& cache, const ExecutionPlan& plan,
                                                   const BoundVersions& bound, const TransactionMap& map,
                                                   const records::ExecutionDB& execution,
                                                   const std::vector<records::LogicalFunctionRunDB>& runs,
                                                   const std::vector<records::LogicalFunctionRunInputDB>& inputs) {
  auto resolved = resolved_plan(cache, plan, bound);
  if (!resolved)
    co_return BuiltAnswer{std::unexpected(std::move(resolved).error()), std::nullopt};
  co_return BuiltAnswer{Result<void>{},
                        build_execution_response(*resolved, map, execution, input_positions_of(runs, inputs))};
}

// The runs' inputs, then the answer (when the versions bound to the plan's answers were read), built
// while the plan's rows are written: the writes go on between the two.
struct InputsAndAnswer {
  Result<PlannedInputs> inputs;
  std::optional<BuiltAnswer> answer; // none when the inputs or the bound versions failed
};
asio::awaitable<InputsAndAnswer> inputs_and_answer(const ResolutionCache& cache, const ExecutionPlan& plan,
                                                   const Result<BoundVersions>& bound, const TransactionMap& map,
                                                   const records::ExecutionDB& execution,
                                                   const std::vector<records::LogicalFunctionRunDB>& runs) {
  auto inputs = co_await planned_inputs(cache, plan, map, execution, runs);
  if (!inputs || !bound)
    co_return InputsAndAnswer{std::move(inputs), std::nullopt};
  // The writes' next round trip goes out first if the one before has come back.
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  auto answer = co_await execution_response_of(cache, plan, *bound, map, execution, runs, inputs->rows);
  co_return InputsAndAnswer{std::move(inputs), std::move(answer)};
}

// The versions the request wrote, whose only pointers are the pending ones it wrote with them.
UnboundVersions written_versions(const std::vector<records::LogicalTableDataVersionDB>& versions) {
  UnboundVersions out;
  out.reserve(versions.size());
  for (const auto& version : versions)
    out.insert(version.id);
  return out;
}

// The shared core: the function's current version is checked, planned and written as one execution.
template <class Ctx>
asio::awaitable<Result<records::ExecutionResponse>>
execute_core(Ctx& ctx, ExecDb& db, const records::FunctionDBWithNames& function, const objects::ProjectId& project,
             objects::TriggerType trigger_type, const records::ExecutionRequest& request) {
  const records::RequestContext& context = ctx.request.context;
  const objects::AtTime at(context.time);
  const objects::TransactionBy grouping = ctx.template provided<TransactionGrouping>().by;

  // Rights first: a caller without them learns nothing of the function's executions.
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(project)));
  QX_CO_CHECK(co_await execution_version_checks(db, function, trigger_type, request));
  QX_CO_CHECK(check_function_executable(ctx.req_ctx, function, request.override_disabled_trigger.value()));

  const objects::RecursionOptions options = build_recursion_options(request);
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
  // Built first, written in one round trip.
  QX_CO_TRY(auto execution_row, execution_row_statement(execution, options));
  const TransactionMap map = build_transaction_map(plan, grouping);
  QX_CO_TRY(auto transactions, build_transactions(map, execution));
  QX_CO_TRY(auto runs, build_logical_function_runs(plan, map, execution, project));
  QX_CO_TRY(const auto run_pointers, build_logical_function_run_pointers(runs));
  QX_CO_TRY(auto versions, build_logical_table_data_versions(plan, map, execution, runs));
  QX_CO_TRY(const auto version_pointers, plan_data_version_pointers(versions));
  const PlanRows plan_rows{execution_row, transactions, runs, run_pointers, versions, version_pointers};

  const objects::AtTime triggered_at(execution.triggered_on.value());
  ResolutionCache cache(db, triggered_at);
  // The versions the plan writes become their tables' newest: the HEAD questions are answered from the
  // versions there before with those on top. When that answers every edge, the physical versions bound
  // to the answers (none of them the plan's own) are read before the writes too, and the runs' inputs
  // and the execution's answer are built while the database writes the plan's rows.
  QX_CO_TRY(const auto questions, plan_questions(plan));
  QX_CO_CHECK(co_await cache.prefetch_heads_before_writes(questions, versions));
  // The versions written here are bound to none, and are not read.
  const UnboundVersions written = written_versions(versions);
  std::optional<Result<BoundVersions>> bound;
  std::optional<Result<PlannedInputs>> inputs;
  std::optional<BuiltAnswer> built;
  if (cache.answers_all(questions)) {
    auto read = co_await bound_versions(db, cache, triggered_at, written);
    bound.emplace(std::move(read));
    auto [inserted, prepared] =
        co_await (insert_rows_chunked(db, plan_rows) && inputs_and_answer(cache, plan, *bound, map, execution, runs));
    QX_CO_CHECK(std::move(inserted));
    inputs.emplace(std::move(prepared.inputs));
    built = std::move(prepared.answer);
  } else {
    QX_CO_CHECK(co_await insert_rows_chunked(db, plan_rows));
    QX_CO_CHECK(co_await resolve_plan_edges(cache, plan));
    // Built while the physical versions bound to the answers are read.
    auto [read, planned] = co_await (bound_versions(db, cache, triggered_at, written) &&
                                     planned_inputs(cache, plan, map, execution, runs));
    bound.emplace(std::move(read));
    inputs.emplace(std::move(planned));
  }
  QX_CO_CHECK(*bound);
  QX_CO_CHECK(*inputs);
  const PlannedInputs& planned = **inputs;
  Result<void> inserted_inputs;
  if (built)
    inserted_inputs = co_await insert_rows_chunked(db, planned);
  else {
    // The answer reads nothing the inputs' INSERT writes: the plan is resolved and its answer built
    // while the database runs it.
    auto [inserted, answer] =
        co_await (insert_rows_chunked(db, planned) &&
                  execution_response_of(cache, plan, **bound, map, execution, runs, planned.rows));
    inserted_inputs = std::move(inserted);
    built = std::move(answer);
  }
  QX_CO_CHECK(std::move(built->resolved));
  QX_CO_CHECK(std::move(inserted_inputs));
  QX_CO_CHECK(co_await update_initial_function_run_status(db, execution, at, runs, versions, planned.rows));
  Result<records::ExecutionResponse>& answer = *built->answer;
  QX_CO_CHECK(answer);
  // Woken after the commit, the scheduler reads the new execution's runs: nothing else became ready.
  functions::wake_scheduler_of_execution_after_commit(
      ctx.post_commit, ctx.template provided_handle<functions::SchedulerNotify>(), execution.id);
  co_return std::move(*answer);
}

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
  QX_CO_TRY(auto version, co_await queries::select_one_by(db, queries::relations::functions_with_names, requested));
  QX_CO_TRY(auto collection,
            co_await queries::select_one_by(db, queries::relations::collections_active, version.collection_id));
  const objects::ProjectId project = collection.project_id;
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, project));
  QX_CO_TRY(auto current, co_await queries::historic_select_by(db, queries::versioned::functions_with_names,
                                                               version.function_id, at));
  QX_CO_CHECK(check_function_version_current(requested, current.id));
  const records::ExecutionRequest request{body.name, body.function_only, objects::OverrideDisabledTrigger(false),
                                          body.skip_if_running, body.external_uid};
  co_return co_await execute_core(ctx, db, current, project, body.trigger_type, request);
}
} // namespace
} // namespace execute_steps

namespace execute_steps {
namespace {
// The functions of the plan: the only ones whose runs' inputs the answer looks up.
std::vector<objects::FunctionId> plan_functions(const ExecutionPlan& plan) {
  std::vector<objects::FunctionId> out;
  for (GraphIndex i = 0; i < plan.graph.node_count(); ++i)
    if (const FunctionNode* node = function_at_index(plan, i))
      out.push_back(node->function_id);
  return out;
}
} // namespace
} // namespace execute_steps

asio::awaitable<Result<records::ExecutionResponse>> stored_execution_response(queries::CatalogConnection& db,
                                                                              const records::ExecutionDB& execution,
                                                                              objects::TransactionBy transaction_by,
                                                                              queries::StartFunctions start_functions) {
  using namespace execute_steps;
  const objects::AtTime triggered_at(execution.triggered_on.value());
  const objects::RecursionOptions options =
      execution.recursion_options ? execution.recursion_options->value : objects::RecursionOptions{};
  QX_CO_TRY(auto transactions, co_await queries::by_key_step(db, queries::live::transactions, execution.id));
  QX_CO_TRY(const TransactionMap map, stored_transaction_map(transactions, transaction_by));
  QX_CO_TRY(auto trigger, co_await queries::select_one_by(db, queries::relations::functions_with_names,
                                                          execution.function_version_id));
  QX_CO_TRY(auto graph, co_await execution_graph(db, triggered_at, execution.function_id, options, start_functions));
  QX_CO_TRY(auto plan, build_execution_plan(std::move(graph), trigger));
  QX_CO_TRY(auto input_index, co_await queries::execution_input_positions(db, execution.id, plan_functions(plan)));
  ResolutionCache cache(db, triggered_at);
  QX_CO_TRY(auto resolved, co_await resolve_plan(db, cache, plan, triggered_at));
  co_return build_execution_response(resolved, map, execution, input_index);
}

FunctionExecuteService function_execute_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                std::shared_ptr<authz::SqlRbacSource> rbac,
                                                std::shared_ptr<functions::SchedulerNotify> notify,
                                                std::shared_ptr<TransactionGrouping> grouping) {
  return FunctionExecuteService(std::move(pool), std::move(rbac), std::move(notify), std::move(grouping),
                                execute_steps::execute_function);
}

FunctionVersionExecuteService function_version_execute_service(std::shared_ptr<queries::ExecutionPool> pool,
                                                               std::shared_ptr<authz::SqlRbacSource> rbac,
                                                               std::shared_ptr<functions::SchedulerNotify> notify,
                                                               std::shared_ptr<TransactionGrouping> grouping) {
  return FunctionVersionExecuteService(std::move(pool), std::move(rbac), std::move(notify), std::move(grouping),
                                       execute_steps::execute_function_version);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::FunctionExecuteService);
QX_SERVICE_ENVELOPE(qx::runs::FunctionVersionExecuteService);
