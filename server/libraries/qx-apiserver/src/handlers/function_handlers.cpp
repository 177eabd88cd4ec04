// The function area: bundles and function versions.
#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/services/functions/bundle_upload.hpp"
#include "qx/services/functions/delete.hpp"
#include "qx/services/functions/enable.hpp"
#include "qx/services/functions/patch.hpp"
#include "qx/services/functions/register.hpp"
#include "qx/services/functions/update.hpp"
#include "qx/storage/storage.hpp"

namespace qx::apiserver {

struct FunctionServices {
  services::FunctionEnableService enable;
  services::BundleUploadService upload;
  // Function definitions: register, update, patch, delete.
  services::FunctionRegisterService register_function;
  services::FunctionUpdateService update_function;
  services::FunctionDeleteService delete_function;
  services::FunctionPatchService patch_function;
};

std::shared_ptr<const FunctionServices> function_services(const ApiServerResources& r) {
  return std::make_shared<const FunctionServices>(
      FunctionServices{services::function_enable_service(r.db, r.authz, r.scheduler_notify),
                       services::bundle_upload_service(r.db, r.authz, r.storage, r.blocking),
                       services::function_register_service(r.db, r.authz, r.scheduler_notify),
                       services::function_update_service(r.db, r.authz, r.scheduler_notify),
                       services::function_delete_service(r.db, r.authz, r.scheduler_notify),
                       services::function_patch_service(r.db, r.authz)});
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

// ---- function definitions ------------------------------------------------------------------------

namespace {

asio::awaitable<Response> register_definition(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body = co_await json_extract<dxo::FunctionRegister>(request, json_read<dxo::FunctionRegister>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionRegisterService::Request scoped{dxo::CreateRequest<dxo::CollectionParam, dxo::FunctionRegister>{
                                                        in->context, std::move(in->path), std::move(*body)},
                                                    in->project};
  co_return co_await call_service(area->register_function, std::move(scoped), Responder::Create);
}

asio::awaitable<Response> update_definition(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body = co_await json_extract<dxo::FunctionUpdate>(request, json_read<dxo::FunctionUpdate>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionUpdateService::Request scoped{
      dxo::UpdateRequest<dxo::FunctionParam, dxo::FunctionUpdate>{in->context, std::move(in->path), std::move(*body)},
      in->project};
  co_return co_await call_service(area->update_function, std::move(scoped), Responder::Update);
}

asio::awaitable<Response> delete_definition(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  services::FunctionDeleteService::Request scoped{
      dxo::DeleteRequest<dxo::FunctionParam>{in->context, std::move(in->path)}, in->project};
  co_return co_await call_service(area->delete_function, std::move(scoped), Responder::Delete);
}

asio::awaitable<Response> patch_definition(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body = co_await json_extract<dxo::FunctionPatch>(request, json_read<dxo::FunctionPatch>);
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionPatchService::Request scoped{
      dxo::CreateRequest<dxo::FunctionParam, dxo::FunctionPatch>{in->context, std::move(in->path), std::move(*body)},
      in->project};
  co_return co_await call_service(area->patch_function, std::move(scoped), Responder::Create);
}

} // namespace

// POST /projects/{project}/collections/{collection}/functions
Handler register_28(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return register_definition(area, std::move(request)); };
}

// POST /projects/{project}/collections/{collection}/functions/{function}
Handler update_29(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return update_definition(area, std::move(request)); };
}

// DELETE /projects/{project}/collections/{collection}/functions/{function}
Handler delete_23(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return delete_definition(area, std::move(request)); };
}

// POST /projects/{project}/collections/{collection}/functions/{function}/patch
Handler patch_31(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return patch_definition(area, std::move(request)); };
}

// ---- bundles and enabling ------------------------------------------------------------------------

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
  // Function definitions.
  routes.project.route(Method::Post, "/projects/{project}/collections/{collection}/functions",
                       handlers::register_28(area));
  routes.project.route(Method::Post, "/projects/{project}/collections/{collection}/functions/{function}",
                       handlers::update_29(area));
  routes.project.route(Method::Delete, "/projects/{project}/collections/{collection}/functions/{function}",
                       handlers::delete_23(area));
  routes.project.route(Method::Post, "/projects/{project}/collections/{collection}/functions/{function}/patch",
                       handlers::patch_31(area));
}

} // namespace qx::apiserver
