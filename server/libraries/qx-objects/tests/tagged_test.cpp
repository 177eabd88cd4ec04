/*
 * Checks references that hold either an id or a name. A leading tilde selects the id form, other
 * text goes through the name rule of the type, and the result can be written back as text, as an
 * SQL value or as an optional list value.
 */
#include "qx/objects/lists/value_type.hpp"
#include "qx/objects/types/basic/tagged.hpp"

#include <gtest/gtest.h>

namespace tagged_test {

using namespace qx::objects;

const std::string id_text = "06bnf2v6jkm8n0u1a5q3r7s9tg";

TEST(TaggedReference, TildeAndAnIdGiveTheIdForm) {
  auto project = ProjectIdName::parse("~" + id_text);
  ASSERT_TRUE(project) << project.error().message();
  ASSERT_TRUE(project->is_id());
  EXPECT_EQ(project->id()->to_text(), id_text);
  EXPECT_EQ(project->to_string(), "~" + id_text);
  // The SQL value is the bare id; the tilde belongs to the reference's text.
  EXPECT_EQ(std::get<std::string>(project->to_sql_value()), id_text);
  // Ids are read in any letter case.
  auto upper = ProjectIdName::parse("~06BNF2V6JKM8N0U1A5Q3R7S9TG");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *project);
}

TEST(TaggedReference, AnyOtherTextIsANameUnderItsRule) {
  auto user = UserIdName::parse("alice");
  ASSERT_TRUE(user);
  ASSERT_FALSE(user->is_id());
  EXPECT_EQ(user->name()->str(), "alice");
  EXPECT_EQ(user->to_string(), "alice");
  EXPECT_EQ(user->debug(), R"(Name("alice"))");
  EXPECT_EQ(list_value_type<UserIdName>.parse("alice").value()->to_display_string(), "'alice'");

  auto bad = CollectionIdName::parse("1c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "CollectionNameError::0004");
  EXPECT_TRUE(TableIdName::parse("_any table").has_value());
}

TEST(TaggedReference, ATildeWithoutAValidIdFailsAsTheId) {
  // Once the tilde is seen, there is no falling back to a name. The last two texts are one
  // character too long, and start with z, which base32hex lacks.
  for (std::string text : {std::string("~"), std::string("~alice"), "~" + id_text + "x", "~z" + id_text.substr(1)}) {
    auto r = FunctionIdName::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().domain(), "IdError") << text;
    EXPECT_EQ(r.error().api_error(), qx::ApiError::InputError);
  }
}

TEST(TaggedReference, OptionalTextFormEscapesTheTilde) {
  auto role = RoleIdName::parse("~" + id_text).value();
  std::string text = list_value_text(std::optional<RoleIdName>(role));
  // A lone tilde means absent, so a present value starting with one gets a second.
  EXPECT_EQ(text, "~~" + id_text);
  auto read = optional_list_value_type<RoleIdName>.parse(text).value();
  EXPECT_EQ(read->to_sql_value(), role.to_sql_value());
  EXPECT_FALSE(read->is_none());
  EXPECT_TRUE(optional_list_value_type<RoleIdName>.parse("~").value()->is_none());
}

} // namespace tagged_test
