#include "qx/common/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <istream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>

#include "qx/objects/yaml_documents.hpp"

#include "qx/common/env.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/panic.hpp"

namespace qx::common {

namespace fs = std::filesystem;

const std::string_view SETTINGS_TEMPLATE = "#\r\n"
                                           "# Quorilex instance settings: one quoted text value per key.\r\n"
                                           "#\r\n"
                                           "\r\n"
                                           "# Note: values are always treated as strings; therefore, you need to quote "
                                           "values that would be treated as scalars.\r\n"
                                           "\r\n"
                                           "# Values marked with * indicate default value if unspecified\r\n"
                                           "\r\n"
                                           "# Configure whether logs formatter emits ANSI terminal escape codes for "
                                           "colors and other text formatting.\r\n"
                                           "# - (*) none: do not use them\r\n"
                                           "# -     true: use them\r\n"
                                           "# -     false: do not use them\r\n"
                                           "# -     <any>: do not use them\r\n"
                                           "\r\n"
                                           "log_with_ansi: \"false\"\r\n"
                                           "\r\n"
                                           "# Configure how to log environment variables in ephemeral workers runs:\r\n"
                                           "# - (*) none: do not log them\r\n"
                                           "# -     name: log only name\r\n"
                                           "# -     value: log name and value\r\n"
                                           "\r\n"
                                           "env_log_mode: name";

namespace {
constexpr std::string_view settings_target = "qx_common::settings";
constexpr std::string_view settings_file_name = "settings.yaml";

// A flat mapping of texts; nested values, duplicate keys or more than one document make it unreadable.
std::optional<Settings> parse_settings(const std::string& text) {
  try {
    const std::size_t documents = qx::objects::yaml_document_count(text, 2);
    if (documents > 1)
      return std::nullopt;
    Settings settings;
    const YAML::Node root = documents == 0 ? YAML::Node() : YAML::Load(text);
    if (root.IsNull())
      return settings;
    if (!root.IsMap())
      return std::nullopt;
    for (const auto& entry : root) {
      if (!entry.first.IsScalar() || !entry.second.IsScalar())
        return std::nullopt;
      if (!settings.emplace(entry.first.Scalar(), entry.second.Scalar()).second)
        return std::nullopt;
    }
    return settings;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> instance_folder_from_env() {
  const char* value = std::getenv("QX_PATH_INSTANCE");
  if (value == nullptr)
    return std::nullopt;
  return fs::path(lossy_utf8(value));
}

// Moves "settings_<name>.yaml" from the instance home folder into the instance folder, once, when the
// instance has no settings file yet.
void relocate_seed(const fs::path& instance_folder, const std::string& instance_name) {
  fs::path seed = user_home_dir() / ".quorilex" / ("settings_" + instance_name + ".yaml");
  fs::path target = instance_folder / settings_file_name;
  std::error_code ec;
  if (!fs::exists(seed, ec) || fs::exists(target, ec))
    return;

  if (fs::path parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec)
      panic("Unable to prepare instance settings seed: " + ec.message());
  }

  fs::rename(seed, target, ec);
  if (!ec)
    return;
  if (ec != std::errc::cross_device_link)
    panic("Unable to relocate instance settings seed: " + ec.message());

  log_target(settings_target).info("Detected a cross-device link! Falling back to copy + remove.");
  ec.clear();
  fs::copy_file(seed, target, ec);
  if (!ec)
    fs::remove(seed, ec);
  if (ec)
    panic("Unable to relocate instance settings seed: " + ec.message());
}
} // namespace

const Settings& default_settings() {
  static const Settings defaults = parse_settings(std::string(SETTINGS_TEMPLATE)).value_or(Settings{});
  return defaults;
}

std::optional<Settings> load_instance_settings(const fs::path& instance_folder) {
  fs::path file = instance_folder / settings_file_name;
  std::error_code ec;
  if (!fs::exists(file, ec))
    return ec ? std::nullopt : std::optional<Settings>(Settings{});
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return parse_settings(text.str());
}

std::string settings_listing(const Settings& settings) {
  if (settings.empty())
    return "No instance settings specified.";
  std::string out;
  for (const auto& [key, value] : settings) {
    if (!out.empty())
      out += '\n';
    out += fmt::format("- '{}': '{}'", key, value);
  }
  return out;
}

std::optional<std::string> instance_name_of(const fs::path& instance_folder) {
  // The last component that names something: trailing separators and "." do not count, and a
  // path that ends at a root or in ".." has no name.
  std::optional<std::string> last;
  for (const fs::path& part : instance_folder) {
    std::string text = part.string();
    if (text.empty() || text == ".")
      continue;
    if (text == ".." || part == instance_folder.root_directory() || part == instance_folder.root_name())
      last.reset();
    else
      last = lossy_utf8(text);
  }
  return last;
}

InstanceSettings::InstanceSettings() {
  std::optional<fs::path> folder = instance_folder_from_env();
  if (folder) {
    if (std::optional<std::string> name = instance_name_of(*folder))
      relocate_seed(*folder, *name);
    settings_ = load_instance_settings(*folder).value_or(Settings{});
  }
  loaded_at_ = fs::file_time_type::clock::now();
  instance_folder_ = std::move(folder);
}

Settings InstanceSettings::current() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

void InstanceSettings::reload_if_changed() {
  std::optional<fs::path> remembered;
  {
    std::shared_lock lock(folder_mutex_);
    remembered = instance_folder_;
  }
  std::optional<fs::path> folder = remembered ? remembered : instance_folder_from_env();
  if (!folder)
    return;

  fs::path file = *folder / settings_file_name;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    fs::file_time_type modified = fs::last_write_time(file, ec);
    if (!ec) {
      fs::file_time_type loaded_at;
      {
        std::shared_lock lock(settings_mutex_);
        loaded_at = loaded_at_;
      }
      if (loaded_at < modified) {
        if (std::optional<Settings> fresh = load_instance_settings(*folder)) {
          {
            std::unique_lock lock(settings_mutex_);
            settings_ = *fresh;
            loaded_at_ = modified;
          }
          log_target(settings_target)
              .debug("Loaded new instance settings. Current settings:\n{}", settings_listing(*fresh));
        } else {
          log_target(settings_target)
              .warn("Failed loading new instance settings. Keeping the current ones. Current settings:\n{}",
                    settings_listing(current()));
        }
      }
    }
  } else {
    std::unique_lock lock(settings_mutex_);
    settings_.clear();
  }

  if (!remembered) {
    std::unique_lock lock(folder_mutex_);
    if (!instance_folder_)
      instance_folder_ = std::move(folder);
  }
}

std::optional<std::string> InstanceSettings::get(std::string_view key) {
  std::string name(key);
  if (std::optional<std::string> value = env_text("QX_" + name))
    return value;
  if (std::optional<fs::path> folder = instance_folder_from_env()) {
    if (std::optional<std::string> instance = instance_name_of(*folder)) {
      if (std::optional<std::string> value = env_text("QX__" + *instance + "_" + name))
        return value;
    }
  }

  reload_if_changed();
  {
    std::shared_lock lock(settings_mutex_);
    if (auto it = settings_.find(name); it != settings_.end())
      return it->second;
  }
  const Settings& defaults = default_settings();
  if (auto it = defaults.find(name); it != defaults.end())
    return it->second;
  return std::nullopt;
}

std::optional<std::string> instance_setting(std::string_view key) {
  static InstanceSettings holder;
  return holder.get(key);
}

namespace {
std::string yaml_error_text(const YAML::Exception& e) {
  if (e.mark.is_null())
    return e.msg;
  return fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1);
}
} // namespace

std::expected<Inf, InfError> inf_from_yaml_reader(std::istream& reader) {
  const std::string text(std::istreambuf_iterator<char>(reader), {});
  std::size_t documents = 0;
  YAML::Node root;
  try {
    documents = qx::objects::yaml_document_count(text, 2);
    if (documents == 1)
      root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(InfError{yaml_error_text(e)});
  }
  if (documents == 0)
    return std::unexpected(InfError{"EOF while parsing a value"});
  if (documents > 1)
    return std::unexpected(InfError{"deserializing from YAML containing more than one document is not supported"});
  if (!root.IsMap())
    return std::unexpected(InfError{"invalid type: expected struct Inf"});

  constexpr std::string_view fields[] = {"name", "config", "work", "queue", "etc"};
  std::optional<std::string> values[std::size(fields)];
  for (const auto& entry : root) {
    if (!entry.first.IsScalar())
      continue;
    const std::string& key = entry.first.Scalar();
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (key != fields[i])
        continue;
      if (values[i])
        return std::unexpected(InfError{fmt::format("duplicate field `{}`", key)});
      if (!entry.second.IsScalar())
        return std::unexpected(InfError{fmt::format("invalid type for field `{}`: expected a string", key)});
      values[i] = entry.second.Scalar();
    }
  }
  for (std::size_t i = 0; i < std::size(fields); ++i)
    if (!values[i])
      return std::unexpected(InfError{fmt::format("missing field `{}`", fields[i])});
  return Inf{*values[0], fs::path(*values[1]), fs::path(*values[2]), fs::path(*values[3]), fs::path(*values[4])};
}

std::optional<Inf> read_inf() {
  fs::path file = current_dir_or_panic() / "inf";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  auto inf = inf_from_yaml_reader(in);
  if (!inf)
    return std::nullopt;
  return *std::move(inf);
}

} // namespace qx::common
