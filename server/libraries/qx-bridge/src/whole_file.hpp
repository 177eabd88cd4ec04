#pragma once
// The bridge's one reader of a small file whole (a catalog entry, a connection record, a queued
// message), on a blocking pool's thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qx::bridge::detail {

// The file's content; none when it (or a folder on its way) does not exist; else the errno of the
// failure. Opened without waiting, so that a pipe put in a file's place fails rather than blocks.
std::expected<std::optional<std::string>, int> read_whole_file(const std::filesystem::path& path);

} // namespace qx::bridge::detail
