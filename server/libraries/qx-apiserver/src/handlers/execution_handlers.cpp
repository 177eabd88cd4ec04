// The execution area: what the server can run, and the executions, their lists and details.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/services/execution_reads/execution_reads.hpp"
#include "qx/services/executions/execution_read.hpp"
#include "qx/services/system/runtime_info_service.hpp"

namespace qx::apiserver {

struct ExecutionServices {
  services::RuntimeInfoService runtime_info;
  services::ExecutionDetailsService details;
  services::ExecutionListService list;
  services::ExecutionListByFunctionVersionService list_by_function_version;
  services::ExecutionListByTableDataVersionService list_by_table_data_version;
  services::ExecutionReadService read;
  services::ExecutionReadService read_with_disabled;
};

std::shared_ptr<const ExecutionServices> execution_services(const ApiServerResources& r) {
  auto grouping = std::make_shared<services::TransactionGrouping>(services::TransactionGrouping{r.transaction_by});
  return std::make_shared<const ExecutionServices>(ExecutionServices{
      services::runtime_info_service(r.runtime_context), services::execution_details_service(r.db, r.authz),
      services::execution_list_service(r.db, r.authz),
      services::execution_list_by_function_version_service(r.db, r.authz),
      services::execution_list_by_table_data_version_service(r.db, r.authz),
      services::execution_read_service(r.db, r.authz, grouping),
      services::execution_read_with_disabled_service(r.db, r.authz, grouping)});
}

namespace handlers {

namespace {
// The plan of an execution; "with_disabled" chooses the read that also walks from a disabled function,
// and given twice it is a duplicate field.
asio::awaitable<Response> read_execution(AreaHandle<ExecutionServices> area, Request request) {
  auto in = path_inputs<dxo::ExecutionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto query = query_extract<dxo::AllowDisabledParam>(request, RepeatedQueryKey::DuplicateField);
  if (!query)
    co_return std::move(query).error();
  const services::ExecutionReadService& service = query->with_disabled ? area->read_with_disabled : area->read;
  dxo::ReadRequest<dxo::ExecutionParam> read{in->context, std::move(in->path)};
  auto served = co_await service.call(std::move(read));
  co_return service_answer(std::move(served), Responder::Get);
}
} // namespace

// GET /runtime-info
Handler info_68(AreaHandle<ExecutionServices> area) {
  return
      [area = std::move(area)](Request request) { return context_read(area, area->runtime_info, std::move(request)); };
}

// GET /executions/{execution}/details
Handler details_14(AreaHandle<ExecutionServices> area) {
  return [area = std::move(area)](Request request) {
    return read_call<dxo::ExecutionParam>(area, &ExecutionServices::details, std::move(request));
  };
}

// GET /executions/{execution}
Handler read_18(AreaHandle<ExecutionServices> area) {
  return [area = std::move(area)](Request request) { return read_execution(area, std::move(request)); };
}

// GET /executions
Handler lists_15(AreaHandle<ExecutionServices> area) {
  return [area = std::move(area)](Request request) {
    return list_call(area, &ExecutionServices::list, std::move(request));
  };
}

// GET /function-versions/{function_version_id}/executions
Handler list_by_function_version_16(AreaHandle<ExecutionServices> area) {
  return [area = std::move(area)](Request request) {
    return list_call<dxo::FunctionVersionIdParam>(area, &ExecutionServices::list_by_function_version,
                                                  std::move(request));
  };
}

// GET /table-data-versions/{table_data_version}/executions
Handler list_by_physical_table_data_version_17(AreaHandle<ExecutionServices> area) {
  return [area = std::move(area)](Request request) {
    return list_call<dxo::PhysicalTableDataVersionParam>(area, &ExecutionServices::list_by_table_data_version,
                                                         std::move(request));
  };
}

} // namespace handlers

void execution_routes(RouteGroups& routes, std::shared_ptr<const ExecutionServices> area) {
  routes.main.route(Method::Get, "/executions/{execution}/details", handlers::details_14(area));
  routes.main.route(Method::Get, "/executions", handlers::lists_15(area));
  routes.main.route(Method::Get, "/executions/{execution}", handlers::read_18(area));
  routes.main.route(Method::Get, "/function-versions/{function_version_id}/executions",
                    handlers::list_by_function_version_16(area));
  routes.main.route(Method::Get, "/table-data-versions/{table_data_version}/executions",
                    handlers::list_by_physical_table_data_version_17(area));
  routes.main.route(Method::Get, "/runtime-info", handlers::info_68(std::move(area)));
}

} // namespace qx::apiserver
