#include "qx/schema/query_ids.hpp"

#include "qx/schema/render.hpp"

namespace qx::schema::ids {

std::string quoted(std::string_view name) { return quote(name); }

std::string all_logical_function_run_columns() {
  std::string out;
  for (std::size_t i = 1; i < member_count<LogicalFunctionRuns>(); ++i) {
    if (!out.empty())
      out += ", ";
    out += ref(static_cast<LogicalFunctionRuns>(i));
  }
  return out;
}

} // namespace qx::schema::ids
