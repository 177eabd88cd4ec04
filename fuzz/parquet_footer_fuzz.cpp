// The metadata at the end of a table's Parquet file, as a sample reads it from storage: its row
// groups, and the metadata of the smaller file that holds some of them alone, which must read back
// as those row groups with their data moved.

#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "parquet_footer.hpp"

namespace tables = qx::tables;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the row groups to keep; the rest is the metadata of a file whose data may
  // lie anywhere in its first mebibyte.
  const auto choice = qx::fuzz::choose(qx::fuzz::text(data, size), 256);
  auto footer = tables::ParquetFooter::parse(std::string(choice.rest), std::uint64_t{1} << 20);
  if (!footer)
    return 0;
  const auto& groups = footer->row_groups();
  const std::size_t first = groups.empty() ? 0 : (choice.index & 0x0f) % (groups.size() + 1);
  const std::size_t last = first + (groups.empty() ? 0 : (choice.index >> 4) % (groups.size() - first + 1));

  std::uint64_t lo = 0, hi = 0;
  bool any = false;
  std::int64_t rows = 0;
  for (std::size_t i = first; i < last; ++i) {
    rows += groups[i].rows;
    if (!groups[i].has_columns())
      continue;
    lo = any ? std::min(lo, groups[i].begin) : groups[i].begin;
    hi = any ? std::max(hi, groups[i].end) : groups[i].end;
    any = true;
  }
  const std::int64_t shift = any ? 4 - static_cast<std::int64_t>(lo) : 0;
  auto kept = footer->keeping(first, last, shift);
  if (!kept)
    return 0;

  // The smaller file's data is the kept span after its leading magic.
  auto again = tables::ParquetFooter::parse(*kept, any ? 4 + (hi - lo) : 4);
  if (!again || again->row_groups().size() != last - first)
    std::abort();
  std::int64_t rows_again = 0;
  for (std::size_t i = 0; i < last - first; ++i) {
    const auto& before = groups[first + i];
    const auto& after = again->row_groups()[i];
    rows_again += after.rows;
    if (after.rows != before.rows)
      std::abort();
    if (before.has_columns() && (after.begin != before.begin - lo + 4 || after.end != before.end - lo + 4))
      std::abort();
  }
  if (rows_again != rows)
    std::abort();
  return 0;
}
