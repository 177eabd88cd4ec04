// List parameters from the query string and the shape of list answers: cursors, reversal, lengths.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "qx/objects/dxo/query.hpp"
#include "qx/objects/lists/agent_store_query.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/envelope.hpp"

namespace lists_response_test {

using namespace qx::objects;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs arrive already decoded, so this covers only how keys map to members: the unknown key
// "other" is skipped, each "filter" pair is appended in the order given, and a key that is absent,
// like "previous", leaves its member unset.
TEST(ListParams, FromTheQueryString) {
  auto p = ListParams::from_query(Pairs{{"filter", "a:eq:1"},
                                        {"other", "x"},
                                        {"filter", "b:eq:2"},
                                        {"len", "7"},
                                        {"order_by", "a-"},
                                        {"next", "n"},
                                        {"pagination_id", "i"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->len, 7u);
  EXPECT_EQ(p->filter, (std::vector<std::string>{"a:eq:1", "b:eq:2"}));
  EXPECT_EQ(p->order_by, "a-");
  EXPECT_EQ(p->next, "n");
  EXPECT_EQ(p->pagination_id, "i");
  EXPECT_FALSE(p->previous);
  // Without any pair the length falls back to 50, the same value a default ListParams serializes
  // further down.
  EXPECT_EQ(ListParams::from_query(Pairs{})->len, 50u);
  // The length must be an unsigned 64-bit decimal: a sign, a letter, an empty text and
  // 18446744073709551616, one past the maximum, are all refused. A single-valued key may appear
  // once only, so "len" given twice fails even though both texts are equal.
  for (const Pairs& bad :
       {Pairs{{"len", "-1"}}, Pairs{{"len", "x"}}, Pairs{{"len", ""}}, Pairs{{"len", "18446744073709551616"}},
        Pairs{{"len", "1"}, {"len", "1"}}, Pairs{{"next", "a"}, {"next", "b"}}}) {
    auto r = ListParams::from_query(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().api_error(), qx::ApiError::InputError);
  }
  // The largest 64-bit value is still accepted, which pins the overflow check to the exact
  // boundary.
  EXPECT_EQ(ListParams::from_query(Pairs{{"len", "18446744073709551615"}})->len, 18446744073709551615u);
}

// Parses the raw text first and maps the pairs afterwards, so percent escapes are gone before a
// member is read: "len=%2B7" reaches the length as "+7" and gives 7.
qx::Result<ListParams> from_query_text(std::string_view query) {
  return ListParams::from_query(qx::objects::dxo::parse_query_string(query));
}

TEST(ListParams, ReadByTheGeneralQueryStringDecoder) {
  // Accepted forms of the general decoder: a leading "+" on the length, URL-decoded keys and values.
  auto p = from_query_text("len=%2B7&filter=name%3Aeq%3Aa+b&filter=id:gt:1&order_by=name-");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->len, 7u);
  // An escaped "%3A" and a plain ":" end up the same, and an unescaped "+" in a value becomes a
  // space, so "a+b" reads as "a b".
  EXPECT_EQ(p->filter, (std::vector<std::string>{"name:eq:a b", "id:gt:1"}));
  EXPECT_EQ(p->order_by, "name-");
  // Its texts for what does not read.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"len=1&len=2", "unsupported value"},
      {"previous=a&previous=b", "unsupported value"},
      {"len=x", "invalid digit found in string"},
      {"len=-1", "invalid digit found in string"},
      {"len=", "cannot parse integer from empty string"},
      {"len=18446744073709551616", "number too large to fit in target type"},
  };
  // The code is the same for every refusal, so only the message tells the cases apart; streaming
  // the query shows which row of the table failed.
  for (const auto& [query, message] : refused) {
    auto r = from_query_text(query);
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error().code(), "QueryStringError::0000") << query;
    EXPECT_EQ(r.error().message(), message) << query;
  }
}

// Same two steps as from_query_text, but through the agent store's mapping, which also knows the
// spellings "search" and "order-by" and puts the member's name into its messages.
qx::Result<ListParams> from_agent_store_text(std::string_view query) {
  return agent_store_list_params(qx::objects::dxo::parse_query_string(query));
}

TEST(ListParams, ReadForTheAgentStore) {
  // The aliases name their members, an empty text is none but an empty filter stays, and a "+" may lead
  // the length.
  auto p = from_agent_store_text("search=a:eq:1&search=&len=%2B3&order-by=a-&next=&pagination_id=&foo=1");
  ASSERT_TRUE(p);
  // Both "search" pairs land in the filter, the empty one included, because dropping it would
  // change the number of filters.
  EXPECT_EQ(p->filter, (std::vector<std::string>{"a:eq:1", ""}));
  EXPECT_EQ(p->len, 3u);
  EXPECT_EQ(p->order_by, "a-");
  EXPECT_FALSE(p->next);
  EXPECT_FALSE(p->pagination_id);
  EXPECT_EQ(from_agent_store_text("order_by=")->order_by, std::nullopt);
  // Refusals name their member; of several, the one of the earliest pair answers.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"len=", "len: cannot parse integer from empty string"},
      {"len=10&len=20", "len: unsupported value"},
      {"len=-1", "len: invalid digit found in string"},
      {"filter=a&search=b", "duplicate field `filter`"},
      {"order_by=a&order-by=b", "duplicate field `order_by`"},
      {"order-by=a&order-by=b", "order_by: unsupported value"},
      {"next=&next=a", "next: unsupported value"},
      {"next=a&next=b&len=x", "next: unsupported value"},
      {"len=x&filter=a&search=b", "len: invalid digit found in string"},
      {"filter=a&search=b&len=x&len=1", "duplicate field `filter`"},
      {"previous=a&order_by=b&pagination_id=c&order-by=d&previous=e", "duplicate field `order_by`"},
  };
  // Repeating one spelling gives "unsupported value", while mixing two spellings of a member gives
  // "duplicate field". A repeat counts at its second pair: in "filter=a&search=b&len=x&len=1" the
  // clash is complete at the second pair, before the bad length at the third, so the filter
  // answers. An empty first value still counts as an occurrence, as "next=&next=a" shows.
  for (const auto& [query, message] : refused) {
    auto r = from_agent_store_text(query);
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error().code(), "QueryStringError::0000") << query;
    EXPECT_EQ(r.error().message(), message) << query;
  }
}

// Compared as text, not as a parsed value, so that a changed member order fails too. Unset members
// are written as null, not left out.
TEST(ListParams, JsonMembersInOrder) {
  ListParams p;
  p.filter = {"a:eq:1"};
  p.next = "n";
  EXPECT_EQ(boost::json::serialize(to_json(p)),
            R"({"len":50,"filter":["a:eq:1"],"order_by":null,"previous":null,"next":"n","pagination_id":null})");
}

struct Row {
  std::string id;
  std::optional<AtTime> ended_on;
};
QX_RECORD(Row, (id, ended_on))

qx::Result<ListResponse<Row>> respond(const ListParams& p, std::vector<Row> rows) {
  // The query parameters are built from the same list parameters as the answer, against the
  // transaction list definition; a failure to build them is returned to the caller instead of an
  // answer.
  auto q = QX_TRY(ListQueryParams::build(p, transaction_list_definition));
  // The first callback gives the natural id, used for the pagination id; the second gives the text
  // of the ordering column, used for the cursor. Any column but "ended_on" answers with the id, so
  // without an order both cursor members carry the same text.
  return make_list_response<Row>(
      p, q, std::move(rows), [](const Row& r) { return r.id; },
      [](const Row& r, std::string_view column) { return column == "ended_on" ? list_value_text(r.ended_on) : r.id; });
}

// Consecutive ids starting at `from`, without an end time: rows(3, 2) gives the ids ending in -3
// and -4. A count of zero gives no rows.
std::vector<Row> rows(int from, int count) {
  std::vector<Row> out;
  for (int i = from; i < from + count; ++i)
    out.push_back({"tx20250115-" + std::to_string(i), std::nullopt});
  return out;
}

TEST(ListResponse, FirstPage) {
  ListParams p;
  p.len = 3;
  // Four rows for a length of three: the surplus row only proves that another page exists. It is
  // cut from the data, and the cursor points at the last row kept, -3, not at the surplus one.
  auto more = respond(p, rows(1, 4));
  ASSERT_TRUE(more);
  EXPECT_EQ(more->len, 3u);
  EXPECT_EQ(more->data.back().id, "tx20250115-3");
  EXPECT_EQ(more->next, "tx20250115-3");
  EXPECT_EQ(more->next_pagination_id, "tx20250115-3");
  EXPECT_FALSE(more->previous);
  // Exactly as many rows as the length means nothing follows, so no next cursor is given.
  auto last = respond(p, rows(1, 3));
  EXPECT_FALSE(last->next);
  EXPECT_FALSE(last->previous);
}

TEST(ListResponse, ZeroLengthHasNoCursors) {
  ListParams p;
  p.len = 0;
  p.next = "tx20250115-1";
  p.pagination_id = "tx20250115-1";
  // A row is fetched and the request carries a cursor, yet the page stays empty: with no row kept
  // there is nothing a cursor could point at.
  auto r = respond(p, rows(2, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->len, 0u);
  EXPECT_TRUE(r->data.empty());
  EXPECT_FALSE(r->previous || r->previous_pagination_id || r->next || r->next_pagination_id);
}

TEST(ListResponse, PageAfterACursor) {
  ListParams p;
  p.len = 2;
  p.next = "tx20250115-2";
  p.pagination_id = "tx20250115-2";
  // Rows 3, 4 and 5 are fetched for a length of two. Having come from a cursor, the page gets a
  // previous one from its first row, 3, and its next one from the last kept row, 4.
  auto r = respond(p, rows(3, 3));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->previous, "tx20250115-3");
  EXPECT_EQ(r->next, "tx20250115-4");
  auto end = respond(p, rows(3, 2));
  EXPECT_EQ(end->previous, "tx20250115-3");
  EXPECT_FALSE(end->next);
}

TEST(ListResponse, PageBeforeACursorIsReversed) {
  ListParams p;
  p.len = 2;
  p.previous = "tx20250115-5";
  p.pagination_id = "tx20250115-5";
  std::vector<Row> fetched = {rows(4, 1)[0], rows(3, 1)[0], rows(2, 1)[0]}; // the statement reads backwards
  // The surplus row is cut before the reversal: from 4, 3, 2 the 2 goes, and the remaining 4, 3
  // turn into 3, 4. Reversing first would drop 4, the row nearest the cursor.
  auto r = respond(p, fetched);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->data.size(), 2u);
  EXPECT_EQ(r->data[0].id, "tx20250115-3");
  EXPECT_EQ(r->data[1].id, "tx20250115-4");
  EXPECT_EQ(r->previous, "tx20250115-3");
  EXPECT_EQ(r->next, "tx20250115-4");
  // the first page reached backwards has no previous, but always a next
  auto first = respond(p, {rows(4, 1)[0], rows(3, 1)[0]});
  EXPECT_FALSE(first->previous);
  EXPECT_EQ(first->next, "tx20250115-4");
}

TEST(ListResponse, CursorsOfAnOrderedColumnUseTheOptionalForm) {
  ListParams p;
  p.len = 1;
  p.order_by = "ended_on-";
  std::vector<Row> fetched = {{"tx20250115-1", std::nullopt}, {"tx20250115-2", AtTime::from_millis(5).value()}};
  auto r = respond(p, fetched);
  ASSERT_TRUE(r);
  // The cursor holds the ordering column's value, and "~" stands for a missing one. Many rows can
  // share such a value, so the pagination id is needed to tell them apart.
  EXPECT_EQ(r->next, "~");
  EXPECT_EQ(r->next_pagination_id, "tx20250115-1");
  fetched = {{"tx20250115-2", AtTime::from_millis(5).value()}, {"tx20250115-3", std::nullopt}};
  EXPECT_EQ(respond(p, fetched)->next, "5");
}

TEST(ListResponse, RepeatedNaturalIdsFail) {
  ListParams p;
  p.len = 1;
  // The second row is beyond the length and would be cut, but it still takes part in the check for
  // repeated ids.
  auto r = respond(p, {rows(1, 1)[0], rows(1, 1)[0]});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "ListError::5000");
  EXPECT_EQ(r.error().api_error(), qx::ApiError::InternalError);
  EXPECT_NE(r.error().message().find("of qx_objects::dxo::transaction::definitions::Transaction is"),
            std::string::npos);
  EXPECT_NE(r.error().message().find("'tx20250115-1'"), std::string::npos);
}

TEST(ListResponse, JsonHasItsMembersInOrderAndEveryItem) {
  ListParams p;
  p.len = 1;
  auto r = respond(p, rows(1, 2));
  ASSERT_TRUE(r);
  // The request's own cursors are echoed inside "list_params", where "next" stays null; the outer
  // "next" is the one computed for this answer.
  EXPECT_EQ(dxo::to_json_text(*r),
            R"({"list_params":{"len":1,"filter":[],"order_by":null,"previous":null,"next":null,)"
            R"("pagination_id":null},"len":1,"data":[{"id":"tx20250115-1","ended_on":null}],"previous":null,)"
            R"("previous_pagination_id":null,"next":"tx20250115-1","next_pagination_id":"tx20250115-1"})");
}

TEST(ListValueText, RoundTripsThroughTheValueTypes) {
  EXPECT_EQ(list_value_text(std::optional<AtTime>()), "~");
  EXPECT_EQ(list_value_text(std::optional<AtTime>(AtTime::from_millis(-3).value())), "-3");
  auto tilde = TableName::try_from("~x").value();
  // A value that itself starts with "~" gets one more in front, so "~x" becomes "~~x" and cannot
  // be confused with a missing value.
  EXPECT_EQ(list_value_text(std::optional<TableName>(tilde)), "~~x");
  auto id = TransactionId::parse("tx20250115-0000000042").value();
  // List texts carry the display form: the zero-padded counter.
  EXPECT_EQ(list_value_text(id), "tx20250115-0000000042");
  // Parsing by column name must undo list_value_text, or a cursor handed out could not be read
  // back. The value has to be held as a string: std::get throws for any other alternative.
  auto back = parse_column_value(transaction_list_definition, "id", list_value_text(id));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<std::string>((*back)->to_sql_value()), "tx20250115-0000000042");
}

} // namespace lists_response_test
