// The README's table of the codes in the answers lists, for each field, the codes and names of the
// enumeration the server writes into that field, all of them and in their order; its table of
// decorators lists the forms a registration accepts.
#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qx/objects/enums.hpp"
#include "qx/testing/readme.hpp"

namespace readme_codes_test {

using Listed = std::vector<std::pair<std::string, std::string>>; // (code, name)

// The cells of the table row whose first cell is `first`; none when there is no such row.
std::vector<std::string> row(const std::string& text, const std::string& first) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| " + first + " |"))
      continue;
    std::vector<std::string> cells;
    std::size_t from = 1;
    for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
      cells.push_back(line.substr(from + 1, bar - from - 2));
    return cells;
  }
  return {};
}

// The texts between backquotes in a cell, each with the word that follows it.
Listed quoted(const std::string& cell) {
  Listed out;
  for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string::npos)
      break;
    std::size_t word = close + 1;
    while (word < cell.size() && cell[word] == ' ')
      ++word;
    std::size_t end = word;
    while (end < cell.size() && std::isalpha(static_cast<unsigned char>(cell[end])))
      ++end;
    out.emplace_back(cell.substr(open + 1, close - open - 1), cell.substr(word, end - word));
    open = close;
  }
  return out;
}

template <class E> Listed declared() {
  Listed out;
  for (const auto& v : qx::objects::enum_variants<E>())
    out.emplace_back(std::string(v.code), std::string(v.name));
  return out;
}

TEST(Readme, ListsEveryCodeOfTheFieldsItNamesWithItsName) {
  const std::string text = qx::testing::readme();
  ASSERT_FALSE(text.empty()) << "README.md not found under QX_SOURCE_DIR";
  using namespace qx::objects;
  const std::vector<std::pair<std::string, Listed>> fields = {
      {"executions' `status`", declared<ExecutionStatus>()},
      {"transactions' `status`", declared<TransactionStatus>()},
      {"runs' `status`", declared<LogicalFunctionRunStatus>()},
      {"runs' `physical_status` (their current attempt)", declared<PhysicalFunctionRunStatus>()},
      {"workers' `status`", declared<WorkerStatus>()},
      {"workers' `message_status`", declared<WorkerMessageStatus>()},
      {"workers' `worker_type`", declared<WorkerType>()},
      {"executions' `trigger_type`", declared<TriggerType>()},
      {"functions' `status` (tables' and triggers' too)", declared<FunctionStatus>()},
  };
  for (const auto& [field, codes] : fields) {
    const auto cells = row(text, field);
    ASSERT_EQ(cells.size(), 2u) << "no row for " << field;
    EXPECT_EQ(quoted(cells[1]), codes) << field;
  }
}

TEST(Readme, ListsTheDecoratorsWithTheFormsARegistrationAccepts) {
  const std::string text = qx::testing::readme();
  ASSERT_FALSE(text.empty()) << "README.md not found under QX_SOURCE_DIR";
  for (const auto& v : qx::objects::enum_variants<qx::objects::Decorator>()) {
    std::string name(v.name);
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    const auto cells = row(text, name);
    ASSERT_EQ(cells.size(), 4u) << "no row for " << name;
    EXPECT_EQ(quoted(cells[1]), (Listed{{std::string(v.code), ""}})) << name;
    std::vector<std::string> forms, accepted;
    for (std::string_view form : v.json.view())
      forms.emplace_back(form);
    for (const auto& [form, word] : quoted(cells[2]))
      accepted.push_back(form);
    EXPECT_EQ(accepted, forms) << name;
  }
}

} // namespace readme_codes_test
