#include "qx/records/read_records.hpp"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace dxo_read_records_test {

using namespace qx::objects;
using namespace qx::records;

// The golden text, with its whitespace dropped and its key order kept.
std::string golden(std::string_view text) { return boost::json::serialize(boost::json::parse(text)); }

template <class Row> Row row_from(std::string_view json) {
  auto row = from_json_text<Row>(json);
  EXPECT_TRUE(row.has_value()) << (row ? std::string() : row.error().detail());
  return std::move(*row);
}

constexpr std::string_view function_version_row = R"({
  "id": "fv20250101-2", "collection_id": "0000000000000000000000c010", "name": "load", "description": "loads",
  "decorator": "P", "connector": null, "connection": "pg", "runtime_values": "{}",
  "function_id": "0000000000000000000000f010", "base_path": null, "stage_id": "0000000000000000000000s010",
  "stage_base_path": "/", "storage_version": "V1", "bundle_id": "0000000000000000000000b010", "snippet": "x = 1",
  "defined_on": 1735689600000, "defined_by_id": "0000000000000000000000u010", "status": "A", "enabled": true,
  "collection": "sales", "defined_by": "alice", "patch_of": PATCH_OF})";

std::string with_patch_of(std::string_view patch_of) {
  std::string text(function_version_row);
  text.replace(text.find("PATCH_OF"), 8, patch_of);
  return text;
}

TEST(ReadRecords, FunctionVersionsAnswerEveryKeyAndThePatchedHeadVersion) {
  struct Case {
    std::string patch_of;
  };
  const Case cases[] = {{"null"}, {R"("fv20250101-1")"}};
  for (const auto& c : cases) {
    auto row = row_from<FunctionVersionDBWithNames>(with_patch_of(c.patch_of));
    auto record = function_version_from_row(row).build();
    ASSERT_TRUE(record.has_value()) << record.error().message();
    EXPECT_EQ(to_json_text(*record), golden(R"({
      "id": "fv20250101-2", "collection_id": "0000000000000000000000c010", "name": "load", "description": "loads",
      "decorator": "P", "connector": null, "connection": "pg", "runtime_values": "{}",
      "function_id": "0000000000000000000000f010", "base_path": null, "stage_id": "0000000000000000000000s010",
      "stage_base_path": "/", "storage_version": "V1", "bundle_id": "0000000000000000000000b010", "snippet": "x = 1",
      "defined_on": 1735689600000, "defined_by_id": "0000000000000000000000u010", "status": "A", "enabled": true,
      "collection": "sales", "defined_by": "alice", "patch_of": )" +
                                            c.patch_of + "}"));
  }
}

TEST(ReadRecords, AFunctionPatchMirrorsItsRow) {
  auto row = row_from<FunctionPatchDB>(R"({
    "id": "fv20250101-3", "parent_function_version_id": "fv20250101-2", "function_id": "0000000000000000000000f010",
    "collection_id": "0000000000000000000000c010", "snippet": "x = 2", "bundle_id": "0000000000000000000000b010",
    "runtime_values": "", "description": "fix", "defined_on": 5, "defined_by_id": "0000000000000000000000u010",
    "status": "A"})");
  auto record = function_patch_from_row(row).build().value();
  EXPECT_EQ(to_json_text(record), golden(R"({
    "id": "fv20250101-3", "parent_function_version_id": "fv20250101-2", "function_id": "0000000000000000000000f010",
    "collection_id": "0000000000000000000000c010", "snippet": "x = 2", "bundle_id": "0000000000000000000000b010",
    "runtime_values": "", "description": "fix", "defined_on": 5, "defined_by_id": "0000000000000000000000u010",
    "status": "A"})"));
}

TEST(ReadRecords, ATableAnswersItsVersionAndItsNames) {
  auto row = row_from<TableDBWithNames>(R"({
    "id": "0000000000000000000000t020", "collection_id": "0000000000000000000000c010",
    "table_id": "0000000000000000000000t010", "name": "orders", "function_id": "0000000000000000000000f010",
    "function_version_id": "fv20250101-2", "function_param_pos": null, "private": false, "partitioned": true,
    "defined_on": 7, "defined_by_id": "0000000000000000000000u010", "status": "F", "table_type": "R",
    "system": false, "defined_by": "alice", "collection": "sales", "function": "load"})");
  auto record = table_from_row(row).build().value();
  EXPECT_EQ(to_json_text(record), golden(R"({
    "id": "0000000000000000000000t020", "collection_id": "0000000000000000000000c010",
    "table_id": "0000000000000000000000t010", "name": "orders", "function_id": "0000000000000000000000f010",
    "function_version_id": "fv20250101-2", "function_param_pos": null, "private": false, "partitioned": true,
    "defined_on": 7, "defined_by_id": "0000000000000000000000u010", "status": "F", "table_type": "R",
    "system": false, "defined_by": "alice", "collection": "sales", "function": "load"})"));
}

constexpr std::string_view unbound_data_version_row = R"({
  "id": "dv20250101-5", "project_id": "0000000000000000000000p010", "collection_id": "0000000000000000000000c010",
  "execution_id": "ep20250101-3", "transaction_id": "tx20250101-4", "table_id": "0000000000000000000000t010",
  "producer_logical_function_run_id": null, "function_param_pos": 0, "private": false, "triggered_on": 9000,
  "triggered_by_id": "0000000000000000000000u010", "group_id": "0000000000000000000000g010",
  "collection": "sales", "execution": null, "triggered_by": "bob", "group": null,
  "physical_table_data_version_id": null, "name": null, "table_version_id": null, "function_version_id": null,
  "function_version_patch_id": null, "has_data": null, "schema_changed": null, "column_count": null,
  "row_count": null, "data_bytes": null, "schema_hash": null, "with_data_table_data_version_id": null,
  "physical_function_run_id": null, "started_on": null, "ended_on": null, "status": null, "physical_status": null,
  "function": null, "storage_version": null})";

TEST(ReadRecords, ADataVersionWithoutAPhysicalVersionHasUnchangedDataAndSchema) {
  auto row = row_from<TableDataVersionDBWithNames>(unbound_data_version_row);
  auto record = table_data_version_from_row(row).build();
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(to_json_text(*record), golden(R"({
    "id": "dv20250101-5", "collection_id": "0000000000000000000000c010", "table_id": "0000000000000000000000t010",
    "execution_id": "ep20250101-3", "transaction_id": "tx20250101-4", "producer_logical_function_run_id": null,
    "function_param_pos": 0, "created_at": 9000, "triggered_by_id": "0000000000000000000000u010",
    "collection": "sales", "execution": null, "created_by": "bob", "physical_table_data_version_id": null,
    "name": null, "table_version_id": null, "function_version_id": null, "function_version_patch_id": null,
    "data_changed": false, "schema_data_changed": false, "column_count": null, "row_count": null,
    "data_bytes": null, "schema_hash": null, "with_data_table_data_version_id": null,
    "physical_function_run_id": null, "started_on": null, "ended_on": null, "status": null,
    "physical_status": null, "function": null, "storage_version": null})"));
}

TEST(ReadRecords, ADataVersionCarriesTheFlagsOfItsBoundPhysicalVersion) {
  struct Case {
    std::string has_data;
    std::string schema_changed;
    bool data_changed;
    bool schema_data_changed;
  };
  const Case cases[] = {
      {"true", "false", true, false},
      {"false", "true", false, true},
      {"true", "null", true, false},
  };
  for (const auto& c : cases) {
    std::string text(unbound_data_version_row);
    text.replace(text.find(R"("has_data": null)"), 16, R"("has_data": )" + c.has_data);
    text.replace(text.find(R"("schema_changed": null)"), 22, R"("schema_changed": )" + c.schema_changed);
    text.replace(text.find(R"("physical_table_data_version_id": null)"), 38,
                 R"("physical_table_data_version_id": "pdv20250101-6")");
    auto record = table_data_version_from_row(row_from<TableDataVersionDBWithNames>(text)).build().value();
    EXPECT_EQ(record.data_changed, c.data_changed) << c.has_data;
    EXPECT_EQ(record.schema_data_changed, c.schema_data_changed) << c.schema_changed;
    EXPECT_EQ(record.physical_table_data_version_id->json_text(), "pdv20250101-6");
  }
}

TEST(ReadRecords, AFunctionRunWithoutExecutionNameAnswersNull) {
  auto row = row_from<FunctionRun>(R"({
    "id": "fr20250101-2", "project_id": "0000000000000000000000p010", "collection_id": "0000000000000000000000c010",
    "execution_id": "ep20250101-3", "transaction_id": "tx20250101-4", "function_id": "0000000000000000000000f010",
    "function_version_id": "fv20250101-2", "trigger": "M", "triggered_on": 11, "triggered_by_id":
    "0000000000000000000000u010", "status": "C", "group_id": "0000000000000000000000g010", "name": "load",
    "collection": "sales", "collection_deleted": false, "execution": null, "triggered_by": "bob", "group": "default",
    "project": "acme", "physical_function_run_id": "pfr20250101-7", "started_on": 12, "ended_on": null,
    "physical_status": "R", "function_version_patch_id": null, "ended_on_hour_ms": null, "ended_on_day_ms": null,
    "ended_on_week_ms": null, "ended_on_month_ms": null, "metric_table_versions": null, "metric_rows": null,
    "metric_data_bytes": null})");
  auto record = function_run_from_row(row).build();
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(to_json_text(*record), golden(R"({
    "id": "fr20250101-2", "project_id": "0000000000000000000000p010", "collection_id": "0000000000000000000000c010",
    "execution_id": "ep20250101-3", "transaction_id": "tx20250101-4", "function_id": "0000000000000000000000f010",
    "function_version_id": "fv20250101-2", "trigger": "M", "triggered_on": 11,
    "triggered_by_id": "0000000000000000000000u010", "status": "C", "name": "load", "collection": "sales",
    "collection_deleted": false, "execution": null, "project": "acme", "triggered_by": "bob",
    "physical_function_run_id": "pfr20250101-7", "started_on": 12, "ended_on": null, "physical_status": "R",
    "function_version_patch_id": null})"));
}

TEST(ReadRecords, BuilderErrorsAreNamedAfterTheRecords) {
  struct Case {
    std::string code;
    std::string message;
    qx::QxError error;
  };
  const Case cases[] = {
      {"FunctionVersionBuilderError::5000", "`id` must be initialized", Builder<FunctionVersion>().build().error()},
      {"FunctionPatchRecordBuilderError::5000", "`id` must be initialized",
       Builder<FunctionPatchRecord>().build().error()},
      {"TableBuilderError::5000", "`id` must be initialized", Builder<Table>().build().error()},
      {"TableDataVersionBuilderError::5000", "`id` must be initialized", Builder<TableDataVersion>().build().error()},
      {"FunctionRunBuilderError::5000", "`id` must be initialized", Builder<FunctionRunRead>().build().error()},
      {"SchemaFieldBuilderError::5000", "`type_` must be initialized",
       Builder<SchemaField>().set(&SchemaField::name, std::string("a")).build().error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message) << c.code;
  }
}

TEST(ReadRecords, ASchemaFieldWritesItsTypeUnderTheKeyType) {
  EXPECT_EQ(to_json_text(SchemaField{"amount", "DECIMAL(10,2)"}), R"j({"name":"amount","type":"DECIMAL(10,2)"})j");
}

} // namespace dxo_read_records_test
