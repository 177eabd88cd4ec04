// The log configuration: notices of the set-up, the YAML file and its profiles, the program's
// arguments and the log folder.
#include "qx/common/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "log_internals.hpp"
#include "qx/common/env.hpp"
#include "qx/common/settings.hpp"
#include "qx/objects/yaml_documents.hpp"

namespace qx::common {

namespace fs = std::filesystem;

// --- Notices -----------------------------------------------------------------------------------

namespace {
// Set at most once: 0 never set, 1 on, 2 off.
std::atomic<int> LOG_NOTICES_ENABLED{0};
} // namespace

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }
std::string os_error_text(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category() ? os_error_text(ec.value())
                                                                                             : ec.message();
}

void set_log_notices_enabled(bool enabled) {
  int unset = 0;
  LOG_NOTICES_ENABLED.compare_exchange_strong(unset, enabled ? 1 : 2);
}

void logging_notice(std::string_view text) {
  if (LOG_NOTICES_ENABLED.load() == 2)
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

} // namespace qx::common
