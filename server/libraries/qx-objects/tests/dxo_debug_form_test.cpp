// The pretty diagnostic form of records: nested records, optional values, lists and maps, typed
// values and enumerations in their own forms, secrets hidden.

#include "qx/objects/dxo/debug_form.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/dxo/function_bodies.hpp"
#include "qx/objects/dxo/response_payloads.hpp"

namespace qx::objects::dxo {
namespace dxo_debug_form_test {

// Holds one plain field and one optional, so that nesting and an absent value can be seen together
// inside Outer.
struct Inner {
  std::int64_t count = 0;
  std::optional<std::string> note;
};
// The names listed here are the ones debug_form prints, in this order.
QX_RECORD(Inner, (count, note))

struct Outer {
  std::string name;
  std::optional<Inner> inner;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> sizes;
  Trigger trigger;
  std::vector<Inner> none;
};
// One field for each shape of the printed form: text, optional record, list, map, enumeration and
// empty list.
QX_RECORD(Outer, (name, inner, tags, sizes, trigger, none))

TEST(DebugForm, NestsOneValuePerLineFourBlanksDeeper) {
  // Filled by position. The quotes inside the name must come out escaped, the missing note prints
  // as None, and the last list is empty to show that it stays on one line as [] while filled ones
  // open a line for each element.
  const Outer outer{"a \"b\"", Inner{3, std::nullopt}, {"x", "y"}, {{"k", 1}}, Trigger::Manual, {}};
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
  // Enabled wraps a bool but prints as the bare value, with no level of its own.
  EXPECT_EQ(debug_form(FunctionEnable{Enabled(false)}), "FunctionEnable {\n    enabled: false,\n}");
  // Both token values contain the word "secret", so one search catches a leak of either. The check
  // says nothing about what is printed in their place.
  const std::string token = debug_form(TokenResponseX{"access-secret", "refresh-secret", "Bearer", 1});
  EXPECT_EQ(token.find("secret"), std::string::npos) << token;
}

} // namespace dxo_debug_form_test
} // namespace qx::objects::dxo
