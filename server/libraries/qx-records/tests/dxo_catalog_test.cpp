// The JSON forms of the catalog read records: key order, nulls and encodings.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qx/records/catalog.hpp"

namespace qx::records::testing {
namespace dxo_catalog_test {

// Compares the exact JSON text of hand-built catalog records, so a moved key, a dropped null or a
// changed encoding fails a test. The records are filled by position, which ties each initialiser
// list to the field order of its record. An execution is checked key by key instead and is also
// read back from its text, and a key-value pair adds its debug form and two refused bodies. The
// small helpers here turn literals into ids and times and unwrap the result at once, so they are
// meant for literals known to parse.
Id id_of(std::string_view text) { return parse_id_base32hex(text).value(); }
// Takes milliseconds since the epoch and accepts negative counts: -1000 is one second before it.
UtcDateTime at(std::int64_t ms) { return utc_from_millis(ms).value(); }

// Two different ids, so that a record which swapped its own id with a user's or a role's would
// show it in the expected text.
const std::string a = "00000000000000000000000004";
const std::string b = "00000000000000000000000008";

TEST(DxoCatalog, RoleWithoutProjectWritesNull) {
  // The empty description and the missing project are different cases: the first is written as "",
  // the second as null.
  Role role{RoleId(id_of(a)), "viewers",        "",           at(1000), UserId(id_of(b)), at(-1000),
            UserId(id_of(b)), RoleKind::Custom, std::nullopt, false,    "admin",          "admin"};
  EXPECT_EQ(to_json_text(role),
            R"({"id":"00000000000000000000000004","name":"viewers","description":"","created_on":1000,)"
            R"("created_by_id":"00000000000000000000000008","modified_on":-1000,)"
            R"("modified_by_id":"00000000000000000000000008","kind":"custom","project_id":null,"fixed":false,)"
            R"("created_by":"admin","modified_by":"admin"})");
}

TEST(DxoCatalog, PermissionWithoutEntityWritesBothNulls) {
  Permission p{PermissionId(id_of(a)),
               RoleId(id_of(b)),
               "sys_admin",
               "system",
               std::nullopt,
               UserId(id_of(b)),
               at(5),
               true,
               "admin",
               "sys_admin",
               std::nullopt};
  // The absent entity leaves two nulls that are not neighbours: entity_id in the middle and the
  // entity's name as the last key.
  EXPECT_EQ(to_json_text(p),
            R"({"id":"00000000000000000000000004","role_id":"00000000000000000000000008",)"
            R"("permission_type":"sys_admin","entity_type":"system","entity_id":null,)"
            R"("granted_by_id":"00000000000000000000000008","granted_on":5,"fixed":true,"granted_by":"admin",)"
            R"("role":"sys_admin","entity":null})");
}

TEST(DxoCatalog, ConnectionWithoutConnection) {
  // An absent connection is a JSON null, while empty name lists stay [] and do not turn into null.
  ConnectionRead none{std::nullopt, nullptr, {}, {}};
  EXPECT_EQ(to_json_text(none), R"({"id":null,"connection":null,"secret_names":[],"var_names":[]})");
  ConnectionRead some{ConnectionId(id_of(a)), boost::json::parse(R"({"kind":"s3","region":"eu"})"), {"key"}, {"v"}};
  EXPECT_EQ(to_json_text(some), R"({"id":"00000000000000000000000004","connection":{"kind":"s3","region":"eu"},)"
                                R"("secret_names":["key"],"var_names":["v"]})");
}

TEST(DxoCatalog, ExecutionNotStarted) {
  Execution e{ExecutionId::parse("ep20250115-42").value(),
              std::nullopt,
              CollectionId(id_of(a)),
              FunctionId(id_of(b)),
              FunctionVersionId::parse("fv20250115-7").value(),
              at(1736900000000),
              UserId(id_of(a)),
              TriggerType::Manual,
              std::nullopt,
              "sales",
              false,
              "load",
              "alice",
              "p",
              ProjectId(id_of(b)),
              std::nullopt,
              std::nullopt,
              ExecutionStatus::Scheduled,
              {{LogicalFunctionRunStatus::Scheduled, 2}}};
  // The value must outlive the reference taken from it on the next line, so it is kept in a
  // variable of its own.
  boost::json::value json = to_json(e);
  const boost::json::object& o = json.as_object();
  // A Boost.JSON object iterates in insertion order, so collecting the keys shows the order in
  // which the record writes them.
  std::vector<std::string> keys;
  for (const auto& kv : o)
    keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "collection_id", "function_id", "function_version_id",
                                      "triggered_on", "triggered_by_id", "trigger_type", "external_uid", "collection",
                                      "collection_deleted", "function", "triggered_by", "project", "project_id",
                                      "started_on", "ended_on", "status", "function_run_status_count"}));
  EXPECT_TRUE(o.at("name").is_null());
  EXPECT_TRUE(o.at("started_on").is_null());
  EXPECT_TRUE(o.at("ended_on").is_null());
  // Enumerations are written as their short codes. The same code serves as a map key below, where
  // two scheduled runs become {"S":2}.
  EXPECT_EQ(o.at("trigger_type"), "M");
  EXPECT_EQ(o.at("status"), "S");
  EXPECT_EQ(o.at("function_run_status_count"), boost::json::parse(R"({"S":2})"));
  // The round trip goes through text, not just through the value, so the short codes, nulls and
  // the count map must all be readable as well as writable.
  auto back = read<Execution>(parse_json(boost::json::serialize(json)).value());
  ASSERT_TRUE(back) << back.error().detail();
  EXPECT_EQ(*back, e);
}

TEST(DxoCatalog, RegistryIdIsAnInteger) {
  // The payload is a string that happens to hold JSON. It is written as an escaped string, not as
  // a nested object.
  RegistryRead r{"skill", true, "doc-1", R"({"a":1})", false, at(0), true, std::nullopt, true, 42};
  EXPECT_EQ(to_json_text(r),
            R"({"kind":"skill","system":true,"doc_id":"doc-1","payload":"{\"a\":1}","tombstone":false,)"
            R"("updated_on":0,"needs_embedding":true,"embedded_on":null,"enabled":true,"id":42})");
}

TEST(DxoCatalog, KeyValueShowsNoValueInItsDebugForm) {
  KeyValue kv{"password", "hunter2"};
  // Only the debug form hides the value. The JSON form below still carries it in full, because
  // that is the answer itself.
  EXPECT_EQ(fmt::format("{}", kv), R"(KeyValue { key: "password", value: <redacted> })");
  // An absent value is shown as None, so the debug form still tells whether there was anything to
  // hide.
  EXPECT_EQ(fmt::format("{}", KeyValue{"k", std::nullopt}), R"(KeyValue { key: "k", value: None })");
  EXPECT_EQ(to_json_text(kv), R"({"key":"password","value":"hunter2"})");
  auto missing = from_json_text<KeyValue>(R"({"value":"x"})");
  ASSERT_FALSE(missing);
  // A missing field is noticed when the object ends: column 13 is the closing brace of
  // {"value":"x"}.
  EXPECT_EQ(missing.error().detail(), "missing field `key` at line 1 column 13");
  auto wrong = from_json_text<std::vector<KeyValue>>(R"([1])");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail(), "[0]: invalid type: integer `1`, expected struct KeyValue at line 1 column 2");
}

} // namespace dxo_catalog_test
} // namespace qx::records::testing
