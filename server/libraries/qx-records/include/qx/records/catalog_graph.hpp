#pragma once
// The graph of a project's functions and tables, built from its catalog rows: one edge per trigger,
// per dependency and per table output.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "qx/objects/graph/qx_graph.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::objects {

struct FunctionNode {
  CollectionId collection_id;
  CollectionName collection;
  FunctionId function_id;
  FunctionVersionId function_version_id;
  FunctionName name;
  Enabled enabled;
  GroupId group_id;
  friend auto operator<=>(const FunctionNode&, const FunctionNode&) = default;
};
QX_RECORD(FunctionNode, (collection_id, collection, function_id, function_version_id, name, enabled, group_id))

struct TableNode {
  CollectionId collection_id;
  CollectionName collection;
  FunctionVersionId function_version_id;
  TableId table_id;
  TableVersionId table_version_id;
  TableName name;
  Private private_;
  System system;
  friend auto operator<=>(const TableNode&, const TableNode&) = default;
};
QX_RECORD(TableNode,
          (collection_id, collection, function_version_id, table_id, table_version_id, name, private_, system))

FunctionNode function_node(const records::FunctionDBWithNames& row);
TableNode table_node(const records::TableDBWithNames& row);

using CatalogGraph = QxGraph<FunctionNode, TableNode, TableVersions>;

// The order of the passes after the triggers': a table's lineage adds the dependencies before the
// outputs, an execution's graph the outputs before the dependencies. It numbers the nodes and the
// edges, as the plan's DOT text shows them.
enum class EdgeOrder : std::uint8_t { DependenciesThenOutputs, OutputsThenDependencies };

// Trigger pass, then the dependency and output passes in the given order; in each the table is looked
// up before the function, and the first row whose table or function the maps lack ends the build.
Result<CatalogGraph> build_qx_graph(const std::vector<records::TriggerDBWithNames>& triggers,
                                    const std::vector<records::DependencyDBWithNames>& dependencies,
                                    const std::vector<records::TableDBWithNames>& tables,
                                    const std::unordered_map<TableId, records::TableDBWithNames>& tables_map,
                                    const std::unordered_map<FunctionId, records::FunctionDBWithNames>& functions_map,
                                    EdgeOrder order);

} // namespace qx::objects
