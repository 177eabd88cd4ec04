// The JSON form of an execution's answer: fifteen keys in order, nested nodes, edges and versions.

#include <gtest/gtest.h>

// GCC 12 reports the moves of a version expression (a variant holding vectors) into a relation as
// reads of uninitialised memory; the value is fully built, the report is spurious.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "qx/records/execution_response.hpp"

namespace qx::records {
namespace dxo_execution_response_test {

// Builds one complete execution answer and compares its entire JSON text, so key order, nulls and
// the form of nested nodes and edges are checked in a single comparison. The ids are shared
// constants: the same function version, table version and data version appear as values, as map
// keys and inside the edges, which makes the repeated parts of the expected text match. A helper
// makes the table data version for relations_info, the test adds three relations, one for each
// kind of edge, and the expected string is put together from common fragments.
constexpr std::string_view c1 = "000g40o40k30e209185go38e1s";
// Parsed while the program starts, before any test runs. The short form with an unpadded 7 is also
// the form written to JSON, both as a value and as a map key.
const FunctionVersionId fv = FunctionVersionId::parse("fv20250115-7").value();
const TableVersionId tv = TableVersionId::parse("00000000000000000000000004").value();
const PhysicalTableDataVersionId pdv = PhysicalTableDataVersionId::parse("pdv20250115-3").value();

// Filled by position, so this list must keep the record's field order. The seven absent values in
// a row stand for has_data through with_data_table_data_version_id. Neighbouring optionals can be
// swapped here without a sign, as they all print null.
ExecutionTableDataVersionRead table_data_version() {
  return ExecutionTableDataVersionRead{pdv,
                                       ProjectId::parse(c1).value(),
                                       CollectionId::parse(c1).value(),
                                       TableId::parse(c1).value(),
                                       TableName::try_from("t").value(),
                                       tv,
                                       fv,
                                       std::nullopt,
                                       ExecutionId::parse("ep20250115-1").value(),
                                       TransactionId::parse("tx20250115-2").value(),
                                       PhysicalFunctionRunId::parse("pfr20250115-5").value(),
                                       TableFunctionParamPos(0),
                                       TriggeredOn::from_millis(1'736'899'200'000).value(),
                                       BasePath::from_stored("/p/c/t"),
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt,
                                       UserId::parse(c1).value(),
                                       std::nullopt,
                                       std::nullopt,
                                       PhysicalFunctionRunStatus::Requested,
                                       StorageVersion::V1};
}

TEST(ExecutionResponse, WritesEveryKeyInOrderWithAbsentValuesAsNull) {
  // Fifteen initialisers for fifteen keys. The first empty braces are the system tables, the
  // second ones the relations, which are added below. Maps are written as objects keyed by the
  // text of the id, lists as arrays.
  ExecutionResponse r{ExecutionId::parse("ep20250115-1").value(),
                      std::nullopt,
                      TriggeredOn::from_millis(1'736'899'200'000).value(),
                      TriggerType::Manual,
                      "digraph {}",
                      {{fv, FunctionNodeResponse{CollectionId(), "c", fv, "f", true}}},
                      {fv},
                      fv,
                      {{TransactionId::parse("tx20250115-2").value(), {fv}}},
                      {{tv, TableNodeResponse{CollectionId(), "c", fv, tv, "t", false}}},
                      {tv},
                      {},
                      {tv},
                      {},
                      {{pdv, table_data_version()}}};
  // Two versions were asked for and the first alone has data. The second keeps its place as null
  // in "inner", so that list and input_idxs both have two entries.
  ResolvedVersionResponse resolved{{pdv, std::nullopt}, {0, 1}, "HEAD~1,HEAD"};
  // A relation is a triple of function version, table version and edge, and is written as a
  // three-element array. The edge becomes an object whose single key names its kind. The order of
  // these three calls is the order in the expected array.
  r.relations.emplace_back(fv, tv, OutputEdge<ResolvedVersionResponse>{{{pdv}, {}, "HEAD"}, GraphOutput{0}});
  r.relations.emplace_back(fv, tv, TriggerEdge<ResolvedVersionResponse>{{{pdv}, {}, "HEAD"}});
  // The one edge with the two-version list, so it cannot share the fragment for HEAD that the
  // other two use.
  r.relations.emplace_back(fv, tv, DependencyEdge<ResolvedVersionResponse>{resolved, GraphDependency{1, false}});

  // Function and table nodes begin with the same three keys, so this fragment opens both. It ends
  // in a comma, and the literal after it must supply the rest and the closing brace. The
  // collection id is a default one, written as 26 zeros.
  const std::string node = R"({"collection_id":"00000000000000000000000000","collection":"c",)"
                           R"("function_version_id":"fv20250115-7",)";
  // The versions of the output and the trigger edge are equal. No input indexes were given, which
  // shows as [] and not as null.
  const std::string head = R"({"inner":["pdv20250115-3"],"input_idxs":[],"original":"HEAD"})";
  const std::string relation = R"(["fv20250115-7","00000000000000000000000004",)";
  std::string expected =
      R"({"id":"ep20250115-1","name":null,"triggered_on":1736899200000,"trigger_type":"M","dot":"digraph {}",)"
      R"("all_functions":{"fv20250115-7":)" +
      node +
      R"("name":"f","enabled":true}},"triggered_functions":["fv20250115-7"],)"
      R"("manual_trigger":"fv20250115-7","transactions":{"tx20250115-2":["fv20250115-7"]},)"
      R"("all_tables":{"00000000000000000000000004":)" +
      node +
      R"("table_version_id":"00000000000000000000000004","name":"t","system":false}},)"
      R"("created_tables":["00000000000000000000000004"],"system_tables":[],)"
      R"("user_tables":["00000000000000000000000004"],"relations":[)" +
      relation + R"({"Output":{"versions":)" + head + R"(,"output":{"output_pos":0}}}],)" + relation +
      R"({"Trigger":{"versions":)" + head + R"(}}],)" + relation +
      R"({"Dependency":{"versions":{"inner":["pdv20250115-3",null],"input_idxs":[0,1],"original":"HEAD~1,HEAD"},)"
      R"("dependency":{"dep_pos":1,"self_dependency":false}}}]],)"
      R"("relations_info":{"pdv20250115-3":{"id":"pdv20250115-3","project_id":"000g40o40k30e209185go38e1s",)"
      R"("collection_id":"000g40o40k30e209185go38e1s","table_id":"000g40o40k30e209185go38e1s","name":"t",)"
      R"("table_version_id":"00000000000000000000000004","function_version_id":"fv20250115-7",)"
      R"("function_version_patch_id":null,"execution_id":"ep20250115-1","transaction_id":"tx20250115-2",)"
      R"("physical_function_run_id":"pfr20250115-5","function_param_pos":0,"triggered_on":1736899200000,)"
      R"("base_path":"/p/c/t","has_data":null,"schema_changed":null,"column_count":null,"row_count":null,)"
      R"("data_bytes":null,"schema_hash":null,"with_data_table_data_version_id":null,)"
      R"("triggered_by_id":"000g40o40k30e209185go38e1s","started_on":null,"ended_on":null,"status":"RR",)"
      R"("storage_version":"V1"}}})";
  // Compared as text and not as parsed JSON, because a comparison of JSON objects would not notice
  // a changed key order.
  EXPECT_EQ(to_json_text(r), expected);
}

} // namespace dxo_execution_response_test
} // namespace qx::records
