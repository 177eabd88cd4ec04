#pragma once
// Questions about the process's surroundings: the home and current folders, absolute paths, program
// names and the local paths of file URIs. Nothing is cached; every call asks the system again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::common {

// Why the home folder is unavailable.
struct GetHomeError {
  enum class Cause : std::uint8_t {
    SystemError,       // the user database could not be queried; `os_code` holds the errno
    NullPointerResult, // no passwd entry, or one without a home folder
  };
  Cause cause;
  int os_code = 0;

  std::string message() const;
};

// Why a path was not made absolute. The variant's position is its code.
struct AbsolutePathError {
  enum class Variant : std::uint8_t {
    ProgramPath,                  // 0
    ProgramDirectory,             // 1
    ProgramDirectoryUnidentified, // 2
    ProgramFile,                  // 3
    ProgramFileUnidentified,      // 4
    FileSystem,                   // 5
  };
  static constexpr std::string_view type_name = "AbsolutePathError";

  Variant variant;
  std::string cause; // the system error's text, where the variant carries one

  static AbsolutePathError file_system(std::string cause) { return {Variant::FileSystem, std::move(cause)}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
};

// The user's home folder: $HOME when set and not empty, otherwise the passwd entry of the real user.
// Ends the process with "Failed to get user home dir" when neither gives one.
std::filesystem::path user_home_dir();

// The home folder, or why there is none.
std::expected<std::filesystem::path, GetHomeError> try_user_home_dir();

// The current working folder; ends the process with "Failed to get current directory" when it cannot
// be read.
std::filesystem::path current_dir_or_panic();

// An absolute path is returned as it is; a relative one is joined to the current folder. Nothing is
// normalised: "." and ".." stay.
std::expected<std::filesystem::path, AbsolutePathError> absolute_path(const std::filesystem::path& path);

// The path of a program that the server starts, from its name. Programs here carry no extension, so
// the name is taken as it stands.
std::filesystem::path executable_path(std::string_view name);

// The value of an environment variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const std::string& name);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

} // namespace qx::common
