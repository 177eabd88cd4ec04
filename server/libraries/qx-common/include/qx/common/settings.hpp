#pragma once
// Per-instance state: the instance settings ("settings.yaml" in the instance folder, with built-in
// defaults and environment overrides, reloaded when the file changes) and the instance descriptor
// "inf" found in the working directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qx::common {

using Settings = std::map<std::string, std::string>;

// The commented settings file with the defaults, lines separated by CR LF.
extern const std::string_view SETTINGS_TEMPLATE;

// The settings parsed from the template, built once.
const Settings& default_settings();

// The value of one setting: the variable QX_<key>, then QX__<instance>_<key>, then the instance's
// "settings.yaml" (reloaded when changed on disk), then the template's default.
std::optional<std::string> instance_setting(std::string_view key);

// Reads "settings.yaml" in the folder. A missing file gives empty settings; an unreadable or
// unparsable one gives nothing.
std::optional<Settings> load_instance_settings(const std::filesystem::path& instance_folder);

// "No instance settings specified." or one "- 'key': 'value'" line per entry.
std::string settings_listing(const Settings& settings);

// The instance name of an instance folder: its last normal component, if it has one.
std::optional<std::string> instance_name_of(const std::filesystem::path& instance_folder);

// The holder behind instance_setting. The process keeps one; tests may build their own.
class InstanceSettings {
public:
  // Reads QX_PATH_INSTANCE, moves a seed from the home folder into the instance folder when there is
  // no settings file yet, and loads the settings.
  InstanceSettings();

  std::optional<std::string> get(std::string_view key);
  Settings current() const;

private:
  void reload_if_changed();

  mutable std::shared_mutex settings_mutex_;
  Settings settings_;
  std::filesystem::file_time_type loaded_at_;

  mutable std::shared_mutex folder_mutex_;
  std::optional<std::filesystem::path> instance_folder_;
};

// The instance descriptor "inf".
struct Inf {
  std::string name;
  std::filesystem::path config;
  std::filesystem::path work;
  std::filesystem::path queue;
  std::filesystem::path etc;
};

struct InfError {
  static constexpr std::string_view type_name = "InfError";
  std::string text;

  std::uint16_t code() const { return 5000; }
  std::string message() const { return text; }
};

// Parses exactly one YAML document holding the five fields; other keys are ignored.
std::expected<Inf, InfError> inf_from_yaml_reader(std::istream& reader);

// The descriptor in "inf" of the current directory, if that file exists and reads as one. Ends the
// process with "Failed to get current directory" when the directory cannot be read.
std::optional<Inf> read_inf();

} // namespace qx::common
