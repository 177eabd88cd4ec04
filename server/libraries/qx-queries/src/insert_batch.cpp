#include "qx/queries/insert_batch.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace qx::queries {

std::vector<std::size_t> insert_row_counts(std::size_t rows, std::size_t columns) {
  const std::size_t fitting = std::min(MAX_INSERT_ROWS, MAX_BOUND_PARAMS / std::max<std::size_t>(columns, 1));
  const std::size_t full = std::bit_floor(std::max<std::size_t>(fitting, 1));
  std::vector<std::size_t> out;
  for (; rows >= full; rows -= full)
    out.push_back(full);
  for (std::size_t size = full / 2; size > 0; size /= 2)
    if (rows >= size) {
      out.push_back(size);
      rows -= size;
    }
  return out;
}

Result<void> InsertBatch::add(std::string_view entity, std::string_view table,
                              std::span<const std::string_view> columns, std::span<const ValueRow> rows) {
  std::size_t at = 0;
  for (const std::size_t count : insert_row_counts(rows.size(), columns.size())) {
    Insert insert(table);
    insert.columns(columns);
    for (const ValueRow& row : rows.subspan(at, count))
      insert.values(row);
    at += count;
    auto statement = QX_TRY(insert.statement());
    add(entity, std::move(statement));
  }
  return {};
}

void InsertBatch::add(std::string_view entity, SqlStatement statement) {
  entities_.emplace_back(entity);
  statements_.push_back(std::move(statement));
}

} // namespace qx::queries
