// Keyset paging of list queries against the database: every order, both directions, NULLs and ties,
// cursors passed back as a client passes them.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/describe.hpp>
#include <gtest/gtest.h>

#include "qx/database/pg.hpp"
#include "qx/database/row.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/postgres.hpp"

namespace lists_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qx::objects;
using qx::database::PgConnection;
using qx::testing::run_async;

namespace caps = list_capability;

// Fills temporary tables with computed rows, reads them page by page through ListQueryParams and
// make_list_response, and compares the pages with an order worked out in C++ from the same rows.
// Each walk feeds the cursor value and pagination id of one response into the next request,
// forward to the end and then back to the start. The tables belong to the database session, so one
// connection has to serve the creation and all reads of a test. A second, smaller table repeats
// the walk with times that differ by less than a millisecond, which the cursor text cannot
// express.
constexpr ListField row_fields[] = {
    {"id", "id", list_value_type<TransactionId>, caps::pagination_by | caps::filter},
    {"name", "name", optional_list_value_type<TableName>, caps::filter | caps::filter_like | caps::order_by},
    {"ended_on", "ended_on", optional_list_value_type<AtTime>, caps::filter | caps::filter_like | caps::order_by},
    {"pos", "pos", list_value_type<TableFunctionParamPos>, caps::filter | caps::order_by},
};
const ListDefinition rows_definition{"qx::testing::ListRow", "list_rows", "id", row_fields};

struct Row {
  std::string id; // the id's text form, as a client sees it
  std::optional<std::string> name;
  std::optional<std::int64_t> ended_ms;
  std::int32_t pos = 0;

  friend bool operator==(const Row&, const Row&) = default;
};

// The page lengths and expected ids in the tests depend on this count: 36 leaves one row for a
// second page, 37 fills one page exactly and 50 exceeds the table.
constexpr int row_count = 37;

// Ties, NULLs, a name that begins with "~" and texts with LIKE's own characters.
Row make_row(int i) {
  // The remainders by 6, 4, 5 and 3 mix the values across the ids. Row 7, for example, is named
  // beta, ended at 1736935200000 + 2 * 60000 = 1736935320000 and has pos 1; row 5 has no name and
  // row 4 no time.
  Row r;
  r.id = "tx20250115-" + std::to_string(i);
  const char* names[] = {"alpha", "beta", "~tilde", "50%_off", "O'Brien; --", nullptr};
  if (const char* n = names[i % 6])
    r.name = n;
  if (i % 4 != 0)
    r.ended_ms = 1736935200000 + (i % 5) * 60000;
  r.pos = i % 3;
  return r;
}

std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (int i = 1; i <= row_count; ++i)
    rows.push_back(make_row(i));
  return rows;
}

// Skips the 11 characters of "tx20250115-" and compares the rest as a number, so that 9 comes
// before 10; comparing the strings would put 10 first.
std::int64_t counter(const Row& r) { return std::stoll(r.id.substr(11)); }

// The rows in the order a listing must show them: the field, NULLs last ascending and first
// descending, ties by id in the same direction.
std::vector<Row> expected_order(std::vector<Row> rows, std::string_view field, bool desc) {
  // A field that is not named here, such as the empty string, makes all rows equal, which leaves
  // the order to the id alone.
  auto key_less = [&](const Row& a, const Row& b) -> int { // -1, 0, 1 ascending with NULLs last
    auto cmp = [](const auto& x, const auto& y) -> int {
      if (!x && !y)
        return 0;
      if (!x)
        return 1;
      if (!y)
        return -1;
      return *x < *y ? -1 : (*y < *x ? 1 : 0);
    };
    if (field == "name")
      return cmp(a.name, b.name);
    if (field == "ended_on")
      return cmp(a.ended_ms, b.ended_ms);
    if (field == "pos")
      return cmp(std::optional(a.pos), std::optional(b.pos));
    return 0;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    int c = key_less(a, b);
    if (c == 0)
      c = counter(a) < counter(b) ? -1 : (counter(a) > counter(b) ? 1 : 0);
    // Descending reverses the whole comparison, ties and missing values included. That is what
    // moves the NULLs to the front and makes the ids fall within a tie.
    return desc ? c > 0 : c < 0;
  });
  return rows;
}

// Handed to make_list_response, which needs the text of a row's order column to form a cursor.
// Name and time go through list_value_text because they may be missing, which a plain conversion
// could not express.
std::string cursor_text(const Row& r, std::string_view column) {
  if (column == "name") {
    std::optional<TableName> name;
    if (r.name)
      name = TableName::try_from(*r.name).value();
    return list_value_text(name);
  }
  if (column == "ended_on") {
    std::optional<AtTime> ended;
    if (r.ended_ms)
      ended = AtTime::from_millis(*r.ended_ms).value();
    return list_value_text(ended);
  }
  if (column == "pos")
    return std::to_string(r.pos);
  return r.id;
}

// Failures are thrown rather than asserted: the ASSERT macros of GoogleTest contain a plain
// return, which a coroutine does not allow.
asio::awaitable<std::unique_ptr<PgConnection>> connect_app() {
  const auto& pg = qx::testing::postgres();
  auto c = co_await PgConnection::connect(pg.settings(pg.app_role, pg.app_password), 5s);
  if (!c)
    throw std::runtime_error(c.error().text);
  co_return std::move(*c);
}

asio::awaitable<void> create_rows(PgConnection& c) {
  // The "C" collation compares bytes, as std::string does in expected_order; a language collation
  // could sort "O'Brien; --" and "alpha" differently. PostgreSQL writes a timestamptz as text in
  // the session's zone, so UTC makes the row times read 10:00 to 10:04.
  std::string sql =
      "SET TIME ZONE 'UTC'; CREATE TEMP TABLE list_rows (id text COLLATE \"C\" PRIMARY KEY, name text COLLATE \"C\", "
      "ended_on timestamptz, ended_ms bigint, pos int NOT NULL);";
  for (const Row& r : all_rows()) {
    auto id = TransactionId::parse(r.id).value();
    std::string name = "NULL";
    if (r.name) {
      name = "'";
      // A quote inside the literal has to be doubled, so O'Brien; -- is written as 'O''Brien; --'.
      // Without that the name would end the literal and break the script.
      for (char ch : *r.name)
        name += ch == '\'' ? std::string("''") : std::string(1, ch);
      name += "'";
    }
    // The time is stored twice: ended_on is what the list orders and filters by, and ended_ms is a
    // plain number that fetch can read back without parsing a timestamp.
    std::string ended = r.ended_ms ? "to_timestamp(" + std::to_string(*r.ended_ms) + " / 1000.0)" : "NULL";
    std::string ms = r.ended_ms ? std::to_string(*r.ended_ms) : "NULL";
    sql += "INSERT INTO list_rows VALUES ('" + std::string(id.text()) + "', " + name + ", " + ended + ", " + ms + ", " +
           std::to_string(r.pos) + ");";
  }
  auto done = co_await c.execute_script(sql);
  if (!done)
    throw std::runtime_error(done.error().text);
}

// Parameters that cannot be built into a query come back as an error result, whereas a statement
// that the database rejects throws with its text.
asio::awaitable<qx::Result<ListResponse<Row>>> fetch(PgConnection& c, ListParams params) {
  QX_CO_TRY(auto query, ListQueryParams::build(params, rows_definition));
  std::vector<std::string_view> columns;
  // The loop below reads the result by position, 0 to 3, so this order and those indexes have to
  // change together.
  columns.push_back("id");
  columns.push_back("name");
  columns.push_back("ended_ms");
  columns.push_back("pos");
  SqlStatement statement = query.select(columns);
  auto result = co_await c.query(statement.text, statement.param_texts());
  if (!result)
    throw std::runtime_error(result.error().text + " in " + statement.text);
  std::vector<Row> rows;
  for (int i = 0; i < result->rows(); ++i) {
    Row r;
    // The table holds the id's stored text; turning it back into the client's form makes it
    // comparable with make_row and lets it serve as the pagination id.
    r.id = TransactionId::parse(result->value(i, 0)).value().json_text();
    if (!result->is_null(i, 1))
      r.name = std::string(result->value(i, 1));
    if (!result->is_null(i, 2))
      r.ended_ms = std::stoll(std::string(result->value(i, 2)));
    r.pos = std::stoi(std::string(result->value(i, 3)));
    rows.push_back(std::move(r));
  }
  co_return make_list_response<Row>(
      params, query, std::move(rows), [](const Row& r) { return r.id; }, &cursor_text);
}

std::vector<std::string> ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows)
    out.push_back(r.id);
  return out;
}

// Pages forward to the end, then back to the start from the last page, for one order.
asio::awaitable<void> page_both_ways(PgConnection& c, std::optional<std::string> order_by, std::uint64_t len,
                                     std::vector<std::string> filters, std::vector<Row> expected) {
  const std::string label = order_by.value_or("(none)") + " len " + std::to_string(len);
  ListParams params;
  params.len = len;
  params.order_by = order_by;
  params.filter = filters;

  // pages keeps what the forward walk showed and is not changed afterwards, while entries of
  // responses are replaced on the way back.
  std::vector<std::vector<Row>> pages;
  std::vector<ListResponse<Row>> responses;
  // The limit ends the walk if the cursors never run out; the longest regular walk is 37 pages,
  // with one row on each.
  for (int guard = 0; guard < 100; ++guard) {
    auto page = co_await fetch(c, params);
    if (!page)
      throw std::runtime_error(page.error().message());
    EXPECT_EQ(page->len, page->data.size());
    EXPECT_LE(page->len, len);
    pages.push_back(page->data);
    responses.push_back(*page);
    if (!page->next)
      break;
    // A request carries either next or previous, never both. The pagination id travels with the
    // cursor because many rows share a value: pos has only 0, 1 and 2 for 37 rows.
    params.previous.reset();
    params.next = page->next;
    params.pagination_id = page->next_pagination_id;
  }
  std::vector<Row> forward;
  for (const auto& p : pages)
    forward.insert(forward.end(), p.begin(), p.end());
  EXPECT_EQ(ids(forward), ids(expected)) << label;
  EXPECT_FALSE(responses.front().previous) << label;

  // Back from the last page: each page before is the page first shown.
  std::size_t at = responses.size() - 1;
  params.next.reset();
  while (responses[at].previous) {
    params.previous = responses[at].previous;
    params.pagination_id = responses[at].previous_pagination_id;
    auto page = co_await fetch(c, params);
    if (!page)
      throw std::runtime_error(page.error().message());
    // Checked before the decrement because at is unsigned and would wrap round to a huge index.
    if (at == 0) {
      ADD_FAILURE() << label << ": a page before the first";
      break;
    }
    --at;
    EXPECT_EQ(ids(page->data), ids(pages[at])) << label << " page " << at;
    EXPECT_TRUE(page->next) << label;
    // The next step back then uses the cursor of the page just fetched backward, so cursors made
    // by backward requests are tried as well.
    responses[at] = *page;
  }
  EXPECT_EQ(at, 0u) << label;
}

TEST(ListPaging, EveryOrderInBothDirections) {
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await connect_app();
    co_await create_rows(*c);
    const std::vector<std::string> no_filters;
    struct Order {
      std::optional<std::string> order_by;
      std::string field;
      bool desc;
    };
    std::vector<Order> orders;
    // Without an order the rows are expected by ascending id. For the other fields, the bare name
    // and the name with "+" must give the same order.
    orders.push_back({std::nullopt, "", false});
    orders.push_back({"id-", "", true});
    for (std::string field : std::vector<std::string>{"name", "ended_on", "pos"}) {
      orders.push_back({field, field, false});
      orders.push_back({field + "+", field, false});
      orders.push_back({field + "-", field, true});
    }
    // A length of 1 puts a page boundary inside every tie and between all rows without a value.
    for (const Order& o : orders)
      for (std::uint64_t len : std::vector<std::uint64_t>{1, 4, 5, 36, 37, 50})
        co_await page_both_ways(*c, o.order_by, len, no_filters, expected_order(all_rows(), o.field, o.desc));
    co_return 0;
  });
}

TEST(ListPaging, FiltersNarrowTheRowsOnEveryPage) {
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await connect_app();
    co_await create_rows(*c);
    auto only = [](auto keep) {
      std::vector<Row> rows;
      for (const Row& r : all_rows())
        if (keep(r))
          rows.push_back(r);
      return rows;
    };
    struct Case {
      std::vector<std::string> filters;
      std::vector<Row> rows;
    };
    std::vector<Case> cases;
    cases.push_back({{"ended_on:is:null"}, only([](const Row& r) { return !r.ended_ms; })});
    // Conditions on the same field are alternatives, while conditions on different fields must all
    // hold.
    cases.push_back(
        {{"name:eq:alpha", "name:eq:beta"}, only([](const Row& r) { return r.name == "alpha" || r.name == "beta"; })});
    // alpha falls on multiples of 6, whose pos is 0, so both conditions together match no row;
    // joining them with OR would return some.
    cases.push_back(
        {{"name:eq:alpha", "pos:eq:1"}, only([](const Row& r) { return r.name == "alpha" && r.pos == 1; })});
    // In a pattern "*" stands for any text and "." for one character, while "%" and "_" mean
    // themselves. Hence "50_*" further down finds nothing, although "_" as a LIKE wildcard would
    // match the "%" of "50%_off".
    cases.push_back({{"name:lk:50%*"}, only([](const Row& r) { return r.name == "50%_off"; })});
    cases.push_back({{"name:lk:5.%*"}, only([](const Row& r) { return r.name == "50%_off"; })});
    cases.push_back({{"name:lk:50_*"}, {}});
    cases.push_back({{"name:eq:O'Brien; --"}, only([](const Row& r) { return r.name == "O'Brien; --"; })});
    // A single "~" stands for a missing value, so a name that begins with a tilde is written with
    // that tilde doubled.
    cases.push_back({{"name:eq:~~tilde"}, only([](const Row& r) { return r.name == "~tilde"; })});
    cases.push_back({{"name:lk:*"}, only([](const Row& r) { return r.name.has_value(); })});
    // Both ends belong to the range: the rows one and two minutes after the first time are kept.
    cases.push_back({{"ended_on:btw:1736935260000::1736935320000"}, only([](const Row& r) {
                       return r.ended_ms && *r.ended_ms >= 1736935260000 && *r.ended_ms <= 1736935320000;
                     })});
    cases.push_back({{"ended_on:lk:2025-01-15 10:01*"},
                     only([](const Row& r) { return r.ended_ms && *r.ended_ms == 1736935260000; })});
    // Ids compare by their number, which leaves rows 31 to 37. As client text, "tx20250115-4"
    // would also count as greater.
    cases.push_back({{"id:gt:tx20250115-30"}, only([](const Row& r) { return counter(r) > 30; })});
    cases.push_back({{"pos:ne:0", "ended_on:is:not_null"},
                     only([](const Row& r) { return r.pos != 0 && r.ended_ms.has_value(); })});
    for (const Case& k : cases)
      for (std::string order : std::vector<std::string>{"name", "ended_on-", "id"})
        co_await page_both_ways(
            *c, order, 2, k.filters,
            expected_order(k.rows, order == "id" ? "" : (order == "name" ? "name" : "ended_on"), order == "ended_on-"));
    co_return 0;
  });
}

TEST(ListPaging, TheCursorOfARowWithoutAValueIsTilde) {
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await connect_app();
    co_await create_rows(*c);
    ListParams params;
    // Nine rows have no time and come first in descending order, so this page ends among them.
    // They all share one cursor value, and only the pagination id tells where the next page
    // starts.
    params.len = 3;
    params.order_by = "ended_on-";
    auto page = co_await fetch(*c, params);
    const bool fetched = page.has_value();
    EXPECT_TRUE(fetched);
    if (fetched) {
      EXPECT_EQ(page->next, "~");
      EXPECT_EQ(page->next_pagination_id, "tx20250115-28"); // 36, 32, 28: ties by id, descending
      EXPECT_FALSE(page->data.front().ended_ms);
    }
    co_return 0;
  });
}

// Times that differ only in microseconds: the cursor text carries milliseconds, the column more.
struct MicroRow {
  std::string id; // as stored
  std::optional<AtTime> ended_on;
};
BOOST_DESCRIBE_STRUCT(MicroRow, (), (id, ended_on))

constexpr ListField micro_fields[] = {
    {"id", "id", list_value_type<TransactionId>, caps::pagination_by | caps::filter},
    {"ended_on", "ended_on", optional_list_value_type<AtTime>, caps::filter | caps::order_by},
};
const ListDefinition micro_definition{"qx::testing::MicroRow", "micro_rows", "id", micro_fields};

constexpr int micro_count = 29;

// Row i: a few milliseconds apart at most, microseconds in an order unrelated to the id, some exact
// ties, some without a time. Epoch microseconds.
std::optional<std::int64_t> micro_time(int i) {
  // Rows 7, 14, 21 and 28 have no time. Rows 1 and 4 both lie in millisecond 1736935200001, 11 and
  // 5 microseconds into it, so row 4 sorts before row 1 although the cursor text of both is the
  // same.
  if (i % 7 == 0)
    return std::nullopt;
  return 1736935200000000LL + (i % 3) * 1000 + (i * 11) % 13;
}

asio::awaitable<void> create_micro_rows(PgConnection& c) {
  std::string sql = "CREATE TEMP TABLE micro_rows (id text COLLATE \"C\" PRIMARY KEY, ended_on timestamptz);";
  for (int i = 1; i <= micro_count; ++i) {
    auto id = TransactionId::parse("tx20250115-" + std::to_string(i)).value();
    auto t = micro_time(i);
    // Adding whole microseconds to the epoch sets the exact time, and 'epoch' does not depend on
    // the session's time zone.
    std::string ended =
        t ? "timestamptz 'epoch' + " + std::to_string(*t) + " * interval '1 microsecond'" : std::string("NULL");
    sql += "INSERT INTO micro_rows VALUES ('" + std::string(id.text()) + "', " + ended + ");";
  }
  auto done = co_await c.execute_script(sql);
  if (!done)
    throw std::runtime_error(done.error().text);
}

// Every failure throws here, a rejected parameter included, so the caller can use the page without
// a check.
asio::awaitable<ListResponse<MicroRow>> fetch_micro(PgConnection& c, const ListParams& params) {
  auto query = ListQueryParams::build(params, micro_definition);
  if (!query)
    throw std::runtime_error(query.error().message());
  const std::string_view columns[] = {"id", "ended_on"};
  SqlStatement statement = query->select(columns);
  auto result = co_await c.query(statement.text, statement.param_texts(), qx::database::PgFormat::Binary);
  if (!result)
    throw std::runtime_error(result.error().text + " in " + statement.text);
  auto rows = qx::database::decode_rows<MicroRow>(*result);
  if (!rows)
    throw std::runtime_error(rows.error().text);
  auto page = make_list_response<MicroRow>(
      params, *query, std::move(*rows), [](const MicroRow& r) { return r.id; },
      [](const MicroRow& r, std::string_view column) {
        // The id is returned as stored, not in the client's form that fetch uses, so this walk
        // sends that form as the pagination id.
        return column == "ended_on" ? list_value_text(r.ended_on) : r.id;
      });
  if (!page)
    throw std::runtime_error(page.error().message());
  co_return std::move(*page);
}

TEST(ListPaging, TimesThatDifferOnlyInMicrosecondsAreNeitherSkippedNorRepeated) {
  run_async([]() -> asio::awaitable<int> {
    auto c = co_await connect_app();
    co_await create_micro_rows(*c);
    for (bool desc : {false, true}) {
      // Expected: the exact time (NULLs last ascending, first descending), ties by id the same way.
      std::vector<int> order;
      for (int i = 1; i <= micro_count; ++i)
        order.push_back(i);
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        auto ta = micro_time(a), tb = micro_time(b);
        // Giving a missing time the greatest key puts it last ascending and first descending with
        // one comparison.
        const auto key = [](std::optional<std::int64_t> t) { return t ? *t : INT64_MAX; };
        if (key(ta) != key(tb))
          return desc ? key(ta) > key(tb) : key(ta) < key(tb);
        return desc ? a > b : a < b;
      });
      std::vector<std::string> expected;
      for (int i : order)
        expected.push_back(std::string(TransactionId::parse("tx20250115-" + std::to_string(i)).value().text()));

      // With one row on a page every row becomes a cursor. Rows 4 and 10 follow each other within
      // one millisecond, so comparing only the cursor's milliseconds would skip or repeat rows
      // there.
      for (std::uint64_t len : {1, 2, 3, 5}) {
        const std::string label = std::string(desc ? "ended_on-" : "ended_on") + " len " + std::to_string(len);
        ListParams params;
        params.len = len;
        params.order_by = desc ? "ended_on-" : "ended_on";
        std::vector<std::vector<std::string>> pages;
        std::vector<ListResponse<MicroRow>> responses;
        for (int guard = 0; guard < 100; ++guard) {
          auto page = co_await fetch_micro(*c, params);
          std::vector<std::string> ids;
          for (const MicroRow& r : page.data) {
            ids.push_back(r.id);
            // The cursor of a row with a time is its floored epoch milliseconds.
            if (r.ended_on) {
              EXPECT_EQ(list_value_text(r.ended_on), std::to_string(r.ended_on->millis()));
            }
          }
          pages.push_back(ids);
          responses.push_back(page);
          if (!page.next)
            break;
          params.next = page.next;
          params.pagination_id = page.next_pagination_id;
        }
        std::vector<std::string> forward;
        for (const auto& p : pages)
          forward.insert(forward.end(), p.begin(), p.end());
        EXPECT_EQ(forward, expected) << label;

        // And back from the last page, each page as first shown.
        params.next.reset();
        std::size_t at = responses.size() - 1;
        // The way back uses the cursors recorded on the forward walk, unlike page_both_ways, which
        // continues from each page it fetched backward.
        while (responses[at].previous && at > 0) {
          params.previous = responses[at].previous;
          params.pagination_id = responses[at].previous_pagination_id;
          auto page = co_await fetch_micro(*c, params);
          --at;
          std::vector<std::string> ids;
          for (const MicroRow& r : page.data)
            ids.push_back(r.id);
          EXPECT_EQ(ids, pages[at]) << label << " page " << at;
        }
        EXPECT_EQ(at, 0u) << label;
      }
    }
    co_return 0;
  });
}

} // namespace lists_test
