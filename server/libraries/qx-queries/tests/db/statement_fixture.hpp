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
  void seed_work() const {
    sql(R"(
      INSERT INTO projects VALUES ('p1', 'one', '', '/p1', now(), 'u', now(), 'u', NULL),
                                  ('p2', 'two', '', '/p2', now(), 'u', now(), 'u', NULL);
      INSERT INTO groups VALUES ('g1', 'p1', 'g', '', now(), 'u', now(), 'u', false),
                                ('g2', 'p2', 'g', '', now(), 'u', now(), 'u', false);
      INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                               modified_by_id, group_id, collection_type)
        VALUES ('c1', 'p1', 'c', '', now(), 'u', now(), 'u', 'g1', 'T');
      INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                             stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id,
                             status)
        VALUES ('fv1', 'p1', 'c1', 'f', '', 'P', '{}', 'f1', 's', '/s', 'v', 'b', 'x', now(), 'u', 'A');
      INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on, triggered_by_id)
        VALUES ('e1', 'p1', 'c1', 'fv1', now(), '00000000000000000000000004');
      INSERT INTO transactions VALUES ('t1', 'p1', 'c1', 'e1', 'F', 'k', now(), 'u', 'g1');
    )");
  }

  qx::testing::TestCatalog catalog_;
};

} // namespace qx::queries::testing
