// The texts, codes and kinds of data-access errors and the detail suffix that names columns.

#include <gtest/gtest.h>

#include "qx/database/sql_error.hpp"

namespace sql_error_test {

using namespace qx::database;
using V = SqlError::Variant;

// A name is split at each triple underscore. The pieces between the first, which is the table, and
// a last piece of exactly "idx" are the columns; a name of another shape gives none.
TEST(SqlError, IndexNamesGiveTheColumnsBetweenTableAndIdx) {
  struct Case {
    std::string name;
    std::vector<std::string> columns;
  };
  // "t___a___b___idx" splits into t, a, b and idx, which leaves a and b. A double underscore does
  // not split, so "project_id__name" stays one column. The six underscores of "t______idx" are two
  // separators around an empty piece, which gives one column with an empty name, while
  // "users___idx" has nothing between its ends and gives none. Endings such as "uq" or "IDX" do
  // not count.
  std::vector<Case> cases = {
      {"users___enabled___idx", {"enabled"}},
      {"groups___project_id__name___idx", {"project_id__name"}},
      {"t___a___b___idx", {"a", "b"}},
      {"conn_meta___connection___uq", {}},
      {"users___idx", {}},
      {"users_pkey", {}},
      {"", {}},
      {"t______idx", {""}},
      {"t___a___IDX", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(index_name_columns(c.name), c.columns) << c.name;
}

// The suffix starts with a space because it is appended straight to a message. Without columns it
// is empty, even when values are bound.
TEST(SqlError, DetailSuffixQuotesColumnsAndShowsTheFirstBoundValue) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<Binding> bindings;
    std::string suffix;
  };
  // At most one value is shown, after the whole column list: with project_id and name as columns
  // and only name bound to x, the value still follows the last column. Of two bindings for the
  // same name the first wins, and names are matched by case, so "Name" finds no value for "name".
  std::vector<Case> cases = {
      {{}, {{"name", "sales"}}, ""},
      {{"name"}, {{"name", "sales"}}, " for 'name' = sales"},
      {{"project_id", "name"}, {}, " for 'project_id', 'name'"},
      {{"project_id", "name"}, {{"name", "x"}}, " for 'project_id', 'name' = x"},
      {{"name"}, {{"name", "first"}, {"name", "second"}}, " for 'name' = first"},
      {{"Name"}, {{"name", "x"}}, " for 'Name'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sql_error_detail_suffix(c.columns, c.bindings), c.suffix);
}

TEST(SqlError, EveryVariantHasItsCodeTextAndAnswer) {
  // The state "42601" does not influence the rows below, since with_driver takes the variant from
  // its caller. The text "boom" shows up only in the AnySqlError message.
  PgError driver{PgError::Kind::Statement, "boom", "42601"};
  struct Case {
    SqlError error;
    std::string code;
    std::string message;
    qx::ApiError kind;
  };
  // Rows are pushed as temporaries so that their errors can be moved in; a braced list would need
  // SqlError to be copyable.
  std::vector<Case> cases;
  cases.push_back({SqlError::entity_already_exists("Collection", " for 'name' = a"), "SqlError::0001",
                   "A Collection already exists for 'name' = a", qx::ApiError::InputError});
  cases.push_back({SqlError::with_driver(V::UniqueViolation, "Collection", " for 'name' = sales", driver),
                   "SqlError::0002", "[Collection] A record with this value already exists for 'name' = sales",
                   qx::ApiError::InputError});
  cases.push_back({SqlError::with_driver(V::ForeignKeyViolation, "Role", "", driver), "SqlError::0003",
                   "[Role] Referenced record does not exist", qx::ApiError::InputError});
  cases.push_back({SqlError::with_driver(V::NotNullViolation, "Role", " for 'name'", driver), "SqlError::0004",
                   "[Role] A required value is missing for 'name'", qx::ApiError::InputError});
  cases.push_back({SqlError::with_driver(V::CheckViolation, "Role", "", driver), "SqlError::0005",
                   "[Role] A data validation constraint was violated", qx::ApiError::InputError});
  cases.push_back({SqlError::could_not_find_entity("Function", " for 'name' = f"), "SqlError::1000",
                   "Could not find the requested Function for 'name' = f", qx::ApiError::NotFound});
  cases.push_back({SqlError::with_driver(V::RowNotFound, "Role", "", driver), "SqlError::1001",
                   "[Role] The requested entity was not found", qx::ApiError::NotFound});
  cases.push_back({SqlError::with_driver(V::AnySqlError, "Role", "", driver), "SqlError::5000",
                   "[Role] SQL error: boom", qx::ApiError::InternalError});
  cases.push_back({SqlError::type_not_found("status", "public"), "SqlError::5001",
                   "Type with name 'status' was not found in 'public'", qx::ApiError::InternalError});
  // Only the builder error's text reaches the message; "Q" and the builder's variant do not.
  cases.push_back({SqlError::query_error(qx::BuilderError{"Q", qx::BuilderError::Variant::ValidationError, "bad"}),
                   "SqlError::5002", "Error building SQL Query: bad", qx::ApiError::InternalError});
  cases.push_back({SqlError::select_versions_new(), "SqlError::5003",
                   "Cannot SELECT Versions::New directly, relative versions must be found beforehand and converted "
                   "to another form of Versions",
                   qx::ApiError::InternalError});
  cases.push_back({SqlError::dto_conversion_error(qx::BuilderError::uninitialized_field("R", "id")), "SqlError::5004",
                   "DTO conversion error: `id` must be initialized", qx::ApiError::InternalError});
  cases.push_back({SqlError::empty_condition_refused("Trigger"), "SqlError::5005",
                   "[Trigger] Refusing to run a destructive operation with no WHERE clause; pass an explicit condition",
                   qx::ApiError::InternalError});
  for (auto& c : cases) {
    // The message is read before the error is moved into the QxError, and the same text is
    // expected again afterwards, so the conversion must not alter it.
    EXPECT_EQ(c.error.message(), c.message);
    qx::QxError e(std::move(c.error));
    EXPECT_EQ(e.domain(), "SqlError");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.api_error(), c.kind) << c.code;
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(SqlError, DriverFailuresAreTheSourceOfTheirVariants) {
  PgError driver{PgError::Kind::Statement, "duplicate key", "23505"};
  auto e = SqlError::with_driver(V::UniqueViolation, "Role", "", driver);
  // Stops the test on null, as the next line dereferences the source.
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->message(), "duplicate key");
  EXPECT_EQ(SqlError::entity_already_exists("Role", "").source(), nullptr);
  // Only the start is compared: the entity, the empty suffix and the opening of the driver
  // failure. How PgError prints its fields is left open here.
  EXPECT_TRUE(e.debug().starts_with("UniqueViolation(\"Role\", \"\", PgError {")) << e.debug();
}

// For statement failures the SQLSTATE chooses the variant; for the others the failure's kind does.
// The column list comes from the column the server names or else from the constraint's name, and
// the value from the bindings.
TEST(SqlError, ClassificationFollowsSqlstateAndConnectionFailuresAreInternal) {
  struct Case {
    PgError failure;
    V variant;
    std::string message;
  };
  // The column stays empty unless a case gives one, which stands for a server that named none and
  // leaves the constraint name as the source.
  auto statement = [](std::string state, std::string constraint, std::string column = {}) {
    PgError e{PgError::Kind::Statement, "refused", std::move(state)};
    e.constraint = std::move(constraint);
    e.column = std::move(column);
    return e;
  };
  // In the first row "collections___name___idx" yields name, which is bound to sales, hence " for
  // 'name' = sales". The foreign key's name ends in "fk", so it yields no column and no suffix,
  // although project_id is bound. In the check row size is found but has no binding, so it appears
  // without a value. State 42601 falls through to AnySqlError, whose message carries the driver's
  // text and no column, even though the constraint would give one.
  std::vector<Case> cases = {
      {statement("23505", "collections___name___idx"), V::UniqueViolation,
       "[Collection] A record with this value already exists for 'name' = sales"},
      {statement("23503", "collections___project_id___fk"), V::ForeignKeyViolation,
       "[Collection] Referenced record does not exist"},
      // The column the server names wins over the constraint's.
      {statement("23502", "collections___name___idx", "project_id"), V::NotNullViolation,
       "[Collection] A required value is missing for 'project_id' = p1"},
      {statement("23514", "c___size___idx"), V::CheckViolation,
       "[Collection] A data validation constraint was violated for 'size'"},
      {statement("42601", "collections___name___idx"), V::AnySqlError, "[Collection] SQL error: refused"},
      {PgError{PgError::Kind::Connect, "connection refused", ""}, V::AnySqlError,
       "[Collection] SQL error: connection refused"},
      {PgError{PgError::Kind::Timeout, "timed out", ""}, V::AnySqlError, "[Collection] SQL error: timed out"},
      {PgError{PgError::Kind::RowNotFound, "no rows", ""}, V::RowNotFound,
       "[Collection] The requested entity was not found"},
  };
  // Every case shares these bindings, so the differences between the suffixes come from the
  // failure alone.
  std::vector<Binding> bindings = {{"name", "sales"}, {"project_id", "p1"}};
  for (auto& c : cases) {
    auto e = SqlError::from_driver_error("Collection", c.failure, bindings);
    // The expected message labels a failed comparison, because three cases share AnySqlError and
    // the variant would not tell them apart.
    EXPECT_EQ(e.variant, c.variant) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

} // namespace sql_error_test
