#include "qx/records/worker_messages.hpp"

#include <gtest/gtest.h>

namespace qx::records {
namespace dxo_worker_messages_test {

constexpr std::string_view c1 = "000g40o40k30e209185go38e1s";

template <class T> T must(auto r) {
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

Location location(std::string uri) { return Location{must<AbsoluteUrl>(AbsoluteUrl::parse(uri)), std::nullopt}; }

InputTableVersion input_version(std::int32_t version_pos) {
  return InputTableVersion{
      .name = must<TableName>(TableName::try_from("t1")),
      .collection_id = must<CollectionId>(CollectionId::parse(c1)),
      .collection = must<CollectionName>(CollectionName::try_from("c1")),
      .table_id = must<TableId>(TableId::parse(c1)),
      .table_version_id = must<TableVersionId>(TableVersionId::parse(c1)),
      .execution_id = must<ExecutionId>(ExecutionId::parse("ep20250101-1")),
      .transaction_id = std::nullopt,
      .function_run_id = std::nullopt,
      .triggered_on = must<AtTime>(AtTime::from_millis(1000)),
      .table_data_version_id = std::nullopt,
      .location = location("file:///data/t1"),
      .input_idx = must<InputIdx>(InputIdx::try_from(0)),
      .table_pos = must<DependencyPos>(DependencyPos::try_from(1)),
      .version_pos = must<VersionPos>(VersionPos::try_from(version_pos)),
  };
}

FunctionInput function_input() {
  FunctionInfo info{
      .project_id = must<ProjectId>(ProjectId::parse(c1)),
      .collection_id = must<CollectionId>(CollectionId::parse(c1)),
      .collection = must<CollectionName>(CollectionName::try_from("c1")),
      .function_version_id = must<FunctionVersionId>(FunctionVersionId::parse("fv20250101-2")),
      .function_defined_on = must<AtTime>(AtTime::from_millis(5)),
      .function = must<FunctionName>(FunctionName::try_from("f1")),
      .function_run_id = must<PhysicalFunctionRunId>(PhysicalFunctionRunId::parse("pfr20250101-3")),
      .function_bundle = location("s3://b/bundle"),
      .function_stage = location("s3://b/stage"),
      .triggered_on = must<TriggeredOn>(TriggeredOn::from_millis(6)),
      .transaction_id = must<TransactionId>(TransactionId::parse("tx20250101-4")),
      .execution_id = must<ExecutionId>(ExecutionId::parse("ep20250101-1")),
      .execution_name = std::nullopt,
      .function_data = location("s3://b/data"),
      .function_raw = std::nullopt,
      .scheduled_on = must<AtTime>(AtTime::from_millis(7)),
  };
  OutputTableVersion out{
      .name = must<TableName>(TableName::try_from("o1")),
      .collection_id = must<CollectionId>(CollectionId::parse(c1)),
      .collection = must<CollectionName>(CollectionName::try_from("c1")),
      .table_id = must<TableId>(TableId::parse(c1)),
      .table_version_id = must<TableVersionId>(TableVersionId::parse(c1)),
      .table_data_version_id = must<PhysicalTableDataVersionId>(PhysicalTableDataVersionId::parse("pdv20250101-5")),
      .location = Location{must<AbsoluteUrl>(AbsoluteUrl::parse("s3://b/o1")), "QX_"},
      .table_pos = must<TableFunctionParamPos>(TableFunctionParamPos::try_from(0)),
  };
  return FunctionInput{info,
                       {},
                       {input_table(std::vector{input_version(-1)})},
                       {},
                       {OutputTable{Variant<"Table", OutputTableVersion>{out}}}};
}

constexpr std::string_view function_json =
    R"({"Function":{"info":{"project_id":"000g40o40k30e209185go38e1s","collection_id":"000g40o40k30e209185go38e1s",)"
    R"("collection":"c1","function_version_id":"fv20250101-2","function_defined_on":5,"function":"f1",)"
    R"("function_run_id":"pfr20250101-3","function_bundle":{"uri":"s3://b/bundle","env_prefix":null},)"
    R"("function_stage":{"uri":"s3://b/stage","env_prefix":null},"triggered_on":6,"transaction_id":"tx20250101-4",)"
    R"("execution_id":"ep20250101-1","execution_name":null,"function_data":{"uri":"s3://b/data","env_prefix":null},)"
    R"("function_raw":null,"scheduled_on":7},"system_input":[],"input":[{"Table":{"name":"t1",)"
    R"("collection_id":"000g40o40k30e209185go38e1s","collection":"c1","table_id":"000g40o40k30e209185go38e1s",)"
    R"("table_version_id":"000g40o40k30e209185go38e1s","execution_id":"ep20250101-1","transaction_id":null,)"
    R"("function_run_id":null,"triggered_on":1000,"table_data_version_id":null,)"
    R"("location":{"uri":"file:///data/t1","env_prefix":null},"input_idx":0,"table_pos":1,"version_pos":-1}}],)"
    R"("system_output":[],"output":[{"Table":{"name":"o1","collection_id":"000g40o40k30e209185go38e1s",)"
    R"("collection":"c1","table_id":"000g40o40k30e209185go38e1s","table_version_id":"000g40o40k30e209185go38e1s",)"
    R"("table_data_version_id":"pdv20250101-5","location":{"uri":"s3://b/o1","env_prefix":"QX_"},"table_pos":0}}]}})";

constexpr std::string_view function_yaml = R"(!Function
"info":
  "project_id": "000g40o40k30e209185go38e1s"
  "collection_id": "000g40o40k30e209185go38e1s"
  "collection": "c1"
  "function_version_id": "fv20250101-2"
  "function_defined_on": 5
  "function": "f1"
  "function_run_id": "pfr20250101-3"
  "function_bundle":
    "uri": "s3://b/bundle"
    "env_prefix": ~
  "function_stage":
    "uri": "s3://b/stage"
    "env_prefix": ~
  "triggered_on": 6
  "transaction_id": "tx20250101-4"
  "execution_id": "ep20250101-1"
  "execution_name": ~
  "function_data":
    "uri": "s3://b/data"
    "env_prefix": ~
  "function_raw": ~
  "scheduled_on": 7
"system_input": []
"input":
  - !Table
    "name": "t1"
    "collection_id": "000g40o40k30e209185go38e1s"
    "collection": "c1"
    "table_id": "000g40o40k30e209185go38e1s"
    "table_version_id": "000g40o40k30e209185go38e1s"
    "execution_id": "ep20250101-1"
    "transaction_id": ~
    "function_run_id": ~
    "triggered_on": 1000
    "table_data_version_id": ~
    "location":
      "uri": "file:///data/t1"
      "env_prefix": ~
    "input_idx": 0
    "table_pos": 1
    "version_pos": -1
"system_output": []
"output":
  - !Table
    "name": "o1"
    "collection_id": "000g40o40k30e209185go38e1s"
    "collection": "c1"
    "table_id": "000g40o40k30e209185go38e1s"
    "table_version_id": "000g40o40k30e209185go38e1s"
    "table_data_version_id": "pdv20250101-5"
    "location":
      "uri": "s3://b/o1"
      "env_prefix": "QX_"
    "table_pos": 0)";

TEST(WorkerInput, WritesTheFunctionVariantAsJsonInKeyOrderWithNulls) {
  WorkerInput input{Variant<"Function", FunctionInput>{function_input()}};
  EXPECT_EQ(to_json_text(input), function_json);
  EXPECT_EQ(must<WorkerInput>(from_json_text<WorkerInput>(function_json)), input);
}

TEST(WorkerInput, WritesTheFunctionVariantAsTaggedYamlAndReadsItBack) {
  WorkerInput input{Variant<"Function", FunctionInput>{function_input()}};
  EXPECT_EQ(to_yaml_text(input), function_yaml);
  // The dispatch step reads the context as the function input itself: the tag is dropped.
  EXPECT_EQ(must<FunctionInput>(from_yaml_text<FunctionInput>(function_yaml)), function_input());
  EXPECT_EQ(must<WorkerInput>(from_yaml_text<WorkerInput>(function_yaml)), input);
}

TEST(WorkerInput, WritesTheCronTriggerVariantWithItsCallback) {
  CronTriggerInput cron{CronTriggerInfo{
      .worker_id = must<WorkerId>(parse_worker_id("wkr20250101-7")),
      .collection_id = must<CollectionId>(CollectionId::parse(c1)),
      .collection = must<CollectionName>(CollectionName::try_from("c1")),
      .function_version_id = must<FunctionVersionId>(FunctionVersionId::parse("fv20250101-2")),
      .function = must<FunctionName>(FunctionName::try_from("f1")),
      .scheduled_on = must<AtTime>(AtTime::from_millis(7)),
      .task = HttpRequest{must<AbsoluteUrl>(AbsoluteUrl::parse("http://127.0.0.1:2457/internal/x")),
                          "POST",
                          {{"content-type", "application/json"}},
                          true},
      .config = std::nullopt,
  }};
  WorkerInput input{Variant<"CronTrigger", CronTriggerInput>{cron}};
  constexpr std::string_view json =
      R"({"CronTrigger":{"info":{"worker_id":"wkr20250101-7","collection_id":"000g40o40k30e209185go38e1s",)"
      R"("collection":"c1","function_version_id":"fv20250101-2","function":"f1","scheduled_on":7,)"
      R"("task":{"url":"http://127.0.0.1:2457/internal/x","method":"POST",)"
      R"("headers":{"content-type":"application/json"},"body":true},"config":null}}})";
  EXPECT_EQ(to_json_text(input), json);
  EXPECT_EQ(must<WorkerInput>(from_json_text<WorkerInput>(json)), input);
  constexpr std::string_view yaml = R"(!CronTrigger
"info":
  "worker_id": "wkr20250101-7"
  "collection_id": "000g40o40k30e209185go38e1s"
  "collection": "c1"
  "function_version_id": "fv20250101-2"
  "function": "f1"
  "scheduled_on": 7
  "task":
    "url": "http://127.0.0.1:2457/internal/x"
    "method": "POST"
    "headers":
      "content-type": "application/json"
    "body": true
  "config": ~)";
  EXPECT_EQ(to_yaml_text(input), yaml);
  EXPECT_EQ(must<WorkerInput>(from_yaml_text<WorkerInput>(yaml)), input);
}

TEST(WorkerInput, ChoosesTheInputVariantFromTheVersions) {
  struct Case {
    std::int32_t version_pos;
    std::string_view variant;
    bool is_empty;
  };
  for (Case c : {Case{-1, "Table", false}, Case{3, "TableVersions", false}, Case{-2, "TableVersions", true}}) {
    InputTable t = input_table(std::vector{input_version(c.version_pos)});
    EXPECT_EQ(t.variant_name(), c.variant) << c.version_pos;
    if (auto* many = t.get_if<Variant<"TableVersions", IsEmptyVersions<InputTableVersion>>>()) {
      EXPECT_EQ(many->is_empty, c.is_empty);
      EXPECT_EQ(many->versions.size(), 1u);
    }
  }
  EXPECT_EQ(input_table(std::vector{input_version(-1), input_version(-1)}).variant_name(), "TableVersions");
}

TEST(WorkerInput, RoundTripsPartitionedInputs) {
  InputTableVersion v = input_version(2);
  InputPartitionTableVersion p{v.name,
                               v.collection_id,
                               v.collection,
                               v.table_id,
                               v.table_version_id,
                               v.execution_id,
                               v.transaction_id,
                               v.function_run_id,
                               v.triggered_on,
                               v.table_data_version_id,
                               {{"a", location("file:///p/a")}, {"b", location("file:///p/b")}},
                               v.input_idx,
                               v.table_pos,
                               v.version_pos};
  InputTable t{Variant<"PartitionedTableVersions", IsEmptyVersions<InputPartitionTableVersion>>{
      {false, NullableList<InputPartitionTableVersion>(std::vector{p})}}};
  EXPECT_EQ(t.variant_name(), "PartitionedTableVersions");
  EXPECT_EQ(must<InputTable>(from_yaml_text<InputTable>(to_yaml_text(t))), t);
  EXPECT_EQ(must<InputTable>(from_json_text<InputTable>(to_json_text(t))), t);
  EXPECT_TRUE(to_yaml_text(t).starts_with("!PartitionedTableVersions\n"));
}

TEST(WorkerInput, RefusesUntaggedAndUnknownVariants) {
  auto plain = from_yaml_text<InputTable>("Table");
  ASSERT_FALSE(plain);
  auto unknown = from_yaml_text<InputTable>("!Tables {}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `Tables`, expected one of `Table`, `TableVersions`, `PartitionedTable`, "
            "`PartitionedTableVersions`");
}

TEST(WorkerInput, ReadsNullListsAsEmptyAndReportsMissingKeys) {
  std::string yaml(function_yaml);
  yaml.replace(yaml.find("\"system_input\": []"), 18, "\"system_input\": ~");
  auto input = from_yaml_text<FunctionInput>(yaml);
  ASSERT_TRUE(input) << input.error().detail();
  EXPECT_TRUE(input->system_input.empty());

  std::string without = std::string(function_yaml).replace(yaml.find("\"system_output\": []"), 20, "");
  auto missing = from_yaml_text<FunctionInput>(without);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `system_output`");
}

TEST(WorkerInput, ReadsANullRecordAsAnEmptyMapping) {
  auto info = from_yaml_text<FunctionInput>("info: ~\n");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "missing field `project_id`");
  auto tagged = from_yaml_text<std::vector<InputTable>>("- !Table\n");
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().message, "missing field `name`");
}

TEST(WorkerInput, ReadsTimesAsEpochMillisecondsAndRefusesFractions) {
  auto t = from_yaml_text<AtTime>("-1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->millis(), -1);
  auto frac = from_yaml_text<AtTime>("1.5");
  ASSERT_FALSE(frac);
  EXPECT_EQ(frac.error().message, "invalid type: floating point `1.5`, expected i64");
}

TEST(WorkerInput, Refuses32BitOverflowAndIgnoresUnknownKeys) {
  auto big = from_yaml_text<InputIdx>("2147483648");
  EXPECT_FALSE(big);
  auto loc = from_yaml_text<Location>("uri: file:///x\nextra: 1\n");
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->uri.to_text(), "file:///x");
  EXPECT_FALSE(from_yaml_text<Location>("uri: not a url\n"));
}

TEST(ParseWorkerId, AcceptsBothFormsAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (Case c : {Case{"wkr20250101-7", true}, Case{"wkr20250101x7", true}, Case{c1, true}, Case{"abc20250101-7", false},
                 Case{"wkr20251301-7", false}, Case{"wkr20250101-", false}, Case{"000G40O40K30E209185GO38E1", false},
                 Case{"wkr20250101-1x", false}}) {
    auto id = parse_worker_id(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (!id) {
      EXPECT_EQ(id.error(), IdLError::cannot_parse("wkr", c.text));
    }
  }
  EXPECT_EQ(parse_worker_id("wkr20250101x7")->json_text(), "wkr20250101-7");
}

TEST(ResponseMessagePayload, ReadsTheStatusAloneAndRefusesOthers) {
  auto done = from_json_text<ResponseMessagePayload>(R"({"status":"Done"})");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, WorkerCallbackStatus::Done);
  EXPECT_EQ(done->action, MessageAction::Notify);
  EXPECT_EQ(done->exit_status, 0);
  EXPECT_FALSE(done->start || done->end || done->error_message || done->context);

  auto missing = from_json_text<ResponseMessagePayload>("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `status`");
  auto lower = from_json_text<ResponseMessagePayload>(R"({"status":"done"})");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message, "unknown variant `done`, expected one of `Running`, `Done`, `Failed`, `Stopped`");

  EXPECT_FALSE(from_json_text<ResponseMessagePayload>(R"({"status":"Done","context":null})")->context);
  EXPECT_FALSE(from_json_text<ResponseMessagePayload>(R"({"status":"Done","exit_status":2147483648})"));
  EXPECT_EQ(from_json_text<ResponseMessagePayload>(R"({"status":"Done","exit_status":-1})")->exit_status, -1);
}

TEST(ResponseMessagePayload, ReadsWrittenTables) {
  auto out = from_json_text<ResponseMessagePayload>(
      R"({"status":"Running","action":"notify","context":{"Function":{"output":[)"
      R"({"NoData":{"table":"a"}},)"
      R"({"Data":{"table":"b","info":{"column_count":2,"row_count":3,"schema_hash":"h","x":1}}},)"
      R"({"Partitions":{"table":"c","info":[1,2,"h",4],"partitions":{"p":"f1","p":"f2"}}}]}}})");
  ASSERT_TRUE(out) << out.error().detail();
  const FunctionOutput* fo = out->context->get_if<Variant<"Function", FunctionOutput>>();
  ASSERT_NE(fo, nullptr);
  ASSERT_EQ(fo->output.size(), 3u);
  EXPECT_EQ(fo->output[0].variant_name(), "NoData");
  const DataTable* data = fo->output[1].get_if<Variant<"Data", DataTable>>();
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->info.data_bytes);
  const PartitionsTable* parts = fo->output[2].get_if<Variant<"Partitions", PartitionsTable>>();
  ASSERT_NE(parts, nullptr);
  EXPECT_EQ(parts->partitions.at("p"), "f2");
  EXPECT_EQ(parts->info.data_bytes->value(), 4);
}

TEST(ResponseMessagePayload, RefusesBadWrittenTables) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  for (Case c : {
           Case{R"("NoData")", "invalid type: unit variant \"NoData\", expected a variant of enum WrittenTable with "
                               "content"},
           Case{R"({"Partitions":{"table":"c","info":[1,2,"h",4]}})", "missing field `partitions`"},
           Case{R"({"Data":{"table":"b","info":{"column_count":2,"row_count":3}}})", "missing field `schema_hash`"},
           Case{R"({"Data":{"table":"b","info":[1,2]}})",
                "invalid length 2, expected struct TableInfo with 4 elements"},
           Case{R"({"Nodata":{"table":"b"}})", "unknown variant `Nodata`, expected one of `NoData`, `Data`, "
                                               "`Partitions`"},
       }) {
    auto t = from_json_text<WrittenTable>(c.body);
    ASSERT_FALSE(t) << c.body;
    EXPECT_EQ(t.error().message, c.message) << c.body;
  }
}

} // namespace dxo_worker_messages_test
} // namespace qx::records
