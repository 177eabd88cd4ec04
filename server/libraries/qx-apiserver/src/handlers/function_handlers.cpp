// The function area: bundles and function versions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "handlers/handler_support.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/bundle_download.hpp"
#include "qx/functions/bundle_upload.hpp"
#include "qx/functions/delete.hpp"
#include "qx/functions/enable.hpp"
#include "qx/functions/function_history.hpp"
#include "qx/functions/function_lists.hpp"
#include "qx/functions/function_read.hpp"
#include "qx/functions/patch.hpp"
#include "qx/functions/register.hpp"
#include "qx/functions/update.hpp"
#include "qx/runs/executions/execute.hpp"
#include "qx/storage/storage.hpp"

namespace qx::apiserver::handlers {

namespace {

// The list parameters first, then the time; a missing "at" is the moment of the request.
asio::awaitable<Response> history(functions::FunctionHistoryService service, Request& request) {
  QX_CO_TAKE(auto caller, caller_of<functions::FunctionHistoryService>(request));
  QX_CO_TAKE(auto path, path_extract<records::FunctionParam>(request));
  QX_CO_TAKE(auto params, list_params_extract(request));
  QX_CO_TAKE(auto at, query_extract<records::AtTimeParam>(request));
  auto list = service_request<functions::FunctionHistoryService>(
      caller, records::ListRequest<records::FunctionAtIdName>{caller.context, records::FunctionAtIdName::of(path, at),
                                                              std::move(params)});
  auto served = co_await service.call(std::move(list));
  co_return service_answer(std::move(served), Responder::List);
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
asio::awaitable<Response> download_bundle(functions::BundleDownloadService service, Request& request) {
  QX_CO_TAKE(auto context, request_context_extract(request));
  QX_CO_TAKE(auto path, path_extract<records::FunctionVersionIdParam>(request));
  QX_CO_TAKE(auto condition, bundle_condition_extract(request));
  records::ReadRequest<records::FunctionVersionIdParam> read{context, std::move(path)};
  QX_CO_TAKE(auto outcome, co_await service.call(std::move(read)));
  functions::BundleDownload& bundle = outcome.data;
  const std::string file_name = fmt::format("{}-{}.tar.zst", bundle.name, bundle.function_version_id.text());
  if (!quotable_bundle_text(file_name))
    co_return bundle_header_failure("filename must be safe ASCII for Content-Disposition");
  if (!quotable_bundle_text(bundle.hash))
    co_return bundle_header_failure("ETag opaque value must be ASCII without quotes/backslashes/control chars");
  const std::string etag = "\"" + bundle.hash + "\"";
  if (condition && bundle_condition_fails(*condition, etag)) {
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

asio::awaitable<Response> upload(functions::BundleUploadService service, Request& request) {
  QX_CO_TAKE(auto caller, caller_of<functions::BundleUploadService>(request));
  QX_CO_TAKE(auto path, path_extract<records::CollectionParam>(request));
  // The body goes to the service unread and unlimited: the service stores it as it arrives, or refuses
  // a form once the collection and the caller's right are known.
  auto create = service_request<functions::BundleUploadService>(
      caller,
      records::CreateRequest<records::CollectionParam, records::FunctionUpload>{
          caller.context, std::move(path), records::FunctionUpload(request.body.stream(), is_form_upload(request))});
  auto served = co_await service.call(std::move(create));
  co_return service_answer(std::move(served), Responder::Create);
}

} // namespace

void functions_routes(RouteTable& routes, const ApiServerResources& r) {
  auto grouping = std::make_shared<runs::TransactionGrouping>(runs::TransactionGrouping{r.transaction_by});
  routes.project.post("/projects/{project}/collections/{collection}/functions/{function}/execute",
                      {"execute_22", "Functions", "Executes a function"},
                      runs::function_execute_service(r.db, r.authz, r.scheduler_notify, grouping),
                      create<records::FunctionParam, records::ExecutionRequest>);
  routes.project.get("/projects/{project}/functions", {"list_25", "Functions", "List functions"},
                     functions::function_list_service(r.db, r.authz), list<>);
  routes.project.get("/projects/{project}/collections/{collection}/functions",
                     {"list_by_collection_26", "Functions", "List functions for a collection"},
                     functions::collection_function_list_service(r.db, r.authz), list<records::CollectionParam>);
  routes.project.get("/projects/{project}/collections/{collection}/functions/{function}",
                     {"read_27", "Functions", "Show a function"}, functions::function_read_service(r.db, r.authz),
                     read<records::FunctionParam>);
  routes.project.get("/projects/{project}/collections/{collection}/functions/{function}/patches",
                     {"list_patches_32", "Functions", "List patch function versions for a function (latest first)"},
                     functions::function_patch_list_service(r.db, r.authz), list<records::FunctionParam>);
  routes.project.get("/projects/{project}/collections/{collection}/functions/{function}/history",
                     {"history_24", "Functions"}, functions::function_history_service(r.db, r.authz), history,
                     io::path<records::FunctionParam>, io::list, io::query<records::AtTimeParam>,
                     io::envelope<Responder::List>);
  // The version names its project: no project resolution on this route.
  routes.main.get(
      "/function-versions/{function_version_id}/bundle",
      {"download_bundle_34", "Functions",
       "Download the bundle for a function version. Only Active or Frozen versions are exposed; a version whose "
       "function has been deleted is not found. The bundle's content hash is exposed as a strong `ETag`."},
      functions::bundle_download_service(r.db, r.authz, r.storage, r.blocking), download_bundle,
      io::path<records::FunctionVersionIdParam>,
      io::Header{"If-None-Match", "Entity tags of bundles the client holds: a match answers 304 without a body."},
      io::file("200", {"application/octet-stream"}),
      io::file("304", {}, "Not Modified: the client's bundle is current"));
  routes.project.post("/projects/{project}/collections/{collection}/function-bundle-upload",
                      {"upload_33", "Functions", "Upload a function bundle"},
                      functions::bundle_upload_service(r.db, r.authz, r.storage, r.blocking, r.bundle_max_bytes),
                      upload, io::path<records::CollectionParam>,
                      io::Bytes{"application/octet-stream", "FileUpload",
                                "This struct is just used to document FileUpload in the OpenAPI schema.\n"
                                "It allows for a single file upload, of any kind, in binary format."},
                      io::envelope<Responder::Create>);
  routes.project.post("/projects/{project}/collections/{collection}/functions/{function}/enable",
                      {"enable_30", "Functions", "Enables/disables a function"},
                      functions::function_enable_service(r.db, r.authz, r.scheduler_notify),
                      update<records::FunctionParam, records::FunctionEnable>);
  // Function definitions.
  routes.project.post("/projects/{project}/collections/{collection}/functions",
                      {"register_28", "Functions", "Register a function"},
                      functions::function_register_service(r.db, r.authz, r.scheduler_notify, r.bridge),
                      create<records::CollectionParam, records::FunctionRegister>);
  routes.project.post("/projects/{project}/collections/{collection}/functions/{function}",
                      {"update_29", "Functions", "Update a function"},
                      functions::function_update_service(r.db, r.authz, r.scheduler_notify, r.bridge),
                      update<records::FunctionParam, records::FunctionUpdate>);
  routes.project.del("/projects/{project}/collections/{collection}/functions/{function}", {"delete_23", "Functions"},
                     functions::function_delete_service(r.db, r.authz, r.scheduler_notify),
                     remove<records::FunctionParam>);
  routes.project.post("/projects/{project}/collections/{collection}/functions/{function}/patch",
                      {"patch_31", "Functions", "Create a code-only patch of a function version"},
                      functions::function_patch_service(r.db, r.authz),
                      create<records::FunctionParam, records::FunctionPatch>);
}

} // namespace qx::apiserver::handlers
