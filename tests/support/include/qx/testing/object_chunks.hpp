#pragma once
// Objects written whole and read back in chunks, for tests that compare what storage holds.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qx/storage/storage.hpp"

namespace qx::testing {

inline constexpr std::size_t object_chunk_size = 64 * 1024;

// Stores the bytes as the object at the path, replacing an older one, as an upload does: written in
// one piece, then committed.
inline storage::StorageResult<void> put_object(const storage::Storage& storage, const storage::SPath& path,
                                               std::span<const std::byte> bytes) {
  auto writer = storage.open_write(path);
  if (!writer)
    return std::unexpected(std::move(writer).error());
  if (auto written = writer->write(bytes); !written)
    return written;
  return writer->commit();
}

// The next chunk of at most chunk_size bytes; nothing at the end.
inline storage::StorageResult<std::optional<std::vector<std::byte>>>
next_chunk(storage::ObjectReader& reader, std::size_t chunk_size = object_chunk_size) {
  std::vector<std::byte> chunk(std::max<std::size_t>(chunk_size, 1));
  auto n = reader.read(chunk);
  if (!n)
    return std::unexpected(std::move(n).error());
  if (*n == 0)
    return std::nullopt;
  chunk.resize(*n);
  return chunk;
}

} // namespace qx::testing
