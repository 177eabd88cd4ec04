// The execution area: the executions, their lists and details, and cancelling or recovering every
// transaction of one.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/runs/executions/execution_read.hpp"
#include "qx/runs/executions/execution_reads.hpp"
#include "qx/runs/transactions/run_actions.hpp"

namespace qx::apiserver::handlers {

namespace {

// The two reads of an execution's plan: the plain one, and the one that also walks from a disabled
// function.
struct ExecutionReads {
  using Response = runs::ExecutionReadService::Response;
  runs::ExecutionReadService read;
  runs::ExecutionReadService read_with_disabled;
};

// "with_disabled" chooses the read, and given twice it is a duplicate field.
asio::awaitable<Response> read_execution(ExecutionReads reads, Request& request) {
  QX_CO_TAKE(auto caller, caller_of<runs::ExecutionReadService>(request));
  QX_CO_TAKE(auto path, path_extract<records::ExecutionParam>(request));
  QX_CO_TAKE(auto query, query_extract<records::AllowDisabledParam>(request, RepeatedQueryKey::DuplicateField));
  const runs::ExecutionReadService& service = query.with_disabled ? reads.read_with_disabled : reads.read;
  records::ReadRequest<records::ExecutionParam> read{caller.context, std::move(path)};
  auto served = co_await service.call(std::move(read));
  co_return service_answer(std::move(served), Responder::Get);
}

} // namespace

void executions_routes(RouteTable& routes, const ApiServerResources& r) {
  auto grouping = std::make_shared<runs::TransactionGrouping>(runs::TransactionGrouping{r.transaction_by});
  routes.main.post("/executions/{execution}/cancel",
                   {"cancel_13", "Execution", "Cancel all transactions in the given execution"},
                   runs::execution_cancel_service(r.db, r.authz, r.scheduler_notify), update<records::ExecutionParam>);
  routes.main.get("/executions/{execution}/details", {"details_14", "Execution", "Details of an execution"},
                  runs::execution_details_service(r.db, r.authz), read<records::ExecutionParam>);
  routes.main.get("/executions", {"lists_15", "Execution", "List executions"},
                  runs::execution_list_service(r.db, r.authz), list<>);
  routes.main.get("/executions/{execution}", {"read_18", "Execution", "Read an execution"},
                  ExecutionReads{runs::execution_read_service(r.db, r.authz, grouping),
                                 runs::execution_read_with_disabled_service(r.db, r.authz, grouping)},
                  read_execution, io::path<records::ExecutionParam>, io::query<records::AllowDisabledParam>,
                  io::envelope<Responder::Get>);
  routes.main.get("/function-versions/{function_version_id}/executions",
                  {"list_by_function_version_16", "Execution", "List executions by function version"},
                  runs::execution_list_by_function_version_service(r.db, r.authz),
                  list<records::FunctionVersionIdParam>);
  routes.main.get("/table-data-versions/{table_data_version}/executions",
                  {"list_by_physical_table_data_version_17", "Execution", "List executions by table data version"},
                  runs::execution_list_by_table_data_version_service(r.db, r.authz),
                  list<records::PhysicalTableDataVersionParam>);
  routes.main.post("/executions/{execution}/recover",
                   {"recover_19", "Execution", "Recover all transactions in the given execution"},
                   runs::execution_recover_service(r.db, r.authz, r.scheduler_notify), update<records::ExecutionParam>);
}

} // namespace qx::apiserver::handlers
