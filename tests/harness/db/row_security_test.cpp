// The test cluster must behave like production: the application role is subject to row-level
// security, so a policy keyed on a per-transaction setting really hides rows.

#include <libpq-fe.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "qx/testing/postgres.hpp"

namespace row_security_test {

struct PgDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, PgDeleter>;

Conn connect(const std::string& conninfo) {
  // libpq hands back a connection object even when connecting fails, so the error text can be read
  // from it and PQfinish is still due. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  Conn c(PQconnectdb(conninfo.c_str()));
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  return c;
}

// Runs SQL and returns the first column of every row.
std::vector<std::string> query(PGconn* c, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.c_str()), &PQclear);
  auto status = PQresultStatus(r.get());
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(c);
  std::vector<std::string> rows;
  // A command without a result set, such as BEGIN or CREATE, has zero tuples and gives an empty
  // vector. A failed statement does too, after the expectation above has reported it. An SQL NULL
  // arrives as an empty string.
  for (int i = 0; i < PQntuples(r.get()); ++i)
    rows.emplace_back(PQgetvalue(r.get(), i, 0));
  return rows;
}

class RowSecurity : public ::testing::Test {
protected:
  void SetUp() override {
    const auto& pg = qx::testing::postgres();
    owner_ = connect(pg.owner());
    // Clears what an interrupted run with the same process id may have left behind; otherwise
    // CREATE SCHEMA would fail.
    query(owner_.get(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    query(owner_.get(), "CREATE SCHEMA " + schema_);
    query(owner_.get(), "CREATE TABLE " + schema_ + ".items (project text NOT NULL, name text NOT NULL)");
    query(owner_.get(), "INSERT INTO " + schema_ + ".items VALUES ('a', 'a1'), ('a', 'a2'), ('b', 'b1')");
    query(owner_.get(), "ALTER TABLE " + schema_ + ".items ENABLE ROW LEVEL SECURITY");
    // The second argument of current_setting makes an unknown setting yield NULL instead of an
    // error. Comparing project with NULL is not true, so the policy hides the row.
    query(owner_.get(),
          "CREATE POLICY by_project ON " + schema_ + ".items USING (project = current_setting('qx.project', true))");
    query(owner_.get(), "GRANT USAGE ON SCHEMA " + schema_ + " TO " + pg.app_role);
    query(owner_.get(), "GRANT SELECT ON " + schema_ + ".items TO " + pg.app_role);
  }
  void TearDown() override { query(owner_.get(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"); }

  // The process id keeps test processes that run at the same time on one cluster out of each
  // other's schema.
  std::string schema_ = "rls_smoke_" + std::to_string(::getpid());
  Conn owner_;
};

TEST_F(RowSecurity, ApplicationRoleSeesOnlyRowsOfItsProject) {
  const auto& pg = qx::testing::postgres();
  Conn app = connect(pg.app());
  // Superusers and roles with BYPASSRLS skip policies, so either flag being true would make the
  // row checks below meaningless. Two false flags joined as text read "falsefalse".
  EXPECT_EQ(query(app.get(), "SELECT rolsuper::text || rolbypassrls::text FROM pg_roles WHERE rolname = current_user"),
            std::vector<std::string>{"falsefalse"});

  // SET LOCAL lasts until the end of the transaction and has no effect outside one, so the
  // explicit BEGIN is required.
  query(app.get(), "BEGIN");
  query(app.get(), "SET LOCAL qx.project = 'a'");
  EXPECT_EQ(query(app.get(), "SELECT name FROM " + schema_ + ".items ORDER BY name"),
            (std::vector<std::string>{"a1", "a2"}));
  query(app.get(), "COMMIT");

  // The setting ended with the transaction: nothing is visible without it.
  EXPECT_TRUE(query(app.get(), "SELECT name FROM " + schema_ + ".items").empty());

  // The owner of the table is not subject to the policy.
  EXPECT_EQ(query(owner_.get(), "SELECT count(*)::text FROM " + schema_ + ".items"), std::vector<std::string>{"3"});
}

TEST_F(RowSecurity, PasswordsAreCheckedOnTheSocket) {
  const auto& pg = qx::testing::postgres();
  Conn ok(PQconnectdb(pg.conninfo(pg.app_role, pg.app_password).c_str()));
  EXPECT_EQ(PQstatus(ok.get()), CONNECTION_OK) << PQerrorMessage(ok.get());
  // Calls PQconnectdb directly, since connect() would record the expected refusal as a test
  // failure.
  Conn bad(PQconnectdb(pg.conninfo(pg.app_role, "wrong").c_str()));
  EXPECT_EQ(PQstatus(bad.get()), CONNECTION_BAD);
  EXPECT_THAT(PQerrorMessage(bad.get()), ::testing::HasSubstr("password authentication failed"));
}

} // namespace row_security_test
