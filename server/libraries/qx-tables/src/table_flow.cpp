/*
 * Builds the graph of functions and tables connected with one table, as of the time of the
 * request. The table is found first, then triggers and dependencies are walked from it, the
 * functions they name are gathered and the output tables of those functions are read. All of this
 * is joined into a catalog graph, which build_table_flow turns into the answer, with nodes keyed
 * by version id and relations sorted and without duplicates. Each read uses the same moment, so
 * the parts fit together.
 */
#include "qx/tables/table_flow.hpp"

#include <algorithm>
#include <compare>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/queries/daos/tables.hpp"
#include "qx/queries/graph_steps.hpp"
#include "qx/records/catalog_graph.hpp"
#include "qx/tables/data_location.hpp"
#include "qx/tables/error_codes.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

using objects::FunctionId;
using FlowDb = queries::CatalogConnection;

// Every function a trigger or dependency names, producer before consumer, then the start function;
// each once, where it first appears.
std::vector<FunctionId> lineage_functions(const FunctionId& start,
                                          const std::vector<records::TriggerDBWithNames>& triggers,
                                          const std::vector<records::DependencyDBWithNames>& dependencies) {
  std::vector<FunctionId> out;
  std::unordered_set<FunctionId> seen;
  // With a trigger by which A starts B, a dependency of C on a table of B, and A as the start, the
  // result is A, B, C. The start function is added even when there are no triggers or
  // dependencies, so that its outputs are still read.
  auto add = [&](const FunctionId& id) {
    if (seen.insert(id).second)
      out.push_back(id);
  };
  for (const auto& trigger : triggers) {
    add(trigger.trigger_by_function_id);
    add(trigger.function_id);
  }
  for (const auto& dependency : dependencies) {
    add(dependency.table_function_id);
    add(dependency.function_id);
  }
  add(start);
  return out;
}

records::FunctionNodeResponse function_node_response(const objects::FunctionNode& node) {
  return {node.collection_id, node.collection.str(), node.function_version_id, node.name.str(), node.enabled.value()};
}

records::TableNodeResponse table_node_response(const objects::TableNode& node) {
  return {node.collection_id,    node.collection.str(), node.function_version_id,
          node.table_version_id, node.name.str(),       node.system.value()};
}

// The versions are kept, but of an output only its position, and of a dependency its position and
// whether it is on itself. A fourth kind of edge would need its own case here: the last std::get
// throws for anything but a dependency.
records::GraphEdge<objects::TableVersions> edge_response(const objects::GraphEdge<objects::TableVersions>& edge) {
  if (const auto* output = std::get_if<objects::OutputEdge<objects::TableVersions>>(&edge))
    return records::OutputEdge<objects::TableVersions>{output->versions,
                                                       records::GraphOutput{output->output.output_pos}};
  if (const auto* trigger = std::get_if<objects::TriggerEdge<objects::TableVersions>>(&edge))
    return records::TriggerEdge<objects::TableVersions>{trigger->versions};
  const auto& dependency = std::get<objects::DependencyEdge<objects::TableVersions>>(edge);
  return records::DependencyEdge<objects::TableVersions>{
      dependency.versions,
      records::GraphDependency{dependency.dependency.dep_pos, dependency.dependency.self_dependency}};
}

using FlowEdge = objects::GraphEdge<objects::TableVersions>;

// One connection between a function version and a table version. The edge stays in its catalog
// form until sorting is done, because relation_order compares that form.
struct FlowRelation {
  objects::FunctionVersionId function;
  objects::TableVersionId table;
  FlowEdge edge;
};

// By the function version's text, then the table version, then the edge (Output, Trigger,
// Dependency; then the versions, then the positions).
std::weak_ordering relation_order(const FlowRelation& a, const FlowRelation& b) {
  // Each comparison decides only if the earlier ones were equal. The order must cover everything
  // that makes two relations different, because build_table_flow drops relations that compare
  // equal.
  if (auto c = std::string_view(a.function.text()) <=> std::string_view(b.function.text()); c != 0)
    return c;
  if (auto c = a.table <=> b.table; c != 0)
    return c;
  return a.edge <=> b.edge;
}

// The answer from the graph: its nodes by version id, its tables split by kind, and each distinct
// connection once, function first, sorted by function version text, table version, then edge.
Result<tables::TableFlowGraphResponse> build_table_flow(const objects::CatalogGraph& graph,
                                                        const objects::TableVersionId& table) {
  // Starts with the requested table version and empty collections.
  tables::TableFlowGraphResponse out{table, {}, {}, {}, {}, {}};
  for (const auto& node : graph.nodes()) {
    if (const auto* function = std::get_if<objects::FunctionNode>(&node.value)) {
      out.all_functions.insert_or_assign(function->function_version_id, function_node_response(*function));
    } else {
      const auto& t = std::get<objects::TableNode>(node.value);
      // The full entry goes into one map for both kinds, while the sets hold ids only; each
      // table's id goes into exactly one set per node, by its system flag.
      out.all_tables.insert_or_assign(t.table_version_id, table_node_response(t));
      (t.system.value() ? out.system_tables : out.user_tables).insert(t.table_version_id);
    }
  }
  // Yields a function, a table and an edge for each connection. It has no result if an edge does
  // not join a function with a table, and then the whole answer fails instead of leaving the edge
  // out.
  auto triples = objects::relations(graph);
  if (!triples)
    return fail(InlineError::at(ApiError::InternalError, "a lineage edge joins two nodes of the same kind",
                                codes::lineage_edge_joins_same_kind));
  std::vector<FlowRelation> relations;
  relations.reserve(triples->size());
  for (const auto& [function, t, edge] : *triples)
    relations.push_back({function.function_version_id, t.table_version_id, edge});
  // std::unique removes only neighbours, so the sort must come first and use the same order. An
  // output of F to T found twice and a trigger between the same two leave two relations, the
  // output before the trigger.
  std::stable_sort(relations.begin(), relations.end(),
                   [](const FlowRelation& x, const FlowRelation& y) { return relation_order(x, y) < 0; });
  relations.erase(std::unique(relations.begin(), relations.end(),
                              [](const FlowRelation& x, const FlowRelation& y) { return relation_order(x, y) == 0; }),
                  relations.end());
  for (const FlowRelation& r : relations)
    out.relations.emplace_back(r.function, r.table, edge_response(r.edge));
  return out;
}

asio::awaitable<Result<tables::TableFlowGraphResponse>> table_flow(TableFlowService::Ctx& ctx) {
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
  const objects::AtTime at(ctx.request.context.time);
  const records::TableParam& path = ctx.request.params;
  FlowDb& db = *ctx.connection;
  // The name or id is resolved once; the walks start from the table id, while the answer names the
  // version found here.
  QX_CO_TRY(auto table, co_await find_table_at(db, at, path.collection, path.table));
  const queries::FunctionOrTable start{table.table_id};
  // The route walks without limits; the walks end at cycles.
  const objects::RecursionOptions options{objects::RecursionOptionsV1{}};
  QX_CO_TRY(auto triggers, co_await queries::walk_triggers_step(db, at, start, options));
  // The function to which the starting table leads, needed because neither walk has to name it.
  QX_CO_TRY(auto start_function, co_await queries::start_function_step(db, at, start));
  QX_CO_TRY(auto dependencies, co_await queries::table_dependency_walk(db, at, table.table_id, options));
  const std::vector<FunctionId> functions = lineage_functions(start_function, triggers, dependencies);
  // Outputs are read for each function gathered, so tables that nothing depends on appear as well.
  QX_CO_TRY(auto outputs, co_await queries::graph_output_tables_step(db, at, functions));
  // Both maps need the outputs besides the two walks, so that the graph finds an entry for the
  // tables and functions that only an output names.
  QX_CO_TRY(auto tables_map, co_await queries::graph_tables_map_step(db, at, triggers, dependencies, outputs));
  QX_CO_TRY(auto functions_map, co_await queries::graph_functions_map_step(db, at, triggers, dependencies, outputs));
  // The edge order given here does not set the order of the answer's relations, which are sorted
  // afresh.
  QX_CO_TRY(auto graph, queries::build_graph_step(triggers, dependencies, outputs, tables_map, functions_map,
                                                  objects::EdgeOrder::DependenciesThenOutputs));
  co_return build_table_flow(graph, table.id);
}

} // namespace

TableFlowService table_flow_service(std::shared_ptr<database::ServingPool> pool,
                                    std::shared_ptr<authz::SqlRbacSource> rbac) {
  return TableFlowService(std::move(pool), std::move(rbac), table_flow);
}

} // namespace qx::tables

QX_SERVICE_ENVELOPE(qx::tables::TableFlowService);
