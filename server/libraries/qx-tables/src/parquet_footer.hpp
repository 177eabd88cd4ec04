#pragma once
// The metadata at the end of a Parquet file (Thrift's compact encoding): where the data of each row
// group lies, and the metadata of a smaller file that holds some of the row groups alone, their data
// moved. Read from data that anyone who can write a table may have written: every length and offset is
// checked, nothing is trusted to be in order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qx::tables {

struct ParquetRowGroup {
  std::int64_t rows = 0;
  // The bytes of its column chunks, [begin, end); both 0 for a row group without columns. A chunk
  // begins after the file's leading magic, so a group with columns ends past 0 even when all its
  // chunks are empty, and its offsets must move with the kept data all the same.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  bool has_columns() const { return end != 0; }
};

class ParquetFooter {
public:
  // The metadata's bytes, of a file whose data ends at `data_end` (where the metadata begins); the
  // reason when they are no metadata of such a file.
  static std::expected<ParquetFooter, std::string> parse(std::string bytes, std::uint64_t data_end);

  const std::vector<ParquetRowGroup>& row_groups() const { return groups_; }

  // The metadata of a file that holds the row groups [first, last) alone, each offset into their data
  // moved by `shift`, and their rows as the file's. The page indexes and bloom filters, which lie
  // outside the row groups' data, are left out: a reader does without them.
  std::expected<std::string, std::string> keeping(std::size_t first, std::size_t last, std::int64_t shift) const;

private:
  std::string bytes_;
  std::vector<ParquetRowGroup> groups_;
};

} // namespace qx::tables
