// Statements that PostgreSQL refuses, classified into data-access errors with the columns and
// values the server's report and the statement's bindings name.

#include <unistd.h>

#include <gtest/gtest.h>

#include "qx/database/pg.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"

namespace sql_error_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
using qx::testing::run_async;
using V = SqlError::Variant;

// The names of the constraints matter as much as the tables: the expected messages take their
// column label from them. "groups___project_id__name___idx" yields 'project_id__name' and
// "groups___size___idx" yields 'size', while the names ending in ___fk and ___uq and the primary
// key's default name yield no label.
class SqlErrorDb : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The process id keeps concurrent runs in separate schemas.
    schema_ = "sqlerr_" + std::to_string(::getpid());
    std::string s = schema_;
    // The search_path set here ends with this script's connection, which is why refusal() sets it
    // again. The rows p1 and g1 are what the later statements collide with or refer to.
    run_script("DROP SCHEMA IF EXISTS " + s + " CASCADE; CREATE SCHEMA " + s + "; SET search_path TO " + s +
               "; CREATE TABLE projects (id text PRIMARY KEY);"
               "CREATE TABLE groups (id text PRIMARY KEY, project_id text NOT NULL CONSTRAINT "
               "groups___project_id___fk REFERENCES projects(id), name text NOT NULL, size int CONSTRAINT "
               "groups___size___idx CHECK (size > 0), note text);"
               "CREATE UNIQUE INDEX groups___project_id__name___idx ON groups (project_id, name);"
               "CREATE UNIQUE INDEX groups___note___uq ON groups (note);"
               "INSERT INTO projects VALUES ('p1');"
               "INSERT INTO groups VALUES ('g1', 'p1', 'sales', 1, 'n1');");
  }
  static void TearDownTestSuite() { run_script("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"); }

  static void run_script(const std::string& sql) {
    run_async([&]() -> asio::awaitable<int> {
      const auto& pg = qx::testing::postgres();
      auto c = (co_await PgConnection::connect(pg.settings(pg.owner_role, pg.owner_password), 5s)).value();
      (co_await c->execute_script(sql)).value();
      co_return 0;
    });
  }

  // The driver failure of one statement run in the test's schema.
  static PgError refusal(const std::string& sql) {
    return run_async([&]() -> asio::awaitable<PgError> {
      const auto& pg = qx::testing::postgres();
      // A fresh connection for each statement, without an explicit transaction: a refused
      // statement stores nothing, so the cases do not depend on their order.
      auto c = (co_await PgConnection::connect(pg.settings(pg.owner_role, pg.owner_password), 5s)).value();
      (co_await c->execute_script("SET search_path TO " + schema_)).value();
      auto r = co_await c->query(sql);
      // A statement that unexpectedly succeeds has no error to return. It is reported with kind
      // Io, which fails the caller's check for kind Statement and shows this text.
      if (r)
        co_return PgError{PgError::Kind::Io, "statement succeeded", ""};
      co_return r.error();
    });
  }

  // Filled in SetUpTestSuite before any statement runs and read by refusal() and the teardown.
  static inline std::string schema_;
};

TEST_F(SqlErrorDb, RefusedStatementsMapToTheirVariantAndDescription) {
  // For AnySqlError the message stays empty, since the text comes from the server and just its
  // beginning is compared.
  struct Case {
    std::string sql;
    V variant;
    std::string message;
  };
  // Three different unique rules are hit in turn: the pair (p1, sales), the primary key g1 and the
  // note n1. Only the first has a label in its message, and no value follows it because no binding
  // is called project_id__name.
  std::vector<Case> cases = {
      {"INSERT INTO groups VALUES ('g2', 'p1', 'sales', 1, 'n2')", V::UniqueViolation,
       "[Group] A record with this value already exists for 'project_id__name'"},
      {"INSERT INTO groups VALUES ('g1', 'p1', 'other', 1, 'n3')", V::UniqueViolation,
       "[Group] A record with this value already exists"},
      {"INSERT INTO groups VALUES ('g3', 'p1', 'third', 1, 'n1')", V::UniqueViolation,
       "[Group] A record with this value already exists"},
      {"INSERT INTO groups VALUES ('g4', 'nope', 'fourth', 1, 'n4')", V::ForeignKeyViolation,
       "[Group] Referenced record does not exist"},
      // The server names the column of a not-null violation.
      {"INSERT INTO groups VALUES ('g5', 'p1', NULL, 1, 'n5')", V::NotNullViolation,
       "[Group] A required value is missing for 'name' = unnamed"},
      {"INSERT INTO groups VALUES ('g6', 'p1', 'sixth', 0, 'n6')", V::CheckViolation,
       "[Group] A data validation constraint was violated for 'size' = 0"},
      {"SELECT * FROM no_such_table", V::AnySqlError, ""},
      {"SELEKT 1", V::AnySqlError, ""},
  };
  // The values in the messages come from here and not from the SQL: the not-null case sends NULL,
  // yet its message says 'name' = unnamed. A binding is used when its name equals the column
  // label.
  std::vector<Binding> bindings = {{"name", "unnamed"}, {"size", "0"}};
  for (const auto& c : cases) {
    PgError failure = refusal(c.sql);
    // Stops the test at a connection failure or an accepted statement, which would make the
    // classification below meaningless.
    ASSERT_EQ(failure.kind, PgError::Kind::Statement) << c.sql << ": " << failure.text;
    auto e = SqlError::from_driver_error("Group", failure, bindings);
    EXPECT_EQ(e.variant, c.variant) << c.sql;
    if (c.variant == V::AnySqlError)
      EXPECT_TRUE(e.message().starts_with("[Group] SQL error: ERROR:")) << e.message();
    else
      EXPECT_EQ(e.message(), c.message) << c.sql;
  }
}

TEST_F(SqlErrorDb, TheServerReportCarriesTableConstraintAndDetail) {
  // The same collision as the first case above, looked at before classification. 23505 is
  // PostgreSQL's code for a unique violation, and a plain unique index is reported in the
  // constraint field under its own name.
  PgError failure = refusal("INSERT INTO groups VALUES ('g2', 'p1', 'sales', 1, 'n2')");
  EXPECT_EQ(failure.sqlstate, "23505");
  EXPECT_EQ(failure.table, "groups");
  EXPECT_EQ(failure.constraint, "groups___project_id__name___idx");
  ASSERT_TRUE(failure.detail.has_value());
  // The detail repeats the refused values, p1 and sales, which the message built for the same
  // failure in the test above leaves out.
  EXPECT_EQ(*failure.detail, "Key (project_id, name)=(p1, sales) already exists.");
}

TEST_F(SqlErrorDb, AnsweredAsInputErrorsOrHiddenInternalErrors) {
  // No bindings are passed here; the variant and the code do not depend on them.
  const qx::QxError unique = qx::QxError::from_sql_error(
      SqlError::from_driver_error("Group", refusal("INSERT INTO groups VALUES ('g2', 'p1', 'sales', 1, 'n2')")));
  EXPECT_EQ(unique.domain(), "SqlError");
  EXPECT_EQ(unique.code(), "SqlError::0002");
  EXPECT_EQ(unique.api_error(), qx::ApiError::InputError);
  // The original SqlError can still be reached by type inside the general error, so callers can
  // act on the variant after the conversion.
  ASSERT_TRUE(unique.get_if<SqlError>());
  EXPECT_EQ(unique.get_if<SqlError>()->variant, SqlError::Variant::UniqueViolation);
  // A missing table is not something the input can cause, so it is answered as an internal error
  // under the general code 5000, while the unique violation counts as an input error.
  const qx::QxError other =
      qx::QxError::from_sql_error(SqlError::from_driver_error("Group", refusal("SELECT * FROM no_such_table")));
  EXPECT_EQ(other.domain(), "SqlError");
  EXPECT_EQ(other.code(), "SqlError::5000");
  EXPECT_EQ(other.api_error(), qx::ApiError::InternalError);
}

} // namespace sql_error_test
