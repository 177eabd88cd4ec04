// The function area: bundles and function versions.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/services/functions/bundle_upload.hpp"
#include "qx/services/functions/enable.hpp"
#include "qx/storage/storage.hpp"

namespace qx::apiserver {

struct FunctionServices {
  services::FunctionEnableService enable;
  services::BundleUploadService upload;
};

std::shared_ptr<const FunctionServices> function_services(const ApiServerResources& r) {
  return std::make_shared<const FunctionServices>(
      FunctionServices{services::function_enable_service(r.db, r.authz, r.scheduler_notify),
                       services::bundle_upload_service(r.db, r.authz, r.storage, r.blocking)});
}

namespace handlers {
namespace {

asio::awaitable<Response> upload(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  // The body goes to the service unread and unlimited: the service stores it as it arrives.
  services::BundleUploadService::Request scoped{
      dxo::CreateRequest<dxo::CollectionParam, dxo::FunctionUpload>{in->context, std::move(in->path),
                                                                    dxo::FunctionUpload(request.body.stream())},
      in->project};
  co_return co_await call_service(area->upload, std::move(scoped), Responder::Create);
}

asio::awaitable<Response> enable(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body = co_await json_extract<dxo::FunctionEnable>(request, json_read<dxo::FunctionEnable>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionEnableService::Request scoped{
      dxo::UpdateRequest<dxo::FunctionParam, dxo::FunctionEnable>{in->context, std::move(in->path), std::move(*body)},
      in->project};
  co_return co_await call_service(area->enable, std::move(scoped), Responder::Update);
}

} // namespace

// POST /projects/{project}/collections/{collection}/function-bundle-upload
Handler upload_33(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return upload(area, std::move(request)); };
}

// POST /projects/{project}/collections/{collection}/functions/{function}/enable
Handler enable_30(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return enable(area, std::move(request)); };
}

} // namespace handlers

void function_routes(RouteGroups& routes, std::shared_ptr<const FunctionServices> area) {
  routes.project.route(Method::Post, "/projects/{project}/collections/{collection}/function-bundle-upload",
                       handlers::upload_33(area));
  routes.project.route(Method::Post, "/projects/{project}/collections/{collection}/functions/{function}/enable",
                       handlers::enable_30(area));
}

} // namespace qx::apiserver
