// The local workers' log files: a glob over the cast folders, ordered newest cast first, and a stream
// that reads them one after another in bounded chunks.

#include "qx/bridge/workspace.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qx/common/blocking.hpp"
#include "qx/objects/utf8.hpp"

namespace qx::bridge {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t log_chunk_bytes = 65536;

std::string workspace_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool has_glob_meta(std::string_view component) { return component.find_first_of("*?[") != std::string_view::npos; }

// Checks the pattern the way the glob grammar is defined: "**" only as a whole component, and every
// "[" closed. Fails with the position of the fault.
std::expected<void, std::string> check_glob_syntax(std::string_view pattern) {
  std::size_t component_start = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '/') {
      component_start = i + 1;
    } else if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      const std::size_t end = pattern.find('/', i);
      const std::size_t stop = end == std::string_view::npos ? pattern.size() : end;
      if (i != component_start || stop != i + 2)
        return std::unexpected(fmt::format("Pattern syntax error near position {}: wildcards are either regular `*` "
                                           "or recursive `**`",
                                           i));
      i = stop - 1;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '!')
        ++j;
      if (j < pattern.size() && pattern[j] == ']')
        ++j;
      while (j < pattern.size() && pattern[j] != ']' && pattern[j] != '/')
        ++j;
      if (j >= pattern.size() || pattern[j] != ']')
        return std::unexpected(fmt::format("Pattern syntax error near position {}: invalid range pattern", i));
      i = j;
    }
  }
  return {};
}

std::vector<std::string> split_components(std::string_view pattern) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t slash = pattern.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? pattern.size() : slash;
    if (end > start)
      out.emplace_back(pattern.substr(start, end - start));
    if (slash == std::string_view::npos)
      break;
    start = slash + 1;
  }
  return out;
}

// The names in a folder, sorted; none when it does not exist; an error when it cannot be read.
std::expected<std::vector<std::string>, std::string> sorted_names(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return std::vector<std::string>{};
  if (ec)
    return std::unexpected(
        fmt::format("attempting to read `{}` resulted in an error: {}", folder.string(), ec.message()));
  std::vector<std::string> names;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec)
      return std::unexpected(
          fmt::format("attempting to read `{}` resulted in an error: {}", folder.string(), ec.message()));
    names.push_back(entries->path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// How deep "**" descends below the folder it starts in.
constexpr std::size_t max_log_folder_depth = 16;

// What a walk may follow. From component `private_from` of the searched path on (the worker cast's
// own folders and files, which the worker writes), a link is never followed nor listed: a worker
// could otherwise link its log folder to itself or name any file of the server as a log.
struct WalkRules {
  std::size_t private_from = 0;
};

bool is_folder(const fs::path& path, bool follow) {
  struct stat info {};
  const char* at = path.empty() ? "." : path.c_str();
  return (follow ? ::stat(at, &info) : ::lstat(at, &info)) == 0 && S_ISDIR(info.st_mode);
}

bool exists_path(const fs::path& path, bool follow) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && (follow || !S_ISLNK(info.st_mode));
}

// Walks the components from `at`, appending the matches in the walk's order. `depth` counts the
// folder levels the current "**" has descended.
std::expected<void, std::string> walk(const fs::path& at, const std::vector<std::string>& parts, std::size_t i,
                                      const WalkRules& rules, std::size_t depth, std::vector<fs::path>& out) {
  if (i == parts.size()) {
    out.push_back(at);
    return {};
  }
  const std::string& part = parts[i];
  const bool last = i + 1 == parts.size();
  const bool follow = i < rules.private_from;
  if (part == "**") {
    // None, one or more folder levels.
    if (auto none = walk(at, parts, i + 1, rules, 0, out); !none)
      return none;
    if (depth >= max_log_folder_depth)
      return {};
    auto names = sorted_names(at);
    if (!names)
      return std::unexpected(names.error());
    for (const std::string& name : *names) {
      const fs::path next = at / name;
      if (is_folder(next, follow))
        if (auto deeper = walk(next, parts, i, rules, depth + 1, out); !deeper)
          return deeper;
    }
    return {};
  }
  if (!has_glob_meta(part)) {
    const fs::path next = at / part;
    if (last ? exists_path(next, follow) : is_folder(next, follow))
      return walk(next, parts, i + 1, rules, 0, out);
    return {};
  }
  auto names = sorted_names(at);
  if (!names)
    return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (::fnmatch(part.c_str(), name.c_str(), 0) != 0)
      continue;
    const fs::path next = at / name;
    if (last ? !exists_path(next, follow) : !is_folder(next, follow))
      continue;
    if (auto matched = walk(next, parts, i + 1, rules, 0, out); !matched)
      return matched;
  }
  return {};
}

// Opens a found log file for reading without following a link at or below component
// `private_from` of its path, whatever was put there since the walk; only a regular file is read
// (a pipe would hold the reading thread). -1 with errno on failure.
int open_log_file(const fs::path& file, std::size_t private_from) {
  const std::string text = file.string();
  const std::vector<std::string> parts = split_components(text);
  if (private_from >= parts.size()) {
    errno = ENOENT;
    return -1;
  }
  fs::path fixed = text.starts_with('/') ? fs::path("/") : fs::path(".");
  for (std::size_t i = 0; i < private_from; ++i)
    fixed /= parts[i];
  int at = ::open(fixed.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = private_from; at >= 0 && i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const int flags =
        last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(at, parts[i].c_str(), flags);
    const int error = errno;
    ::close(at);
    errno = error;
    at = next;
  }
  if (at < 0)
    return -1;
  struct stat info {};
  if (::fstat(at, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(at);
    errno = error;
    return -1;
  }
  return at;
}

struct SortKey {
  bool parent_known = false;
  std::int64_t parent_mtime_ns = 0;
  std::string prefix;
  std::uint32_t number = 0;
};

SortKey sort_key(const fs::path& file) {
  SortKey key;
  struct stat info {};
  const fs::path parent = file.parent_path();
  if (::stat(parent.empty() ? "." : parent.c_str(), &info) == 0) {
    key.parent_known = true;
    key.parent_mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  }
  const std::string name = file.filename().string();
  std::string stem = name;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0)
    stem = name.substr(0, dot);
  if (!objects::is_valid_utf8(stem))
    stem.clear();
  const auto underscore = stem.find('_');
  key.prefix = stem.substr(0, underscore);
  if (underscore != std::string::npos) {
    std::string_view digits = std::string_view(stem).substr(underscore + 1);
    if (digits.starts_with('+'))
      digits.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size())
      key.number = value;
  }
  return key;
}

} // namespace

std::string LogBridgeError::message() const {
  switch (kind) {
  case Kind::WorkspaceLocation: return "Failed to resolve the workspace location: " + cause;
  case Kind::EmptyPattern: return "Error building the log path glob pattern";
  case Kind::Glob: return "Error evaluating the log path glob pattern: " + cause;
  case Kind::Read: return "Failed to read the worker log: " + cause;
  case Kind::Backend: return "Orchestrator backend error: " + cause;
  case Kind::TailUnsupported: return "Tailing worker logs is not supported by this orchestrator";
  }
  return {};
}

std::string LogBridgeError::debug() const {
  switch (kind) {
  case Kind::WorkspaceLocation: return fmt::format("WorkspaceLocation({:?})", cause);
  case Kind::EmptyPattern: return "EmptyPattern";
  case Kind::Glob: return fmt::format("Glob({:?})", cause);
  case Kind::Read: return fmt::format("Read({:?})", cause);
  case Kind::Backend: return fmt::format("Backend({:?})", cause);
  case Kind::TailUnsupported: return "TailUnsupported";
  }
  return {};
}

ApiError LogBridgeError::api_error() const {
  return code() >= 6000 ? ApiError::NotImplemented : api_error_from_code(code());
}

// --- The stream -----------------------------------------------------------------------------------

struct LogStream::State {
  enum class Phase : std::uint8_t { Header, Open, Read, Footer };

  std::vector<fs::path> files;
  std::size_t private_from = 0;
  asio::any_io_executor blocking;
  // A read given up by its caller may still run on the pool when the next one starts.
  std::mutex reading;
  // Set once the last footer was given: read without the lock.
  std::atomic<bool> ended{false};
  std::unique_ptr<LogSource> source;
  std::size_t index = 0;
  Phase phase = Phase::Header;
  int fd = -1;

  ~State() { close_file(); }
  void close_file() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }

  // One read into a new buffer: a chunk, nothing at the end of the file, or the error.
  std::optional<LogChunk> read_chunk() {
    std::string buffer(log_chunk_bytes, '\0');
    ssize_t n = 0;
    do
      n = ::read(fd, buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int error = errno;
      close_file();
      phase = Phase::Footer;
      return LogChunk(std::unexpected(LogBridgeError{LogBridgeError::Kind::Read, workspace_errno_text(error)}));
    }
    if (n == 0) {
      close_file();
      phase = Phase::Footer;
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    phase = Phase::Read;
    return LogChunk(std::move(buffer));
  }

  std::optional<LogChunk> next() {
    std::lock_guard lock(reading);
    while (index < files.size()) {
      switch (phase) {
      case Phase::Header:
        phase = Phase::Open;
        return LogChunk(files[index].string() + "\n" + std::string(50, '-') + "\n");
      case Phase::Open: {
        fd = open_log_file(files[index], private_from);
        if (fd < 0) {
          const int error = errno;
          phase = Phase::Footer;
          return LogChunk(std::unexpected(LogBridgeError{LogBridgeError::Kind::Read, workspace_errno_text(error)}));
        }
        if (auto chunk = read_chunk())
          return chunk;
        break;
      }
      case Phase::Read:
        if (auto chunk = read_chunk())
          return chunk;
        break;
      case Phase::Footer:
        phase = Phase::Header;
        ended = ++index == files.size();
        return LogChunk(std::string(50, '=') + "\n");
      }
    }
    ended = true;
    return std::nullopt;
  }
};

LogStream::LogStream(std::vector<fs::path> files, asio::any_io_executor blocking, std::size_t private_from)
    : state_(std::make_shared<State>()) {
  state_->files = std::move(files);
  state_->private_from = private_from;
  state_->blocking = std::move(blocking);
}
LogStream::LogStream(std::unique_ptr<LogSource> source) : state_(std::make_shared<State>()) {
  state_->source = std::move(source);
}
LogStream::~LogStream() = default;
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&&) noexcept = default;

asio::awaitable<std::optional<LogChunk>> LogStream::next() {
  if (state_->source) {
    auto pulling = state_->source->next();
    co_return co_await std::move(pulling);
  }
  if (state_->ended || state_->files.empty())
    co_return std::nullopt;
  // The read shares the state: a caller that gives up leaves it nothing freed to touch.
  auto work = [state = state_] { return state->next(); };
  auto reading = common::run_blocking(state_->blocking, std::move(work));
  co_return co_await std::move(reading);
}

// --- The workspace --------------------------------------------------------------------------------

namespace {

struct FoundLogs {
  std::vector<fs::path> files;
  // The first component of the files' paths that belongs to a worker cast.
  std::size_t private_from = 0;
};

std::expected<FoundLogs, LogBridgeError> locate_log_files(const WorkerLogQuery& query) {
  const char* root_text = std::getenv("QX_URI_WORKSPACE");
  if (root_text == nullptr)
    return std::unexpected(LogBridgeError{LogBridgeError::Kind::WorkspaceLocation, "environment variable not found"});
  if (!objects::is_valid_utf8(root_text))
    return std::unexpected(
        LogBridgeError{LogBridgeError::Kind::WorkspaceLocation, "environment variable was not valid unicode"});
  const fs::path base = fs::path(root_text) / "work" / "proc" / "ephemeral" / query.kind / "work" / "cast";
  const WalkRules rules{split_components(base.string()).size()};
  std::vector<std::string> casts = query.casts;
  if (casts.empty())
    casts.emplace_back("*");

  // The system's calls end a name at its first NUL, so "a.log\0x" would find and open a.log: a part
  // of the query with a NUL names no file at all.
  auto nul = [](std::string_view part) { return part.find('\0') != std::string_view::npos; };
  std::vector<fs::path> found;
  for (const std::string& cast : casts) {
    if (nul(query.worker) || nul(query.kind) || nul(cast))
      break;
    for (const std::string& pattern : query.patterns) {
      if (nul(pattern))
        continue;
      const fs::path search = base / (query.worker + "_" + cast) / "work" / "log" / "**" / pattern;
      const std::string text = search.string();
      if (!objects::is_valid_utf8(text))
        return std::unexpected(LogBridgeError{LogBridgeError::Kind::EmptyPattern, {}});
      if (auto syntax = check_glob_syntax(text); !syntax)
        return std::unexpected(LogBridgeError{LogBridgeError::Kind::Glob, syntax.error()});
      const fs::path start = text.starts_with('/') ? fs::path("/") : fs::path();
      if (auto walked = walk(start, split_components(text), 0, rules, 0, found); !walked)
        return std::unexpected(LogBridgeError{LogBridgeError::Kind::Glob, walked.error()});
    }
  }
  // Each file once, however many casts or patterns (a repeated one included) match it.
  std::vector<fs::path> unique;
  std::set<fs::path> seen;
  for (fs::path& path : found)
    if (seen.insert(path).second)
      unique.push_back(std::move(path));

  std::vector<std::pair<SortKey, fs::path>> keyed;
  keyed.reserve(unique.size());
  for (fs::path& path : unique)
    keyed.emplace_back(sort_key(path), std::move(path));
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    const SortKey& x = a.first;
    const SortKey& y = b.first;
    if (x.parent_known != y.parent_known)
      return x.parent_known;
    if (x.parent_known && x.parent_mtime_ns != y.parent_mtime_ns)
      return x.parent_mtime_ns > y.parent_mtime_ns;
    if (x.prefix != y.prefix)
      return x.prefix < y.prefix;
    return x.number < y.number;
  });
  FoundLogs out;
  out.private_from = rules.private_from;
  out.files.reserve(keyed.size());
  for (auto& [key, path] : keyed)
    out.files.push_back(std::move(path));
  return out;
}

} // namespace

asio::awaitable<std::expected<std::unique_ptr<LogStream>, LogBridgeError>>
FileWorkerWorkspace::log_files(const WorkerLogQuery& query) {
  // The walk reads folders: it runs on the blocking pool, never on the caller's thread.
  auto work = [query, blocking = blocking_]() -> std::expected<std::unique_ptr<LogStream>, LogBridgeError> {
    auto found = locate_log_files(query);
    if (!found)
      return std::unexpected(std::move(found).error());
    return std::make_unique<LogStream>(std::move(found->files), blocking, found->private_from);
  };
  auto walking = common::run_blocking(blocking_, std::move(work));
  co_return co_await std::move(walking);
}

asio::awaitable<std::expected<std::unique_ptr<LogStream>, LogBridgeError>>
FileWorkerWorkspace::tail(const WorkerLogQuery&) {
  co_return std::unexpected(LogBridgeError{LogBridgeError::Kind::TailUnsupported, {}});
}

} // namespace qx::bridge
