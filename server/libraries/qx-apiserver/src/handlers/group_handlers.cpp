// The group area: listing, reading, creating, updating and deleting the groups of a project.
#include "handlers/handler_support.hpp"
#include "qx/services/groups/group_services.hpp"

namespace qx::apiserver {

struct GroupServices {
  services::GroupCreateService create;
  services::GroupReadService read;
  services::GroupUpdateService update;
  services::GroupDeleteService remove;
  services::GroupListService list;
};

std::shared_ptr<const GroupServices> group_services(const ApiServerResources& r) {
  const services::GroupResources groups{r.db, r.authz};
  return std::make_shared<const GroupServices>(
      GroupServices{services::group_create_service(groups), services::group_read_service(groups),
                    services::group_update_service(groups), services::group_delete_service(groups),
                    services::group_list_service(groups)});
}

namespace handlers {
namespace {

// Every input is taken in this order: the caller's context, the resolved project, then the path,
// the query or the body; the first that cannot be taken is the answer.

asio::awaitable<Response> group_create_call(AreaHandle<GroupServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto project = project_id_extract(request);
  if (!project)
    co_return std::move(project).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::GroupCreate>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::GroupCreateService::Request create{{*context, {}, std::move(*body)}, std::move(*project)};
  auto served = co_await area->create.call(std::move(create));
  co_return service_answer(std::move(served), Responder::Create);
}

asio::awaitable<Response> group_list_call(AreaHandle<GroupServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto project = project_id_extract(request);
  if (!project)
    co_return std::move(project).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  services::GroupListService::Request list{{*context, {}, std::move(*params)}, std::move(*project)};
  auto served = co_await area->list.call(std::move(list));
  co_return service_answer(std::move(served), Responder::List);
}

asio::awaitable<Response> group_read_call(AreaHandle<GroupServices> area, Request request) {
  auto in = scoped_inputs<dxo::GroupParam>(request);
  if (!in)
    co_return std::move(in).error();
  services::GroupReadService::Request read{{in->context, std::move(in->path)}, std::move(in->project)};
  auto served = co_await area->read.call(std::move(read));
  co_return service_answer(std::move(served), Responder::Get);
}

asio::awaitable<Response> group_update_call(AreaHandle<GroupServices> area, Request request) {
  auto in = scoped_inputs<dxo::GroupParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::GroupUpdate>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::GroupUpdateService::Request update{{in->context, std::move(in->path), std::move(*body)},
                                               std::move(in->project)};
  auto served = co_await area->update.call(std::move(update));
  co_return service_answer(std::move(served), Responder::Update);
}

asio::awaitable<Response> group_delete_call(AreaHandle<GroupServices> area, Request request) {
  auto in = scoped_inputs<dxo::GroupParam>(request);
  if (!in)
    co_return std::move(in).error();
  services::GroupDeleteService::Request remove{{in->context, std::move(in->path)}, std::move(in->project)};
  auto served = co_await area->remove.call(std::move(remove));
  co_return service_answer(std::move(served), Responder::Delete);
}

} // namespace

// POST /projects/{project}/groups
Handler create_group_35(AreaHandle<GroupServices> area) {
  return [area = std::move(area)](Request request) { return group_create_call(area, std::move(request)); };
}

// DELETE /projects/{project}/groups/{group}
Handler delete_group_36(AreaHandle<GroupServices> area) {
  return [area = std::move(area)](Request request) { return group_delete_call(area, std::move(request)); };
}

// GET /projects/{project}/groups
Handler list_group_37(AreaHandle<GroupServices> area) {
  return [area = std::move(area)](Request request) { return group_list_call(area, std::move(request)); };
}

// GET /projects/{project}/groups/{group}
Handler read_group_38(AreaHandle<GroupServices> area) {
  return [area = std::move(area)](Request request) { return group_read_call(area, std::move(request)); };
}

// POST /projects/{project}/groups/{group}
Handler update_group_39(AreaHandle<GroupServices> area) {
  return [area = std::move(area)](Request request) { return group_update_call(area, std::move(request)); };
}

} // namespace handlers

void group_routes(RouteGroups& routes, std::shared_ptr<const GroupServices> area) {
  routes.project.route(Method::Post, "/projects/{project}/groups", handlers::create_group_35(area));
  routes.project.route(Method::Delete, "/projects/{project}/groups/{group}", handlers::delete_group_36(area));
  routes.project.route(Method::Get, "/projects/{project}/groups", handlers::list_group_37(area));
  routes.project.route(Method::Get, "/projects/{project}/groups/{group}", handlers::read_group_38(area));
  routes.project.route(Method::Post, "/projects/{project}/groups/{group}", handlers::update_group_39(std::move(area)));
}

} // namespace qx::apiserver
