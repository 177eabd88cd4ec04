#pragma once
// The reference statements the metrics tests compare the server's statement with: the flow query as
// first written, one statement of four branches joined by UNION ALL (one row per occurrence of an edge
// between a source and a target in a time bucket: edges between dimension values, runs without inputs,
// runs without outputs and outputs nobody reads), and the nodes, edges and tables of an answer folded
// from its rows.

#include "qx/error.hpp"
#include "qx/queries/metrics_query.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries::reference {

// Fails with QueryError for a window bound outside the years the statement can carry.
Result<Select> metrics_flow_query(const FlowQuery& query);

// The statements of a metrics answer's parts: the nodes (runs and their table traffic per bucket, node
// and status, newest bucket first), the edges (the flow rows folded per bucket, edge and status), the
// distinct output tables of each node and the distinct tables of each edge.
struct MetricsStatements {
  Select nodes;
  Select edges;
  Select node_tables;
  Select edge_tables;
};

// The four statements with the edges folded from the given flow rows (metrics_flow_query's), the nodes and their tables
// read run by run: each run's pointer, run, inputs and outputs looked up for it.
Result<MetricsStatements> metrics_statements_over(const FlowQuery& query, const Select& flow);

} // namespace qx::queries::reference
