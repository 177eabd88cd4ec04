// The pretty diagnostic form of records: nested records, optional values, lists and maps, typed
// values and enumerations in their own forms, secrets hidden.

#include "qx/objects/dxo/debug_form.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/records/function_bodies.hpp"
#include "qx/records/response_payloads.hpp"
#include "qx/records/worker_messages.hpp"

namespace qx::records {
namespace dxo_debug_form_test {

// Checks the multi-line debug text of records, first on two small records that cover each kind of
// nesting, then on records from the library. The record macros supply the field names and their
// order, and debug_form walks the values from the outside in, adding one level of indentation for
// each. The later tests cover values with a form of their own: wrapped booleans, token holders
// that hide their contents, and variants read from JSON and shown by name.
struct Inner {
  std::int64_t count = 0;
  std::optional<std::string> note;
};
QX_RECORD(Inner, (count, note))

struct Outer {
  std::string name;
  std::optional<Inner> inner;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> sizes;
  Trigger trigger;
  // Kept empty in the test, because an empty list stays on one line as [] and does not open a
  // block.
  std::vector<Inner> none;
};
QX_RECORD(Outer, (name, inner, tags, sizes, trigger, none))

TEST(DebugForm, NestsOneValuePerLineFourBlanksDeeper) {
  // The name contains quotes, so the output must escape them. The inner record has an absent note,
  // which puts a None below a Some.
  const Outer outer{"a \"b\"", Inner{3, std::nullopt}, {"x", "y"}, {{"k", 1}}, Trigger::Manual, {}};
  // An optional adds a level of its own: "inner" stands at 4 blanks, the record inside Some( at 8
  // and its count at 12. Each entry ends with a comma, the last one too, and the closing brace of
  // the outermost record has none.
  EXPECT_EQ(debug_form(outer), "Outer {\n"
                               "    name: \"a \\\"b\\\"\",\n"
                               "    inner: Some(\n"
                               "        Inner {\n"
                               "            count: 3,\n"
                               "            note: None,\n"
                               "        },\n"
                               "    ),\n"
                               "    tags: [\n"
                               "        \"x\",\n"
                               "        \"y\",\n"
                               "    ],\n"
                               "    sizes: {\n"
                               "        \"k\": 1,\n"
                               "    },\n"
                               "    trigger: Manual,\n"
                               "    none: [],\n"
                               "}");
}

TEST(DebugForm, TypedValuesAndSecretHoldersUseTheirOwnForms) {
  // The wrapper type does not show: the field prints as a bare false.
  EXPECT_EQ(debug_form(FunctionEnable{Enabled(false)}), "FunctionEnable {\n    enabled: false,\n}");
  // Both tokens contain the word "secret", so one search covers the two of them. Renaming either
  // value without that word would weaken the test unnoticed.
  const std::string token = debug_form(TokenResponseX{"access-secret", "refresh-secret", "Bearer", 1});
  EXPECT_EQ(token.find("secret"), std::string::npos) << token;
}

// The worker's response message: enumerations by their variant names, the output as "Function"
// holding its record, each written table as its kind's name with the kind's fields.
TEST(DebugForm, WorkerResponseMessageShowsVariantsByName) {
  // The body leaves out end, error_message, exit_status and the data_bytes of the table info. The
  // first, second and last of these print as None, while exit_status prints as 0. The one-key
  // objects "Function", "NoData" and "Data" pick the variant.
  auto message = from_json_text<ResponseMessagePayload>(
      R"({"action":"start","status":"Done","start":5,"context":{"Function":{"output":[)"
      R"({"NoData":{"table":"a"}},{"Data":{"table":"b","info":{"column_count":2,"row_count":3,"schema_hash":"h"}}}]}}})");
  ASSERT_TRUE(message) << message.error().detail();
  // Fields follow the record, not the body: status came second in the JSON but is printed after
  // start and end. "Function" wraps its record in parentheses, whereas NoData and Data show their
  // fields directly in braces.
  EXPECT_EQ(debug_form(*message), "ResponseMessagePayload {\n"
                                  "    action: Start,\n"
                                  "    start: Some(\n"
                                  "        5,\n"
                                  "    ),\n"
                                  "    end: None,\n"
                                  "    status: Done,\n"
                                  "    error_message: None,\n"
                                  "    exit_status: 0,\n"
                                  "    context: Some(\n"
                                  "        Function(\n"
                                  "            FunctionOutput {\n"
                                  "                output: [\n"
                                  "                    NoData {\n"
                                  "                        table: \"a\",\n"
                                  "                    },\n"
                                  "                    Data {\n"
                                  "                        table: \"b\",\n"
                                  "                        info: TableInfo {\n"
                                  "                            column_count: 2,\n"
                                  "                            row_count: 3,\n"
                                  "                            schema_hash: \"h\",\n"
                                  "                            data_bytes: None,\n"
                                  "                        },\n"
                                  "                    },\n"
                                  "                ],\n"
                                  "            },\n"
                                  "        ),\n"
                                  "    ),\n"
                                  "}");
  // With nothing but a status in the body, the action falls back to Notify.
  auto plain = from_json_text<ResponseMessagePayload>(R"({"status":"Running"})");
  ASSERT_TRUE(plain);
  EXPECT_NE(debug_form(*plain).find("    action: Notify,\n"), std::string::npos);
}

} // namespace dxo_debug_form_test
} // namespace qx::records
