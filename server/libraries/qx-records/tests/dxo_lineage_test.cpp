// Relations of the lineage graph and of the execution plan, and the node maps.

#include <gtest/gtest.h>

// GCC 12 reports the moves of a version expression (a variant holding vectors) into a relation as
// reads of uninitialised memory; the value is fully built, the report is spurious.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "qx/records/lineage.hpp"

namespace qx::records::testing {
namespace dxo_lineage_test {

// Fixed ids keep the expected texts literal. These constants are initialised before any test runs.
const FunctionVersionId fv = FunctionVersionId::parse("fv20250115-7").value();
const TableVersionId tv = TableVersionId(parse_id_base32hex("00000000000000000000000004").value());
// A relation is written as an array of three: the two ids, then the edge. This holds the opening
// part and must match fv and tv; each expectation adds the edge and the closing bracket.
const std::string prefix = R"(["fv20250115-7","00000000000000000000000004",)";

TEST(DxoLineage, RelationsOfTheLineageGraph) {
  TableVersions head = parse_versions_expression("HEAD").value();
  // The index selects the kind of edge: 0 is written as Trigger, 1 as Dependency and 2 as Output.
  // Reordering the alternatives would change the tags.
  LineageRelation trigger{fv, tv, GraphEdge<TableVersions>(std::in_place_index<0>, head)};
  EXPECT_EQ(to_json_text(trigger), prefix + R"({"Trigger":{"versions":"HEAD"}}])");
  LineageRelation dependency{fv, tv, GraphEdge<TableVersions>(std::in_place_index<1>, head, GraphDependency{1, true})};
  EXPECT_EQ(to_json_text(dependency),
            prefix + R"({"Dependency":{"versions":"HEAD","dependency":{"dep_pos":1,"self_dependency":true}}}])");
  // The default GraphOutput has no position, which is written as null.
  LineageRelation output{fv, tv, GraphEdge<TableVersions>(std::in_place_index<2>, head, GraphOutput{})};
  EXPECT_EQ(to_json_text(output), prefix + R"({"Output":{"versions":"HEAD","output":{"output_pos":null}}}])");
}

TEST(DxoLineage, RelationsOfTheExecutionPlan) {
  // A version that was not found keeps its place in inner as null, and an index may be negative.
  ResolvedVersionResponse resolved{
      {PhysicalTableDataVersionId::parse("pdv20250115-3").value(), std::nullopt}, {0, -2}, "HEAD~1..HEAD"};
  // Here the edge is given by its type, so no index is needed to pick the alternative.
  PlanRelation dependency{fv, tv, DependencyEdge<ResolvedVersionResponse>{resolved, GraphDependency{0, false}}};
  EXPECT_EQ(to_json_text(dependency),
            prefix + R"({"Dependency":{"versions":{"inner":["pdv20250115-3",null],"input_idxs":[0,-2],)"
                     R"("original":"HEAD~1..HEAD"},"dependency":{"dep_pos":0,"self_dependency":false}}}])");
  // The outer braces build the edge and the inner ones the response; its two empty lists are
  // written as [].
  PlanRelation trigger{fv, tv, TriggerEdge<ResolvedVersionResponse>{{{}, {}, "HEAD"}}};
  EXPECT_EQ(to_json_text(trigger),
            prefix + R"({"Trigger":{"versions":{"inner":[],"input_idxs":[],"original":"HEAD"}}}])");
}

TEST(DxoLineage, NodeMapsAndSets) {
  // An empty node map is an object, while an empty set or vector is an array.
  EXPECT_EQ(to_json_text(FunctionNodes{}), "{}");
  EXPECT_EQ(to_json_text(TableVersionSet{}), "[]");
  EXPECT_EQ(to_json_text(std::vector<LineageRelation>{}), "[]");
  // The version id appears twice, as the map key and inside the node. A default CollectionId has a
  // fixed text, unlike one from new_id().
  FunctionNodes functions{{fv, FunctionNodeResponse{CollectionId(), "c", fv, "f", true}}};
  EXPECT_EQ(to_json_text(functions),
            R"({"fv20250115-7":{"collection_id":"00000000000000000000000000","collection":"c",)"
            R"("function_version_id":"fv20250115-7","name":"f","enabled":true}})");
  TableNodes tables{{tv, TableNodeResponse{CollectionId(), "c", fv, tv, "t", false}}};
  EXPECT_EQ(to_json_text(tables),
            R"({"00000000000000000000000004":{"collection_id":"00000000000000000000000000","collection":"c",)"
            R"("function_version_id":"fv20250115-7","table_version_id":"00000000000000000000000004","name":"t",)"
            R"("system":false}})");
  EXPECT_EQ(to_json_text(TableVersionSet{tv}), R"(["00000000000000000000000004"])");
}

} // namespace dxo_lineage_test
} // namespace qx::records::testing
