// Dated identifiers read from text columns of real result rows: their own kind and the 26-character
// form decode; another kind's text or a column that is not text fails naming the column.

#include <gtest/gtest.h>

#include "qx/database/row.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"

namespace identifiers_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::database;
namespace o = qx::objects;

// Reads identifiers out of real result rows and checks which texts each id type accepts. This
// helper opens a connection for one query and returns its rows in binary format; the template
// below then decodes one row's columns as a given id type, and the test at the end calls it for
// five types. The rows are read after the connection is gone, so they must not depend on it.
PgRows run(const std::string& sql) {
  return qx::testing::run_async([&]() -> asio::awaitable<PgRows> {
    const auto& pg = qx::testing::postgres();
    auto c = (co_await PgConnection::connect(pg.settings(pg.app_role, pg.app_password), 5s)).value();
    co_return (co_await c->query(sql, {}, PgFormat::Binary)).value();
  });
}

// Takes an id text of the type itself and one of another kind. Both are spliced into the SQL
// between single quotes, so neither may contain one.
template <class Id> void check_kind(const std::string& dated, const std::string& other_kind) {
  SCOPED_TRACE(std::string(Id::type_name));
  // Used unchanged for each id type, as this 26-character form has no prefix naming a kind.
  const std::string legacy = "06abcdefghijklmnopqrstuv00";
  PgRows rows = run("SELECT '" + dated + "'::text AS a, '" + legacy + "'::text AS b, '" + other_kind +
                    "'::text AS c, 'short'::text AS d, 7::int8 AS e");

  PgResultOf<Id> own = read_column<Id>(rows, 0, "a");
  ASSERT_TRUE(own.has_value()) << own.error().text;
  EXPECT_EQ(own->text(), dated);
  EXPECT_FALSE(own->is_legacy());

  PgResultOf<Id> old = read_column<Id>(rows, 0, "b");
  ASSERT_TRUE(old.has_value()) << old.error().text;
  EXPECT_TRUE(old->is_legacy());

  // Both columns are text, so the type check passes and the failure comes from parsing the value.
  for (const char* column : {"c", "d"}) {
    PgResultOf<Id> bad = read_column<Id>(rows, 0, column);
    ASSERT_FALSE(bad.has_value()) << column;
    EXPECT_EQ(bad.error().kind, PgError::Kind::Decode);
    EXPECT_EQ(bad.error().column, column);
    // column is a const char*; wrapping the literal in a std::string makes this compare
    // characters, not pointers.
    const std::string text = column == std::string("c") ? other_kind : "short";
    // the parse failure is the cause
    EXPECT_NE(bad.error().text.find(Id::parse(text).error().message()), std::string::npos) << bad.error().text;
  }

  // Here the SQL type itself is refused, and the error must name both the column and that type.
  PgResultOf<Id> number = read_column<Id>(rows, 0, "e");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().column, "e");
  EXPECT_NE(number.error().text.find("SQL type `INT8`"), std::string::npos) << number.error().text;
}

TEST(DatedIdColumns, EachKindDecodesItsOwnFormOnly) {
  // The pairs below are close on purpose: "pfr20250115-0000000042" ends with a complete "fr" id,
  // and "pdv" likewise contains "dv". Trying them in both directions shows that the prefix is
  // matched whole.
  check_kind<o::FunctionVersionId>("fv20250115-0000000042", "fr20250115-0000000042");
  check_kind<o::LogicalFunctionRunId>("fr20250115-0000000042", "pfr20250115-0000000042");
  check_kind<o::PhysicalFunctionRunId>("pfr20250115-0000000042", "fr20250115-0000000042");
  check_kind<o::LogicalTableDataVersionId>("dv20250115-0000000042", "pdv20250115-0000000042");
  check_kind<o::PhysicalTableDataVersionId>("pdv20250115-0000000042", "dv20250115-0000000042");
}

} // namespace identifiers_test
