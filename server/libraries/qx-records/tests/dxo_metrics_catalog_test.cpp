// Metrics query strings, and the server catalog's YAML records.

#include <gtest/gtest.h>

#include "qx/records/metrics.hpp"
#include "qx/records/server_catalog.hpp"

namespace qx::records::testing {
namespace dxo_metrics_catalog_test {

TEST(DxoMetrics, ReadsListsInOrderAndSkipsOtherKeys) {
  // The two status values are apart in the string yet are collected in order. The keys page and
  // inflight_status are not fields of this query and are passed over without an error.
  auto q = read_metrics_query<MetricsQuery>("status=D&page=2&status=f&unit=week&inflight_status=R&from=-5");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->status,
            (std::vector<LogicalFunctionRunStatus>{LogicalFunctionRunStatus::Done, LogicalFunctionRunStatus::Failed}));
  EXPECT_EQ(q->unit, WindowUnit::Week);
  EXPECT_EQ(q->from, -5);
  EXPECT_FALSE(q->span);
  // Nearly the same string read as another type: now status is the key that is passed over.
  auto s = read_metrics_query<InflightStatusQuery>("status=D&page=2&status=f&unit=week&inflight_status=R");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->inflight_status, std::vector<LogicalFunctionRunStatus>{LogicalFunctionRunStatus::Running});
  auto empty = read_metrics_query<MetricsQuery>("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->dim || empty->unit || empty->align || empty->from || empty->span);
  EXPECT_TRUE(empty->status.empty() && empty->collection.empty());
  auto id = CollectionId::new_id();
  std::string upper = id.to_text();
  // Shows that ids are read without regard to case. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ids = read_metrics_query<InflightQuery>("collection=" + upper);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->collection, std::vector<CollectionId>{id});
  EXPECT_EQ(read_metrics_query<MetricsQuery>("unit=quarter")->unit, WindowUnit::Quarter);
  // The capitalised spelling is accepted as well, but not every casing is: QUARTER is refused in a
  // later test.
  EXPECT_EQ(read_metrics_query<MetricsQuery>("unit=Quarter")->unit, WindowUnit::Quarter);
}

TEST(DxoMetrics, ASingleEmptyValueLeavesItsFieldAbsent) {
  // An empty value counts as absent for a single field, even for the number fields, where an empty
  // text could not be parsed.
  auto q = read_metrics_query<MetricsQuery>("dim=&unit=&align=&from=&span=&status=D");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_FALSE(q->dim || q->unit || q->align || q->from || q->span);
  EXPECT_EQ(q->status, std::vector<LogicalFunctionRunStatus>{LogicalFunctionRunStatus::Done});
  // Lists parse every value, an empty one too.
  for (std::string query : {"status=", "collection=", "status=D&status="})
    EXPECT_EQ(read_metrics_query<MetricsQuery>(query).has_value(), false) << query;
  EXPECT_FALSE(read_metrics_query<InflightStatusQuery>("inflight_status="));
}

TEST(DxoMetrics, RefusesWithTheReadersTexts) {
  struct Case {
    std::string query;
    // Empty when only the refusal matters and not its wording, as for status=cancelled.
    std::string message;
  };
  // A single field may appear once: repeating it fails even with equal or empty values. A span of
  // -1 is refused although from accepts -5. A comma does not split a list, so D,F is looked up as
  // one name.
  const Case cases[] = {
      {"span=1&span=2", "unsupported value"},
      {"unit=day&unit=day", "unsupported value"},
      {"from=&from=", "unsupported value"},
      {"span=-1", "invalid digit found in string"},
      {"status=D,F", "unknown variant `D,F`, expected one of `S`, `s`, `scheduled`, `RR`, `requested`, `rr`, `RS`, "
                     "`rescheduled`, `rs`, `R`, `r`, `running`, `D`, `d`, `done`, `E`, `e`, `error`, `F`, `f`, "
                     "`failed`, `H`, `h`, `onhold`, `C`, `c`, `committed`, `X`, `canceled`, `x`, `Y`, `y`, `yanked`"},
      {"status=cancelled", ""},
      {"unit=QUARTER", "unknown variant `QUARTER`, expected one of `Hour`, `hour`, `Day`, `day`, `Week`, `week`, "
                       "`Month`, `month`, `Quarter`, `quarter`, `Year`, `year`"},
  };
  for (const Case& c : cases) {
    auto r = read_metrics_query<MetricsQuery>(c.query);
    ASSERT_FALSE(r) << c.query;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.query;
    }
  }
}

TEST(DxoServerCatalog, ReadsVersionsAsWritten) {
  // Read as a YAML number, 1.20 would lose its last zero, so the text must be taken as written;
  // the unknown key build is ignored. The same holds for 3.10 below, which would turn into 3.1.
  auto v = read_server_version("version: 1.20\nbuild: x\n");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->version, "1.20");
  auto p = read_python_versions("versions: [3.10, '3.11', 3.12]\n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->versions, (std::vector<std::string>{"3.10", "3.11", "3.12"}));
  auto none = read_python_versions("versions: []\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->versions.empty());
  // The anchor sits under a key the record does not have, and the alias must still resolve to its
  // list.
  auto alias = read_python_versions("base: &v [3.11]\nversions: *v\n");
  ASSERT_TRUE(alias) << alias.error().message();
  EXPECT_EQ(alias->versions, std::vector<std::string>{"3.11"});
}

TEST(DxoServerCatalog, RefusesEntries) {
  // An empty document counts as a record without fields, so it is refused for the missing field
  // and not for its type. Only the start of the message is fixed here.
  auto empty = read_server_version("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("missing field `version`")) << empty.error().message();
  auto missing = read_python_versions("other: 1\n");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing field `versions`"));
  // A bare scalar is a type error, in contrast to the empty document, and reports its position.
  auto scalar = read_server_version("abc");
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().message(), "invalid type: string \"abc\", expected struct ServerVersion at line 1 column 1");
  auto twice = read_server_version("version: 1\nversion: 2\n");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("duplicate field `version`"));
  // Each document would be valid alone; it is the second one that causes the refusal.
  auto two = read_server_version("version: 1\n---\nversion: 2\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "deserializing from YAML containing more than one document is not supported");
}

} // namespace dxo_metrics_catalog_test
} // namespace qx::records::testing

namespace qx::records::testing {
namespace dxo_metrics_catalog_test {

// All members are optional so that a case can name just the one field it is about.
struct Kinds {
  std::optional<TableType> table;
  std::optional<Decorator> decorator;
  std::optional<LogicalFunctionRunStatus> status;
};
QX_RECORD(Kinds, (table, decorator, status))

TEST(DxoEnumTexts, AcceptedTextsAndTheirRefusals) {
  // The first body uses long names and the object form {"P": null}, the second uses short codes;
  // both must give the same values.
  auto a = from_json_text<Kinds>(R"({"table": "dqsummary", "decorator": {"P": null}, "status": "canceled"})");
  auto b = from_json_text<Kinds>(R"({"table": "DQS", "decorator": "p", "status": "x"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->table, TableType::DQSummary);
  EXPECT_EQ(a->table, b->table);
  EXPECT_EQ(a->decorator, b->decorator);
  EXPECT_EQ(a->status, LogicalFunctionRunStatus::Canceled);
  EXPECT_EQ(a->status, b->status);
  // Writing uses the short code whatever form was read: dqsummary becomes DQS and canceled becomes
  // X.
  EXPECT_EQ(to_json_text(*a), R"({"table":"DQS","decorator":"P","status":"X"})");
  struct Case {
    std::string body;
    std::string detail;
  };
  // The column is where reading stopped. In {"table": "DQs"} the closing quote of the value is
  // character 15; for the map the 15 is its opening brace. The object form passes only with null
  // inside, so {"P": 1} is refused as a map.
  const Case cases[] = {
      {R"({"table": "DQs"})", "table: unknown variant `DQs`, expected one of `R`, `r`, `regular`, `DQD`, `dqd`, "
                              "`dqdata`, `DQS`, `dqs`, `dqsummary` at line 1 column 15"},
      {R"({"status": "cancelled"})", "status: unknown variant `cancelled`, expected one of `S`, `s`, `scheduled`, "
                                     "`RR`, `requested`, `rr`, `RS`, `rescheduled`, `rs`, `R`, `r`, `running`, `D`, "
                                     "`d`, `done`, `E`, `e`, `error`, `F`, `f`, `failed`, `H`, `h`, `onhold`, `C`, "
                                     "`c`, `committed`, `X`, `canceled`, `x`, `Y`, `y`, `yanked` at line 1 column 22"},
      {R"({"decorator": "Publisher"})", "decorator: unknown variant `Publisher`, expected one of `P`, `p`, "
                                        "`publisher`, `T`, `t`, `transformer`, `S`, `s`, `subscriber` at line 1 "
                                        "column 25"},
      {R"({"decorator": 1})", "decorator: invalid type: integer `1`, expected enum Decorator at line 1 column 15"},
      {R"({"decorator": {"P": 1}})", "decorator: invalid type: map, expected enum Decorator at line 1 column 15"},
  };
  for (const Case& c : cases) {
    auto r = from_json_text<Kinds>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

} // namespace dxo_metrics_catalog_test
} // namespace qx::records::testing
