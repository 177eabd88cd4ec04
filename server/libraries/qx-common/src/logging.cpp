#include "qx/common/logging.hpp"

#include "qx/common/log_span.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "qx/objects/yaml_documents.hpp"

#include "qx/common/env.hpp"
#include "qx/common/panic.hpp"
#include "qx/common/settings.hpp"

namespace qx::common {

namespace fs = std::filesystem;

// --- Notices -----------------------------------------------------------------------------------

namespace {
// 0: never set, 1: on, 2: off.
std::atomic<int> notices_state{0};

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }
std::string os_error_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category() ? os_error_text(ec.value())
                                                                                             : ec.message();
}
} // namespace

void set_log_notices_enabled(bool enabled) {
  int unset = 0;
  notices_state.compare_exchange_strong(unset, enabled ? 1 : 2);
}

void logging_notice(std::string_view text) {
  if (notices_state.load() == 2)
    return;
  std::string line = fmt::format("[logging] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// --- Configuration -----------------------------------------------------------------------------

namespace {
// A failure while reading the configuration, with the place where it happened.
struct ConfigParseError {
  std::string text;
};

std::string located(const YAML::Node& node, std::string_view path, std::string_view text) {
  std::string where = path.empty() ? std::string(text) : fmt::format("{}: {}", path, text);
  const YAML::Mark mark = node.Mark();
  if (mark.is_null())
    return where;
  return fmt::format("{} at line {} column {}", where, mark.line + 1, mark.column + 1);
}

std::string child_path(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// The entries of a mapping by key, refusing a key given twice.
std::map<std::string, YAML::Node> mapping_entries(const YAML::Node& node, std::string_view path,
                                                  std::string_view expected) {
  if (!node.IsMap())
    throw ConfigParseError{located(node, path, fmt::format("invalid type: expected {}", expected))};
  std::map<std::string, YAML::Node> entries;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar())
      throw ConfigParseError{located(entry.first, path, "invalid type: expected a string key")};
    if (!entries.emplace(entry.first.Scalar(), entry.second).second)
      throw ConfigParseError{located(entry.first, path, fmt::format("duplicate field `{}`", entry.first.Scalar()))};
  }
  return entries;
}

const YAML::Node* optional_field(const std::map<std::string, YAML::Node>& entries, std::string_view key) {
  auto it = entries.find(std::string(key));
  if (it == entries.end() || it->second.IsNull())
    return nullptr;
  return &it->second;
}

const YAML::Node& required_field(const std::map<std::string, YAML::Node>& entries, const YAML::Node& owner,
                                 std::string_view path, std::string_view key) {
  auto it = entries.find(std::string(key));
  if (it == entries.end())
    throw ConfigParseError{located(owner, path, fmt::format("missing field `{}`", key))};
  return it->second;
}

std::string text_value(const YAML::Node& node, std::string_view path) {
  if (!node.IsScalar())
    throw ConfigParseError{located(node, path, "invalid type: expected a string")};
  return node.Scalar();
}

std::vector<std::string> text_list(const YAML::Node& node, std::string_view path) {
  if (!node.IsSequence())
    throw ConfigParseError{located(node, path, "invalid type: expected a sequence")};
  std::vector<std::string> out;
  for (const auto& item : node)
    out.push_back(text_value(item, path));
  return out;
}

template <class E, std::size_t N>
E enum_value(const YAML::Node& node, std::string_view path, const std::pair<std::string_view, E> (&variants)[N]) {
  std::string text = text_value(node, path);
  for (const auto& [name, value] : variants)
    if (text == name)
      return value;
  std::string expected;
  for (std::size_t i = 0; i < N; ++i)
    expected += fmt::format("{}`{}`", i == 0 ? "" : (i + 1 == N ? " or " : ", "), variants[i].first);
  throw ConfigParseError{located(node, path, fmt::format("unknown variant `{}`, expected {}", text, expected))};
}

constexpr std::pair<std::string_view, LogFormat> format_names[] = {
    {"full", LogFormat::full},
    {"compact", LogFormat::compact},
    {"compactcolored", LogFormat::compactcolored},
    {"compactspinner", LogFormat::compactspinner},
    {"compactcoloredspinner", LogFormat::compactcoloredspinner},
    {"cri", LogFormat::cri},
};
constexpr std::pair<std::string_view, LogProfileOutput> profile_output_names[] = {{"stdout", LogProfileOutput::Stdout},
                                                                                  {"file", LogProfileOutput::File}};
constexpr std::pair<std::string_view, LogSinkOutput> sink_output_names[] = {{"stdout", LogSinkOutput::Stdout},
                                                                            {"file", LogSinkOutput::File}};

LogSinkConfig sink_from_yaml(const YAML::Node& node, std::string_view path) {
  auto entries = mapping_entries(node, path, "struct LogSinkConfig");
  LogSinkConfig sink;
  if (const YAML::Node* v = optional_field(entries, "file"))
    sink.file = text_value(*v, child_path(path, "file"));
  if (const YAML::Node* v = optional_field(entries, "directives"))
    sink.directives = text_list(*v, child_path(path, "directives"));
  if (const YAML::Node* v = optional_field(entries, "output"))
    sink.output = enum_value(*v, child_path(path, "output"), sink_output_names);
  if (const YAML::Node* v = optional_field(entries, "format"))
    sink.format = enum_value(*v, child_path(path, "format"), format_names);
  if (const YAML::Node* v = optional_field(entries, "without_time")) {
    std::string text = text_value(*v, child_path(path, "without_time"));
    if (text != "true" && text != "false")
      throw ConfigParseError{located(*v, child_path(path, "without_time"), "invalid type: expected a boolean")};
    sink.without_time = text == "true";
  }
  return sink;
}

LogProfile profile_from_yaml(const YAML::Node& node, std::string_view path) {
  auto entries = mapping_entries(node, path, "struct LogProfile");
  LogProfile profile;
  profile.level = text_value(required_field(entries, node, path, "level"), child_path(path, "level"));
  profile.directives = text_list(required_field(entries, node, path, "directives"), child_path(path, "directives"));
  if (const YAML::Node* v = optional_field(entries, "sinks")) {
    if (!v->IsSequence())
      throw ConfigParseError{located(*v, child_path(path, "sinks"), "invalid type: expected a sequence")};
    std::size_t i = 0;
    for (const auto& sink : *v)
      profile.sinks.push_back(sink_from_yaml(sink, fmt::format("{}.sinks[{}]", path, i++)));
  }
  if (const YAML::Node* v = optional_field(entries, "output"))
    profile.output = enum_value(*v, child_path(path, "output"), profile_output_names);
  if (const YAML::Node* v = optional_field(entries, "format"))
    profile.format = enum_value(*v, child_path(path, "format"), format_names);
  return profile;
}
} // namespace

std::expected<LogConfig, std::string> parse_log_config(std::string_view text) {
  try {
    const std::size_t documents = qx::objects::yaml_document_count(text, 2);
    if (documents == 0)
      return std::unexpected("EOF while parsing a value");
    if (documents > 1)
      return std::unexpected("deserializing from YAML containing more than one document is not supported");
    const YAML::Node root = YAML::Load(std::string(text));
    auto entries = mapping_entries(root, "", "struct LogConfig");
    LogConfig config;
    config.profile = text_value(required_field(entries, root, "", "profile"), "profile");
    const YAML::Node& profiles = required_field(entries, root, "", "profiles");
    for (const auto& [name, node] : mapping_entries(profiles, "profiles", "a map"))
      config.profiles.emplace(name, profile_from_yaml(node, child_path("profiles", name)));
    return config;
  } catch (const ConfigParseError& e) {
    return std::unexpected(e.text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(
        e.mark.is_null() ? e.msg : fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
  }
}

std::optional<LogConfig> read_log_config_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec)
    return std::nullopt;
  std::string text;
  errno = 0;
  if (fs::is_directory(path, ec)) {
    ec = std::make_error_code(std::errc::is_a_directory);
  } else if (std::FILE* file = std::fopen(path.c_str(), "rbe")) {
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
      text.append(buffer, n);
    if (std::ferror(file))
      ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    std::fclose(file);
  } else {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    logging_notice(fmt::format("Failed to read log configuration file '{}': {}. Falling back to defaults.",
                               path.string(), os_error_text(ec)));
    return std::nullopt;
  }
  auto config = parse_log_config(text);
  if (!config) {
    logging_notice(fmt::format("Failed to parse log configuration file '{}': {}. Falling back to defaults.",
                               path.string(), config.error()));
    return std::nullopt;
  }
  return *std::move(config);
}

bool profile_defined(std::string_view name, const std::optional<LogConfig>& config) {
  if (!config)
    return true;
  if (config->profiles.empty())
    return false;
  return config->profiles.contains(std::string(name));
}

std::string resolve_log_profile(const std::optional<std::string>& input_profile,
                                const std::optional<LogConfig>& config) {
  if (std::optional<Inf> inf = read_inf()) {
    if (std::optional<std::string> value = env_text("QX_LOG_PROFILE_" + inf->name)) {
      if (profile_defined(*value, config))
        return *value;
      logging_notice(fmt::format("Worker-specific log profile '{}' is not defined.", *value));
    }
  }
  if (std::optional<std::string> value = env_text("QX_LOG_PROFILE")) {
    if (profile_defined(*value, config))
      return *value;
    logging_notice(fmt::format("Ignoring QX_LOG_PROFILE '{}' because it is not defined.", *value));
  }
  if (input_profile) {
    if (profile_defined(*input_profile, config))
      return *input_profile;
    logging_notice(fmt::format("Input log profile '{}' is not defined. Ignoring it.", *input_profile));
  }
  if (profile_defined("production", config))
    return "production";
  if (config && profile_defined(config->profile, config))
    return config->profile;
  return "production";
}

std::optional<LogProfile> log_profile_by_name(const LogConfig& config, std::string_view name) {
  auto it = config.profiles.find(std::string(name));
  if (it == config.profiles.end())
    return std::nullopt;
  return it->second;
}

// --- Program arguments and the log folder ------------------------------------------------------

namespace {
std::mutex arguments_mutex;
std::optional<std::vector<std::string>> program_arguments;

// The arguments given at set-up, or else this process's own command line.
std::vector<std::string> current_arguments() {
  {
    std::lock_guard lock(arguments_mutex);
    if (program_arguments)
      return *program_arguments;
  }
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0'))
    args.push_back(arg);
  if (!args.empty())
    args.erase(args.begin()); // the program itself
  return args;
}
} // namespace

void set_program_arguments(std::span<const std::string> args) {
  std::lock_guard lock(arguments_mutex);
  program_arguments.emplace(args.begin(), args.end());
}

std::optional<fs::path> resolve_log_directory(const fs::path& sub_path) {
  std::optional<fs::path> base;
  if (sub_path.is_absolute()) {
    base = sub_path;
  } else if (std::optional<Inf> inf = read_inf()) {
    base = inf->work / sub_path;
  } else {
    std::vector<std::string> args = current_arguments();
    auto work = std::find(args.begin(), args.end(), "--work");
    if (work != args.end() && std::next(work) != args.end())
      base = fs::path(*std::next(work)) / sub_path;
    else if (std::optional<std::string> uri_work = env_text("QX_URI_WORK"))
      base = fs::path(*uri_work) / sub_path;
    else if (std::getenv("PYTEST_CURRENT_TEST") != nullptr)
      base = current_dir_or_panic() / "target" / "qxudf";
  }
  if (!base)
    return std::nullopt;

  auto absolute = absolute_path(*base);
  if (!absolute) {
    logging_notice(
        fmt::format("Failed to resolve absolute log path for '{}': {}.", base->string(), absolute.error().message()));
    return std::nullopt;
  }
  return *absolute / "log";
}

// --- Levels, directives and filters ------------------------------------------------------------

namespace {
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

// A level that may also be "off" (or 0).
std::expected<LogLevel, std::string> parse_level_filter(std::string_view text) {
  std::string word = lower(text);
  if (word == "off" || word == "0")
    return LogLevel::Off;
  if (auto level = parse_log_level(text))
    return *level;
  return std::unexpected(
      R"(error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5)");
}
} // namespace

std::expected<LogLevel, std::string> parse_log_level(std::string_view text) {
  std::string word = lower(text);
  if (word == "trace" || word == "5")
    return LogLevel::Trace;
  if (word == "debug" || word == "4")
    return LogLevel::Debug;
  if (word == "info" || word == "3")
    return LogLevel::Info;
  if (word == "warn" || word == "2")
    return LogLevel::Warn;
  if (word == "error" || word == "1")
    return LogLevel::Error;
  return std::unexpected(
      R"(error parsing level: expected one of "error", "warn", "info", "debug", "trace", or a number 1-5)");
}

std::expected<LogDirective, std::string> parse_log_directive(std::string_view text) {
  text = trim(text);
  if (text.empty())
    return std::unexpected("invalid filter directive: empty directive");
  if (text.find_first_of("[]{}") != std::string_view::npos)
    return std::unexpected("invalid filter directive: span filters are not supported");
  auto valid_target = [](std::string_view target) {
    return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
      return std::isspace(static_cast<unsigned char>(c)) != 0 || c == ',' || c == '=';
    });
  };

  auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    if (auto level = parse_level_filter(text))
      return LogDirective{std::nullopt, *level};
    if (!valid_target(text))
      return std::unexpected("invalid filter directive: invalid target");
    return LogDirective{std::string(text), LogLevel::Trace};
  }
  std::string_view target = text.substr(0, equals);
  std::string_view level_text = text.substr(equals + 1);
  if (!valid_target(target) || level_text.find('=') != std::string_view::npos)
    return std::unexpected("invalid filter directive: invalid target");
  auto level = parse_level_filter(level_text);
  if (!level)
    return std::unexpected(level.error());
  return LogDirective{std::string(target), *level};
}

void LogFilter::add(LogDirective directive) { directives_.push_back(std::move(directive)); }

LogLevel LogFilter::threshold(std::string_view target) const {
  const LogDirective* best = nullptr;
  std::ptrdiff_t best_rank = -2;
  for (const LogDirective& d : directives_) {
    std::ptrdiff_t rank = -1;
    if (d.target) {
      const std::string& t = *d.target;
      bool covers =
          target == t || (target.size() > t.size() + 1 && target.starts_with(t) && target.substr(t.size(), 2) == "::");
      if (!covers)
        continue;
      rank = static_cast<std::ptrdiff_t>(t.size());
    }
    if (rank >= best_rank) { // a later directive for the same target replaces an earlier one
      best = &d;
      best_rank = rank;
    }
  }
  return best != nullptr ? best->level : LogLevel::Off;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  LogLevel min = threshold(target);
  return level != LogLevel::Off && min != LogLevel::Off && level >= min;
}

LogLevel LogFilter::max_verbosity() const {
  LogLevel most = LogLevel::Off;
  for (const LogDirective& d : directives_)
    most = std::min(most, d.level);
  return most;
}

namespace {
constexpr const char* filter_env_var = "SPDLOG_LEVEL";

void add_listed_directives(LogFilter& filter, std::span<const std::string> directives) {
  for (const std::string& text : directives) {
    auto directive = parse_log_directive(text);
    if (!directive) {
      logging_notice(
          fmt::format("Unable to parse log directive '{}': {}. Ignoring directive.", text, directive.error()));
      continue;
    }
    filter.add(*std::move(directive));
  }
}
} // namespace

LogFilter build_log_filter(LogLevel base, std::span<const std::string> directives, bool with_environment) {
  LogFilter filter;
  if (with_environment) {
    if (std::optional<std::string> value = env_text(filter_env_var)) {
      std::string_view rest = *value;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view entry = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (entry.empty())
          continue;
        if (auto directive = parse_log_directive(entry))
          filter.add(*std::move(directive));
        else
          fmt::print(stderr, "warning: ignoring invalid {} directive '{}': {}\n", filter_env_var, entry,
                     directive.error());
      }
    }
  }
  filter.add(LogDirective{std::nullopt, base});
  add_listed_directives(filter, directives);
  return filter;
}

// --- Writers -----------------------------------------------------------------------------------

struct LogWriter::Target {
  std::mutex mutex;
  std::FILE* stream = nullptr; // standard output or error
  int fd = -1;                 // a log file, opened for appending
  bool is_stdout = false;
  fs::path path;
  // The progress display of a terminal: a spinner turned by `ticker`, drawn below the last line.
  bool progress = false;
  std::size_t frame = 0;
  std::jthread ticker;

  ~Target() {
    if (ticker.joinable()) {
      ticker.request_stop();
      ticker.join();
      std::fputs(erase_spinner, stream);
      std::fflush(stream);
    }
    if (fd >= 0)
      ::close(fd);
  }

  static constexpr const char* erase_spinner = "\r\x1b[2K";
  static constexpr std::string_view spinner_frames = "-\\|/";

  // With the mutex held.
  void draw_spinner() {
    std::fputs(erase_spinner, stream);
    std::fputc(spinner_frames[frame++ % spinner_frames.size()], stream);
    std::fflush(stream);
  }
};

namespace {
bool shows_progress(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  return ::isatty(::fileno(stream)) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

std::shared_ptr<LogWriter::Target> progress_target(std::FILE* stream) {
  auto t = std::make_shared<LogWriter::Target>();
  t->stream = stream;
  if (!shows_progress(stream))
    return t;
  t->progress = true;
  t->ticker = std::jthread([target = t.get()](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any tick;
    std::unique_lock held(m);
    while (!tick.wait_for(held, stop, std::chrono::milliseconds(100), [&stop] { return stop.stop_requested(); })) {
      std::lock_guard lock(target->mutex);
      target->draw_spinner();
    }
  });
  return t;
}
} // namespace

std::shared_ptr<LogWriter> LogWriter::stdout_writer() {
  static const auto target = [] {
    auto t = std::make_shared<Target>();
    t->stream = stdout;
    t->is_stdout = true;
    return t;
  }();
  return std::make_shared<LogWriter>(target);
}

std::shared_ptr<LogWriter> LogWriter::stderr_writer() {
  static const auto target = [] {
    auto t = std::make_shared<Target>();
    t->stream = stderr;
    return t;
  }();
  return std::make_shared<LogWriter>(target);
}

std::shared_ptr<LogWriter> LogWriter::progress_writer() {
  static const auto target = progress_target(stderr);
  return std::make_shared<LogWriter>(target);
}

std::shared_ptr<LogWriter> LogWriter::progress_writer(std::FILE* stream) {
  return std::make_shared<LogWriter>(progress_target(stream));
}

void LogWriter::write(std::string_view line) {
  std::lock_guard lock(target_->mutex);
  if (target_->progress) {
    // The spinner gives way to the line and comes back below it.
    std::fputs(Target::erase_spinner, target_->stream);
    std::fwrite(line.data(), 1, line.size(), target_->stream);
    target_->draw_spinner();
    return;
  }
  if (target_->stream != nullptr) {
    std::fwrite(line.data(), 1, line.size(), target_->stream);
    std::fflush(target_->stream);
    return;
  }
  // One write call per line, so that lines of several writers appending to one file never mix.
  while (!line.empty()) {
    ssize_t n = ::write(target_->fd, line.data(), line.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return; // a log line that cannot be written is lost; there is nowhere to report it
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LogWriter::flush() {
  std::lock_guard lock(target_->mutex);
  if (target_->stream != nullptr)
    std::fflush(target_->stream);
}

bool LogWriter::is_stdout() const { return target_->is_stdout; }
const fs::path& LogWriter::path() const { return target_->path; }

LogWriterPtr open_log_file_writer(const fs::path& path) {
  if (fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      logging_notice(fmt::format("Failed to create log directory '{}': {}. Defaulting to stdout.", folder.string(),
                                 os_error_text(ec)));
      return LogWriter::stdout_writer();
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    logging_notice(
        fmt::format("Unable to open log file '{}': {}. Defaulting to stdout.", path.string(), os_error_text(errno)));
    return LogWriter::stdout_writer();
  }
  auto target = std::make_shared<LogWriter::Target>();
  target->fd = fd;
  target->path = path;
  return std::make_shared<LogWriter>(std::move(target));
}

LogWriterPtr log_file_writer(const std::optional<LogProfile>& profile, const std::optional<fs::path>& log_folder) {
  if (profile && profile->output == LogProfileOutput::Stdout)
    return LogWriter::stdout_writer();
  if (!log_folder) {
    logging_notice("Log directory not resolved for file output; defaulting to stdout.");
    return LogWriter::stdout_writer();
  }
  return open_log_file_writer(*log_folder / "qx.log");
}

// --- Layers ------------------------------------------------------------------------------------

namespace {
constexpr spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
  case LogLevel::Trace: return spdlog::level::trace;
  case LogLevel::Debug: return spdlog::level::debug;
  case LogLevel::Info: return spdlog::level::info;
  case LogLevel::Warn: return spdlog::level::warn;
  case LogLevel::Error: return spdlog::level::err;
  case LogLevel::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

constexpr LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
  case spdlog::level::trace: return LogLevel::Trace;
  case spdlog::level::debug: return LogLevel::Debug;
  case spdlog::level::info: return LogLevel::Info;
  case spdlog::level::warn: return LogLevel::Warn;
  case spdlog::level::err:
  case spdlog::level::critical: return LogLevel::Error;
  default: return LogLevel::Off;
  }
}

struct LineStyle {
  LogFormat format = LogFormat::full;
  bool ansi = false;
  bool without_time = false;
};

// "2025-01-15T10:20:30.123456Z" with the given number of fraction digits.
std::string utc_time(std::chrono::system_clock::time_point when, int digits) {
  auto since_epoch = when.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long long fraction = nanos;
  for (int i = digits; i < 9; ++i)
    fraction /= 10;
  return fmt::format("{}.{:0{}}Z", date, fraction, digits);
}

std::string_view level_text(LogLevel level) {
  switch (level) {
  case LogLevel::Trace: return "TRACE";
  case LogLevel::Debug: return "DEBUG";
  case LogLevel::Info: return " INFO";
  case LogLevel::Warn: return " WARN";
  default: return "ERROR";
  }
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
  case LogLevel::Trace: return "\x1b[35m";
  case LogLevel::Debug: return "\x1b[34m";
  case LogLevel::Info: return "\x1b[32m";
  case LogLevel::Warn: return "\x1b[33m";
  default: return "\x1b[31m";
  }
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string format_line(const LineStyle& style, const spdlog::details::log_msg& msg) {
  LogLevel level = from_spdlog(msg.level);
  std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  std::string_view message(msg.payload.data(), msg.payload.size());

  if (style.format == LogFormat::cri) {
    std::string_view stream = level >= LogLevel::Warn ? "stderr" : "stdout";
    return fmt::format("{} {} F {}\n", utc_time(msg.time, 9), stream, message);
  }

  bool ansi = style.ansi;
  std::string line;
  bool with_time = style.format != LogFormat::full || !style.without_time;
  if (with_time) {
    std::string time = utc_time(msg.time, style.format == LogFormat::full ? 6 : 3);
    line += ansi ? fmt::format("{}{}{} ", dim, time, reset) : time + " ";
  }
  line += ansi ? fmt::format("{}{}{} ", level_colour(level), level_text(level), reset)
               : fmt::format("{} ", level_text(level));
  // The spans entered when the event was written, outermost first, before the target.
  if (const LogSpan* span = current_log_span(); span != nullptr && !span->path().empty())
    line += ansi ? fmt::format("\x1b[1m{}\x1b[0m{}:{} ", span->path(), dim, reset) : span->path() + ": ";
  line += ansi ? fmt::format("{}{}:{} ", dim, target, reset) : fmt::format("{}: ", target);
  line += message;
  line += '\n';
  return line;
}

// One layer: its own filter, line style and writer.
class LayerSink final : public spdlog::sinks::sink {
public:
  LayerSink(LogFilter filter, LineStyle style, LogWriterPtr writer)
      : filter_(std::move(filter)), style_(style), writer_(std::move(writer)) {}

  void log(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(target, from_spdlog(msg.level)))
      return;
    writer_->write(format_line(style_, msg)); // formatted completely, written in one piece
  }
  void flush() override { writer_->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
  LogFilter filter_;
  LineStyle style_;
  LogWriterPtr writer_;
};

} // namespace

// --- Records of unauthenticated callers ----------------------------------------------------------

namespace detail {
class GatedLogger;
}

namespace {

// The loggers whose records were left out, and the thread that writes their counts once a second.
// Started with the first record left out; it lives, as the loggers do, until the process exits.
class LeftOutCounts {
public:
  static LeftOutCounts& get() {
    static LeftOutCounts* counts = new LeftOutCounts(); // used until exit, by loggers that live as long
    return *counts;
  }

  void add(detail::GatedLogger* logger) {
    std::lock_guard lock(mutex_);
    loggers_.insert(logger);
  }
  void remove(detail::GatedLogger* logger) {
    std::lock_guard lock(mutex_);
    loggers_.erase(logger);
  }
  // A record was left out: its count is due within a second after its second.
  void due() {
    std::lock_guard lock(mutex_);
    if (due_)
      return;
    due_ = true;
    if (!writer_.joinable())
      writer_ = std::thread([this] { run(); });
    else
      wake_.notify_one();
  }
  void write_ended(bool all);

private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  std::set<detail::GatedLogger*> loggers_;
  std::thread writer_;
};

std::int64_t steady_second() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::size_t level_index(spdlog::level::level_enum level) { return static_cast<std::size_t>(from_spdlog(level)); }

// At most this many records of one undecided caller wait; the ones after them pass the limit at
// once, so that what waits stays small whatever a request writes before its credential is checked.
constexpr std::size_t max_held_records = 32;

} // namespace

// A record of an undecided caller, as it was made: it is written later as it would have been then.
struct LogCaller::Held {
  detail::GatedLogger* target;
  spdlog::level::level_enum level;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::string span; // the path of the spans entered when it was made
};

namespace detail {

// A logger whose records, when an unauthenticated caller's request writes them, pass a limit per
// level: at most so many a second; the ones left out are counted, and the count is written as a
// record of the same target and level. The records of an undecided caller wait for its decision.
class GatedLogger final : public spdlog::logger {
public:
  template <class It> GatedLogger(std::string name, It begin, It end) : spdlog::logger(std::move(name), begin, end) {
    LeftOutCounts::get().add(this);
  }
  explicit GatedLogger(std::string name) : spdlog::logger(std::move(name)) { LeftOutCounts::get().add(this); }
  ~GatedLogger() override { LeftOutCounts::get().remove(this); }
  GatedLogger(const GatedLogger&) = delete;
  GatedLogger& operator=(const GatedLogger&) = delete;

  // Writes the counts of seconds that have ended (every count when `all`); true while records are
  // still being left out in the current second.
  bool write_ended(std::int64_t now, bool all) {
    bool ongoing = false;
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      std::uint64_t left_out = 0;
      {
        Window& w = windows_[i];
        std::lock_guard lock(w.mutex);
        if (w.second != now || all) {
          w.ended += w.left_out;
          w.left_out = 0;
        }
        ongoing = ongoing || w.left_out > 0;
        left_out = std::exchange(w.ended, 0);
      }
      if (left_out > 0)
        write_count(static_cast<LogLevel>(i), left_out);
    }
    return ongoing;
  }

  // A record that waited for its caller's decision, in the spans it was made in.
  void write_held(const LogCaller::Held& held, bool limited) {
    if (limited && !admit(held.level))
      return;
    const LogSpanPtr span = held.span.empty() ? nullptr : LogSpan::root_text(held.span);
    EnteredLogSpan entered(span.get());
    spdlog::logger::sink_it_(spdlog::details::log_msg(held.time, spdlog::source_loc{}, name(), held.level,
                                                      spdlog::string_view_t(held.message)));
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogCaller* caller = current_log_caller();
    if (caller != nullptr && !caller->authenticated()) {
      if (caller->state_.load(std::memory_order_acquire) == LogCaller::State::Undecided) {
        const LogSpan* span = current_log_span();
        auto held = std::make_unique<LogCaller::Held>(
            LogCaller::Held{this, msg.level, msg.time, std::string(msg.payload.data(), msg.payload.size()),
                            span != nullptr ? span->path() : std::string()});
        if (caller->hold(std::move(held)))
          return;
        // Decided meanwhile, or too many wait: written now, within the limit unless accepted.
        if (caller->authenticated()) {
          spdlog::logger::sink_it_(msg);
          return;
        }
      }
      if (!admit(msg.level))
        return;
    }
    spdlog::logger::sink_it_(msg);
  }

private:
  struct Window {
    std::mutex mutex;
    std::int64_t second = 0;
    std::size_t written = 0;
    std::uint64_t left_out = 0; // in the current second
    std::uint64_t ended = 0;    // in seconds that ended, not yet written
  };

  bool admit(spdlog::level::level_enum level) {
    Window& w = windows_[level_index(level)];
    const std::int64_t now = steady_second();
    {
      std::lock_guard lock(w.mutex);
      if (w.second != now) {
        w.ended += w.left_out;
        w.left_out = 0;
        w.written = 0;
        w.second = now;
      }
      if (w.written < unvouched_records_per_second) {
        ++w.written;
        return true;
      }
      ++w.left_out;
    }
    LeftOutCounts::get().due();
    return false;
  }

  void write_count(LogLevel level, std::uint64_t count) {
    // The count belongs to no request: it is written outside every span.
    EnteredLogSpan outside(nullptr);
    const std::string text =
        fmt::format("{} records of this kind left out: requests without a valid credential write at most {} a second",
                    count, unvouched_records_per_second);
    spdlog::logger::sink_it_(spdlog::details::log_msg(name(), to_spdlog(level), text));
  }

  std::array<Window, 6> windows_;
};

} // namespace detail

namespace {

void LeftOutCounts::write_ended(bool all) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = steady_second();
  bool ongoing = false;
  for (detail::GatedLogger* logger : loggers_)
    ongoing = logger->write_ended(now, all) || ongoing;
  due_ = ongoing;
}

void LeftOutCounts::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return due_; });
    // The count of a second is written once the second has ended.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    write_ended(false);
    lock.lock();
  }
}

} // namespace

LogCaller::LogCaller(bool credential_shown) : state_(credential_shown ? State::Undecided : State::Anonymous) {}

// A request dropped before it was answered (its work destroyed, not finished) may leave records
// waiting: they are written as an unaccepted caller's.
LogCaller::~LogCaller() { write_held(true); }

bool LogCaller::hold(std::unique_ptr<Held> record) {
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_acquire) != State::Undecided || held_.size() >= max_held_records)
    return false;
  held_.push_back(std::move(record));
  return true;
}

void LogCaller::authenticate() {
  {
    std::lock_guard lock(mutex_);
    state_.store(State::Authenticated, std::memory_order_release);
  }
  write_held(false);
}

void LogCaller::finish() {
  {
    std::lock_guard lock(mutex_);
    State undecided = State::Undecided;
    state_.compare_exchange_strong(undecided, State::Anonymous, std::memory_order_acq_rel);
  }
  write_held(!authenticated());
}

void LogCaller::write_held(bool limited) {
  std::vector<std::unique_ptr<Held>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& record : held)
    record->target->write_held(*record, limited);
}

void write_left_out_counts() { LeftOutCounts::get().write_ended(true); }

namespace {

bool colour_follows_setting(LogFormat format) {
  return format == LogFormat::full || format == LogFormat::compact || format == LogFormat::compactspinner;
}

bool always_coloured(LogFormat format) {
  return format == LogFormat::compactcolored || format == LogFormat::compactcoloredspinner;
}

LogWriterPtr sink_writer(const LogSinkConfig& sink, const std::optional<fs::path>& log_folder) {
  if (sink.output == LogSinkOutput::Stdout)
    return LogWriter::stdout_writer();
  if (!sink.file) {
    logging_notice("File sink declared without 'file'; defaulting to stdout.");
    return LogWriter::stdout_writer();
  }
  fs::path file(*sink.file);
  if (file.is_absolute())
    return open_log_file_writer(file);
  if (!log_folder) {
    logging_notice(fmt::format("Could not resolve directory for sink '{}'; defaulting to stdout.", *sink.file));
    return LogWriter::stdout_writer();
  }
  return open_log_file_writer(*log_folder / file);
}
} // namespace

struct LogSubscriber::Layers {
  LogFilter global;
  std::vector<spdlog::sink_ptr> sinks;
};

std::shared_ptr<spdlog::logger> LogSubscriber::make_logger(std::string_view target) const {
  auto logger =
      std::make_shared<detail::GatedLogger>(std::string(target), layers_->sinks.begin(), layers_->sinks.end());
  logger->set_level(to_spdlog(layers_->global.threshold(target)));
  return logger;
}

void LogSubscriber::flush() const {
  for (const auto& sink : layers_->sinks)
    sink->flush();
}

LogSubscriber build_log_subscriber(const LoggingOptions& options, const std::optional<LogProfile>& profile,
                                   const std::optional<fs::path>& log_folder, LogWriterPtr default_writer) {
  const bool ansi = instance_setting("log_with_ansi") == "true";
  auto layers = std::make_shared<LogSubscriber::Layers>();

  LogFilter main_filter;
  if (!profile) {
    LogLevel base = options.level.value_or(LogLevel::Debug);
    layers->global = build_log_filter(base, {}, true);
    main_filter = build_log_filter(base, {}, true);
  } else {
    auto level = parse_log_level(profile->level);
    main_filter = build_log_filter(level.value_or(LogLevel::Info), profile->directives, true);
    bool sinks_have_directives = std::any_of(profile->sinks.begin(), profile->sinks.end(),
                                             [](const LogSinkConfig& s) { return !s.directives.empty(); });
    LogLevel global_base = LogLevel::Trace;
    if (!sinks_have_directives) {
      if (!level)
        logging_notice(
            fmt::format("Unable to parse log level '{}': {}. Falling back to INFO.", profile->level, level.error()));
      global_base = level.value_or(LogLevel::Info);
    }
    layers->global = build_log_filter(global_base, profile->directives, true);
  }

  LineStyle main_style{options.format, false, false};
  main_style.ansi = always_coloured(options.format) || (colour_follows_setting(options.format) && ansi);
  main_style.without_time = options.format == LogFormat::full && options.without_time;
  bool spinner = options.format == LogFormat::compactspinner || options.format == LogFormat::compactcoloredspinner;
  LogWriterPtr main_writer = spinner ? LogWriter::progress_writer() : std::move(default_writer);
  layers->sinks.push_back(std::make_shared<LayerSink>(std::move(main_filter), main_style, std::move(main_writer)));

  if (profile) {
    for (const LogSinkConfig& sink : profile->sinks) {
      LogWriterPtr writer = sink_writer(sink, log_folder);
      LogFilter filter =
          build_log_filter(sink.directives.empty() ? LogLevel::Info : LogLevel::Off, sink.directives, false);
      LineStyle style;
      style.format = sink.format.value_or(options.format);
      style.ansi =
          always_coloured(style.format) || (colour_follows_setting(style.format) && ansi && writer->is_stdout());
      style.without_time = style.format == LogFormat::full && sink.without_time.value_or(options.without_time);
      layers->sinks.push_back(std::make_shared<LayerSink>(std::move(filter), style, std::move(writer)));
    }
  }
  return LogSubscriber(std::move(layers));
}

// --- The process-wide installation -------------------------------------------------------------

namespace {
struct Installation {
  std::mutex mutex;
  std::optional<LogSubscriber> subscriber;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Installation& installation() {
  static Installation* state = new Installation(); // lives until exit, also for events during exit
  return *state;
}
} // namespace

spdlog::logger& log_target(std::string_view target) {
  Installation& state = installation();
  std::lock_guard lock(state.mutex);
  if (auto it = state.loggers.find(target); it != state.loggers.end())
    return *it->second;
  std::shared_ptr<spdlog::logger> logger;
  if (state.subscriber) {
    logger = state.subscriber->make_logger(target);
  } else {
    logger = std::make_shared<detail::GatedLogger>(std::string(target));
    logger->set_level(spdlog::level::off);
  }
  spdlog::logger& ref = *logger;
  state.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  if (this != &other) {
    if (active_)
      shutdown_logging();
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

LoggingGuard::~LoggingGuard() {
  if (active_)
    shutdown_logging();
}

LoggingGuard init_logging(const LoggingOptions& options, const std::optional<LogProfile>& profile,
                          const std::optional<fs::path>& log_folder, LogWriterPtr default_writer) {
  LogSubscriber subscriber = build_log_subscriber(options, profile, log_folder, std::move(default_writer));
  Installation& state = installation();
  {
    std::lock_guard lock(state.mutex);
    if (state.subscriber)
      panic("failed to set global default subscriber: a global default trace dispatcher has already been set");
    // Loggers handed out before the installation start writing now.
    for (auto& [target, logger] : state.loggers) {
      logger->sinks() = subscriber.layers().sinks;
      logger->set_level(to_spdlog(subscriber.layers().global.threshold(target)));
    }
    // Events sent through spdlog's own default logger pass the same filters and layers.
    spdlog::set_default_logger(subscriber.make_logger("spdlog"));
    state.subscriber = std::move(subscriber);
  }
  LoggingGuard guard;
  guard.active_ = true;
  return guard;
}

void shutdown_logging() {
  write_left_out_counts();
  Installation& state = installation();
  std::lock_guard lock(state.mutex);
  if (state.subscriber)
    state.subscriber->flush();
}

std::optional<std::string> log_config_path_argument(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--log-config" || arg == "-c")
      return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    for (std::string_view flag : {"--log-config=", "-c="}) {
      if (arg.starts_with(flag))
        return std::string(arg.substr(flag.size()));
    }
  }
  return std::nullopt;
}

void setup_logging(std::span<const std::string> args) {
  static std::once_flag once;
  static std::optional<LoggingGuard> guard;
  std::call_once(once, [&] {
    set_log_notices_enabled(true);
    set_program_arguments(args);

    std::optional<std::string> config_path = log_config_path_argument(args);

    std::optional<LogConfig> config;
    if (config_path) {
      config = read_log_config_file(*config_path);
      if (!config)
        logging_notice(fmt::format("Failed to load log config from '{}'; falling back to defaults.", *config_path));
    } else {
      if (std::optional<Inf> inf = read_inf())
        config = read_log_config_file(inf->config / "log.yaml");
      if (!config) {
        if (std::optional<std::string> path = env_text("QX_LOG_CONFIG"))
          config = read_log_config_file(*path);
      }
    }

    std::string profile_name = resolve_log_profile(std::nullopt, config);
    std::optional<LogProfile> profile = config ? log_profile_by_name(*config, profile_name) : std::nullopt;
    std::optional<fs::path> log_folder = resolve_log_directory(".");
    LogWriterPtr writer = log_file_writer(profile, log_folder);

    LoggingOptions options;
    options.format = profile ? profile->format : LogFormat::full;
    options.without_time = config_path.has_value();
    guard = init_logging(options, profile, log_folder, std::move(writer));

    set_panic_hook([](const PanicInfo& info) {
      spdlog::logger& logger = log_target("qx_common::logging");
      logger.error("panic at {}:{}:{}: {}", info.location.file_name(), info.location.line(), info.location.column(),
                   info.message);
      shutdown_logging();
    });
    install_tls_crypto_provider();
  });
}

// --- TLS provider and random texts -------------------------------------------------------------

bool install_tls_crypto_provider() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (OSSL_PROVIDER_available(nullptr, "default") == 1)
    return true;
  if (OSSL_PROVIDER_try_load(nullptr, "default", 1) != nullptr) {
    log_target("qx_common::signal").debug("Installed the OpenSSL default crypto provider");
    return true;
  }
  if (OSSL_PROVIDER_try_load(nullptr, "fips", 1) != nullptr) {
    log_target("qx_common::signal").debug("Installed the OpenSSL FIPS crypto provider");
    return true;
  }
  return false;
}

std::string random_alphanumeric_32() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::uint32_t limit = 62u << 26; // draws at or above it would favour the first letters
  std::string out;
  out.reserve(32);
  while (out.size() < 32) {
    std::uint32_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1)
      panic("random_alphanumeric_32: the random generator failed");
    if (draw >= limit)
      continue;
    out += alphabet[draw >> 26];
  }
  return out;
}

} // namespace qx::common
