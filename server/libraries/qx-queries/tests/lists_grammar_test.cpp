// The filter and order-by grammar of list requests, the errors it raises and the statements it builds.

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/objects/clock.hpp"
#include "qx/objects/enums.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/filter.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/schema/columns.hpp"

namespace lists_grammar_test {

using namespace qx::objects;
using Op = ListCondition::Op;

// The tests dereference the result without a null check, so they call it only after asserting that
// a conversion failed, where a ListError is expected.
const ListError* list_error(const qx::QxError& e) { return e.get_if<ListError>(); }

// The error of one filter on a listing, as "<code> <message>"; "ok" when it converts.
std::string filter_outcome(const ListDefinition& d, std::string_view filter) {
  // Code and message are joined into one text, so that a single comparison checks both and a
  // passing filter is told apart by "ok".
  auto c = list_filter_to_condition(d, filter);
  if (c)
    return "ok";
  return c.error().code() + " " + c.error().message();
}

ListParams with_filters(std::vector<std::string> filters) {
  ListParams p;
  p.filter = std::move(filters);
  return p;
}

// Returns either the statement or the error as text, which lets one table hold both good and bad
// input. Building checks the parameters; only a successful build is rendered.
std::string sql_of(const ListParams& p, const ListDefinition& d = transaction_list_definition) {
  auto q = ListQueryParams::build(p, d);
  if (!q)
    return "error: " + q.error().message();
  return q->select().text;
}

constexpr auto npos = std::string::npos;

TEST(ListError, CodesKindsAndMessages) {
  // An error beside everything a client or a handler can see of it: code, kind and message.
  struct Case {
    ListError error;
    const char* code;
    qx::ApiError kind;
    const char* message;
  };
  // ListError::0010 is not in this table because it carries the error of a value type inside; the
  // next test covers it. The repeated pagination key is the one entry of kind InternalError, since
  // no request text causes it.
  const Case cases[] = {
      {ListError::invalid_order_by("a*"), "ListError::0000", qx::ApiError::InputError,
       "Invalid order-by value, it must be <NAME>+/-: a*"},
      {ListError::invalid_condition("x"), "ListError::0001", qx::ApiError::InputError,
       "Invalid condition value, it must be <NAME><OPERATOR><VALUE> (operators are "
       ":eq:|:ne:|:gt:|:ge:|:lt:|:le:|:lk:|:btw:|:is:): x"},
      {ListError::undefined_field("f"), "ListError::0002", qx::ApiError::InputError, "Undefined field: f"},
      {ListError(ListError::Variant::UndefinedFilter, "f"), "ListError::0003", qx::ApiError::InputError,
       "Undefined filter: f"},
      {ListError::undefined_like_filter("f"), "ListError::0004", qx::ApiError::InputError, "Undefined like filter: f"},
      {ListError::undefined_order_by("f"), "ListError::0005", qx::ApiError::InputError, "Undefined order by: f"},
      {ListError::previous_and_next(), "ListError::0006", qx::ApiError::InputError,
       "Previous and Next parameters cannot be used together"},
      {ListError::missing_pagination_params(), "ListError::0007", qx::ApiError::InputError,
       "Natural Id must be use in pagination with Previous or Next parameters"},
      {ListError::invalid_between_condition("a:btw:b"), "ListError::0008", qx::ApiError::InputError,
       "Invalid between condition 'a:btw:b', it must be <NAME>:btw:<min>::<max>"},
      {ListError::undefined_is_filter("NULL"), "ListError::0009", qx::ApiError::InputError,
       "Undefined is filter: NULL"},
      {ListError::empty_filter_value("ended_on"), "ListError::0011", qx::ApiError::InputError,
       "Empty value for filter 'ended_on'; use 'ended_on:is:null' to match NULLs"},
      {ListError::non_unique_pagination_key(function_list_definition.record, "fv1"), "ListError::5000",
       qx::ApiError::InternalError,
       "Pagination column of qx_objects::dxo::function::definitions::Function is not unique within the listing (cursor "
       "value 'fv1' repeats); "
       "paging would silently skip rows"},
  };
  for (const Case& c : cases) {
    // Wrapping in the general error type must keep the code, the kind and the message of the
    // ListError.
    qx::QxError e(c.error);
    EXPECT_EQ(e.domain(), "ListError");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.api_error(), c.kind) << c.code;
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(ListError, InvalidFieldValueShowsTheValueTypesError) {
  // The status column takes codes such as R, so the full word is an unknown variant and the value
  // type's own error is passed on inside the list error.
  auto r = list_filter_to_condition(worker_list_definition, "status:eq:Running");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "ListError::0010");
  // The value type's error in its display form: kind, code and message.
  EXPECT_EQ(r.error().message(),
            "Error parsing value: qx::error InputError[WorkerStatusError::0000] - Unknown variant: 'Running'");
  // The inner error stays available as an object too, so a caller can read its code without taking
  // the message apart.
  ASSERT_NE(list_error(r.error())->parse_error(), nullptr);
  EXPECT_EQ(list_error(r.error())->parse_error()->code(), "WorkerStatusError::0000");
}

TEST(GlobToLikePattern, TranslatesWildcardsAndEscapes) {
  // A star becomes %, a dot becomes _ and matches any one character. A backslash makes the next
  // character literal, so file\.csv in the glob gives a plain dot. The LIKE wildcards % and _ in
  // the input are escaped, so 50% matches only itself. A backslash at the end has nothing to
  // escape and is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"a*", "a%"},
      {"file.csv", "file_csv"},
      {"file\\.csv", "file.csv"},
      {"50%", "50\\%"},
      {"a\\\\b", "a\\\\b"},
      {"a\\b", "ab"},
      {"a_b", "a\\_b"},
      {"\\*", "*"},
      {"a\\", "a"},
      {"", ""},
      {"*", "%"},
      {"\\%", "\\%"},
  };
  for (auto [glob, like] : cases)
    EXPECT_EQ(glob_to_like_pattern(glob), like) << glob;
}

TEST(FilterGrammar, SplitsFieldOperatorAndValue) {
  auto c = list_filter_to_condition(execution_list_definition, "function:eq:a_b");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->column, "function");
  EXPECT_EQ(c->op, Op::Eq);
  // the value is the whole rest of the text, colons included
  auto colon = list_filter_to_condition(project_list_definition, "description:eq:a:b");
  ASSERT_TRUE(colon);
  EXPECT_EQ(std::get<std::string>(colon->values.at(0)), "a:b");
}

TEST(FilterGrammar, RefusesTextsOutsideThePattern) {
  // One hundred and one letters, which is more than a field name may have.
  const std::string long_name(101, 'a');
  // Each text breaks the pattern in its own way: a capital operator, no operator, a name that
  // starts with a digit, a name that is too long, an empty text, a missing name and a line break
  // in the value.
  for (std::string text : std::vector<std::string>{"name:EQ:x", "name=x", "1name:eq:x", long_name + ":eq:x", "",
                                                   ":eq:x", "name:eq:a\nb"}) {
    auto c = list_filter_to_condition(project_list_definition, text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().code(), "ListError::0001") << text;
    // The message lists the operators, so a new operator has to be added to that list and here.
    EXPECT_NE(c.error().message().find("(operators are :eq:|:ne:|:gt:|:ge:|:lt:|:le:|:lk:|:btw:|:is:)"),
              std::string::npos);
  }
}

TEST(FilterGrammar, EachOperatorChecksItsOwnCapability) {
  const ListDefinition& w = worker_list_definition;
  // The field exists and can be filtered, but not with a pattern, so the error is the one for like
  // filters and not an undefined field.
  EXPECT_EQ(filter_outcome(w, "status:lk:R"), "ListError::0004 Undefined like filter: status");
  EXPECT_EQ(filter_outcome(w, "nosuch:eq:1"), "ListError::0002 Undefined field: nosuch");
  EXPECT_EQ(filter_outcome(w, "nosuch:is:null"), "ListError::0002 Undefined field: nosuch");
  // The shape of the range is checked before the field name. With both wrong, the client is told
  // about the range.
  EXPECT_EQ(filter_outcome(w, "nosuch:btw:a"),
            "ListError::0008 Invalid between condition 'nosuch:btw:a', it must be <NAME>:btw:<min>::<max>");
  // The words after :is: are matched in lower case and in full, so NULL, nul and the empty text
  // are all refused.
  EXPECT_EQ(filter_outcome(w, "status:is:NULL"), "ListError::0009 Undefined is filter: NULL");
  EXPECT_EQ(filter_outcome(w, "status:is:"), "ListError::0009 Undefined is filter: ");
  EXPECT_EQ(filter_outcome(w, "status:is:nul"), "ListError::0009 Undefined is filter: nul");
  EXPECT_EQ(filter_outcome(w, "status:is:null"), "ok");
  EXPECT_EQ(filter_outcome(w, "status:is:not_null"), "ok");
  // Field names keep their case too: Status is not status.
  EXPECT_EQ(filter_outcome(w, "Status:eq:R"), "ListError::0002 Undefined field: Status");
  EXPECT_EQ(filter_outcome(w, "worker_type:eq:CT"), "ok");
  EXPECT_EQ(filter_outcome(w, "worker_type:eq:ct"),
            "ListError::0010 Error parsing value: qx::error InputError[WorkerTypeError::0000] - Unknown variant: 'ct'");
}

TEST(FilterGrammar, BetweenNeedsExactlyTwoParts) {
  const ListDefinition& t = transaction_list_definition;
  // Three parts are as wrong as one. The extra part is not folded into the maximum.
  EXPECT_EQ(filter_outcome(t, "triggered_on:btw:a::b::c"),
            "ListError::0008 Invalid between condition 'triggered_on:btw:a::b::c', it must be "
            "<NAME>:btw:<min>::<max>");
  EXPECT_EQ(filter_outcome(t, "triggered_on:btw:a"),
            "ListError::0008 Invalid between condition 'triggered_on:btw:a', it must be <NAME>:btw:<min>::<max>");
  EXPECT_EQ(filter_outcome(t, "triggered_on:btw:1000::2000"), "ok");
  // The value here is ::2000, which splits into an empty minimum and 2000. The range has two
  // parts, so its shape is right, and the empty minimum is refused as an empty value.
  EXPECT_EQ(filter_outcome(t, "ended_on:btw:::2000"),
            "ListError::0011 Empty value for filter 'ended_on'; use 'ended_on:is:null' to match NULLs");
}

TEST(FilterGrammar, OptionalValuesFollowTheTildeForm) {
  const ListDefinition& w = worker_list_definition;
  // A lone tilde stands for the missing value. An equality test with NULL matches no row in SQL,
  // so the filter is refused with a hint to use :is:null.
  EXPECT_EQ(filter_outcome(w, "execution_id:eq:~"),
            "ListError::0011 Empty value for filter 'execution_id'; use 'execution_id:is:null' to match NULLs");
  EXPECT_EQ(filter_outcome(w, "execution_id:eq:"),
            "ListError::0011 Empty value for filter 'execution_id'; use 'execution_id:is:null' to match NULLs");
  EXPECT_EQ(filter_outcome(w, "execution:eq:~"),
            "ListError::0011 Empty value for filter 'execution'; use 'execution:is:null' to match NULLs");
  // a doubled tilde stands for one; a single leading tilde is kept
  auto doubled = list_filter_to_condition(table_data_version_list_definition, "schema_hash:eq:~~abc");
  ASSERT_TRUE(doubled);
  EXPECT_EQ(std::get<std::string>(doubled->values.at(0)), "~abc");
  // One tilde followed by other text cannot be mistaken for the missing value, so it stays. This
  // filter and the one above therefore give the same value.
  auto single = list_filter_to_condition(table_data_version_list_definition, "schema_hash:eq:~abc");
  ASSERT_TRUE(single);
  EXPECT_EQ(std::get<std::string>(single->values.at(0)), "~abc");
  // the empty value of a type that may not be NULL goes to the type's own check
  auto empty_name = list_filter_to_condition(function_list_definition, "name:eq:");
  ASSERT_FALSE(empty_name);
  EXPECT_EQ(empty_name.error().code(), "ListError::0010");
}

TEST(FilterGrammar, TypedValuesBindAsTheirStatementValues) {
  const ListDefinition& d = table_data_version_list_definition;
  // The plus sign is accepted and lost in the number: +3 binds as the 32-bit value 3.
  auto pos = list_filter_to_condition(d, "function_param_pos:eq:+3");
  ASSERT_TRUE(pos);
  EXPECT_EQ(std::get<std::int32_t>(pos->values.at(0)), 3);
  // One more than the largest 32-bit integer, 2147483647. It must be refused and not wrapped to a
  // negative number.
  auto big = list_filter_to_condition(d, "function_param_pos:eq:2147483648");
  ASSERT_FALSE(big);
  EXPECT_EQ(list_error(big.error())->parse_error()->code(), "TableFunctionParamPosError::0002");
  auto flag = list_filter_to_condition(d, "data_changed:eq:true");
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->column, "has_data");
  EXPECT_TRUE(std::get<bool>(flag->values.at(0)));
  // Only the exact words true and false are taken, although the database itself would read yes and
  // 1 as booleans.
  for (const char* bad : {"data_changed:eq:TRUE", "data_changed:eq:yes", "data_changed:eq:1"}) {
    auto r = list_filter_to_condition(d, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(list_error(r.error())->parse_error()->code(), "DataChangedError::0000");
  }
  // Times are written as milliseconds since the epoch: 1700000000000 is 2023-11-14 22:13:20 UTC.
  // The condition names the column triggered_on and not the field created_at.
  auto created = list_filter_to_condition(d, "created_at:ge:1700000000000");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->column, "triggered_on");
  EXPECT_EQ(sql_param_text(created->values.at(0)), "2023-11-14 22:13:20.000+00");
  EXPECT_EQ(filter_outcome(d, "triggered_on:eq:1"), "ListError::0002 Undefined field: triggered_on");
}

TEST(OrderGrammar, DirectionAndFields) {
  ListParams p;
  // No sign means the same as a plus. NULLs come last when ascending and first when descending, so
  // one order is the exact reverse of the other. The id follows as a tie-breaker in the same
  // direction, except when the list is ordered by the id itself. A trailing space is refused,
  // which is also what an unescaped plus becomes in form decoding.
  for (auto [order, expected] : std::vector<std::pair<std::string, std::string>>{
           {"collection", "ORDER BY \"collection\" ASC NULLS LAST, \"id\" ASC LIMIT 51"},
           {"collection+", "ORDER BY \"collection\" ASC NULLS LAST, \"id\" ASC LIMIT 51"},
           {"collection-", "ORDER BY \"collection\" DESC NULLS FIRST, \"id\" DESC LIMIT 51"},
           {"collection*", "error: Invalid order-by value, it must be <NAME>+/-: collection*"},
           {"collection ", "error: Invalid order-by value, it must be <NAME>+/-: collection "},
           {"nosuch", "error: Undefined order by: nosuch"},
           {"status", "error: Undefined order by: status"},
           {"id-", "ORDER BY \"id\" DESC NULLS FIRST LIMIT 51"},
       }) {
    p.order_by = order;
    std::string sql = sql_of(p);
    // Only the end is compared, which fits a whole error text as well as the tail of a statement.
    EXPECT_TRUE(sql.ends_with(expected)) << order << ": " << sql;
  }
}

TEST(Pagination, PresenceTable) {
  struct Case {
    bool previous, next, id;
    const char* outcome;
  };
  // A cursor needs the natural id and one direction. Both directions together are refused first,
  // whether or not an id is given; one half without the other gives 0007.
  const Case cases[] = {
      {false, false, false, "none"},           {false, false, true, "ListError::0007"},
      {false, true, false, "ListError::0007"}, {false, true, true, "after"},
      {true, true, false, "ListError::0006"},  {true, true, true, "ListError::0006"},
      {true, false, false, "ListError::0007"}, {true, false, true, "before"},
  };
  const std::string id = "tx20250115-1";
  for (const Case& c : cases) {
    ListParams p;
    if (c.previous)
      p.previous = id;
    if (c.next)
      p.next = id;
    if (c.id)
      p.pagination_id = id;
    auto q = ListQueryParams::build(p, transaction_list_definition);
    // The page the statement reads: the rows after the cursor, before it, or the first.
    const std::string text = q ? q->select().text : std::string();
    // The direction is read off the comparison: greater than the id is the page after, less than
    // is the page before. A text that fits no case is returned whole, so a failure prints it.
    std::string outcome = !q                                          ? q.error().code()
                          : text.find(R"(WHERE ("id" > $1))") != npos ? "after"
                          : text.find(R"(WHERE ("id" < $1))") != npos ? "before"
                          : text.find("WHERE") == npos                ? "none"
                                                                      : text;
    EXPECT_EQ(outcome, c.outcome) << c.previous << c.next << c.id;
  }
}

// The parameters start out wrong in three places and are corrected one by one. The codes then show
// the order of the steps: filters, order, cursors.
TEST(Pagination, TheFirstFailingStepDecides) {
  ListParams p;
  p.filter = {"bad"};
  p.order_by = "bad*";
  p.previous = "x";
  p.next = "y";
  // The lambda holds p by reference, so each call builds from its current state. It reads the
  // error without a check, so it may only be called while p is still wrong.
  auto code = [&] { return ListQueryParams::build(p, transaction_list_definition).error().code(); };
  EXPECT_EQ(code(), "ListError::0001");
  p.filter = {"status:eq:R"};
  EXPECT_EQ(code(), "ListError::0000");
  p.order_by = "collection";
  EXPECT_EQ(code(), "ListError::0006");
  // later filters are not examined after the first failure
  p = with_filters({"nosuch:eq:1", "bad"});
  EXPECT_EQ(code(), "ListError::0002");
}

TEST(Pagination, CursorsParseWithTheirColumnsTypes) {
  ListParams p;
  p.order_by = "ended_on-";
  p.next = "~";
  p.pagination_id = "tx20250115-7";
  auto q = ListQueryParams::build(p, transaction_list_definition);
  ASSERT_TRUE(q);
  // "~" is no time: the cursor stands for a row without one
  EXPECT_NE(q->select().text.find(R"(WHERE (("ended_on" IS NULL AND "id" < $1))"), npos) << q->select().text;
  // A cursor is parsed by the type of the ordered column, so the same text may be a fine cursor in
  // one order and an error in another.
  p.next = "not a time";
  auto bad = ListQueryParams::build(p, transaction_list_definition);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "ListError::0010");
  p.next = "5";
  // The order cursor is good now, so the error comes from the natural id, which is checked by its
  // own type.
  p.pagination_id = "nope";
  EXPECT_EQ(ListQueryParams::build(p, transaction_list_definition).error().code(), "ListError::0010");
}

TEST(ListStatement, WithoutParameters) {
  // Without an order the list goes by id, so that pages are stable. The limit is 51 when the
  // request sets no length.
  EXPECT_EQ(sql_of({}), "SELECT * FROM \"transactions__with_status\" ORDER BY \"id\" ASC LIMIT 51");
}

TEST(ListStatement, FiltersOnOneColumnWidenAndOnTwoNarrow) {
  // The two status filters are joined by OR although another filter stands between them, and their
  // group takes the place of the first. Different columns are joined by AND. So the values are
  // numbered R, C, then the pattern, not in the order of the request.
  ListParams p = with_filters({"status:eq:R", "collection:lk:a*", "status:eq:C", "ended_on:is:null"});
  auto q = ListQueryParams::build(p, transaction_list_definition);
  ASSERT_TRUE(q);
  SqlStatement s = q->select();
  EXPECT_EQ(s.text, "SELECT * FROM \"transactions__with_status\" WHERE (\"status\" = $1 OR \"status\" = $2) AND "
                    "(\"collection\" LIKE $3 ESCAPE '\\') AND (\"ended_on\" IS NULL) ORDER BY \"id\" ASC LIMIT 51");
  // The :is:null filter binds nothing, so four filters leave three values. The assert guards the
  // indexing that follows.
  ASSERT_EQ(s.params.size(), 3u);
  EXPECT_EQ(s.param_texts()[0], "R");
  EXPECT_EQ(s.param_texts()[1], "C");
  EXPECT_EQ(s.param_texts()[2], "a%");
}

TEST(ListStatement, ASubQueryTakesTheSourcesPlaceAndBindsItsValuesFirst) {
  auto q = ListQueryParams::build(with_filters({"status:eq:R"}), transaction_list_definition);
  ASSERT_TRUE(q);
  // A condition the service adds on its own, without the request's grammar. It names a column
  // directly.
  const ListCondition own = ListCondition::compare("project_id", ListCondition::Op::Eq, SqlValue(std::string("p")));
  // The callback writes into the statement first, so its value becomes $1 and the later
  // placeholders go on from there. The sub-query is given the source's name as an alias, so that
  // the rest of the statement reads the same.
  SqlStatement s = q->select_from(
      [](SqlStatement& into) {
        into.text += "SELECT * FROM t WHERE k = ";
        // Binding stores the value and also writes its placeholder into the text, so the text
        // before it has to end where the placeholder belongs.
        into.bind(SqlValue(std::string("k")));
      },
      {}, std::span<const ListCondition>(&own, 1));
  EXPECT_EQ(s.text, "SELECT * FROM (SELECT * FROM t WHERE k = $1) AS \"transactions__with_status\" WHERE "
                    "(\"status\" = $2) AND (\"project_id\" = $3) ORDER BY \"id\" ASC LIMIT 51");
  EXPECT_EQ(s.param_texts(), (std::vector<std::optional<std::string>>{"k", "R", "p"}));
}

TEST(ListStatement, BetweenAndTypedCasts) {
  // Range ends are milliseconds: 0 and 1000 are the epoch and one second later. Placeholders that
  // are not text get a cast to their type, and each range end has its own.
  ListParams p = with_filters({"started_on:btw:0::1000", "function_param_pos:gt:2", "data_changed:ne:false"});
  auto q = ListQueryParams::build(p, table_data_version_list_definition);
  ASSERT_TRUE(q);
  SqlStatement s = q->select();
  EXPECT_EQ(s.text, "SELECT * FROM \"table_data_versions__with_names\" WHERE (\"started_on\" BETWEEN $1::timestamptz "
                    "AND $2::timestamptz) AND (\"function_param_pos\" > $3::int4) AND (\"has_data\" <> $4::boolean) "
                    "ORDER BY \"id\" ASC LIMIT 51");
  EXPECT_EQ(s.param_texts()[0], "1970-01-01 00:00:00.000+00");
  EXPECT_EQ(s.param_texts()[1], "1970-01-01 00:00:01.000+00");
  EXPECT_EQ(s.param_texts()[2], "2");
  EXPECT_EQ(s.param_texts()[3], "false");
}

TEST(ListStatement, LikeOnAColumnThatIsNotTextComparesItsText) {
  // LIKE works on text only, so a time column is cast first. The pattern then meets the database's
  // text form of the time, which starts with the year in the usual ISO style.
  auto q = ListQueryParams::build(with_filters({"defined_on:lk:2025*"}), function_patch_list_definition);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->select().text, "SELECT * FROM \"function_patches\" WHERE (CAST(\"defined_on\" AS text) LIKE $1 "
                              "ESCAPE '\\') ORDER BY \"id\" ASC LIMIT 51");
}

TEST(ListStatement, LikeWithoutOrWithAnEscapeCharacter) {
  SqlStatement s;
  // A pattern made directly from LIKE text has no escape character, so no ESCAPE clause is
  // written.
  s.append(filter_expr_like("name", like_pattern("a%")));
  EXPECT_EQ(s.text, "\"name\" LIKE $1");
  LikePattern quote = like_pattern("a");
  // A quote as escape character has to be doubled inside its literal, which gives the four quotes
  // expected below.
  quote.escape = '\'';
  // Only the text is cleared. The bound values stay, so the next placeholder is $2 and numbering
  // goes on through the rest of the test.
  s.text.clear();
  s.append(filter_expr_like("name", quote));
  EXPECT_EQ(s.text, "\"name\" LIKE $2 ESCAPE ''''");
  s.text.clear();
  // The width of the integer picks the cast: 64 bits give int8 and 16 bits give int2.
  s.append(filter_expr_ge("n", SqlValue(std::int64_t{4})));
  s.text += " ";
  s.append(filter_expr_gt("n", SqlValue(std::int16_t{4})));
  EXPECT_EQ(s.text, "\"n\" >= $3::int8 \"n\" > $4::int2");
}

TEST(ListStatement, InBindsEveryValueAndAnEmptyListHoldsForNoRow) {
  SqlStatement s;
  s.append(filter_expr_in("project_id", {SqlValue(std::string("a")), SqlValue(std::string("b"))}));
  EXPECT_EQ(s.text, "\"project_id\" IN ($1, $2)");
  EXPECT_EQ(s.param_texts(), (std::vector<std::optional<std::string>>{"a", "b"}));
  s.text.clear();
  // An empty IN list is not valid SQL, so the condition becomes FALSE. It binds nothing, which
  // leaves the two values from before.
  s.append(filter_expr_in("project_id", {}));
  EXPECT_EQ(s.text, "FALSE");
  EXPECT_EQ(s.params.size(), 2u);
}

TEST(ListStatement, ServiceConditionsAndColumns) {
  auto q = ListQueryParams::build(with_filters({"name:eq:a"}), role_list_definition);
  ASSERT_TRUE(q);
  const std::string_view columns[] = {"id", "name"};
  const ListCondition own[] = {ListCondition::compare("project_id", Op::Eq, SqlValue(std::string("P1")))};
  // The service's conditions are joined by AND after the client's filters, so a filter can narrow
  // what they allow but not widen it.
  SqlStatement s = q->select(columns, own);
  EXPECT_EQ(s.text, "SELECT \"id\", \"name\" FROM \"roles__with_names\" WHERE (\"name\" = $1) AND "
                    "(\"project_id\" = $2) ORDER BY \"id\" ASC LIMIT 51");

  // One of a list of values; an empty list matches no row.
  const ListCondition among[] = {filter_expr_in("id", {SqlValue(std::string("P1")), SqlValue(std::string("P2"))}),
                                 filter_expr_in("id", {})};
  // The same parameters are rendered a second time and the numbering starts at $1 again, since
  // each call makes a new statement.
  EXPECT_EQ(q->select(columns, among).text,
            "SELECT \"id\", \"name\" FROM \"roles__with_names\" WHERE (\"name\" = $1) AND "
            "(\"id\" IN ($2, $3)) AND (FALSE) ORDER BY \"id\" ASC LIMIT 51");
}

// A cursor in one order and direction, with the WHERE and ORDER BY it must give. The cursor is the
// value of the ordered column; the natural id is the same in each case and is set in the loop.
struct KeysetCase {
  std::string order_by; // empty: none
  bool previous;
  std::string cursor;
  std::string where;
  std::string order;
};

// A time cursor stands for its row's own time, found by the natural id within the cursor's
// millisecond, or for the cursor's time when that row is gone; parameters from $first on.
std::string exact_time(int first) {
  // Cursors carry milliseconds while the column keeps microseconds. Compared directly, a row at
  // .123456 would lie after its own cursor .123 and be read again. The aggregate gives one row
  // even without a match, and its NULL makes COALESCE fall back to the cursor. So exact_time(4)
  // uses $4 for the id and $5 and $6 for the time.
  return fmt::format("COALESCE((SELECT min(\"ended_on\") FROM \"transactions__with_status\" WHERE \"id\" = ${} AND "
                     "date_trunc('milliseconds', \"ended_on\") = date_trunc('milliseconds', ${}::timestamptz)), "
                     "${}::timestamptz)",
                     first, first + 1, first + 2);
}

TEST(ListStatement, KeysetConditionsAndReadingDirection) {
  // The previous page is read with both the comparison and the order reversed. For a column that
  // can be NULL, rows without a value are added when they still lie ahead: ascending order puts
  // them last, so a time cursor needs OR IS NULL. Descending order puts them first, so after a
  // NULL cursor all rows with a value still follow.
  const KeysetCase cases[] = {
      {"", false, "tx20250115-5", "(\"id\" > $1)", "\"id\" ASC"},
      {"", true, "tx20250115-5", "(\"id\" < $1)", "\"id\" DESC"},
      {"id-", false, "tx20250115-5", "(\"id\" < $1)", "\"id\" DESC NULLS FIRST"},
      {"collection", false, "c", "((\"collection\" > $1) OR (\"collection\" = $2 AND \"id\" > $3))",
       "\"collection\" ASC NULLS LAST, \"id\" ASC"},
      {"collection", true, "c", "((\"collection\" < $1) OR (\"collection\" = $2 AND \"id\" < $3))",
       "\"collection\" DESC NULLS FIRST, \"id\" DESC"},
      {"ended_on", false, "5",
       "((\"ended_on\" > " + exact_time(1) + ") OR (\"ended_on\" = " + exact_time(4) +
           " AND \"id\" > $7) OR \"ended_on\" IS NULL)",
       "\"ended_on\" ASC NULLS LAST, \"id\" ASC"},
      {"ended_on", true, "5",
       "((\"ended_on\" < " + exact_time(1) + ") OR (\"ended_on\" = " + exact_time(4) + " AND \"id\" < $7))",
       "\"ended_on\" DESC NULLS FIRST, \"id\" DESC"},
      {"ended_on-", false, "5",
       "((\"ended_on\" < " + exact_time(1) + ") OR (\"ended_on\" = " + exact_time(4) + " AND \"id\" < $7))",
       "\"ended_on\" DESC NULLS FIRST, \"id\" DESC"},
      {"ended_on-", true, "5",
       "((\"ended_on\" > " + exact_time(1) + ") OR (\"ended_on\" = " + exact_time(4) +
           " AND \"id\" > $7) OR \"ended_on\" IS NULL)",
       "\"ended_on\" ASC NULLS LAST, \"id\" ASC"},
      {"ended_on", false, "~", "((\"ended_on\" IS NULL AND \"id\" > $1))", "\"ended_on\" ASC NULLS LAST, \"id\" ASC"},
      {"ended_on", true, "~", "((\"ended_on\" IS NULL AND \"id\" < $1) OR \"ended_on\" IS NOT NULL)",
       "\"ended_on\" DESC NULLS FIRST, \"id\" DESC"},
      {"ended_on-", false, "~", "((\"ended_on\" IS NULL AND \"id\" < $1) OR \"ended_on\" IS NOT NULL)",
       "\"ended_on\" DESC NULLS FIRST, \"id\" DESC"},
  };
  for (const KeysetCase& c : cases) {
    ListParams p;
    // An empty order must be left unset, because an empty text would be parsed as an order and not
    // taken as none.
    if (!c.order_by.empty())
      p.order_by = c.order_by;
    (c.previous ? p.previous : p.next) = c.cursor;
    p.pagination_id = "tx20250115-9";
    std::string expected = std::string("SELECT * FROM \"transactions__with_status\" WHERE ") + c.where + " ORDER BY " +
                           c.order + " LIMIT 51";
    EXPECT_EQ(sql_of(p), expected) << c.order_by << " " << c.previous << " " << c.cursor;
  }
}

// Two relations to find transactions' pages in: the table, then a view that also names them.
constexpr std::string_view keyed_table_columns[] = {"id", "collection_id", "triggered_on", "project_id"};
// The order of the two sources matters, since the first one that has all needed columns is taken.
// The narrow table is listed before the view, which adds only the collection's name.
constexpr std::string_view keyed_view_columns[] = {"id", "collection_id", "triggered_on", "project_id", "collection"};
constexpr ListKeySource keyed_sources[] = {{R"(SELECT * FROM "transactions")", keyed_table_columns},
                                           {R"(SELECT * FROM "transactions__with_names")", keyed_view_columns}};

// The keyed statement of a list of transactions, `columns` read from the view.
SqlStatement keyed_of(const ListParams& p, std::span<const ListCondition> own = {}) {
  auto q = ListQueryParams::build(p, transaction_list_definition);
  EXPECT_TRUE(q) << q.error().message();
  const std::string_view columns[] = {"id", "status"};
  // The second member, the list of groups, is empty here, so names are looked up in the view and
  // not read group by group.
  return q->select_keyed({keyed_sources, {}}, columns, own);
}

// The page of a keyed statement: the keys found in `keys` (the inner statement), the page's rows read
// from the view one by one, in the keys' order.
std::string keyed(std::string_view keys, std::string_view inner) {
  // Ordinality numbers the keys, and the final sort uses that number, since a join promises no
  // order by itself. OFFSET 0 keeps PostgreSQL from merging the inner select into the outer query,
  // so the view is read for one key at a time. NOT MATERIALIZED lets conditions reach into the
  // relation of the keys.
  return fmt::format(R"(WITH "list_keys" AS NOT MATERIALIZED ({}) SELECT "transactions__with_status"."id", )"
                     R"("transactions__with_status"."status" FROM unnest(ARRAY({})) WITH ORDINALITY AS "page"("key", )"
                     R"("at") CROSS JOIN LATERAL (SELECT "id", "status" FROM "transactions__with_status" WHERE "id" = )"
                     R"("page"."key" OFFSET 0) AS "transactions__with_status" ORDER BY "page"."at")",
                     keys, inner);
}

TEST(ListStatement, KeyedPagesAreFoundInTheFirstRelationThatHoldsWhatTheListReads) {
  // Only the table's columns: the table; a name: the view; a column of neither: the whole source.
  EXPECT_EQ(keyed_of({}).text, keyed(R"(SELECT * FROM "transactions")",
                                     R"(SELECT "id" FROM "list_keys" ORDER BY "id" ASC LIMIT $1::int8)"));
  const ListCondition own[] = {filter_expr_in("project_id", {SqlValue(std::string("P1"))})};
  // The filter on collection needs the view, since the table has only collection_id. The service's
  // condition counts as well when the columns are matched with a relation.
  SqlStatement named = keyed_of(with_filters({"collection:lk:s*", "collection_id:eq:0000000000000000000c000010"}), own);
  EXPECT_EQ(named.text, keyed(R"(SELECT * FROM "transactions__with_names")",
                              R"(SELECT "id" FROM "list_keys" WHERE ("collection" LIKE $1 ESCAPE '\') AND )"
                              R"(("collection_id" = $2) AND ("project_id" IN ($3)) ORDER BY "id" ASC LIMIT )"
                              R"($4::int8)"));
  // The keyed statement binds its limit as the last value, while the plain statement writes it
  // into the text.
  EXPECT_EQ(named.param_texts(),
            (std::vector<std::optional<std::string>>{"s%", "0000000000000000000c000010", "P1", "51"}));
  // Neither relation has a status, so there is nothing to find the keys in, and the plain
  // statement on the whole source is used.
  ListParams by_status = with_filters({"status:eq:C"});
  EXPECT_EQ(keyed_of(by_status).text, R"(SELECT "id", "status" FROM "transactions__with_status" WHERE ("status" = )"
                                      R"($1) ORDER BY "id" ASC LIMIT 51)");
  ListParams ordered;
  // The ordered column counts just as a filtered one does: started_on is in neither relation, so
  // no keys are looked up.
  ordered.order_by = "started_on-";
  EXPECT_EQ(keyed_of(ordered).text.find("list_keys"), std::string::npos);
}

TEST(ListStatement, AListByANameIsReadGroupByGroup) {
  // Describes a name that can be read through its group: the field, the key column the rows hold
  // in its place, and a query that gives each key with its name. That lets the narrow table serve
  // a list by name.
  constexpr ListGroup groups[] = {{"collection", "collection_id",
                                   R"(SELECT "id" AS "group_key", "name" AS )"
                                   R"("collection" FROM "collections_resolved")"}};
  auto statement = [&](const ListParams& p) {
    auto q = ListQueryParams::build(p, transaction_list_definition);
    EXPECT_TRUE(q) << q.error().message();
    const std::string_view columns[] = {"id", "status"};
    return q->select_keyed({keyed_sources, groups}, columns).text;
  };
  // The shared start of both expected statements. The text stops inside the parentheses around the
  // groups, so each case can add its own filter before closing them.
  const std::string groups_of = R"(SELECT "group_page"."id" FROM (SELECT * FROM (SELECT "id" AS "group_key", )"
                                R"("name" AS "collection" FROM "collections_resolved") AS "groups")";
  // Ordered by the name: the groups in its order, a page of each group's rows by id, merged.
  ListParams by_name;
  by_name.order_by = "collection-";
  // Each group gives at most one full page, because a single group might fill the page alone. The
  // outer sort merges them and its limit, bound a second time as $2, cuts the result. The two
  // comparisons with the group's key together mean equality.
  EXPECT_EQ(statement(by_name),
            keyed(R"(SELECT * FROM "transactions")",
                  groups_of +
                      R"() AS "list_group" CROSS JOIN LATERAL (SELECT "id" FROM "list_keys" WHERE )"
                      R"("collection_id" >= "list_group"."group_key" AND "collection_id" <= "list_group"."group_key" )"
                      R"(ORDER BY "collection_id" DESC, "id" DESC LIMIT $1::int8) )"
                      R"(AS )"
                      R"("group_page" ORDER BY "list_group"."collection" DESC NULLS FIRST, "group_page"."id" )"
                      R"(DESC LIMIT $2::int8)"));
  // Filtered by names one by one: those groups, each a page in the list's order, merged in it.
  ListParams named = with_filters({"collection:eq:sales", "collection:eq:ops"});
  // The names only choose the groups now, and the order is by time. Each group's page therefore
  // also has to return triggered_on, or the merge could not sort by it.
  named.order_by = "triggered_on";
  // The names bind first as $1 and $2, so the inner and the outer limit become $3 and $4.
  EXPECT_EQ(statement(named),
            keyed(R"(SELECT * FROM "transactions")",
                  groups_of + R"( WHERE ("collection" = $1 OR "collection" = $2)) AS "list_group" CROSS JOIN LATERAL )"
                              R"((SELECT "id", "triggered_on" FROM "list_keys" WHERE "collection_id" = )"
                              R"("list_group"."group_key" ORDER BY "triggered_on" ASC NULLS LAST, "id" ASC LIMIT )"
                              R"($3::int8) AS "group_page" ORDER BY "group_page"."triggered_on" ASC NULLS LAST, )"
                              R"("group_page"."id" ASC LIMIT $4::int8)"));
  // A like filter on a name reads the rows with their names.
  EXPECT_EQ(statement(with_filters({"collection:lk:s*"})).find("list_group"), std::string::npos);
}

TEST(ListStatement, AKeyedPageBoundsTheCursorsColumnForAnIndexRange) {
  // A time cursor stands for its row's own time, in one subquery.
  auto exact = [](int first) {
    // The same idea as exact_time, but here the fallback sits inside the subquery and the
    // placeholders run time, id, time. The lookup goes to the keys' relation and not to the
    // listing's source.
    return fmt::format(R"((SELECT COALESCE(min("triggered_on"), ${}::timestamptz) FROM "list_keys" WHERE "id" = ${} )"
                       R"(AND date_trunc('milliseconds', "triggered_on") = date_trunc('milliseconds', )"
                       R"(${}::timestamptz)))",
                       first, first + 1, first + 2);
  };
  ListParams next;
  next.order_by = "triggered_on-";
  // 1736935200000 is 2025-01-15 10:00 UTC.
  next.next = "1736935200000";
  next.pagination_id = "tx20250115-9";
  // The first comparison, <=, follows from the OR after it and removes no further rows. It gives
  // the column one plain bound, which an index range can use where an OR cannot. Each use of the
  // cursor's time takes three placeholders, so the id is $10 and the limit $11.
  EXPECT_EQ(keyed_of(next).text,
            keyed(R"(SELECT * FROM "transactions")",
                  fmt::format(R"(SELECT "id" FROM "list_keys" WHERE ("triggered_on" <= {} AND (("triggered_on" < {}) )"
                              R"(OR ("triggered_on" = {} AND "id" < $10))) ORDER BY "triggered_on" DESC NULLS FIRST, )"
                              R"("id" DESC LIMIT $11::int8)",
                              exact(1), exact(4), exact(7))));
  ListParams previous = next;
  // The copy still has the cursor for the next page, and both directions together would be
  // refused.
  previous.next.reset();
  previous.previous = "1736935200000";
  // Reading a descending list backwards looks for later times, so the bound turns from <= to >=.
  EXPECT_NE(keyed_of(previous).text.find(R"(WHERE ("triggered_on" >= )"), std::string::npos);
  // By the natural id the keyset is its range already.
  ListParams by_id;
  by_id.next = "tx20250115-9";
  by_id.pagination_id = "tx20250115-9";
  // A comparison with the id is a single range by itself, so no extra bound is added.
  EXPECT_EQ(keyed_of(by_id).text, keyed(R"(SELECT * FROM "transactions")",
                                        R"(SELECT "id" FROM "list_keys" WHERE ("id" > $1) ORDER BY "id" ASC LIMIT )"
                                        R"($2::int8)"));
}

TEST(ListStatement, LimitNeverOverflows) {
  ListParams p;
  // Adding to this length would wrap around to a small number. The limit is held at the largest
  // signed 64-bit value instead, the most that the int8 placeholder can take.
  p.len = std::numeric_limits<std::uint64_t>::max();
  auto q = ListQueryParams::build(p, group_list_definition);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  p.len = 0;
  // A length of zero still reads one row.
  EXPECT_EQ(ListQueryParams::build(p, group_list_definition)->limit(), 1u);
}

TEST(SqlParamText, TimesAcrossTheDatabasesRange) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // One millisecond before the epoch has to borrow from the whole date. Rounding toward zero would
  // give a time in 1970.
  EXPECT_EQ(sql_param_text(SqlDateTime(milliseconds(-1))), "1969-12-31 23:59:59.999+00");
  // A time read from a row binds its microseconds.
  EXPECT_EQ(sql_param_text(SqlDateTime(microseconds(-1))), "1969-12-31 23:59:59.999999+00");
  // Six decimals are written for microseconds and three for milliseconds, so the precision follows
  // the type the time was made from.
  EXPECT_EQ(sql_param_text(SqlDateTime(microseconds(1'709'288'430'123'456))), "2024-03-01 10:20:30.123456+00");
  // There is no year 0 in the database's calendar. The year before 1 is written as 1 with BC.
  EXPECT_EQ(sql_param_text(SqlDateTime(milliseconds(-62167219200000))), "0001-01-01 00:00:00.000+00 BC");
  // The database's first time is sent as it is; earlier ones as -infinity.
  EXPECT_EQ(sql_param_text(SqlDateTime(milliseconds(min_stored_millis))), "4714-11-24 00:00:00.000+00 BC");
  // One millisecond below the smallest time the database can store. As -infinity it still sorts
  // before every stored time, so comparisons keep their meaning.
  EXPECT_EQ(sql_param_text(SqlDateTime(milliseconds(min_stored_millis - 1))), "-infinity");
  EXPECT_EQ(sql_param_text(SqlDateTime(milliseconds(min_utc_millis))), "-infinity");
  // NULL has no text form at all, which keeps it apart from an empty text.
  EXPECT_EQ(sql_param_text(SqlNull{SqlKind::Text}), std::nullopt);
}

// Whatever a client writes, the statement text holds only identifiers of the definition, operators and
// placeholders: the client's text reaches the database as bound values or not at all.
TEST(HostileInput, NeverReachesTheStatementText) {
  // One mebibyte, to show that the length of the statement does not follow the length of the
  // input.
  const std::string huge(1 << 20, 'x');
  // Quotes, comments, semicolons, placeholders, odd names, long texts and broken UTF-8. The two
  // texts with a NUL are made with an explicit length of 17, since a plain literal would end at
  // the NUL.
  const std::vector<std::string> filters = {
      "collection:eq:a'; DROP TABLE users; --",
      "collection:lk:' OR '1'='1",
      "collection:lk:%'--",
      "collection:eq:a/*comment*/",
      "triggered_by:btw:a'::b\"",
      "collection\":eq:x",
      "collection;drop:eq:x",
      "collection:eq:" + huge,
      "collection:lk:" + huge,
      huge + ":eq:x",
      "collection:is:null; DROP TABLE x",
      "collection:eq:~",
      "collection:eq:~~",
      "project:eq:~",
      "project:eq:~~",
      "project:lk:~",
      std::string("collection:eq:a\0b", 17),
      std::string("collection:lk:a\0b", 17),
      "collection:lk:\xff\xfe",
      "collection:lk:\xc0\xaf",
      "pg_sleep(10):eq:x",
      "status:eq:R' OR 1=1",
      "id:eq:$1",
      "collection:eq:$1",
  };
  for (const std::string& f : filters) {
    auto q = ListQueryParams::build(with_filters({f}), transaction_list_definition);
    // Refusal is a valid outcome as well, as long as it counts as the client's error and not an
    // internal one.
    if (!q) {
      EXPECT_EQ(q.error().api_error(), qx::ApiError::InputError) << f.substr(0, 60);
      // messages stay printable
      EXPECT_EQ(q.error().message().find('\0'), std::string::npos);
      continue;
    }
    SqlStatement s = q->select();
    // Both searches must give the same position: that of the escape literal, or none when the
    // statement has no quote. A quote from the input ahead of the literal would make them differ.
    EXPECT_EQ(s.text.find('\''), s.text.find("'\\'")) << s.text; // the one quote is the ESCAPE literal
    EXPECT_EQ(s.text.find(';'), std::string::npos) << s.text;
    EXPECT_EQ(s.text.find("--"), std::string::npos) << s.text;
    EXPECT_EQ(s.text.find("/*"), std::string::npos) << s.text;
    // Holds for the filters of a mebibyte too, which shows that their text went into the bound
    // values or was refused.
    EXPECT_LT(s.text.size(), 200u);
    // PostgreSQL text cannot hold a NUL, so none may reach the bound values either.
    for (const auto& t : s.param_texts())
      EXPECT_EQ(t.value_or("").find('\0'), std::string::npos);
  }
  // The same for orders and cursors.
  for (std::string order : std::vector<std::string>{"collection;", "collection--", "collection'", "collection\"", huge,
                                                    "\"id\"", "id desc"}) {
    ListParams p;
    p.order_by = order;
    auto q = ListQueryParams::build(p, transaction_list_definition);
    // A column name cannot be bound as a value, so an order has to name a known field exactly or
    // be refused.
    ASSERT_FALSE(q) << order.substr(0, 60);
    EXPECT_EQ(q.error().api_error(), qx::ApiError::InputError);
  }
  // The length of 3 keeps the NUL and the letter after it in the last cursor.
  for (std::string cursor : {std::string("a'; --"), huge, std::string("~"), std::string("a\0b", 3)}) {
    ListParams p;
    p.order_by = "triggered_by";
    p.next = cursor;
    p.pagination_id = "tx20250115-1";
    auto q = ListQueryParams::build(p, transaction_list_definition);
    // A cursor is a value, so unlike an order it may be accepted whatever it says. Then it must be
    // bound; otherwise the error is that of an invalid value.
    if (q) {
      EXPECT_EQ(q->select().text.find("--"), std::string::npos);
    } else {
      EXPECT_EQ(q.error().code(), "ListError::0010");
    }
  }
}

TEST(HostileInput, NulAndBrokenUtf8AreRefusedAsInput) {
  auto nul = list_filter_to_condition(transaction_list_definition, std::string("collection:lk:a\0b", 17));
  ASSERT_FALSE(nul);
  // The NUL is caught as a malformed condition, before any field or value type is looked at.
  EXPECT_EQ(nul.error().code(), "ListError::0001");
  // The message repeats the client's text, with the NUL written as \x00, so the error itself can
  // be printed.
  EXPECT_TRUE(nul.error().message().ends_with(": collection:lk:a\\x00b")) << nul.error().message();
  EXPECT_FALSE(list_filter_to_condition(transaction_list_definition, "collection:lk:\xff"));
  // The bytes c3 a9 are a valid two-byte letter. Only broken sequences are refused, not text
  // outside ASCII.
  EXPECT_TRUE(list_filter_to_condition(transaction_list_definition, "collection:lk:\xc3\xa9*"));
  EXPECT_TRUE(is_bindable_text("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  // Surrogates and overlong forms have the bit pattern of UTF-8 but are not allowed in it, so
  // checking lead and continuation bytes alone would not be enough.
  EXPECT_FALSE(is_bindable_text("\xed\xa0\x80")); // a surrogate
  EXPECT_FALSE(is_bindable_text("\xe0\x80\xaf")); // overlong
  EXPECT_FALSE(is_bindable_text("\xc3"));         // cut short
  // This text is valid UTF-8, so only the NUL is escaped and the accented letter stays readable.
  EXPECT_EQ(escaped_text(std::string("a\0\xc3\xa9", 4)), "a\\x00\xc3\xa9");
  // One broken byte changes the treatment of the whole text: the accented letter, valid by itself,
  // is now escaped byte by byte, and so is the line break.
  EXPECT_EQ(escaped_text("\xff\xc3\xa9\n"), "\\xff\\xc3\\xa9\\x0a");
  // a long text that is not UTF-8 is escaped in one pass
  const std::string long_bad(1 << 20, '\xff');
  // Each byte becomes four characters, a backslash, an x and two hex digits, so the size is
  // exactly four times the input.
  EXPECT_EQ(escaped_text(long_bad).size(), long_bad.size() * 4);
}

} // namespace lists_grammar_test

namespace lists_grammar_test {

// The record's path is part of the message for a repeated pagination key, so changing it would
// change an error text.
TEST(ListDefinition, NamesTheListedRecordsFullTypePath) {
  const std::pair<const qx::objects::ListDefinition*, std::string_view> cases[] = {
      {&qx::objects::collection_list_definition, "qx_objects::dxo::collection::definitions::CollectionRead"},
      {&qx::objects::function_list_definition, "qx_objects::dxo::function::definitions::Function"},
      {&qx::objects::table_list_definition, "qx_objects::dxo::table::definitions::Table"},
      {&qx::objects::execution_list_definition, "qx_objects::dxo::execution::definitions::Execution"},
      {&qx::objects::user_role_list_definition, "qx_objects::dxo::user_role::definitions::UserRole"},
  };
  for (const auto& [definition, path] : cases)
    EXPECT_EQ(definition->record, path);
}

} // namespace lists_grammar_test
