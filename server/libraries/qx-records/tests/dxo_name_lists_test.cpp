#include "qx/records/name_lists.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dxo_name_lists_test {

using namespace qx::objects;
using namespace qx::records;

std::vector<TableNameDto> names(std::initializer_list<std::string_view> texts) {
  std::vector<TableNameDto> out;
  for (auto t : texts)
    out.push_back(TableNameDto::from_stored(std::string(t)));
  return out;
}

std::vector<std::string> texts(const std::vector<TableNameDto>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    out.push_back(n.str());
  return out;
}

TEST(NameLists, EachRepeatedNameOnceAtItsSecondOccurrence) {
  struct Case {
    std::initializer_list<std::string_view> given;
    std::vector<std::string> repeated;
  };
  const Case cases[] = {
      {{"a", "b", "a", "a", "b", "c"}, {"a", "b"}},
      {{"b", "a", "a", "b"}, {"a", "b"}},
      {{}, {}},
      {{"a", "b", "c"}, {}},
      {{"a", "A"}, {}}, // names compare exactly
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(duplicate_names(names(c.given))), c.repeated);
}

TEST(NameLists, RepeatedOutputTablesFailTheRegistration) {
  EXPECT_TRUE(check_no_duplicate_tables(names({"a", "b"})).has_value());
  auto refused = check_no_duplicate_tables(names({"a", "b", "a", "b", "a"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Duplicate output tables defined: [a, b]");
  EXPECT_EQ(refused.error().code(), "RegisterFunctionError::0006");
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::InputError);
}

TEST(NameLists, TableKindsComeFromTheMapOrAreRegular) {
  using Kinds = std::optional<std::map<TableNameDto, TableType>>;
  struct Case {
    Kinds kinds;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {std::nullopt, {"R", "R"}},
      {Kinds(std::in_place), {"R", "R"}},
      {Kinds({{TableNameDto::from_stored("q"), TableType::DQSummary}}), {"R", "DQS"}},
      {Kinds({{TableNameDto::from_stored("other"), TableType::DQData}}), {"R", "R"}},
  };
  for (const auto& c : cases) {
    auto pairs = table_kinds(names({"p", "q"}), c.kinds);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first.str(), "p");
    EXPECT_EQ(pairs[1].first.str(), "q");
    EXPECT_EQ(std::string(code(pairs[0].second)), c.codes[0]);
    EXPECT_EQ(std::string(code(pairs[1].second)), c.codes[1]);
  }
}

TEST(NameLists, TriggersOfARequestAreReadAgainFromTheirText) {
  std::vector<TableTriggerDto> triggers{parse_table_trigger_dto("sales/orders").value(),
                                        parse_table_trigger_dto("items").value()};
  auto refs = trigger_references(triggers).value();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].collection->str(), "sales");
  EXPECT_EQ(refs[1].table.str(), "items");
  EXPECT_FALSE(refs[1].collection.has_value());
}

TEST(NameLists, ProjectRoleNamesJoinProjectAndSuffix) {
  auto roles = project_role_names("acme", {"admin", "dev", "view"}).value();
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].str(), "acme_admin");
  EXPECT_EQ(roles[2].str(), "acme_view");

  // A project name that makes the joined name too long fails with the role name's error.
  auto refused = project_role_names(std::string(95, 'p'), {"admin"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().domain(), "RoleNameError");
  EXPECT_TRUE(project_role_names("acme", {}).value().empty());
}

} // namespace dxo_name_lists_test
