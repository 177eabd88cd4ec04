// The README's table of list fields names, for each list route, the fields its filters and its order
// may name, as the server's list definitions allow them, all of them and in their order.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/queries/lists/definitions.hpp"
#include "qx/testing/readme.hpp"

namespace readme_lists_test {

using qx::objects::ListDefinition;
namespace capability = qx::objects::list_capability;

// The table row whose first cell is `first`, whole; empty when there is none.
std::string row(const std::string& text, const std::string& first) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("| " + first + " |"))
      return line;
  return {};
}

// The fields of a definition that can do what is asked, each between backquotes, joined by ", ".
std::string fields(const ListDefinition& definition, std::uint8_t what) {
  std::string out;
  for (const auto& field : definition.fields)
    if (field.can(what))
      out += (out.empty() ? "`" : ", `") + std::string(field.name) + "`";
  return out;
}

TEST(Readme, NamesTheFilterAndOrderFieldsOfEveryList) {
  const std::string text = qx::testing::readme();
  ASSERT_FALSE(text.empty()) << "QX_SOURCE_DIR names no folder with the README";
  struct Case {
    std::string routes;
    const ListDefinition* definition;
  };
  using namespace qx::objects;
  const Case cases[] = {
      {"`GET /api/v1/projects`", &project_list_definition},
      {"`GET /api/v1/collections`", &collection_list_definition},
      {"`GET .../groups`", &group_list_definition},
      {"`GET /api/v1/users`", &user_list_definition},
      {"`GET /api/v1/roles`", &role_list_definition},
      {"`GET .../roles/{role}/users`", &user_role_list_definition},
      {"`GET .../roles/{role}/permissions`", &permission_list_definition},
      {"`GET .../functions` (both)", &function_list_definition},
      {"`GET .../functions/{function}/history`", &function_version_list_definition},
      {"`GET .../functions/{function}/patches`", &function_patch_list_definition},
      {"`GET .../tables` (both)", &table_list_definition},
      {"`GET .../tables/{table}/data-versions`", &table_data_version_list_definition},
      {"`GET .../executions` (all three)", &execution_list_definition},
      {"`GET /api/v1/function-runs`", &function_run_list_definition},
      {"`GET /api/v1/transactions`", &transaction_list_definition},
      {"`GET .../kelvane`", &kelvane_list_definition},
      {"`GET /api/v1/workers`", &worker_list_definition},
  };
  for (const Case& c : cases) {
    const std::string expected = "| " + c.routes + " | " + fields(*c.definition, capability::filter) + " | " +
                                 fields(*c.definition, capability::filter_like) + " | " +
                                 fields(*c.definition, capability::order_by) + " |";
    EXPECT_EQ(row(text, c.routes), expected);
  }
}

} // namespace readme_lists_test
