// Rendering of built statements: quoted identifiers, bound values numbered in order, clause order.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qx/queries/statement.hpp"
#include "qx/queries/statement_error.hpp"

namespace statement_test {

using namespace qx::queries;
using qx::objects::SqlKind;
using qx::objects::SqlNull;
using Texts = std::vector<std::optional<std::string>>;

// Checks how the builders for SELECT, INSERT, UPDATE and DELETE, and the Sql pieces they are made
// of, turn into text with numbered placeholders and a matching list of values. cases() builds
// statements and stores each with the text and values it should give, which the parameterized test
// compares. The separate tests cover statements that cannot be built and pieces rendered on their
// own. The rule running through them is that a placeholder gets its number when the finished text
// is written, so composing, copying or nesting pieces cannot put a value out of step with its
// place.
struct Rendered {
  std::string name;
  SqlStatement statement;
  std::string text;
  Texts params;
};

class Rendering : public testing::TestWithParam<Rendered> {};

TEST_P(Rendering, GivesTextAndParameters) {
  const Rendered& c = GetParam();
  EXPECT_EQ(c.statement.text, c.text);
  // Values are compared as text, with an empty optional for null, so the type is visible just in
  // the casts of the statement text.
  EXPECT_EQ(c.statement.param_texts(), c.params);
}

// Returns a new select on each call, so a case can add conditions to its own without affecting
// another.
Select runs() {
  Select s;
  s.columns({"id", "status"}).from("logical_function_runs");
  return s;
}

std::vector<Rendered> cases() {
  std::vector<Rendered> out;
  out.push_back({"plain_select", runs().statement(), R"(SELECT "id", "status" FROM "logical_function_runs")", {}});
  out.push_back({"star_without_columns", Select().from("t").statement(), R"(SELECT * FROM "t")", {}});
  out.push_back({"quotes_inside_identifiers_doubled",
                 Select().columns({"a\"b"}).from("we\"ird name").statement(),
                 R"(SELECT "a""b" FROM "we""ird name")",
                 {}});
  {
    // Successive where() calls are joined by AND, and any_of brings its own parentheses, without
    // which the OR would split the whole condition. The 64-bit 3 gets an ::int8 cast while strings
    // are bound without one.
    Select s = runs();
    s.where(eq(Sql::ident("status"), Sql::value(std::string("D"))))
        .where(any_of({eq(Sql::ident("id"), Sql::value(std::string("x"))), is_null(Sql::ident("group_id"))}))
        .where(ge(Sql::ident("n"), Sql::value(std::int64_t{3})));
    out.push_back({"where_joins_by_and_and_wraps_or",
                   s.statement(),
                   R"(SELECT "id", "status" FROM "logical_function_runs" WHERE "status" = $1 AND ("id" = $2 OR )"
                   R"("group_id" IS NULL) AND "n" >= $3::int8)",
                   {"D", "x", "3"}});
  }
  {
    // An inner lateral join given no condition is completed with ON TRUE, written as plain text
    // and so not numbered, while the cross joins take no ON. The inner query's offset becomes $1
    // and the later join's boolean $2, following their place in the text.
    Select s;
    s.column(Sql::column("r", "id"))
        .column(Sql::column("p", "status"), "pointer_status")
        .from("logical_function_runs", "r")
        .join(JoinKind::Inner, "pointers", "p", eq(Sql::column("p", "run_id"), Sql::column("r", "id")))
        .join(JoinKind::Left, "inputs", eq(Sql::column("inputs", "run_id"), Sql::column("r", "id")))
        .join(JoinKind::Cross, "groups")
        .join(JoinKind::InnerLateral, Select().columns({"x"}).from("v").offset(0), "lat")
        .join(JoinKind::LeftLateral, Select().columns({"y"}).from("w"), "l2",
              eq(Sql::column("l2", "y"), Sql::value(true)))
        .join(JoinKind::CrossLateral, Select().columns({"z"}).from("u"), "l3");
    out.push_back({"joins_of_every_kind",
                   s.statement(),
                   R"(SELECT "r"."id", "p"."status" AS "pointer_status" FROM "logical_function_runs" AS "r")"
                   R"( INNER JOIN "pointers" AS "p" ON "p"."run_id" = "r"."id")"
                   R"( LEFT JOIN "inputs" ON "inputs"."run_id" = "r"."id")"
                   R"( CROSS JOIN "groups")"
                   R"( INNER JOIN LATERAL (SELECT "x" FROM "v" OFFSET $1::int8) AS "lat" ON TRUE)"
                   R"( LEFT JOIN LATERAL (SELECT "y" FROM "w") AS "l2" ON "l2"."y" = $2::boolean)"
                   R"( CROSS JOIN LATERAL (SELECT "z" FROM "u") AS "l3")",
                   {"0", "true"}});
  }
  {
    // Repeated group_by() and order_by() calls add to the list in call order. NULLS FIRST or LAST
    // is written when asked for and otherwise left to the database's default.
    Select s;
    s.distinct()
        .column(Sql::ident("kind"))
        .column(call("COUNT", {Sql("*")}), "count")
        .from("t")
        .group_by(Sql::ident("kind"))
        .group_by(Sql::column("t", "x"))
        .order_by(Sql::ident("kind"), Direction::Desc)
        .order_by(Sql::ident("count"), Direction::Asc, Nulls::Last)
        .order_by(Sql::ident("z"), Direction::Asc, Nulls::First)
        .limit(10)
        .offset(20);
    out.push_back(
        {"group_order_limit_offset",
         s.statement(),
         R"(SELECT DISTINCT "kind", COUNT(*) AS "count" FROM "t" GROUP BY "kind", "t"."x")"
         R"( ORDER BY "kind" DESC, "count" ASC NULLS LAST, "z" ASC NULLS FIRST LIMIT $1::int8 OFFSET $2::int8)",
         {"10", "20"}});
  }
  {
    Select s;
    // The largest unsigned value, 18446744073709551615, does not fit the ::int8 the limit is cast
    // to, so it is lowered to 9223372036854775807. Setting the limit before the table also shows
    // that call order does not decide clause order.
    s.limit(std::numeric_limits<std::uint64_t>::max()).from("t");
    out.push_back(
        {"limit_capped_at_bigint", s.statement(), R"(SELECT * FROM "t" LIMIT $1::int8)", {"9223372036854775807"}});
  }
  {
    // A lateral read limited by a column of the outer row; a count set after it replaces it.
    Select inner;
    inner.column(Sql::ident("v")).from("t").where(eq(Sql::column("t", "k"), Sql::column("o", "k")));
    // "o" is not in the inner select's own FROM; it resolves because the lateral join places this
    // select after "o". As an expression it is written into the text and binds nothing.
    inner.limit(Sql::column("o", "n"));
    Select outer;
    outer.all().from("o").join(JoinKind::CrossLateral, inner, "x");
    out.push_back({"limit_of_an_outer_column",
                   outer.statement(),
                   R"(SELECT * FROM "o" CROSS JOIN LATERAL (SELECT "v" FROM "t" WHERE "t"."k" = "o"."k")"
                   R"( LIMIT "o"."n") AS "x")",
                   {}});
    Select counted;
    counted.from("t").limit(Sql::column("o", "n")).limit(2);
    out.push_back({"limit_count_after_expression", counted.statement(), R"(SELECT * FROM "t" LIMIT $1::int8)", {"2"}});
  }
  {
    // Values of sub-queries are numbered where they appear in the finished text.
    Select inner;
    // One select is placed twice below, under EXISTS and NOT EXISTS. Its value is bound once per
    // place, as $3 and $4, so the parameters hold "in" twice.
    inner.column(Sql("1")).from("x").where(eq(Sql::column("x", "a"), Sql::value(std::string("in"))));
    Select s;
    s.with("base", Select().all().from("t").where(eq(Sql::ident("k"), Sql::value(std::string("cte")))))
        .columns({"k"})
        .from("base")
        .where(eq(Sql::ident("k"), Sql::value(std::string("outer"))))
        .where(exists(inner))
        .where(not_exists(inner))
        .where(eq(Sql::ident("m"), Select().column(Sql("max(v)")).from("u").sub()));
    out.push_back({"with_and_sub_queries_number_in_order",
                   s.statement(),
                   R"(WITH "base" AS (SELECT * FROM "t" WHERE "k" = $1) SELECT "k" FROM "base" WHERE "k" = $2)"
                   R"( AND EXISTS (SELECT 1 FROM "x" WHERE "x"."a" = $3))"
                   R"( AND NOT EXISTS (SELECT 1 FROM "x" WHERE "x"."a" = $4))"
                   R"( AND "m" = (SELECT max(v) FROM "u"))",
                   {"cte", "outer", "in", "in"}});
  }
  {
    Select base;
    // The starting row of the walk. The branch added to it joins "nodes" to "walk" itself, so each
    // round adds the node whose id is the parent of one found before, going from n1 upwards.
    base.columns({"id", "parent"}).from("nodes").where(eq(Sql::ident("id"), Sql::value(std::string("n1"))));
    Select step;
    step.column(Sql::column("n", "id"))
        .column(Sql::column("n", "parent"))
        .from("nodes", "n")
        .join(JoinKind::Inner, "walk", "w", eq(Sql::column("n", "id"), Sql::column("w", "parent")));
    base.union_all(step);
    Select s;
    // recursive() is what writes the RECURSIVE keyword; PostgreSQL does not let a WITH query refer
    // to itself without it.
    s.recursive().with("walk", base).all().from("walk").order_by(Sql::ident("id"));
    out.push_back({"recursive_with_union_all",
                   s.statement(),
                   R"(WITH RECURSIVE "walk" AS (SELECT "id", "parent" FROM "nodes" WHERE "id" = $1)"
                   R"( UNION ALL SELECT "n"."id", "n"."parent" FROM "nodes" AS "n")"
                   R"( INNER JOIN "walk" AS "w" ON "n"."id" = "w"."parent"))"
                   R"( SELECT * FROM "walk" ORDER BY "id" ASC)",
                   {"n1"}});
  }
  {
    Select a = runs();
    a.where(eq(Sql::ident("status"), Sql::value(std::string("A"))));
    Select b = runs();
    b.where(eq(Sql::ident("status"), Sql::value(std::string("B"))));
    Select c = runs();
    // This branch has its own order and limit, so it must be put in parentheses: bare, they would
    // apply to the whole union and cut it to one row. The branch before it has neither and stays
    // as it is.
    c.order_by(Sql::ident("id")).limit(1);
    a.union_all(b).union_all(c);
    out.push_back(
        {"union_all_branches_limited_branch_in_parentheses",
         a.statement(),
         R"(SELECT "id", "status" FROM "logical_function_runs" WHERE "status" = $1)"
         R"( UNION ALL SELECT "id", "status" FROM "logical_function_runs" WHERE "status" = $2)"
         R"( UNION ALL (SELECT "id", "status" FROM "logical_function_runs" ORDER BY "id" ASC LIMIT $3::int8))",
         {"A", "B", "1"}});
  }
  {
    std::vector<SqlValue> ids{std::string("c1"), std::string("c2")};
    // An empty list cannot be written as IN (), which PostgreSQL rejects. Being in it renders as
    // FALSE and not being in it as TRUE; likewise all_of with no conditions is TRUE and any_of
    // with none is FALSE.
    std::vector<SqlValue> none;
    Select s;
    s.from("t")
        .where(in_list(Sql::ident("a"), ids))
        .where(not_in_list(Sql::ident("b"), ids))
        .where(in_list(Sql::ident("c"), none))
        .where(not_in_list(Sql::ident("d"), none))
        .where(all_of({}))
        .where(any_of({}))
        .where(not_(all_of({ne(Sql::ident("e"), Sql::value(std::int32_t{1})), lt(Sql::ident("f"), Sql::ident("g"))})))
        .where(le(cast(Sql::ident("h"), "BIGINT"), Sql::value(SqlValue(SqlNull{SqlKind::Int64}))))
        .where(is_not_null(Sql::ident("j")));
    out.push_back({"lists_and_operators",
                   s.statement(),
                   R"(SELECT * FROM "t" WHERE "a" IN ($1, $2) AND "b" NOT IN ($3, $4) AND FALSE AND TRUE)"
                   R"( AND TRUE AND FALSE AND NOT ("e" <> $5::int4 AND "f" < "g"))"
                   R"( AND CAST("h" AS BIGINT) <= $6::int8 AND "j" IS NOT NULL)",
                   {"c1", "c2", "c1", "c2", "1", std::nullopt}});
  }
  {
    constexpr std::string_view columns[] = {"id", "name", "system"};
    Insert i("groups");
    // values() binds what it is given, while row() takes pieces and so can hold a keyword. DEFAULT
    // uses no number, which leaves the second row with $4 and $5 alone.
    i.columns(columns)
        .values({std::string("g1"), std::string("one"), false})
        .row({Sql::value(std::string("g2")), Sql::value(std::string("two")), Sql("DEFAULT")});
    out.push_back({"insert_rows",
                   *i.statement(),
                   R"(INSERT INTO "groups" ("id", "name", "system") VALUES ($1, $2, $3::boolean), ($4, $5, DEFAULT))",
                   {"g1", "one", "false", "g2", "two"}});
  }
  {
    // A plain value is bound and a piece is written as it stands, so now() is evaluated by the
    // database. "D" is used twice and gets two placeholders, $1 and $3: equal values are not
    // merged.
    Update u("workers");
    u.set("status", std::string("D"))
        .set("ended_on", Sql("now()"))
        .where(eq(Sql::ident("id"), Sql::value(std::string("w1"))))
        .where(ne(Sql::ident("status"), Sql::value(std::string("D"))));
    out.push_back({"update_set_where",
                   *u.statement(),
                   R"(UPDATE "workers" SET "status" = $1, "ended_on" = now() WHERE "id" = $2 AND "status" <> $3)",
                   {"D", "w1", "D"}});
    // An update with no condition is accepted and affects every row of the table, so leaving out
    // where() is not caught when the statement is built.
    Update r("workers");
    r.set("status", std::string("E")).returning({"id", "status"});
    out.push_back({"update_without_where_returning",
                   *r.statement(),
                   R"(UPDATE "workers" SET "status" = $1 RETURNING "id", "status")",
                   {"E"}});
  }
  {
    Delete d("sessions");
    d.where(eq(Sql::ident("user_id"), Sql::value(std::string("u1")))).returning({"access_token_id"});
    out.push_back({"delete_where_returning",
                   *d.statement(),
                   R"(DELETE FROM "sessions" WHERE "user_id" = $1 RETURNING "access_token_id")",
                   {"u1"}});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Statements, Rendering, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Rendered>& info) { return info.param.name; });

TEST(InsertStatement, RowLengthMustMatchTheColumns) {
  constexpr std::string_view columns[] = {"a", "b"};
  Insert i("t");
  // The first row fits and the second is short. Nothing is reported until statement() is called,
  // and the message gives the column count first: 2 columns against 1 value.
  i.columns(columns).values({std::string("1"), std::string("2")}).values({std::string("3")});
  qx::Result<SqlStatement> s = i.statement();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "SqlError::5002");
  EXPECT_EQ(s.error().message(), "Error building SQL Query: Columns and values length mismatch: 2 != 1");
}

// Columns alone are not enough, since VALUES needs at least one row.
TEST(InsertStatement, NeedsARow) {
  constexpr std::string_view columns[] = {"a"};
  Insert i("t");
  i.columns(columns);
  EXPECT_FALSE(i.statement().has_value());
}

// A condition does not make up for missing assignments: SET would have nothing after it.
TEST(UpdateStatement, NeedsASetPair) {
  Update u("t");
  u.where(Sql("TRUE"));
  EXPECT_FALSE(u.statement().has_value());
}

TEST(SqlPieces, ValuesOfAPieceBindWhereverItIsPlaced) {
  Sql cond = eq(Sql::ident("a"), Sql::value(std::string("v")));
  SqlStatement s;
  s.text = "SELECT 1 WHERE ";
  // One value is already bound, so the piece must continue from there and use $2. Starting again
  // at $1 would make the condition read "earlier".
  s.params.push_back(std::string("earlier"));
  cond.render(s);
  EXPECT_EQ(s.text, R"(SELECT 1 WHERE "a" = $2)");
  EXPECT_EQ(s.param_texts(), (Texts{"earlier", "v"}));
}

// A piece keeps each value where it was placed, whether the pieces around it were copied or moved
// into it, placed first or last, or the piece joined to itself.
TEST(SqlPieces, ComposedPiecesKeepEachValueInItsPlace) {
  const Sql v1 = Sql::value(std::string("1"));
  const Sql v2 = Sql::value(std::string("2"));
  struct Case {
    std::string name;
    Sql piece;
    std::string text;
    Texts params;
  };
  // v1 is copied and later appended as well, and is still expected to render as $1 on its own, so
  // adding to the copy must leave the original unchanged.
  Sql copied = v1;
  copied += v2; // two values with no text between them
  copied += " AND ";
  copied += v1;
  Sql moved;
  moved += Sql::value(std::string("a")); // moved into an empty piece
  moved += Sql(" = ") + Sql::value(std::string("b"));
  Sql self = Sql("x = ") + v2;
  // Source and target are the same object, so the append has to read what was there before it
  // grew. The piece doubles exactly once and binds "2" twice.
  self += self;
  const Sql shared = eq(Sql::ident("k"), v1);
  Sql twice = Sql("(") + shared + ") OR (" + shared + ")";
  const Case cases[] = {
      {"value_alone", v1, "$1", {"1"}},
      {"values_first_adjacent_and_last", copied, "$1$2 AND $3", {"1", "2", "1"}},
      {"moved_into_an_empty_piece", moved, "$1 = $2", {"a", "b"}},
      {"joined_to_itself", self, "x = $1x = $2", {"2", "2"}},
      {"one_piece_in_two_places", twice, R"(("k" = $1) OR ("k" = $2))", {"1", "1"}},
      {"empty", Sql(), "", {}},
  };
  for (const Case& c : cases) {
    const SqlStatement s = c.piece.statement();
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.param_texts(), c.params) << c.name;
  }
  EXPECT_TRUE(Sql().empty());
  // A lone value counts as content even though it has no SQL text around it.
  EXPECT_FALSE(v1.empty());
  EXPECT_EQ(Sql::ident(R"(a"b)").statement().text, R"("a""b")");
  // Table and column are quoted separately and a quote inside either is doubled: q" becomes "q"""
  // and "n becomes """n", with the dot between them outside the quotes.
  EXPECT_EQ(Sql::column(R"(q")", R"("n)").statement().text, R"("q"""."""n")");
}

} // namespace statement_test
