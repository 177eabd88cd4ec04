#pragma once
// The cases of the named-statement tests: a statement's text and bound values. A relation's whole
// column list may be written "…" in the expected text (four or more quoted names in a row, qualified
// or not), so that a case pins what the statement itself decides (tables, conditions, order, limits,
// locks) and not the columns of the catalog; a text without "…" is compared whole.

#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/error.hpp"
#include "qx/queries/statement.hpp"

namespace named_statement_cases {

using qx::Result;
using qx::queries::SqlStatement;

using Texts = std::vector<std::optional<std::string>>;

struct NamedCase {
  std::string name;
  std::optional<SqlStatement> statement;
  std::string failure; // of a statement that could not be built
  std::string text;
  Texts params;
};

inline NamedCase named(std::string name, Result<SqlStatement> statement, std::string text, Texts params) {
  if (!statement)
    return {std::move(name), std::nullopt, statement.error().message(), std::move(text), std::move(params)};
  return {std::move(name), std::move(*statement), {}, std::move(text), std::move(params)};
}

inline std::ostream& operator<<(std::ostream& out, const NamedCase& c) { return out << c.name; }

inline std::string columns_elided(const std::string& text) {
  static const std::regex columns(R"re(("[a-z_]+"\.)?"[a-z_]+"(, ("[a-z_]+"\.)?"[a-z_]+"){3,})re");
  return std::regex_replace(text, columns, "…");
}

inline void expect_named(const NamedCase& c) {
  ASSERT_TRUE(c.statement.has_value()) << c.failure;
  const bool elided = c.text.find("…") != std::string::npos;
  EXPECT_EQ(elided ? columns_elided(c.statement->text) : c.statement->text, c.text) << c.statement->text;
  EXPECT_EQ(c.statement->param_texts(), c.params);
}

inline std::string case_name(const ::testing::TestParamInfo<NamedCase>& info) { return info.param.name; }

} // namespace named_statement_cases
