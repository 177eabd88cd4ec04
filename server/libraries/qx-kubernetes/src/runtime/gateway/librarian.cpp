// The server catalog in a cluster: the Python versions are built in; the server version and the build
// manifest come from the output of the instance-information program, run once per process.
#include <cstring>
#include <mutex>

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "qx/common/child_process.hpp"
#include "qx/common/env.hpp"
#include "qx/common/logging.hpp"
#include "qx/kubernetes/gateway.hpp"
#include "qx/kubernetes/yaml_json.hpp"
#include "qx/python/python.hpp"

namespace qx::kubernetes {

namespace {

namespace fs = std::filesystem;
using bridge::CatalogEntry;
using bridge::EtcError;

constexpr std::string_view info_program = "qx_qxinfo";

spdlog::logger& librarian_log() {
  static spdlog::logger& log = common::log_target("qx_kubernetes::runtime::gateway::catalog::librarian");
  return log;
}

// Cuts blanks and line ends from both ends. For "  boom\n" the first kept index is 2 and the last
// is 5, so four characters remain. Text of nothing but blanks returns early, because substr would
// throw on npos.
std::string trim(std::string text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos)
    return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// The info document; none when it could not be had (each problem logged once).
std::optional<YAML::Node> compute_info_document() {
  // Logs and returns nullopt, which converts to the function's result, so a failed lookup can warn
  // and leave in one statement.
  auto warn_resolve = [](const std::string& error) {
    librarian_log().warn("Could not resolve '{}': {}", info_program, error);
    return std::nullopt;
  };
  auto scripts = python::python_scripts_folder();
  if (!scripts)
    return warn_resolve(scripts.error().message());
  const fs::path file = common::executable_path(info_program);
  fs::path program = *scripts / file;
  // With an error code, exists does not throw; a path that cannot be examined counts as absent and
  // the search goes on.
  std::error_code ec;
  if (!fs::exists(program, ec)) {
    // The fallback sits beside the scripts folder: for scripts in /venv/bin the program is looked
    // for under /venv/libexec/quorilex.
    const fs::path second = scripts->parent_path() / "libexec" / "quorilex" / file;
    if (!fs::exists(second, ec))
      return warn_resolve(fmt::format("Python binary not found in scripts folder: {}", program.string()));
    program = second;
  }
  librarian_log().debug("python.resolve: {} -> {}", info_program, program.string());
  auto ran = common::run_child(program.string());
  if (!ran) {
    librarian_log().warn("Could not run '{}': {}", program.string(), std::strerror(ran.error()));
    return std::nullopt;
  }
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
  // ended by a signal also lands here.
  if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
    librarian_log().warn("'{}' failed with status {}: {}", program.string(), common::wait_status_text(ran->status),
                         trim(common::lossy_utf8(ran->err)));
    return std::nullopt;
  }
  try {
    // The output must hold exactly one document. The exception thrown for none or several is
    // caught just below, so it gives the same warning as broken YAML.
    std::vector<YAML::Node> documents = YAML::LoadAll(ran->out);
    if (documents.size() != 1)
      throw YAML::Exception(YAML::Mark::null_mark(),
                            documents.empty() ? "no document in the output" : "more than one document in the output");
    return documents.front();
  } catch (const YAML::Exception& e) {
    librarian_log().warn("Could not parse the output of '{}': {}", program.string(), e.what());
    return std::nullopt;
  }
}

// The first caller runs the program while concurrent callers wait in call_once. An empty result is
// kept as well, so a failed run is not repeated in this process.
const std::optional<YAML::Node>& info_document() {
  static std::once_flag once;
  static std::optional<YAML::Node> document;
  std::call_once(once, [] { document = compute_info_document(); });
  return document;
}

std::expected<std::optional<std::string>, EtcError> render(CatalogEntry entry, const YAML::Node& node) {
  try {
    YAML::Emitter out;
    out << node;
    // The emitter records some errors in its own state instead of throwing, so both this test and
    // the catch are needed.
    if (!out.good())
      return std::unexpected(EtcError{EtcError::Kind::SerializationError, {}, entry, out.GetLastError()});
    std::string text = out.c_str();
    if (!common::is_valid_utf8(text))
      return std::unexpected(EtcError{EtcError::Kind::SerializationError, {}, entry, "invalid UTF-8"});
    // The emitter ends without a line break, so one is added to make the text a complete file.
    return std::optional<std::string>(std::move(text) + "\n");
  } catch (const std::exception& e) {
    return std::unexpected(EtcError{EtcError::Kind::SerializationError, {}, entry, e.what()});
  }
}

} // namespace

// An empty optional means the entry has no content here, which is not an error; errors come from
// render alone. This can block on the child process, which is why read moves it to another
// executor.
std::expected<std::optional<std::string>, EtcError> CatalogLibrarian::read_now(CatalogEntry entry) const {
  switch (entry) {
  case CatalogEntry::AllowedPythonVersions_yaml:
  case CatalogEntry::AvailablePythonVersions_yaml:
  case CatalogEntry::ValidPythonVersions_yaml: {
    YAML::Node node;
    node["versions"].push_back("3.12.13");
    return render(entry, node);
  }
  case CatalogEntry::ServerVersion_yaml: {
    const auto& info = info_document();
    // The map test must come before the lookup, because subscripting a scalar node throws in
    // yaml-cpp.
    if (!info || !info->IsMap())
      return std::optional<std::string>();
    // A missing key gives a node that tests false. yaml-cpp tags quoted scalars with "!", so a
    // quoted "1.2" is accepted as it stands, while a plain 1.2 resolves to a number and gives no
    // content.
    const YAML::Node version = (*info)["version"];
    // Only a text: a version written as a number is not one.
    if (!version || !version.IsScalar() || (version.Tag() != "!" && !plain_scalar(version.Scalar()).is_string()))
      return std::optional<std::string>();
    YAML::Node node;
    node["version"] = version.Scalar();
    return render(entry, node);
  }
  case CatalogEntry::ServerBuildManifest_yaml: {
    const auto& info = info_document();
    if (!info || !info->IsMap())
      return std::optional<std::string>();
    const YAML::Node sourcetrack = (*info)["sourcetrack"];
    if (!sourcetrack || sourcetrack.IsNull())
      return std::optional<std::string>();
    YAML::Node node;
    // YAML nodes are handles: the subtree stays shared with the kept document, so this node must
    // be read and not altered.
    node["sourcetrack"] = sourcetrack;
    return render(entry, node);
  }
  }
  return std::optional<std::string>();
}

asio::awaitable<std::expected<std::optional<std::string>, EtcError>> CatalogLibrarian::read(const CatalogEntry& entry) {
  using Outcome = std::expected<std::optional<std::string>, EtcError>;
  const CatalogEntry wanted = entry;
  const CatalogLibrarian* self = this;
  // The lambda captures nothing and takes its inputs as parameters, which are copied into the
  // coroutine frame. Captures would live in the temporary closure, which is gone before the job
  // first runs.
  auto job = [](const CatalogLibrarian* librarian, CatalogEntry e) -> asio::awaitable<Outcome> {
    co_return librarian->read_now(e);
  }(self, wanted);
  co_return co_await asio::co_spawn(blocking_, std::move(job), asio::use_awaitable);
}

} // namespace qx::kubernetes
