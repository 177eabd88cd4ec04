/*
 * Builds the catalog graph that links functions and tables from trigger, dependency and table
 * rows. Triggers and dependencies give edges from a table to a function, and outputs give edges
 * from a function to its table. Each row's ids are looked up in the two maps, the nodes are added
 * or reused, and then the edge is added. The first missing row or failed step ends the build with
 * an error, and no partial graph is returned. Triggers always go first; the caller chooses the
 * order of the other two passes.
 */
#include "qx/records/catalog_graph.hpp"

#include <unordered_map>

namespace qx::objects {

// The function's id and its version id both go into the node, so two versions of one function give
// different nodes.
FunctionNode function_node(const records::FunctionDBWithNames& row) {
  return {row.collection_id, row.collection, row.function_id, row.id, row.name, row.enabled, row.group_id};
}

TableNode table_node(const records::TableDBWithNames& row) {
  return {row.collection_id, row.collection, row.function_version_id, row.table_id, row.id, row.name,
          row.private_,      row.system};
}

namespace {
using NodeBuilder = QxGraphBuilder<FunctionNode, TableNode, TableVersions>;

struct Pair {
  GraphIndex function;
  GraphIndex table;
};

// The nodes of the rows already added, by the row: a row of the maps takes part in many edges, and
// its node, built and compared by value at each, would be the same every time.
struct AddedRows {
  // Keys are row addresses, so the rows must stay in place while the graph is built. They live in
  // the caller's maps and vector, which are only read here.
  std::unordered_map<const records::FunctionDBWithNames*, GraphIndex> functions;
  std::unordered_map<const records::TableDBWithNames*, GraphIndex> tables;
};

// Returns the remembered index for a row already seen. Otherwise it makes the node, adds it and
// remembers the index only once the add has succeeded.
template <class Row, class MakeNode>
Result<GraphIndex> add_row(NodeBuilder& b, std::unordered_map<const Row*, GraphIndex>& added, const Row& row,
                           MakeNode make_node) {
  if (auto found = added.find(&row); found != added.end())
    return found->second;
  GraphIndex index = QX_TRY(b.add_node(make_node(row)));
  added.emplace(&row, index);
  return index;
}

// The function's node first, then the table's, so first appearances number them in that order.
Result<Pair> add_pair(NodeBuilder& b, AddedRows& added, const records::FunctionDBWithNames& f,
                      const records::TableDBWithNames& t) {
  GraphIndex fi = QX_TRY(add_row(b, added.functions, f, function_node));
  GraphIndex ti = QX_TRY(add_row(b, added.tables, t, table_node));
  return Pair{fi, ti};
}

// Gives a pointer into the map, or null when the key is absent, without copying the row.
template <class Map, class Key> auto lookup(const Map& map, const Key& key) -> const typename Map::mapped_type* {
  auto it = map.find(key);
  return it != map.end() ? &it->second : nullptr;
}
} // namespace

Result<CatalogGraph> build_qx_graph(const std::vector<records::TriggerDBWithNames>& triggers,
                                    const std::vector<records::DependencyDBWithNames>& dependencies,
                                    const std::vector<records::TableDBWithNames>& tables,
                                    const std::unordered_map<TableId, records::TableDBWithNames>& tables_map,
                                    const std::unordered_map<FunctionId, records::FunctionDBWithNames>& functions_map,
                                    EdgeOrder order) {
  NodeBuilder b;
  AddedRows added;
  for (const auto& trigger : triggers) {
    const auto* table = lookup(tables_map, trigger.trigger_by_table_id);
    if (table == nullptr)
      return fail(GraphError::missing_table(trigger.trigger_by_table_id));
    const auto* function = lookup(functions_map, trigger.function_id);
    if (function == nullptr)
      return fail(GraphError::missing_function(trigger.function_id));
    Pair p = QX_TRY(add_pair(b, added, *function, *table));
    // The edge runs from the table to the function it triggers.
    QX_TRY(b.add_edge(p.table, p.function, TriggerEdge<TableVersions>{}));
  }
  const auto dependency_pass = [&]() -> Result<void> {
    for (const auto& dependency : dependencies) {
      const auto* table = lookup(tables_map, dependency.table_id);
      if (table == nullptr)
        return fail(GraphError::missing_table(dependency.table_id));
      const auto* function = lookup(functions_map, dependency.function_id);
      if (function == nullptr)
        return fail(GraphError::missing_function(dependency.function_id));
      Pair p = QX_TRY(add_pair(b, added, *function, *table));
      // A function that reads a table of its own version's output depends on itself.
      const bool self = table->function_version_id.text() == function->id.text();
      QX_TRY(b.add_edge(
          p.table, p.function,
          DependencyEdge<TableVersions>{dependency.table_versions, GraphDependency{dependency.dep_pos.value(), self}}));
    }
    return {};
  };
  const auto output_pass = [&]() -> Result<void> {
    for (const auto& table : tables) {
      const auto* function = lookup(functions_map, table.function_id);
      if (function == nullptr)
        return fail(GraphError::missing_function(table.function_id));
      // This row comes from the vector, not from tables_map, so its address differs from that of
      // an equal row used by a trigger or dependency. The lookup by address then misses, and the
      // builder's comparison by value has to match the two.
      Pair p = QX_TRY(add_pair(b, added, *function, table));
      // Stays empty when the table has no parameter position, which keeps that case apart from
      // position 0.
      std::optional<std::int32_t> position;
      if (table.function_param_pos)
        position = table.function_param_pos->value();
      QX_TRY(b.add_edge(p.function, p.table, OutputEdge<TableVersions>{{}, GraphOutput{position}}));
    }
    return {};
  };
  // The order decides node numbering. With no triggers, F reading T and G writing T, dependencies
  // first gives F, T, G, and outputs first gives G, T, F.
  if (order == EdgeOrder::DependenciesThenOutputs) {
    QX_TRY(dependency_pass());
    QX_TRY(output_pass());
  } else {
    QX_TRY(output_pass());
    QX_TRY(dependency_pass());
  }
  // finish is called on an rvalue, so b must not be used afterwards.
  return std::move(b).finish();
}

} // namespace qx::objects
