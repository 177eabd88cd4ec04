// The resources area: files of the configured resources folder, such as the icons the web page shows.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "handlers/handler_support.hpp"
#include "qx/apiserver/error_codes.hpp"
#include "qx/common/blocking.hpp"

namespace qx::apiserver::handlers {

namespace {

namespace fs = std::filesystem;

// The path the route serves: the rest of the request path after "/resources/", its folders with it.
struct ResourcePathParam {
  std::string path;
};
QX_RECORD(ResourcePathParam, (path))

// What the route serves from: the folder (none when unset) and the pool that reads the files.
struct ResourcesDir {
  std::shared_ptr<const std::string> folder;
  std::shared_ptr<asio::thread_pool> blocking;
};

Response not_found() {
  return error_response(QxError::from_located_error(
      InlineError::at(ApiError::NotFound, "resource not found", codes::resource_not_found)));
}

// The file under the folder that the requested path names, when every component is a plain name and
// the file, links followed, lies inside the folder. Runs on the blocking pool.
std::optional<fs::path> resolve(const fs::path& folder, std::string_view requested) {
  // The system's calls end a path at its first NUL: "a.txt%00.svg" would name a.txt, whatever any check
  // made of the whole name. No file has a NUL in its name.
  if (requested.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path candidate = folder;
  bool first = true;
  for (const fs::path& part : fs::path(requested)) {
    const std::string name = part.string();
    // Repeated and trailing separators yield empty parts; "." after the first component is dropped.
    if (name.empty() || (name == "." && !first)) {
      first = false;
      continue;
    }
    if (part.has_root_directory() || part.has_root_name() || name == "." || name == "..")
      return std::nullopt;
    first = false;
    candidate /= part;
  }
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error)
    return std::nullopt;
  const fs::path file = fs::canonical(candidate, error);
  if (error)
    return std::nullopt;
  auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end())
    return std::nullopt;
  return file;
}

// The whole file, when it can be read as one (a folder cannot).
std::optional<std::string> read_resource(const fs::path& folder, const std::string& requested) {
  auto path = resolve(folder, requested);
  if (!path)
    return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(*path, error))
    return std::nullopt;
  std::FILE* file = std::fopen(path->c_str(), "rb");
  if (file == nullptr)
    return std::nullopt;
  std::string bytes;
  char buffer[16384];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed)
    return std::nullopt;
  return bytes;
}

asio::awaitable<Response> get_resource(ResourcesDir dir, Request& request) {
  QX_CO_TAKE(auto requested, path_extract<ResourcePathParam>(request));
  if (!dir.folder)
    co_return not_found();
  auto work = [folder = fs::path(*dir.folder), path = std::move(requested.path)] {
    return read_resource(folder, path);
  };
  auto reading = common::run_blocking(*dir.blocking, std::move(work));
  std::optional<std::string> bytes = co_await std::move(reading);
  if (!bytes)
    co_return not_found();
  Response answer = Response::empty(200);
  answer.headers.set("content-type", "application/octet-stream");
  answer.body = std::move(*bytes);
  co_return answer;
}

} // namespace

void resources_routes(RouteTable& routes, const ApiServerResources& r) {
  routes.main.get("/resources/{*path}",
                  {"get_resource_61", "System", "Serve a file from the apiserver's configured resources directory"},
                  ResourcesDir{r.resources_folder, r.blocking}, get_resource, io::path<ResourcePathParam>,
                  io::file("200", {"application/octet-stream"}));
}

} // namespace qx::apiserver::handlers
