#pragma once
// A freshly installed catalog on the test cluster per test, statements run on it as the owner with
// every project visible, rows returned as texts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/queries/statement.hpp"
#include "qx/testing/catalog.hpp"

namespace qx::queries::testing {

using namespace qx::database;
using Rows = std::vector<std::vector<std::string>>;

class CatalogStatements : public ::testing::Test {
protected:
  void SetUp() override { catalog_ = qx::testing::TestCatalog::installed("qs"); }

  void sql(const std::string& statements) const { catalog_.sql(statements); }

  // Every row of a built statement, each value as text ("<null>" for NULL).
  Rows rows(const SqlStatement& statement) const { return catalog_.texts(statement.text, statement.param_texts()); }

  // Two projects with a group each; in the first a collection, a function, an execution and a
  // transaction.
  void seed_work() const { sql(qx::testing::two_projects_sql()); }

  qx::testing::TestCatalog catalog_;
};

} // namespace qx::queries::testing
