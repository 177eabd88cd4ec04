// The function area: bundles and function versions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/services/functions/bundle_download.hpp"
#include "qx/services/functions/bundle_upload.hpp"
#include "qx/services/functions/delete.hpp"
#include "qx/services/functions/enable.hpp"
#include "qx/services/functions/function_history.hpp"
#include "qx/services/functions/function_lists.hpp"
#include "qx/services/functions/function_read.hpp"
#include "qx/services/functions/patch.hpp"
#include "qx/services/functions/register.hpp"
#include "qx/services/functions/update.hpp"
#include "qx/storage/storage.hpp"

namespace qx::apiserver {

// ---- reads: lists, history, bundle download --------------------------------------------------------

struct FunctionReadServices {
  services::FunctionListService list;
  services::CollectionFunctionListService list_by_collection;
  services::FunctionPatchListService list_patches;
  services::FunctionHistoryService history;
  services::BundleDownloadService download;
  services::FunctionReadService read;
};

namespace {
FunctionReadServices function_read_services(const ApiServerResources& r) {
  return FunctionReadServices{services::function_list_service(r.db, r.authz),
                              services::collection_function_list_service(r.db, r.authz),
                              services::function_patch_list_service(r.db, r.authz),
                              services::function_history_service(r.db, r.authz),
                              services::bundle_download_service(r.db, r.authz, r.storage, r.blocking),
                              services::function_read_service(r.db, r.authz)};
}
} // namespace

// ---- the function area ------------------------------------------------------------------------------

struct FunctionServices {
  services::FunctionEnableService enable;
  services::BundleUploadService upload;
  // Function definitions: register, update, patch, delete.
  services::FunctionRegisterService register_function;
  services::FunctionUpdateService update_function;
  services::FunctionDeleteService delete_function;
  services::FunctionPatchService patch_function;
  FunctionReadServices reads;
};

std::shared_ptr<const FunctionServices> function_services(const ApiServerResources& r) {
  return std::make_shared<const FunctionServices>(
      FunctionServices{services::function_enable_service(r.db, r.authz, r.scheduler_notify),
                       services::bundle_upload_service(r.db, r.authz, r.storage, r.blocking),
                       services::function_register_service(r.db, r.authz, r.scheduler_notify, r.bridge),
                       services::function_update_service(r.db, r.authz, r.scheduler_notify, r.bridge),
                       services::function_delete_service(r.db, r.authz, r.scheduler_notify),
                       services::function_patch_service(r.db, r.authz), function_read_services(r)});
}

namespace handlers {

// ---- reads: lists, history, bundle download --------------------------------------------------------
namespace {

// A list of the project's routes: the caller's context, the resolved project, the path record, then
// the list parameters of the query string.
template <class Path, class Service>
asio::awaitable<Response> function_list_call([[maybe_unused]] AreaHandle<FunctionServices> area, const Service& service,
                                             Request request) {
  auto in = scoped_inputs<Path>(request);
  if (!in)
    co_return std::move(in).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  typename Service::Request scoped{dxo::ListRequest<Path>{in->context, std::move(in->path), std::move(*params)},
                                   in->project};
  auto served = co_await service.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::List);
}

asio::awaitable<Response> list_project_functions(AreaHandle<FunctionServices> area, Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  auto project = project_id_extract(request);
  if (!project)
    co_return std::move(project).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  services::FunctionListService::Request scoped{dxo::ListRequest<>{*context, {}, std::move(*params)}, *project};
  auto served = co_await area->reads.list.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::List);
}

// The list parameters first, then the time; a missing "at" is the moment of the request.
asio::awaitable<Response> function_history(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  auto at = query_extract<dxo::AtTimeParam>(request);
  if (!at)
    co_return std::move(at).error();
  services::FunctionHistoryService::Request scoped{
      dxo::ListRequest<dxo::FunctionAtIdName>{in->context, dxo::FunctionAtIdName::of(in->path, *at),
                                              std::move(*params)},
      in->project};
  auto served = co_await area->reads.history.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::List);
}

asio::awaitable<Response> read_function(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  services::FunctionReadService::Request scoped{dxo::ReadRequest<dxo::FunctionParam>{in->context, std::move(in->path)},
                                                in->project};
  auto served = co_await area->reads.read.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Get);
}

// A header value that is no valid answer header: the server's fault, answered as such, never sent.
struct BundleHeaderError {
  static constexpr std::string_view type_name = "BundleHeaderError";
  std::string text;
  std::uint16_t code() const { return 5000; }
  std::string message() const { return text; }
};

Response bundle_header_failure(std::string text) {
  return error_response(fail(BundleHeaderError{std::move(text)}).error());
}

// Printable ASCII, and none of the characters that would end or escape a quoted text.
bool quotable_bundle_text(std::string_view text) {
  for (char c : text)
    if (c < 32 || c > 126 || c == '"' || c == '\\')
      return false;
  return true;
}

// The If-None-Match condition: none, "any" for "*", or the tags of every occurrence joined.
struct BundleCondition {
  bool any = false;
  std::vector<std::string> tags; // the items as sent; those that are no tag match nothing
};

std::expected<std::optional<BundleCondition>, Response> bundle_condition_extract(const Request& request) {
  std::string joined;
  bool present = false;
  for (const auto& [name, value] : request.headers) {
    if (!boost::algorithm::iequals(name, "if-none-match"))
      continue;
    if (present)
      joined += ", ";
    joined += value;
    present = true;
  }
  if (!present)
    return std::nullopt;
  for (char c : joined)
    if ((c < 32 && c != '\t') || c == 127)
      return std::unexpected(Response::text(400, "invalid HTTP header (if-none-match)"));
  BundleCondition condition;
  std::string_view rest = joined;
  auto trimmed = [](std::string_view item) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    return item;
  };
  if (trimmed(rest) == "*") {
    condition.any = true;
    return condition;
  }
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    condition.tags.emplace_back(trimmed(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return condition;
}

// Weak comparison: the opaque texts are equal, a "W/" prefix aside.
bool bundle_condition_fails(const BundleCondition& condition, std::string_view etag) {
  if (condition.any)
    return true;
  for (std::string_view tag : condition.tags) {
    if (tag.starts_with("W/"))
      tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' && tag == etag)
      return true;
  }
  return false;
}

// The bundle as a cacheable file: its bytes are streamed from storage as they are sent.
asio::awaitable<Response> download_bundle(AreaHandle<FunctionServices> area, Request request) {
  auto in = path_inputs<dxo::FunctionVersionIdParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto condition = bundle_condition_extract(request);
  if (!condition)
    co_return std::move(condition).error();
  dxo::ReadRequest<dxo::FunctionVersionIdParam> read{in->context, std::move(in->path)};
  auto outcome = co_await area->reads.download.call(std::move(read));
  if (!outcome)
    co_return error_response(std::move(outcome).error());
  services::BundleDownload& bundle = outcome->data;
  const std::string file_name = fmt::format("{}-{}.tar.zst", bundle.name, bundle.function_version_id.text());
  if (!quotable_bundle_text(file_name))
    co_return bundle_header_failure("filename must be safe ASCII for Content-Disposition");
  if (!quotable_bundle_text(bundle.hash))
    co_return bundle_header_failure("ETag opaque value must be ASCII without quotes/backslashes/control chars");
  const std::string etag = "\"" + bundle.hash + "\"";
  if (*condition && bundle_condition_fails(**condition, etag)) {
    Response not_modified = Response::empty(304);
    not_modified.headers.set("ETag", etag);
    co_return not_modified;
  }
  Response file = Response::empty(200);
  file.headers.set("Content-Type", "application/octet-stream");
  file.headers.set("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  file.headers.set("ETag", etag);
  file.headers.set("Cache-Control", "immutable, max-age=31536000");
  file.body_stream = std::move(bundle.stream);
  co_return file;
}

} // namespace

// GET /function-versions/{function_version_id}/bundle
Handler download_bundle_34(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return download_bundle(area, std::move(request)); };
}

// GET /projects/{project}/functions
Handler list_25(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return list_project_functions(area, std::move(request)); };
}

// GET /projects/{project}/collections/{collection}/functions
Handler list_by_collection_26(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) {
    return function_list_call<dxo::CollectionParam>(area, area->reads.list_by_collection, std::move(request));
  };
}

// GET /projects/{project}/collections/{collection}/functions/{function}/patches
Handler list_patches_32(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) {
    return function_list_call<dxo::FunctionParam>(area, area->reads.list_patches, std::move(request));
  };
}

// GET /projects/{project}/collections/{collection}/functions/{function}
Handler read_27(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return read_function(area, std::move(request)); };
}

// GET /projects/{project}/collections/{collection}/functions/{function}/history
Handler history_24(AreaHandle<FunctionServices> area) {
  return [area = std::move(area)](Request request) { return function_history(area, std::move(request)); };
}

// ---- the function area ------------------------------------------------------------------------------
namespace {

// A browser form wrapping the file: its envelope would be stored as the bundle.
bool is_form_upload(const Request& request) {
  auto type = request.headers.get("content-type");
  if (!type)
    return false;
  std::string_view media(*type);
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
    media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
    media.remove_prefix(1);
  return boost::algorithm::iequals(media, "multipart/form-data");
}

asio::awaitable<Response> upload(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  if (is_form_upload(request))
    co_return error_response(QxError(services::UploadError::not_raw_bundle("a multipart/form-data form")));
  // The body goes to the service unread and unlimited: the service stores it as it arrives.
  services::BundleUploadService::Request scoped{
      dxo::CreateRequest<dxo::CollectionParam, dxo::FunctionUpload>{in->context, std::move(in->path),
                                                                    dxo::FunctionUpload(request.body.stream())},
      in->project};
  auto served = co_await area->upload.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Create);
}

asio::awaitable<Response> enable(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::FunctionEnable>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionEnableService::Request scoped{
      dxo::UpdateRequest<dxo::FunctionParam, dxo::FunctionEnable>{in->context, std::move(in->path), std::move(*body)},
      in->project};
  auto served = co_await area->enable.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Update);
}

} // namespace

// ---- function definitions ------------------------------------------------------------------------

namespace {

asio::awaitable<Response> register_definition(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::CollectionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::FunctionRegister>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionRegisterService::Request scoped{dxo::CreateRequest<dxo::CollectionParam, dxo::FunctionRegister>{
                                                        in->context, std::move(in->path), std::move(*body)},
                                                    in->project};
  auto served = co_await area->register_function.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Create);
}

asio::awaitable<Response> update_definition(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::FunctionUpdate>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionUpdateService::Request scoped{
      dxo::UpdateRequest<dxo::FunctionParam, dxo::FunctionUpdate>{in->context, std::move(in->path), std::move(*body)},
      in->project};
  auto served = co_await area->update_function.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Update);
}

asio::awaitable<Response> delete_definition(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  services::FunctionDeleteService::Request scoped{
      dxo::DeleteRequest<dxo::FunctionParam>{in->context, std::move(in->path)}, in->project};
  auto served = co_await area->delete_function.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Delete);
}

asio::awaitable<Response> patch_definition(AreaHandle<FunctionServices> area, Request request) {
  auto in = scoped_inputs<dxo::FunctionParam>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<dxo::FunctionPatch>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  services::FunctionPatchService::Request scoped{
      dxo::CreateRequest<dxo::FunctionParam, dxo::FunctionPatch>{in->context, std::move(in->path), std::move(*body)},
      in->project};
  auto served = co_await area->patch_function.call(std::move(scoped));
  co_return service_answer(std::move(served), Responder::Create);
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

namespace {
void function_read_routes(RouteGroups& routes, const std::shared_ptr<const FunctionServices>& area) {
  routes.project.route(Method::Get, "/projects/{project}/functions", handlers::list_25(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/functions",
                       handlers::list_by_collection_26(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/functions/{function}",
                       handlers::read_27(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/functions/{function}/patches",
                       handlers::list_patches_32(area));
  routes.project.route(Method::Get, "/projects/{project}/collections/{collection}/functions/{function}/history",
                       handlers::history_24(area));
  // The version names its project: no project resolution on this route.
  routes.main.route(Method::Get, "/function-versions/{function_version_id}/bundle", handlers::download_bundle_34(area));
}
} // namespace

void function_routes(RouteGroups& routes, std::shared_ptr<const FunctionServices> area) {
  function_read_routes(routes, area);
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
