// Query strings and path segments: defaults, repeated keys, list keys and the exact texts of refusals.

#include <gtest/gtest.h>

#include "qx/records/params.hpp"

namespace qx::records::testing {

struct Flags {
  bool with_disabled = false;
  std::int64_t offset = 0;
  std::uint32_t span = 1;
};
QX_RECORD(Flags, (with_disabled, offset, span))
QX_RECORD_DEFAULTS(Flags, "with_disabled", "offset", "span")

template <class T> std::string refusal(std::string_view query) {
  auto r = read_query<T>(query);
  EXPECT_FALSE(r) << query;
  return r ? std::string() : r.error().message();
}

TEST(DxoQuery, ReadsScalarsExactly) {
  auto r = read_query<Flags>("with_disabled=true&offset=%2B5&span=7&other=x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->with_disabled);
  EXPECT_EQ(r->offset, 5);
  EXPECT_EQ(r->span, 7u);
  auto none = read_query<Flags>("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->with_disabled);
  EXPECT_EQ(none->span, 1u);
  auto min = read_query<Flags>("offset=-9223372036854775808");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->offset, std::numeric_limits<std::int64_t>::min());
}

TEST(DxoQuery, RefusesScalarsWithExactTexts) {
  struct Case {
    std::string query;
    std::string message;
  };
  const Case cases[] = {
      {"with_disabled=1", "provided string was not `true` or `false`"},
      {"with_disabled=TRUE", "provided string was not `true` or `false`"},
      {"with_disabled=true&with_disabled=true", "unsupported value"},
      {"offset=", "cannot parse integer from empty string"},
      {"offset=-", "invalid digit found in string"},
      {"offset=+", "invalid digit found in string"},
      {"offset=%205", "invalid digit found in string"},
      {"offset=9223372036854775808", "number too large to fit in target type"},
      {"offset=-9223372036854775809", "number too small to fit in target type"},
      {"span=-1", "invalid digit found in string"},
      {"span=4294967296", "number too large to fit in target type"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal<Flags>(c.query), c.message) << c.query;
}

TEST(DxoQuery, RoutesThatSaySoRefuseARepeatedKeyAsADuplicateField) {
  struct Case {
    std::string query;
    std::string message;
  };
  const Case cases[] = {
      {"with_disabled=true&with_disabled=true", "duplicate field `with_disabled`"},
      {"offset=1&with_disabled=false&offset=1", "duplicate field `offset`"},
      {"with_disabled=1", "provided string was not `true` or `false`"},
  };
  for (const Case& c : cases) {
    auto r = read_query<Flags>(c.query, true);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().message(), c.message) << c.query;
  }
  EXPECT_EQ(read_query<AllowDisabledParam>("with_disabled=true&other=1&other=2", true)->with_disabled, true);
}

TEST(DxoQuery, ReadsTheSampleQueryWithItsDefaults) {
  AtTime before(unique_utc_now());
  auto window = read_query<SampleOffsetLenParam>("");
  auto sql = read_query<SqlParam>("");
  auto format = read_query<FileFormatParam>("");
  auto at = read_query<AtTimeParam>("");
  ASSERT_TRUE(window && sql && format && at);
  EXPECT_EQ(window->offset.value(), 0);
  EXPECT_EQ(window->len.value(), 100);
  EXPECT_FALSE(sql->sql);
  EXPECT_EQ(format->format, FileFormat::Parquet);
  EXPECT_GT(at->at, before);

  auto given = read_query<SampleOffsetLenParam>("len=1000&offset=%2B5");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->len.value(), 1000);
  EXPECT_EQ(given->offset.value(), 5);
  EXPECT_EQ(read_query<SampleOffsetLenParam>("len=0")->len.value(), 0);
  EXPECT_EQ(read_query<FileFormatParam>("format=Csv")->format, FileFormat::Csv);
  EXPECT_EQ(read_query<FileFormatParam>("format=csv")->format, FileFormat::Csv);
  EXPECT_EQ(read_query<AtTimeParam>("at=0")->at.millis(), 0);
  EXPECT_EQ(read_query<SqlParam>("sql=select+*+from+t%3B")->sql->view(), "select * from t;");
}

TEST(DxoQuery, RefusesSampleQueries) {
  EXPECT_EQ(refusal<SampleOffsetLenParam>("len=1001"),
            QxError(SampleLen::Error(IntErrorData::above_max(1001, 1000))).message());
  EXPECT_EQ(refusal<SampleOffsetLenParam>("len=-1"),
            QxError(SampleLen::Error(IntErrorData::below_min(-1, 0))).message());
  EXPECT_EQ(refusal<SampleOffsetLenParam>("offset=-1"),
            QxError(SampleOffset::Error(IntErrorData::below_min(-1, 0))).message());
  EXPECT_EQ(refusal<FileFormatParam>("format=CSV"),
            "unknown variant `CSV`, expected one of `Parquet`, `parquet`, `Csv`, `csv`, `Json`, `json`");
  EXPECT_EQ(refusal<FileFormatParam>("format=json&format=csv"), "unsupported value");
  EXPECT_EQ(refusal<AtTimeParam>("at=9223372036854775807"), "Invalid timestamp");
  EXPECT_EQ(refusal<AtTimeParam>("at=1&at=2"), "unsupported value");
  auto e = read_query<AtTimeParam>("at=x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().domain(), "QueryStringError");
  EXPECT_EQ(e.error().api_error(), ApiError::InputError);
}

TEST(DxoQuery, ReadsListKeysInOrder) {
  auto r = read_query<WorkerLogsQueryParams>("extension=out&retry=2&extension=err&retry=3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->extension, (std::vector<LogsExtension>{LogsExtension::Out, LogsExtension::Err}));
  ASSERT_EQ(r->retry.size(), 2u);
  EXPECT_EQ(r->retry[0].value(), 2);
  EXPECT_EQ(r->retry[1].value(), 3);
  auto none = read_query<WorkerLogsQueryParams>("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->extension, std::vector<LogsExtension>{LogsExtension::All});
  EXPECT_TRUE(none->retry.empty());
  EXPECT_EQ(refusal<WorkerLogsQueryParams>("extension=log"),
            "unknown variant `log`, expected one of `all`, `err`, `fn`, `out`, `qx`");
  EXPECT_EQ(refusal<WorkerLogsQueryParams>("retry=32768"), "number too large to fit in target type");
  EXPECT_EQ(refusal<WorkerLogsQueryParams>("retry=0"),
            QxError(LogsCastNumber::Error(IntErrorData::below_min(0, 1))).message());
}

TEST(DxoQuery, ReadsEntityReferences) {
  EXPECT_EQ(refusal<PermissionGrantUserQuery>("project=x"), "missing field `user`");
  EXPECT_EQ(refusal<PermissionGrantProjectQuery>(""), "missing field `project`");
  auto id = UserId::new_id();
  auto by_id = read_query<PermissionGrantUserQuery>("user=~" + id.to_text());
  ASSERT_TRUE(by_id);
  ASSERT_TRUE(by_id->user.id());
  EXPECT_EQ(*by_id->user.id(), id);
  auto by_name = read_query<PermissionGrantUserQuery>("user=alice");
  ASSERT_TRUE(by_name && by_name->user.name());
  EXPECT_EQ(by_name->user.name()->view(), "alice");
}

TEST(DxoPath, ReadsSegmentsByTheirTypes) {
  std::vector<std::pair<std::string, std::string>> segments{{"project", "p1"}, {"collection", "~nope"}};
  auto r = read_path<CollectionParam>(segments);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), CollectionId::parse("nope").error().message());
  segments[1].second = "c1";
  auto ok = read_path<CollectionParam>(segments);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->collection.name()->view(), "c1");
  std::vector<std::pair<std::string, std::string>> execution{{"execution", "ep20250115-0000000042"}};
  auto e = read_path<ExecutionParam>(execution);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->execution, ExecutionId::parse("ep20250115-42").value());
}

TEST(DxoPath, ExecutionParamIsAlsoAJsonBody) {
  auto missing = from_json_text<ExecutionParam>(R"({"other": 1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "missing field `execution` at line 1 column 12");
  auto twice = from_json_text<ExecutionParam>(R"({"execution": "ep20250115-0000000042", "execution": "x"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `execution`");
}

} // namespace qx::records::testing
