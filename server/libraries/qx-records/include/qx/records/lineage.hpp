#pragma once
// The pieces shared by the lineage graph of a table and the plan of an execution: node records,
// node maps, version sets and relations with their edges. The version part of a relation is the
// version expression in the lineage graph and the resolved versions in the execution plan.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/versions.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

struct FunctionNodeResponse {
  CollectionId collection_id;
  std::string collection;
  FunctionVersionId function_version_id;
  std::string name;
  bool enabled = false;

  friend bool operator==(const FunctionNodeResponse&, const FunctionNodeResponse&) = default;
};
QX_RECORD(FunctionNodeResponse, (collection_id, collection, function_version_id, name, enabled))

struct TableNodeResponse {
  CollectionId collection_id;
  std::string collection;
  FunctionVersionId function_version_id;
  TableVersionId table_version_id;
  std::string name;
  bool system = false;

  friend bool operator==(const TableNodeResponse&, const TableNodeResponse&) = default;
};
QX_RECORD(TableNodeResponse, (collection_id, collection, function_version_id, table_version_id, name, system))

using FunctionNodes = std::unordered_map<FunctionVersionId, FunctionNodeResponse>;
using TableNodes = std::unordered_map<TableVersionId, TableNodeResponse>;
using TableVersionSet = std::unordered_set<TableVersionId>;
using FunctionVersionSet = std::unordered_set<FunctionVersionId>;

struct GraphDependency {
  std::int32_t dep_pos = 0;
  bool self_dependency = false;

  friend bool operator==(const GraphDependency&, const GraphDependency&) = default;
};
QX_RECORD(GraphDependency, (dep_pos, self_dependency))

struct GraphOutput {
  std::optional<std::int32_t> output_pos;

  friend bool operator==(const GraphOutput&, const GraphOutput&) = default;
};
QX_RECORD(GraphOutput, (output_pos))

// The versions of a relation in the execution plan: one table data version (or none) per slot.
struct ResolvedVersionResponse {
  std::vector<std::optional<PhysicalTableDataVersionId>> inner;
  // Paired with inner on dependency edges; empty on trigger and output edges.
  std::vector<std::int32_t> input_idxs;
  std::string original;

  friend bool operator==(const ResolvedVersionResponse&, const ResolvedVersionResponse&) = default;
};
QX_RECORD(ResolvedVersionResponse, (inner, input_idxs, original))

// The edges, generic over the version part: TableVersions in the lineage graph,
// ResolvedVersionResponse in the execution plan.
template <class V> struct TriggerEdge {
  V versions;
  BOOST_DESCRIBE_CLASS(TriggerEdge, (), (versions), (), ())
};
template <class V> constexpr std::string_view record_name(std::type_identity<TriggerEdge<V>>) { return "Trigger"; }

template <class V> struct DependencyEdge {
  V versions;
  GraphDependency dependency;
  BOOST_DESCRIBE_CLASS(DependencyEdge, (), (versions, dependency), (), ())
};
template <class V> constexpr std::string_view record_name(std::type_identity<DependencyEdge<V>>) {
  return "Dependency";
}

template <class V> struct OutputEdge {
  V versions;
  GraphOutput output;
  BOOST_DESCRIBE_CLASS(OutputEdge, (), (versions, output), (), ())
};
template <class V> constexpr std::string_view record_name(std::type_identity<OutputEdge<V>>) { return "Output"; }

template <class V> using GraphEdge = std::variant<TriggerEdge<V>, DependencyEdge<V>, OutputEdge<V>>;

// Written as [function version, table version, {edge kind: fields}].
template <class V> using Relation = std::tuple<FunctionVersionId, TableVersionId, GraphEdge<V>>;

using LineageRelation = Relation<TableVersions>;
using PlanRelation = Relation<ResolvedVersionResponse>;

} // namespace qx::records
