#include <memory>
#include <utility>

#include "qx/apiserver/handlers.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/dxo/params.hpp"
#include "qx/objects/dxo/table_schema.hpp"
#include "qx/storage/storage.hpp"

namespace qx::apiserver {

namespace {

namespace asio = boost::asio;
namespace dxo = objects::dxo;

template <class Area> using AreaHandle = std::shared_ptr<const Area>;

// The inputs of a project's route, in the order they are taken: the caller's context, the project
// the project layer resolved, the path record.
template <class Path> struct ScopedInputs {
  dxo::RequestContext context;
  objects::ProjectId project;
  Path path;
};

template <class Path> std::expected<ScopedInputs<Path>, Response> scoped_inputs(const Request& request) {
  auto context = request_context_extract(request);
  if (!context)
    return std::unexpected(std::move(context).error());
  auto project = project_id_extract(request);
  if (!project)
    return std::unexpected(std::move(project).error());
  auto path = path_extract<Path>(request);
  if (!path)
    return std::unexpected(std::move(path).error());
  return ScopedInputs<Path>{std::move(*context), std::move(*project), std::move(*path)};
}

asio::awaitable<Response> schema(AreaHandle<TableServices> area, Request request) {
  auto in = scoped_inputs<dxo::TableParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto at = query_extract<dxo::AtTimeParam>(request);
  if (!at)
    co_return std::move(at).error();
  auto uncommitted = query_extract<dxo::UncommittedParam>(request);
  if (!uncommitted)
    co_return std::move(uncommitted).error();
  services::TableSchemaService::Request scoped{
      dxo::ReadRequest<dxo::TableAtIdName>{in->context,
                                           dxo::TableAtIdName::of(in->path, *at, uncommitted->uncommitted)},
      in->project};
  co_return co_await call_service(area->schema, std::move(scoped), Responder::Get);
}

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

// The two reads of a collection's resources.
template <class Service>
asio::awaitable<Response> collection_read([[maybe_unused]] AreaHandle<CollectionServices> area, const Service& service,
                                          Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  typename Service::Request scoped{dxo::ReadRequest<dxo::CollectionParam>{in->context, std::move(in->path)},
                                   in->project};
  // `area` keeps `service` alive until the call ends.
  co_return co_await call_service(service, std::move(scoped), Responder::Get);
}

// Reads of the caller's own context only.
template <class Area, class Service>
asio::awaitable<Response> context_read([[maybe_unused]] AreaHandle<Area> area, const Service& service,
                                       Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  dxo::ReadRequest<> read{*context, {}};
  co_return co_await call_service(service, std::move(read), Responder::Get);
}

asio::awaitable<Response> status(AreaHandle<SystemServices> area) {
  co_return co_await call_service(area->status, tower::Unit{}, Responder::Get);
}

} // namespace

Handler schema_79(ApiServerContext context) {
  return [area = std::move(context.table)](Request request) { return schema(area, std::move(request)); };
}

Handler upload_33(ApiServerContext context) {
  return [area = std::move(context.function)](Request request) { return upload(area, std::move(request)); };
}

Handler enable_30(ApiServerContext context) {
  return [area = std::move(context.function)](Request request) { return enable(area, std::move(request)); };
}

Handler get_collection_connection_12(ApiServerContext context) {
  return [area = std::move(context.collection)](Request request) {
    return collection_read(area, area->connection_read.service, std::move(request));
  };
}

Handler get_collection_7(ApiServerContext context) {
  return [area = std::move(context.collection)](Request request) {
    return collection_read(area, area->read, std::move(request));
  };
}

Handler info_68(ApiServerContext context) {
  return [area = std::move(context.execution)](Request request) {
    return context_read(area, area->runtime_info, std::move(request));
  };
}

Handler status_67(ApiServerContext context) {
  // The status reads nothing from the request.
  return [area = std::move(context.system)](Request) { return status(area); };
}

Handler user_info_2(ApiServerContext context) {
  return [area = std::move(context.auth)](Request request) {
    return context_read(area, area->user_info, std::move(request));
  };
}

} // namespace qx::apiserver
