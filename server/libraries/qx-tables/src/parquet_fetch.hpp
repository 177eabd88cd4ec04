#pragma once
// A table's Parquet data in an object store, brought into a local file for the engine to read: the
// object's metadata, and of its data only the row groups that hold the rows a read needs, fetched
// with ranged reads through the storage's own client and its mount's credentials. The file is a
// Parquet file of those row groups alone. Blocking: runs on a pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qx/storage/storage.hpp"

namespace qx::tables {

// The rows a read needs: from `offset` on (rows of the stored data), `rows` of them; all the rest
// when `rows` is none.
struct RowWindow {
  std::int64_t offset = 0;
  std::optional<std::int64_t> rows;
};

struct FetchBounds {
  // The most bytes of the object's data that one fetch copies.
  std::uint64_t max_bytes = 0;
  // Asked between the pieces of the fetch; true stops it.
  std::function<bool()> stopped = [] { return false; };
};

struct FetchedParquet {
  // Rows of the stored data before the file's first row: the file's row r is the data's row
  // `rows_before` + r.
  std::int64_t rows_before = 0;
  // Bytes of the object read.
  std::uint64_t bytes_read = 0;
};

struct FetchFailure {
  enum class Kind : std::uint8_t { Failed, TooLarge, Stopped } kind = Kind::Failed;
  // Why, for a failure; for TooLarge, the bytes the rows asked for would take.
  std::string text;
  std::uint64_t bytes = 0;
};

// A folder of its own in the temporary folder, for the files of one read; removed with the object,
// whatever is left in it.
class ScratchFolder {
public:
  ScratchFolder() = default;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  // Named by the prefix and random characters; the system's words when it cannot be made.
  std::expected<void, std::string> create(std::string_view prefix);
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Writes the Parquet file at `file`, which must not exist yet (only its owner may read it).
std::expected<FetchedParquet, FetchFailure> fetch_parquet(const storage::Storage& storage,
                                                          const storage::SPath& location,
                                                          const std::filesystem::path& file, const RowWindow& window,
                                                          const FetchBounds& bounds);

} // namespace qx::tables
