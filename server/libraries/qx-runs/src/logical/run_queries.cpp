/*
 * Groups runs by execution, then function, and keeps one run per pair whatever order the rows come
 * in.
 */
#include "qx/runs/logical/run_queries.hpp"

#include <utility>

namespace qx::runs {

RunsByExecutionAndFunction chunked_live_query_collect(std::span<const records::LogicalFunctionRunDB> rows) {
  RunsByExecutionAndFunction out;
  for (const records::LogicalFunctionRunDB& row : rows) {
    auto& by_function = out[row.execution_id];
    auto [at, inserted] = by_function.try_emplace(row.function_id, row);
    if (inserted)
      continue;
    const records::LogicalFunctionRunDB& kept = at->second;
    // Pairs compare by time first, then id: (5, a) replaces a kept (5, b).
    if (std::pair(row.triggered_on, row.id) < std::pair(kept.triggered_on, kept.id))
      at->second = row;
  }
  return out;
}

} // namespace qx::runs
