#pragma once
// The statement of a metrics answer: for the runs whose physical attempt ended in a time window, the
// nodes (runs and their table traffic per bucket) and the edges between sources and targets in each
// bucket (edges between dimension values, runs without inputs, runs without outputs and outputs nobody
// reads), with the tables of each. The steps at the end build aggregations over such rows.

#include <cstdint>
#include <string_view>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/identifiers.hpp"

namespace qx::queries {

// The kind of a node of the flow graph, written into statements as its text.
enum class FlowNodeKind : std::uint8_t { Dim, ExternalSource, ExternalDestination, Unused };
std::string_view flow_node_kind_text(FlowNodeKind kind);

struct FlowQuery {
  // Milliseconds since 1970-01-01 UTC: runs count whose attempt ended at or after the start and
  // before the end.
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  // The dimension column: group_id when set, else collection_id.
  bool by_group = false;
  // 0 hour, 1 day, 2 week, 3 and above month.
  std::uint8_t granularity = 0;
  // Empty lists add no condition.
  std::vector<objects::CollectionId> collections;
  std::vector<objects::CollectionId> excluded_collections;
  std::vector<objects::GroupId> groups;
  std::vector<objects::GroupId> excluded_groups;
  std::vector<objects::LogicalFunctionRunStatus> statuses;
};

// How the statements of an answer reach the window's runs' pointers, runs, inputs and versions:
// looked up run by run (each lookup a sub-query of its own, which the planner reads through an
// index for every run), or joined as sets (which it may hash). The planner expects a two-hundredth
// of the window's runs either way (see metrics_window_is_wide): for a window of few runs the lookups
// are the cheap form, and joined as sets it would read a whole relation once per run.
enum class MetricsJoins : std::uint8_t { PerRun, Sets };

// What a row of metrics_window_statement is, in its column "part".
enum class MetricsWindowPart : std::int64_t { Node = 0, Edge = 1, EdgeTable = 2, NodeTable = 3 };

// The one statement of a metrics answer: its nodes, edges, edge tables and node tables, from one pass
// over the window's runs (each read of the runs, their outputs and their inputs is a pass over the
// window). The column "part" says which a row is (MetricsWindowPart); the columns of the other parts are NULL, zero or
// "Dim" (records::MetricsWindowRow), for both forms of joins. Fails with QueryError for a window bound outside the
// years the statement can carry.
Result<Select> metrics_window_statement(const FlowQuery& query, MetricsJoins joins);

// One row, one column: whether the window holds at least one attempt in wide_window_share of all the
// catalog's attempts. The row-level-security filter makes the planner expect a two-hundredth of the
// window's runs, so it looks each run's rows up one by one, which for a wide window costs many times
// a hashed read of the whole relations: a wide window's statements join their relations as sets
// (MetricsJoins::Sets) and are run with nested loops turned off; a narrow one's look them up run by
// run (MetricsJoins::PerRun).
constexpr std::int64_t wide_window_share = 10;
Result<Select> metrics_window_is_wide(const FlowQuery& query);

// The runs in flight now, of active collections and projects; empty lists add no condition.
struct InflightFilter {
  std::vector<objects::CollectionId> collections;
  std::vector<objects::CollectionId> excluded_collections;
  std::vector<objects::GroupId> groups;
  std::vector<objects::GroupId> excluded_groups;
  std::vector<objects::LogicalFunctionRunStatus> statuses;
};
// One row per project, collection, group and status with the number of runs.
Select inflight_statement(const InflightFilter& filter);

// The bucket column of physical_function_runs for a granularity, qualified by the relation.
Sql bucket_column(std::uint8_t granularity);

// Aggregation steps over the flow rows.
// COALESCE(CAST(SUM(expr) AS BIGINT), 0)
Sql sum_of(Sql expr);
// COUNT(expr)
Sql count_of(Sql expr);
// A node kind as a bound text.
Sql kind_value(FlowNodeKind kind);

} // namespace qx::queries
