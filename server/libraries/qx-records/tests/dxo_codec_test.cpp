// The record codec: key order and nulls on writing; paths, positions and texts of failures on
// reading, for objects, positional arrays, three-state keys, defaults, enumerations and maps.

#include <gtest/gtest.h>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/records/envelope.hpp"

namespace qx::records::testing {

// Drives the record codec with small records declared for the purpose, first from JSON text, then
// through the response envelope and last through YAML. One record nests in another, so failure
// paths such as secrets[0].key can be checked, and a third refuses unknown keys. Most expectations
// are full texts, with line and column, so they pin the wording and the place of a failure along
// with its kind. The field list given to the record macro sets the names, the written order and
// the order of the positional form.
struct Secret {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const Secret&, const Secret&) = default;
};
QX_RECORD(Secret, (key, value))

struct Sample {
  // Has neither a default nor an optional type, so a body without it is refused.
  UserName name;
  Description description;
  std::vector<Secret> secrets;
  std::optional<Email> email;
  // The outer optional tells whether the key was there, the inner one whether it held a value. A
  // single optional would merge an absent key with an explicit null.
  std::optional<std::optional<BasePath>> base_path;
  std::optional<Decorator> decorator;
  // Keyed by the enumeration, so key texts go through the same spellings as values do, and an
  // unknown key text is refused.
  std::map<WorkerTypeDto, std::string> workers;
};
// The order here is also the order of the positional form. Seven fields are listed, which is where
// the "7 elements" in the length refusal comes from. The three defaulted names may be left out of
// a body and are then empty.
QX_RECORD(Sample, (name, description, secrets, email, base_path, decorator, workers))
QX_RECORD_DEFAULTS(Sample, "description", "secrets", "workers")

struct Strict {
  std::string a;
  // The narrow type matters: 70000 is a valid JSON integer but exceeds 32767, so it serves as the
  // out-of-range case.
  std::int16_t b;
};
QX_RECORD(Strict, (a, b))
QX_RECORD_DENY_UNKNOWN(Strict)

// A refused body's kind, "syntax: " or "data: ", and its detail.
std::string failure(std::string_view text) {
  // Reads into the larger record and folds the failure into one string. If the body is accepted
  // against expectation, the result is an empty string, so the caller's comparison fails too and
  // error() is not touched.
  auto r = from_json_text<Sample>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : (r.error().syntax ? "syntax: " : "data: ") + r.error().detail();
}

TEST(DxoCodec, ReadsAnObjectWithDefaultsAndSkipsUnknownKeys) {
  // The unknown key comes first and holds a nested array and object, so the reader has to skip a
  // whole value before it reaches the name.
  auto r = from_json_text<Sample>(R"({"id": [1, {"x": 2}], "name": "alice", "email": null})");
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(r->name.view(), "alice");
  EXPECT_EQ(r->description.view(), "");
  EXPECT_TRUE(r->secrets.empty());
  EXPECT_FALSE(r->email);
  EXPECT_FALSE(r->base_path); // absent
  EXPECT_FALSE(r->decorator);
}

TEST(DxoCodec, KeepsThreeStatesApart) {
  auto absent = from_json_text<Sample>(R"({"name": "a"})");
  auto null = from_json_text<Sample>(R"({"name": "a", "base_path": null})");
  auto value = from_json_text<Sample>(R"({"name": "a", "base_path": "/x"})");
  // All three results are checked before any is dereferenced below.
  ASSERT_TRUE(absent && null && value);
  EXPECT_FALSE(absent->base_path.has_value());
  ASSERT_TRUE(null->base_path.has_value());
  // An explicit null fills the outer optional and leaves the inner one empty.
  EXPECT_FALSE(null->base_path->has_value());
  ASSERT_TRUE(value->base_path && *value->base_path);
  EXPECT_EQ((*value->base_path)->view(), "/x");
}

TEST(DxoCodec, ReadsEnumerationsByTheirTextsAndTheOneKeyObject) {
  // A variant may be given as an object with one key and a null content, so {"p": null} means the
  // same as "p". The map keys use two different spellings, a long name and a short code.
  auto r =
      from_json_text<Sample>(R"({"name": "a", "decorator": {"p": null}, "workers": {"crontrigger": "x", "st": "y"}})");
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(r->decorator, Decorator::Publisher);
  EXPECT_EQ(r->workers.at(WorkerTypeDto::CronTrigger), "x");
  EXPECT_EQ(r->workers.at(WorkerTypeDto::StageTrigger), "y");
}

TEST(DxoCodec, ReadsThePositionalForm) {
  // Three values stand for the first three fields. The remaining four are left out and come back
  // absent or empty. The inner ["k", null] is a positional record too.
  auto r = from_json_text<Sample>(R"(["bob", "d", [["k", null]]])");
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(r->name.view(), "bob");
  EXPECT_EQ(r->description.view(), "d");
  EXPECT_EQ(r->secrets, (std::vector<Secret>{{"k", std::nullopt}}));
}

TEST(DxoCodec, RejectsBodiesWithExactTexts) {
  const std::string de = "data: ";
  const std::string pe = "syntax: ";
  struct Case {
    std::string body;
    std::string message;
  };
  // Columns count from 1 and mark where the reader stood. In {"description": "x"} column 20 is the
  // closing brace, where the missing name is known. A repeated key is refused at the end of its
  // second occurrence, also column 20, and a wrong number at its last digit. An empty body is
  // reported at column 0.
  const Case cases[] = {
      {R"({"description": "x"})", de + "missing field `name` at line 1 column 20"},
      {R"({"name": "a", "name": "b"})", de + "duplicate field `name` at line 1 column 20"},
      {R"({"name": null})", de + "name: invalid type: null, expected a string at line 1 column 13"},
      {R"({"name": 5})", de + "name: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"name\": \"a\",\n \"secrets\": [{\"key\": \"k\"}, {\"value\": \"v\"}]}",
       de + "secrets[1]: missing field `key` at line 2 column 41"},
      {R"({"name": "a", "secrets": [{"key": true}]})",
       de + "secrets[0].key: invalid type: boolean `true`, expected a string at line 1 column 38"},
      {R"({"name": "a", "secrets": [5]})",
       de + "secrets[0]: invalid type: integer `5`, expected struct Secret at line 1 column 27"},
      {R"({"name": "a", "decorator": "Publisher"})",
       de + "decorator: unknown variant `Publisher`, expected one of `P`, `p`, `publisher`, `T`, `t`, `transformer`, "
            "`S`, `s`, `subscriber` at line 1 column 38"},
      {R"({"name": "a", "workers": {"Ct": "x"}})", de + "workers: unknown variant `Ct`, expected one of `CT`, "
                                                        "`crontrigger`, `ct`, `ST`, `st`, `stagetrigger` at line 1 "
                                                        "column 30"},
      {R"({"name": "a", "email": ""})",
       de + "email: Could not parse '', expected: Invalid email address at line 1 column 25"},
      {R"({"name": "a b"})", de + "name: Could not parse 'a b', expected: User name, a [A-Za-z0-9] word of up to 100 "
                                  "characters at line 1 column 14"},
      {R"(5)", de + "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"([])", de + "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
      // More values than the record has fields: a syntax error, nested too.
      {R"(["a", "", [], null, null, null, {}, 1])",
       pe + "invalid length 8, expected fewer elements in array at line 1 column 37"},
      {R"({"name": "a", "secrets": [["k", "v", null]]})",
       pe + "secrets[0]: invalid length 3, expected fewer elements in array at line 1 column 41"},
      {R"({"name": "a"} x)", pe + "trailing characters at line 1 column 15"},
      // Read before its type is looked at: no value stands for it.
      {R"({"name": 1e999999})", pe + "name: number out of range at line 1 column 17"},
      {R"({"name": "a", "secrets": [{"key": "k", "value": -2e308}]})",
       pe + "secrets[0].value: number out of range at line 1 column 54"},
      {"", pe + "EOF while parsing a value at line 1 column 0"},
  };
  // The body is printed with a mismatch, since the loop gives no other sign of which case failed.
  for (const Case& c : cases)
    EXPECT_EQ(failure(c.body), c.message) << c.body;
}

TEST(DxoCodec, RefusesUnknownKeysWhereTheRecordSaysSo) {
  auto r = from_json_text<Strict>(R"({"a": "x", "c": 1})");
  ASSERT_FALSE(r);
  // The key is refused as soon as it is read, at column 14, its closing quote. That is before the
  // end of the object, so the missing b is not what gets reported.
  EXPECT_EQ(r.error().detail(), "unknown field `c`, expected `a` or `b` at line 1 column 14");
  auto range = from_json_text<Strict>(R"({"a": "x", "b": 70000})");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().detail(), "b: invalid value: integer `70000`, expected i16 at line 1 column 21");
}

TEST(DxoCodec, ReadsStringEscapesAndWritesThemBack) {
  auto r = from_json_text<Secret>(R"({"key": "a\"b\\c\u00e9\ud83d\ude00\n"})");
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(r->key, "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80\n");
  // Quotes, backslashes and the newline are escaped again, but the accented letter and the emoji
  // are written as plain UTF-8, so the text differs from the input that produced it.
  EXPECT_EQ(to_json_text(*r), R"({"key":"a\"b\\cé😀\n","value":null})");
}

TEST(DxoEnvelope, WritesTheEnvelopeInKeyOrderWithNulls) {
  ReqCtx context;
  context.warnings.push_back(Message{"W1", "g", "text", std::nullopt, std::nullopt, std::nullopt});
  // The monostate stands for an answer without data and is written as null. The data key stays in
  // place.
  EXPECT_EQ(to_json_text(ctx_response(std::monostate{}, context)),
            R"({"version":"1","context":{"errors":[],"warnings":[{"code":"W1","group":"g","message":"text",)"
            R"("template":null,"args":null,"link":null}],"notifications":[]},"data":null})");
  Message full{"C", "G", "M", "T {}", std::vector<std::string>{"x"}, "http://l"};
  EXPECT_EQ(to_json_text(full),
            R"({"code":"C","group":"G","message":"M","template":"T {}","args":["x"],"link":"http://l"})");
}

TEST(DxoEnvelope, WritesListAnswers) {
  ListResponse<Secret> list;
  // The length is set by hand and is separate from the len of 50 inside list_params, which is the
  // default page size of the untouched parameters. The same goes for next: "n" outside, null
  // inside.
  list.len = 1;
  list.data.push_back({"k", "v"});
  list.next = "n";
  EXPECT_EQ(to_json_text(ctx_response(list)),
            R"({"version":"1","context":{"errors":[],"warnings":[],"notifications":[]},"data":{"list_params":)"
            R"({"len":50,"filter":[],"order_by":null,"previous":null,"next":null,"pagination_id":null},"len":1,)"
            R"("data":[{"key":"k","value":"v"}],"previous":null,"previous_pagination_id":null,"next":"n",)"
            R"("next_pagination_id":null}})");
}

TEST(DxoEnvelope, WritesTimesAsEpochMilliseconds) {
  struct Times {};
  auto half = AtTime::from_millis(500).value();
  auto before = AtTime::from_millis(-1000).value();
  EXPECT_EQ(to_json_text(half), "500");
  EXPECT_EQ(to_json_text(before), "-1000");
  EXPECT_EQ(to_json_text(std::optional<AtTime>{}), "null");
}

TEST(DxoEnvelope, RequestContextsOfSessionsAndInternalRequests) {
  auto user = UserId::new_id();
  auto token = AccessTokenId::new_id();
  // Made before the internal context, which the time comparison below relies on. Equal times are
  // allowed there.
  auto a = RequestContext::for_session(token, user);
  auto b = RequestContext::for_internal();
  EXPECT_FALSE(a.internal);
  EXPECT_EQ(a.user_id, user);
  EXPECT_EQ(a.access_token_id, token);
  EXPECT_TRUE(b.internal);
  // An internal request has the default user id, yet it still gets an access token id that differs
  // from the default one.
  EXPECT_EQ(b.user_id, UserId());
  EXPECT_NE(b.access_token_id, AccessTokenId());
  // Timed by the wall clock, taking no record clock reading: a reading taken after is later still.
  EXPECT_LE(a.time, b.time);
  EXPECT_GT(qx::objects::unique_utc_now(), b.time);
}

TEST(DxoEnvelope, InternalTokenErrors) {
  struct Case {
    InternalTokenError error;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {InternalTokenError::missing(), "InternalTokenError::4010", "Missing internal token"},
      {InternalTokenError::invalid("bad signature"), "InternalTokenError::4011",
       "Invalid internal token: bad signature"},
      {InternalTokenError::mismatch(), "InternalTokenError::4012", "Internal token does not authorize this request"},
  };
  // The domain is the part of the code before "::". Each of the three errors maps to
  // NotAuthorized, whatever its code.
  for (const Case& c : cases) {
    QxError e(c.error);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.domain(), "InternalTokenError");
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.api_error(), ApiError::NotAuthorized);
  }
}

} // namespace qx::records::testing

namespace qx::records::testing {

TEST(DxoYaml, WritesRecordsInKeyOrderAndReadsThemBack) {
  // The values are picked for their YAML look: true, 5 and null would read as other types and "x:
  // y" as a mapping if left bare, so they have to be quoted. "a b" needs no quotes.
  Message m{"C", "true", "5", std::nullopt, std::vector<std::string>{"null", "a b"}, "x: y"};
  std::string yaml = to_yaml(m);
  EXPECT_EQ(yaml,
            "code: C\ngroup: \"true\"\nmessage: \"5\"\ntemplate: ~\nargs:\n  - \"null\"\n  - a b\nlink: \"x: y\"\n");
  // Reading back proves the quoting: without it the strings could return as a boolean, a number or
  // a null.
  auto back = from_yaml_text<Message>(yaml);
  ASSERT_TRUE(back) << back.error().detail();
  EXPECT_EQ(*back, m);
}

TEST(DxoYaml, ReadsRecordsFromYamlWithPositions) {
  auto r = from_yaml_text<Secret>("key: k\nvalue: 5\n");
  ASSERT_TRUE(r) << r.error().detail();
  // A bare YAML 5 is accepted for a string field and keeps its text. JSON refuses an integer in
  // such a place.
  EXPECT_EQ(r->value, "5");
  auto missing = from_yaml_text<std::vector<Secret>>("- key: a\n- value: b\n");
  ASSERT_FALSE(missing);
  // The position is where the second item's mapping starts, after the dash and the blank. It is
  // not the end of the object, as it is in JSON.
  EXPECT_EQ(missing.error().detail(), "[1]: missing field `key` at line 2 column 3");
}

} // namespace qx::records::testing
