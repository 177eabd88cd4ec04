/*
 * Settles the folders a file bridge works in and builds the provider over them. The etc and
 * message folders come from the inf when one was read, else from the argument list, else from a
 * default under the working directory, and both are created if missing. The connections folder
 * comes from the environment or the working directory and is not created here. The first folder
 * that cannot be made ends the call with its own error, before any provider exists.
 */
#include "qx/bridge/provider.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "qx/common/env.hpp"
#include "qx/common/settings.hpp"

namespace qx::bridge {

namespace fs = std::filesystem;

namespace {

// The argument after the first one equal to `key`; none when the key is last or absent, or the value
// is not UTF-8.
std::optional<std::string> argument_after(std::span<const std::string> arguments, std::string_view key) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != key)
      continue;
    // The first match decides: `--etc a --etc b` gives `a`, and a first match without a usable
    // value is not made up for by a later one.
    if (i + 1 >= arguments.size() || !common::is_valid_utf8(arguments[i + 1]))
      return std::nullopt;
    return arguments[i + 1];
  }
  return std::nullopt;
}

// Creates the folder with its missing parents; a folder made here (not one that existed) is made
// owner-only when `private_folder` is set.
std::error_code make_folder(const fs::path& folder, bool private_folder) {
  std::error_code ec;
  // Has to be read before the creation, after which a new folder and an old one look the same. An
  // error here counts as "did not exist" and is cleared.
  const bool existed = fs::is_directory(folder, ec);
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec)
    return ec;
  if (!fs::is_directory(folder, ec))
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  // Sets the mode whatever the umask left; a folder that was already there keeps its own.
  if (private_folder && !existed && ::chmod(folder.c_str(), 0700) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
}

} // namespace

FileBridgeProvider::FileBridgeProvider(FileBridgeFolders folders, asio::any_io_executor blocking)
    : catalog_(std::move(folders.etc), blocking), connections_(std::move(folders.connections), blocking),
      queue_(std::move(folders.planned), blocking), workspace_(blocking) {}

fs::path connections_folder(const fs::path& cwd) {
  // A value that is no text counts as none.
  if (const std::optional<std::string> repository = common::env_text("QX_URI_REPOSITORY")) {
    const std::string_view value(*repository);
    // Taken whole, blanks included, unless it is nothing but blanks.
    if (value.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos)
      return fs::path(value) / "connections";
  }
  return cwd / "connections";
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each argument ends in a NUL: `qx\0--etc\0a\0` is cut at 0, 3 and 9 into three strings. Two
  // NULs in a row give an empty argument, and an unreadable file gives none.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    out.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty())
    out.erase(out.begin());
  return out;
}

Result<CreatedFileBridge> create_file_bridge_provider(const fs::path& cwd, std::span<const std::string> arguments,
                                                      asio::any_io_executor blocking) {
  const std::optional<common::Inf> inf = common::read_inf();
  // With cwd `/srv`, `--etc conf` gives `conf` as typed, not joined to cwd, while the fallback
  // gives `/srv/etc`.
  auto pick = [&](const fs::path* from_inf, std::string_view key, std::string_view fallback) {
    if (from_inf != nullptr)
      return *from_inf;
    if (auto value = argument_after(arguments, key))
      return fs::path(*value);
    return cwd / fallback;
  };

  const fs::path etc = pick(inf ? &inf->etc : nullptr, "--etc", "etc");
  if (auto ec = make_folder(etc, false))
    return fail(EtcError{EtcError::Kind::EtcStoreLocationCreationError, etc, {}, ec.message()});
  fs::path connections = connections_folder(cwd);
  const fs::path messages = pick(inf ? &inf->queue : nullptr, "--msg", "msg");
  // Made in its own step because make_folder restricts only the last folder of a path, not the
  // parents it creates on the way.
  if (auto ec = make_folder(messages, true))
    return fail(QueueError::root_creation(messages, ec.message()));
  fs::path planned = messages / "planned";
  if (auto ec = make_folder(planned, true))
    return fail(QueueError::planned_creation(planned, ec.message()));

  FileBridgeFolders folders{etc, std::move(connections), std::move(planned)};
  // Passed as a copy, since `folders` is still needed for the result below.
  auto handle = std::make_shared<FileBridgeProvider>(folders, std::move(blocking));
  return CreatedFileBridge{std::move(handle), std::move(folders)};
}

} // namespace qx::bridge
