#pragma once
// A freshly installed catalog on the test cluster per test, statements run on it as the owner with
// every project visible, rows returned as texts.

#include <atomic>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "qx/database/component.hpp"
#include "qx/queries/statement.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"

namespace qx::queries::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using Rows = std::vector<std::vector<std::string>>;

class CatalogStatements : public ::testing::Test {
protected:
  void SetUp() override {
    static std::atomic<int> n = 0;
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++n);
    params_ = {"qs_" + suffix, "qs_owner_" + suffix, "pw_" + suffix, "qs_app_" + suffix};
    const auto& pg = qx::testing::postgres();
    qx::testing::run_async([&]() -> asio::awaitable<int> {
      const PoolOptions options;
      const std::vector<std::string> no_statements;
      auto server = (co_await PgPool::open(pg.settings(pg.superuser, ""), options, no_statements)).value();
      auto provisioned = co_await provision_component(*server, params_);
      if (!provisioned)
        throw std::runtime_error(provisioned.error().message());
      Statements on_schema = {"SET search_path TO " + quote_identifier(params_.schema)};
      auto pool = (co_await PgPool::open(owner(), options, on_schema)).value();
      ComponentConnection conn{params_.app_role, params_.schema, pool};
      auto tx = (co_await PgTransaction::begin((co_await pool->acquire()).value())).value();
      std::vector<PgParam> setting{std::string(qx::schema::admin_password_hash_setting), "$argon2id$unused"};
      (co_await tx.connection().query("SELECT set_config($1, $2, true)", setting)).value();
      auto installed =
          co_await upgrade_component(conn, tx.connection(), qx::schema::apiserver_component().schema_source());
      if (!installed)
        throw std::runtime_error(installed.error().message());
      (co_await tx.commit()).value();
      co_return 0;
    });
  }

  PgSettings owner() const { return qx::testing::postgres().settings(params_.owner, params_.owner_password); }

  asio::awaitable<std::unique_ptr<PgConnection>> connect() const {
    auto c = (co_await PgConnection::connect(owner(), 5s)).value();
    auto set = co_await c->execute_script("SET search_path TO " + quote_identifier(params_.schema) +
                                          "; SELECT set_config('app.bypass_rls', 'on', false)");
    if (!set)
      throw std::runtime_error(set.error().text);
    co_return c;
  }

  void sql(const std::string& statements) const {
    qx::testing::run_async([&]() -> asio::awaitable<int> {
      auto c = co_await connect();
      auto r = co_await c->execute_script(statements);
      if (!r)
        throw std::runtime_error(r.error().text + " in " + statements);
      co_return 0;
    });
  }

  // Every row of a built statement, each value as text ("<null>" for NULL).
  Rows rows(const SqlStatement& statement) const {
    return qx::testing::run_async([&]() -> asio::awaitable<Rows> {
      auto c = co_await connect();
      std::vector<PgParam> params = statement.param_texts();
      auto result = co_await c->query(statement.text, params);
      if (!result)
        throw std::runtime_error(result.error().text + " in " + statement.text);
      Rows out;
      for (int i = 0; i < result->rows(); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < result->columns(); ++j)
          row.push_back(result->is_null(i, j) ? "<null>" : std::string(result->value(i, j)));
        out.push_back(std::move(row));
      }
      co_return out;
    });
  }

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

  ProvisionParams params_;
};

} // namespace qx::queries::testing
