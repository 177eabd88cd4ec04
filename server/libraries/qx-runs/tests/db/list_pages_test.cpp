// Every list page of runs is the page that the listing's view makes of its rows: each listing
// (executions, executions by function version and by table data version, transactions, a project's
// transactions, function runs, workers) is read through its service and compared, as the JSON its
// answer carries, with the page of one statement over the whole view (filtered, ordered and limited
// there), for every order and filter of the listing, through every page forwards and back with both
// cursors, on a catalog of two projects whose runs hold every status, ties within one millisecond,
// absent values and ids of both forms.

#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/records/conversions.hpp"
#include "qx/records/read_records.hpp"
#include "qx/records/run_reads.hpp"
#include "qx/runs/executions/execution_reads.hpp"
#include "qx/runs/function_runs/function_run_reads.hpp"
#include "qx/runs/workers/worker_services.hpp"
#include "qx/schema/columns.hpp"
#include "qx/schema/row_decoders.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/service_catalog.hpp"

namespace list_pages_test {

namespace asio = boost::asio;
namespace records = qx::records;
using namespace qx::objects;
using namespace qx::testing;
using qx::Result;

// One project's runs: fourteen executions (one with no transaction, one with a 26-character id),
// one or two transactions each with up to three runs in every status, an attempt, a current pointer
// and a worker for each run that started, a cron trigger's worker, a disabled worker, a patch
// attempt, and a table written in the first execution that five others read.
constexpr std::string_view seed_sql = R"sql(DO $seed$
DECLARE
  p int := {p};
  proj text := '{project}'; grp text := '{group}'; c1 text := '{c1}'; c2 text := '{c2}';
  admin text := '{admin}'; ann text := '{ann}'; bob text := '{bob}';
  fns text[] := ARRAY['{f1}', '{f2}', '{f3}', '{f4}', '{f5}', '{f6}'];
  fv text[];
  statuses text[] := ARRAY['S', 'RR', 'RS', 'R', 'D', 'E', 'F', 'H', 'C', 'X', 'Y'];
  e text; t text; r text; a text; st text; ast text; at timestamptz; started timestamptz; ended timestamptz;
  runs int; version int;
BEGIN
  fv := ARRAY[format('fv20260101-%s', lpad((p * 10 + 1)::text, 10, '0')),
              format('fv20260101-%s', lpad((p * 10 + 2)::text, 10, '0')),
              format('fv20260101-%s', lpad((p * 10 + 3)::text, 10, '0')),
              format('fv20260102-%s', lpad((p * 10 + 4)::text, 10, '0')),
              format('fv20260102-%s', lpad((p * 10 + 5)::text, 10, '0'))];
  INSERT INTO projects VALUES (proj, '{name}', '', '/{name}', now(), admin, now(), admin, NULL);
  INSERT INTO groups VALUES (grp, proj, 'g_{name}', '', now(), admin, now(), admin, false);
  INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, modified_by_id,
                           group_id, collection_type)
    VALUES (c1, proj, 'sales', '', now(), admin, now(), admin, grp, 'F'),
           (c2, proj, 'stock_{name}', '', now(), admin, now(), admin, grp, 'F');
  INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                         stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id,
                         status, enabled)
    SELECT fv[i], proj, CASE WHEN i = 3 THEN c2 ELSE c1 END, (ARRAY['load', 'clean', 'report', 'load'])[i], '', 'T',
           '{{}}', fns[(ARRAY[1, 2, 3, 1])[i]], '{stage}', '/s', 'V1', '{bundle}', 'x',
           timestamptz '2025-12-01 00:00:00+00' + i * interval '1 day', admin, 'A', true
    FROM generate_series(1, 4) AS i;
  INSERT INTO function_patches VALUES (fv[5], proj, fv[1], fns[1], c1, 'z', '{bundle}', '{{}}', '', now(), admin, 'A');

  FOR n IN 1..14 LOOP
    e := CASE WHEN n = 3 THEN '{legacy}' ELSE format('ep20260101-%s', lpad((p * 100 + n)::text, 10, '0')) END;
    -- Ties: whole seconds shared, micro-seconds within one millisecond, and across the projects.
    at := timestamptz '2026-01-01 10:00:00+00' + (n % 5) * interval '1 hour' + (n % 3) * interval '7 microseconds'
          + CASE WHEN n > 10 THEN p * interval '1 minute' ELSE interval '0' END;
    version := 1 + n % 4;
    INSERT INTO executions (id, project_id, name, collection_id, function_version_id, triggered_on, triggered_by_id,
                            function_id, trigger_type)
      VALUES (e, proj, CASE WHEN n % 4 = 0 THEN NULL ELSE 'run ' || n END, CASE WHEN version = 3 THEN c2 ELSE c1 END,
              fv[version], at, (ARRAY[admin, ann, bob])[1 + n % 3], fns[(ARRAY[1, 2, 3, 1])[version]],
              (ARRAY['M', 'CT', 'ST'])[1 + (n / 2) % 3]);
    CONTINUE WHEN n = 7; -- an execution without transactions or runs
    FOR k IN 1..(1 + n % 2) LOOP
      t := format('tx20260101-%s', lpad((p * 1000 + n * 10 + k)::text, 10, '0'));
      INSERT INTO transactions VALUES (t, proj, CASE WHEN version = 3 THEN c2 ELSE c1 END, e, 'F', 'k' || k,
                                       at + (k - 1) * interval '3 microseconds', (ARRAY[admin, ann, bob])[1 + n % 3],
                                       grp);
      runs := (n + k) % 4;
      FOR m IN 1..runs LOOP
        r := format('fr20260101-%s', lpad((p * 10000 + n * 100 + k * 10 + m)::text, 10, '0'));
        st := CASE WHEN n = 10 THEN 'X' WHEN n = 4 AND k = 1 THEN 'Y' WHEN n % 6 = 1 THEN 'C' WHEN n % 6 = 2 THEN 'S'
                   WHEN n % 6 = 3 THEN (ARRAY['D', 'F', 'H'])[m] WHEN n % 6 = 0 THEN (ARRAY['X', 'F', 'C'])[m]
                   ELSE statuses[1 + (n * 3 + k * 5 + m * 7) % 11] END;
        INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, function_id,
                                           function_version_id, trigger, triggered_on, triggered_by_id, status,
                                           group_id)
          VALUES (r, proj, c1, e, t, fns[(k - 1) * 3 + m], CASE WHEN k = 2 THEN fv[2] WHEN m = 1 THEN fv[version]
                                                                ELSE fv[m - 1] END,
                  CASE WHEN m = 1 THEN 'M' ELSE 'D' END, at + (m % 2) * interval '3 microseconds',
                  (ARRAY[admin, ann, bob])[1 + (n + m) % 3], st, grp);
        IF st = 'S' THEN
          INSERT INTO logical_function_run_pointers VALUES (format('0%s4', lpad((p * 1000000 + n * 100 + k * 10 + m)::text, 24, '0')), proj, r, 'P', NULL, at, admin, 'IM');
          CONTINUE;
        END IF;
        ast := CASE WHEN st IN ('C', 'D') THEN 'D' WHEN st = 'R' THEN 'R' WHEN st = 'E' THEN 'E'
                    WHEN st = 'RR' THEN 'RR' ELSE 'F' END;
        started := CASE WHEN ast = 'RR' THEN NULL ELSE at + interval '2 seconds' + m * interval '11 microseconds' END;
        ended := CASE WHEN ast IN ('D', 'F', 'E') THEN started + interval '5 seconds' + (n % 3) * interval '5 microseconds' END;
        a := format('pfr20260101-%s', lpad((p * 10000 + n * 100 + k * 10 + m)::text, 10, '0'));
        INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id,
                                            function_version_patch_id, execution_id, transaction_id, triggered_on,
                                            triggered_by_id, trigger, dispatched_on, started_on, ended_on, function_id,
                                            status, metric_rows)
          VALUES (a, proj, c1, CASE WHEN k = 2 THEN fv[2] WHEN m = 1 THEN fv[version] ELSE fv[m - 1] END,
                  CASE WHEN n % 4 = 1 AND m = 1 THEN fv[5] END, e, t, at + interval '1 second', admin,
                  CASE WHEN m = 1 THEN 'M' ELSE 'D' END, started, started, ended, fns[(k - 1) * 3 + m], ast,
                  CASE WHEN ast = 'D' THEN n * 10 END);
        INSERT INTO logical_function_run_pointers VALUES (format('0%s4', lpad((p * 1000000 + n * 100 + k * 10 + m)::text, 24, '0')), proj, r, 'B', a, at, admin, 'IM');
        INSERT INTO workers (id, project_id, collection_id, execution_id, transaction_id, function_version_id,
                             physical_function_run_id, message_status, started_on, ended_on, status, worker_type,
                             worker_enabled)
          VALUES (replace(a, 'pfr', 'wkr'), proj, c1, e, t,
                  CASE WHEN k = 2 THEN fv[2] WHEN m = 1 THEN fv[version] ELSE fv[m - 1] END, a,
                  (ARRAY['N', 'L', 'U'])[1 + (n + m) % 3], started, ended,
                  CASE ast WHEN 'RR' THEN 'RR' WHEN 'R' THEN 'R' WHEN 'D' THEN 'D' WHEN 'E' THEN 'E' ELSE 'F' END,
                  (ARRAY['F', 'F', 'ST'])[1 + n % 3], NOT (n = 9 AND m = 1));
      END LOOP;
    END LOOP;
  END LOOP;
  -- A cron trigger's worker, of no execution.
  INSERT INTO workers (id, project_id, collection_id, function_version_id, message_status, status, worker_type,
                       worker_enabled)
    VALUES (format('wkr20260102-%s', lpad(p::text, 10, '0')), proj, c1, fv[1], 'L', 'S', 'CT', true);
  -- The first execution's first run wrote a table; runs of five later executions read it.
  e := format('ep20260101-%s', lpad((p * 100 + 1)::text, 10, '0'));
  r := format('fr20260101-%s', lpad((p * 10000 + 100 + 11)::text, 10, '0'));
  a := replace(r, 'fr', 'pfr');
  t := format('tx20260101-%s', lpad((p * 1000 + 11)::text, 10, '0'));
  INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id,
                                            function_version_id, execution_id, transaction_id,
                                            physical_function_run_id, function_param_pos, triggered_on, base_path)
    VALUES (format('pdv20260101-%s', lpad(p::text, 10, '0')), proj, c1, '{table}', 'out', '{table_version}', fv[1], e, t, a,
            0, now(), '/d');
  INSERT INTO logical_table_data_versions VALUES (format('dv20260101-%s', lpad(p::text, 10, '0')), proj, c1, e, t,
                                                  '{table}', r, 0, false, now(), admin, grp);
  INSERT INTO logical_table_data_version_pointers
    VALUES (format('0%s0', lpad((p * 1000000 + 800000)::text, 24, '0')), proj, format('dv20260101-%s', lpad(p::text, 10, '0')),
            'B', format('pdv20260101-%s', lpad(p::text, 10, '0')), now(), admin, 'RR');
  INSERT INTO logical_function_run_inputs
    SELECT format('0%s0', lpad((p * 1000000 + 900000 + row_number() OVER ())::text, 24, '0')), proj, c1, l.execution_id, l.transaction_id, l.id,
           format('dv20260101-%s', lpad(p::text, 10, '0')), 0, 0, 0
    FROM logical_function_runs AS l
    WHERE l.project_id = proj AND l.id IN (SELECT min(id) FROM logical_function_runs WHERE project_id = proj
                                           AND execution_id <> e GROUP BY execution_id ORDER BY 1 LIMIT 5);
END
$seed$;)sql";

// The ids that a fixture run gives one project, kept so that the test can name the same rows as
// the seed. It is filled as an aggregate, by position: the six strings in the order declared here,
// then index. Moving or inserting a field shifts every value in the initializer in SetUpTestSuite,
// and as six of them are plain strings the compiler would not notice.
struct ProjectIds {
  std::string project, group, c1, c2, legacy, table;
  // Rebuilds the id that the seed writes into fv[n], so the two formulas must change together. The
  // seed dates versions 1 to 3 with the first of January and versions 4 and 5 with the second,
  // hence the split at 4. With index 1, fv(1) gives fv20260101-0000000011 and fv(5) gives
  // fv20260102-0000000015.
  std::string fv(int n) const { return fmt::format("fv2026010{}-{:010}", n < 4 ? 1 : 2, index * 10 + n); }
  // The id of the one physical table data version that the seed inserts for the project, padded to
  // ten digits as lpad does there: pdv20260101-0000000001 for index 1.
  std::string tdv() const { return fmt::format("pdv20260101-{:010}", index); }
  // The seed's p, which keeps the generated ids of the two projects apart. It comes last in the
  // aggregate even though the methods above already use it.
  int index = 0;
};

// The values a cursor can carry: texts, ids, codes, numbers and times, or none of them.
template <class T> struct Optional { using type = T; };
// Unwraps an optional field, so that CursorValue judges the type inside it: an optional id counts
// as an id. The field itself is still handed on as the optional, so its empty state reaches the
// cursor text.
template <class T> struct Optional<std::optional<T>> { using type = T; };
// Decides at compile time which members column_text may pass to cursor_value_text. A member whose
// type meets none of these forms is left out of the instantiation instead of failing to compile,
// and its column then takes the fallback of column_text.
template <class T>
concept CursorValue = requires(const T& v) {
  v.time_since_epoch();
}
|| TypedEnum<T> || requires(const T& v) { v.text(); }
|| requires(const T& v) { v.to_text(); }
|| requires(const T& v) { v.str(); }
|| std::is_same_v<T, std::string> || std::is_integral_v<T>;

// A row's text in a column, as a cursor carries it: the member of the column's name.
template <class Row> std::string column_text(const Row& row, std::string_view column) {
  // The column is known only at run time while members are compile-time descriptors, so the loop
  // visits each described public member and compares names. mp_for_each cannot stop early, so
  // found makes the first match final.
  std::string out;
  bool found = false;
  boost::mp11::mp_for_each<boost::describe::describe_members<Row, boost::describe::mod_public>>([&](auto member) {
    using Field = std::remove_cvref_t<decltype(row.*member.pointer)>;
    // The name is read from the descriptor's type so that it is a constant usable in the if
    // constexpr below. That condition has to be settled at compile time, because the call inside
    // it must not be instantiated for a member that has no cursor text.
    constexpr std::string_view name = decltype(member)::name;
    if constexpr (CursorValue<typename Optional<Field>::type> && name != "recursion_options")
      if (!found && column == member.name) {
        out = detail::cursor_value_text(row.*member.pointer);
        found = true;
      }
  });
  // A column with no matching member, or with one that was left out above, yields the row's id
  // instead of an error. A misspelt column therefore does not fail here: cases_of would build its
  // filter from an id.
  return found ? out : std::string(row.id.text());
}

// A page as its answer carries it, and the cursors to the pages beside it.
struct Page {
  // This text is what the comparison is made on. The cursors are kept beside it because
  // compare_listing needs them as values to build the next request, without parsing the JSON
  // again.
  std::string json;
  std::optional<std::string> previous, previous_pagination_id, next, next_pagination_id;
};

// Both sides of the comparison end here: page_of brings the reference's rows and served_page the
// service's answer. Sharing the one serialization means that a difference in the text comes from
// the pages and not from how they were written out. An error passes through unchanged, so its
// message can be compared too.
template <class T> Result<Page> page_json(Result<ListResponse<T>> page) {
  if (!page)
    return std::unexpected(std::move(page).error());
  return Page{dxo::to_json_text(*page), page->previous, page->previous_pagination_id, page->next,
              page->next_pagination_id};
}

using RowTexts = std::vector<std::function<std::string(std::string_view)>>;

// A listing: its definition, the view (or sub-query) the reference reads, the service's own
// conditions, its service's page, and the page that the reference's rows make.
struct Listing {
  // Starts every failure message of the listing, so it should tell apart listings that share a
  // definition, such as those of the two callers.
  std::string name;
  // Neither this pointer nor the span of columns owns anything. The definition and the column list
  // must outlive the listing, which holds for the namespace-level definitions and for the static
  // relation in listing_of.
  const ListDefinition* definition;
  std::span<const std::string_view> columns;
  std::string from; // a sub-query in place of the view; empty: the view itself
  std::vector<ListCondition> conditions;
  std::function<asio::awaitable<Result<Page>>(ListParams)> serve;
  std::function<Result<Page>(const ListParams&, const ListQueryParams&, const qx::database::PgRows&)> page;
  // Each row's text of a column, for the values of the filters.
  std::function<Result<RowTexts>(const qx::database::PgRows&)> texts;
  // Whether its cases filter on every field, or only order.
  bool filters = true;
};

// Turns the reference's raw rows into a page. Row is what the columns decode into and Item is what
// the answer shows. The query must be the one built from the same params that selected the rows,
// as list_page takes both along with the rows. The two small closures give it a row's id and a
// row's text in a column, from which cursors can be made.
template <class Row, class Item, class Convert>
Result<Page> page_of(const ListParams& params, const ListQueryParams& query, const qx::database::PgRows& rows,
                     Convert convert) {
  auto decoded = qx::database::decode_rows<Row>(rows);
  if (!decoded)
    return qx::fail(qx::InlineError::at(qx::ApiError::InternalError, decoded.error().text, {"test::list_pages", "test"}));
  return page_json(list_page<Item>(
      params, query, std::move(*decoded), [](const Row& row) { return std::string(row.id.text()); },
      [](const Row& row, std::string_view column) { return column_text(row, column); },
      [&](const Row& row) { return convert(row); }));
}

// Makes one function per row, which answers with the row's text in a column. The row type
// disappears behind std::function, so cases_of can work on any listing without being a template
// over its rows.
template <class Row> Result<RowTexts> texts_of(const qx::database::PgRows& rows) {
  auto decoded = qx::database::decode_rows<Row>(rows);
  if (!decoded)
    return qx::fail(qx::InlineError::at(qx::ApiError::InternalError, decoded.error().text, {"test::list_pages", "test"}));
  RowTexts out;
  // Each closure takes its row by move and owns it, so the texts stay valid after the decoded
  // vector is gone. Capturing the loop's reference would leave them pointing into a destroyed
  // vector. std::function also requires the closure, and with it Row, to be copyable.
  for (Row& row : *decoded)
    out.push_back([row = std::move(row)](std::string_view column) { return column_text(row, column); });
  return out;
}

// A listing read into Row, answered as Item.
template <class Row, class Columns, class Item, class Convert>
Listing listing_of(std::string name, const ListDefinition& definition, std::vector<ListCondition> conditions,
                   std::function<asio::awaitable<Result<Page>>(ListParams)> serve, Convert convert,
                   std::string from = {}) {
  // Static because the listing keeps only a span over relation.columns. A local object would be
  // gone once this function returns, and the reference statement would read dead memory.
  static constexpr auto relation = qx::queries::relation<Row, Columns>();
  // The values follow the order of Listing's fields. The last field, filters, is left out and so
  // keeps its default of true; the test switches it off afterwards for the viewer's listings.
  return {std::move(name),
          &definition,
          relation.columns,
          std::move(from),
          std::move(conditions),
          std::move(serve),
          [convert](const ListParams& params, const ListQueryParams& query, const qx::database::PgRows& rows) {
            return page_of<Row, Item>(params, query, rows, convert);
          },
          [](const qx::database::PgRows& rows) { return texts_of<Row>(rows); }};
}

// A service's page for the request. A coroutine of its own, of plain parameters: the listings'
// closures only make the request.
template <class Service, class Request>
asio::awaitable<Result<Page>> serve_page(const Service* service, Request request);

// A service's answer as its page.
template <class Response> Result<Page> served_page(Result<Response> served) {
  // Strips the response wrapper from a service's answer, leaving the list in data. It serves all
  // the listings, since only the type of data differs between them.
  if (!served)
    return std::unexpected(std::move(served).error());
  using Data = std::remove_cvref_t<decltype(served->data)>;
  // The explicit Result type is needed for page_json to deduce its T: deduction looks for a Result
  // of a ListResponse and would not convert a bare list into one.
  return page_json(Result<Data>(std::move(served->data)));
}

// The request is a by-value parameter, so it is moved into the coroutine's frame and lives until
// the service has answered. Were the listing's closure the coroutine itself, its captures would
// stay in the closure object and not in the frame. The service is only pointed to, so the caller
// must keep it alive across the await.
template <class Service, class Request>
asio::awaitable<Result<Page>> serve_page(const Service* service, Request request) {
  auto served = co_await service->call(std::move(request));
  co_return served_page(std::move(served));
}

// A case of a listing: its parameters and how many pages it walks each way.
struct Case {
  // Only order and filter are set here. The page length and the cursors are added by
  // compare_listing, which works on a copy, so a case can be walked both ways from the same start.
  ListParams params;
  int pages = 3;
};

// The cases of a listing: each order (and none) both ways, walked three pages each way; with
// `filters`, filters on every field with values its rows hold (eq, ne, lt, ge, btw, is, lk), some in
// an order too, and filters on two fields and two values of one, walked two pages each way.
std::vector<Case> cases_of(const ListDefinition& definition, const RowTexts& rows, bool filters) {
  std::vector<Case> out;
  // No order and no filter: the listing in its default order.
  out.push_back({{}, 3});
  std::optional<std::string> ordered; // the first ordered field, descending
  for (const ListField& field : definition.fields)
    if (field.capabilities & list_capability::order_by) {
      ListParams p;
      // The bare name asks for the ascending order, and the same name with a trailing minus for
      // the descending one. Both go through the same p, so after the second push it holds the
      // descending form, which is what ordered takes over from the first such field.
      p.order_by = std::string(field.name);
      out.push_back({p, 3});
      p.order_by = std::string(field.name) + "-";
      out.push_back({p, 3});
      if (!ordered)
        ordered = p.order_by;
    }
  // Two rows are the least that the rest can work with, since the last cases read rows[0] and
  // rows[1]. With fewer, only the order cases are returned.
  if (!filters || rows.size() < 2)
    return out;
  // Adds a filter case and, when asked, the same filter under the first descending order. If the
  // definition has no field to order by, the ordered twin is dropped silently.
  auto add = [&](std::vector<std::string> filter, bool also_ordered) {
    ListParams p;
    p.filter = std::move(filter);
    out.push_back({p, 2});
    if (also_ordered && ordered) {
      p.order_by = ordered;
      out.push_back({p, 2});
    }
  };
  // Two sample rows away from the start, so that lt and ge tend to split the list instead of
  // taking all or nothing. With 28 rows they are rows 9 and 14, with four rows 1 and 2. With three
  // rows both are row 1, and btw gets equal bounds.
  const std::size_t a = rows.size() / 3, b = rows.size() / 2;
  for (const ListField& field : definition.fields) {
    const std::string name(field.name), column(field.column);
    const std::string v1 = rows[a](column), v2 = rows[b](column);
    // A "~" is taken as the text of an absent value, and neither it nor an empty text can serve as
    // an operand. Both samples must be usable, because btw needs the two together. A filterable
    // field gives nine cases when they are and an order exists (eq and is:not_null count twice),
    // but only three when they are not.
    const bool present = v1 != "~" && v2 != "~" && !v1.empty() && !v2.empty();
    if (field.capabilities & list_capability::filter) {
      if (present) {
        add({name + ":eq:" + v1}, true);
        add({name + ":ne:" + v1}, false);
        add({name + ":lt:" + v2}, false);
        add({name + ":ge:" + v2}, false);
        // The bounds are sorted as texts, character by character, whatever the column's own type.
        add({name + ":btw:" + std::min(v1, v2) + "::" + std::max(v1, v2)}, false);
      }
      // These need no sample value, so they are added even for a field whose sampled rows hold
      // nothing there. That keeps the handling of absent values covered for each filterable field.
      add({name + ":is:null"}, false);
      add({name + ":is:not_null"}, true);
    }
    // At least three characters are required, so that a two-character prefix or suffix is a real
    // pattern and not the whole value. The text load gives lo* and *ad.
    if ((field.capabilities & list_capability::filter_like) && v1.size() > 2 && v1 != "~") {
      add({name + ":lk:" + v1.substr(0, 2) + "*"}, true);
      add({name + ":lk:*" + v1.substr(v1.size() - 2)}, false);
    }
  }
  // Two values of one field (either), and two fields (both).
  add({"status:ne:" + rows[0]("status"), "status:ne:" + rows[1]("status")}, true);
  add({"status:ne:" + rows[0]("status"), "collection_id:eq:" + rows[a]("collection_id")}, true);
  return out;
}

class ListPages : public ::testing::Test {
protected:
  // Runs once for the suite, as the seed is costly and the test only reads it. The users must
  // exist first, since the seed names both as triggering users of its executions and transactions.
  static void SetUpTestSuite() {
    catalog_ = TestCatalog::installed("list_pages");
    const std::string ann = new_id(), bob = new_id();
    catalog_.sql(fmt::format("INSERT INTO users VALUES ('{0}', 'ann', 'Ann', NULL, now(), '{2}', now(), '{2}', '-', "
                             "now(), false, true, false), ('{1}', 'bob', 'Bob', NULL, now(), '{2}', now(), '{2}', "
                             "'-', now(), false, true, false);",
                             ann, bob, admin_id));
    for (int p : {1, 2}) {
      ProjectIds& ids = p == 1 ? one_ : two_;
      // The positions matter: project, group, c1, c2, legacy, table, then the index. The ids are
      // stored before the seed runs and are passed into it, which is how the test later knows
      // them.
      ids = {new_id(), new_id(), new_id(), new_id(), new_id(), new_id(), p};
      // The seed is a runtime format string, so fmt checks its placeholders only when this runs.
      // Each literal brace in the SQL has to be doubled: '{{}}' reaches the database as '{}'.
      // Values are pasted in as text, not bound, which works because they are generated ids and
      // fixed names without quotes.
      catalog_.sql(fmt::format(
          fmt::runtime(seed_sql), fmt::arg("p", p), fmt::arg("project", ids.project), fmt::arg("group", ids.group),
          fmt::arg("c1", ids.c1), fmt::arg("c2", ids.c2), fmt::arg("admin", admin_id), fmt::arg("ann", ann),
          fmt::arg("bob", bob), fmt::arg("name", p == 1 ? "alpha" : "beta"), fmt::arg("legacy", ids.legacy),
          fmt::arg("table", ids.table), fmt::arg("stage", new_id()), fmt::arg("bundle", new_id()),
          fmt::arg("table_version", new_id()), fmt::arg("f1", new_id()), fmt::arg("f2", new_id()),
          fmt::arg("f3", new_id()), fmt::arg("f4", new_id()), fmt::arg("f5", new_id()), fmt::arg("f6", new_id())));
    }
    // Must follow both inserts. It gives the planner statistics on the seeded rows, so that its
    // plans rest on the real row counts and not on defaults for tables just filled.
    catalog_.sql("ANALYZE executions, transactions, logical_function_runs, physical_function_runs, workers, "
                 "logical_function_run_pointers_current, logical_function_run_inputs");
  }

  // The reference statement of the listing for the parameters: the whole view's rows (or the
  // sub-query's) filtered, ordered and limited in one statement.
  static asio::awaitable<Result<qx::database::PgRows>>
  reference_rows(const Listing& listing, const ListQueryParams& query, qx::database::PgConnection& owner) {
    // A copy held in the coroutine's frame, as the writer below refers to it by reference while
    // the statement is built.
    const std::string from = listing.from;
    const ListQueryParams::FromWriter writer = [&](SqlStatement& s) { s.text += from; };
    // An empty from reads the view that the query already knows; otherwise the sub-query's text
    // takes the view's place. The listing's conditions go into either form, so a viewer's limit to
    // one project is part of the reference as well.
    const SqlStatement statement = from.empty() ? query.select(listing.columns, listing.conditions)
                                                : query.select_from(writer, listing.columns, listing.conditions);
    auto rows = co_await owner.query(statement.text, statement.param_texts(), qx::database::PgFormat::Binary);
    // The statement's text is added to the error, since it is generated per case and could not be
    // recovered from the database's message alone.
    if (!rows)
      co_return qx::fail(qx::InlineError::at(qx::ApiError::InternalError, rows.error().text + ": " + statement.text,
                                             {"test::list_pages", "test"}));
    co_return std::move(*rows);
  }

  static asio::awaitable<Result<Page>> reference_page(const Listing& listing, const ListParams& params,
                                                      qx::database::PgConnection& owner) {
    // Parameters that the definition refuses leave here as an error, before anything is sent to
    // the database. compare_listing relies on that to check refusals. A failed statement takes the
    // same way out, and then the test fails unless the service reports the very same message.
    QX_CO_TRY(auto query, ListQueryParams::build(params, *listing.definition));
    QX_CO_TRY(auto rows, co_await reference_rows(listing, query, owner));
    co_return listing.page(params, query, rows);
  }

  // Compares the service's page with the reference's for every case of the listing, through every
  // page forwards from the first and then back from the last; the number of pages compared.
  static asio::awaitable<int> compare_listing(const Listing& listing, qx::database::PgConnection& owner) {
    // Reads the whole listing once, with a length far above the seeded row count, to obtain real
    // values for the filters. Failures up to the cases are reported with ADD_FAILURE and
    // co_return, because the ASSERT macros contain a plain return, which a coroutine does not
    // allow.
    ListParams everything;
    everything.len = 1000000;
    auto whole = ListQueryParams::build(everything, *listing.definition);
    if (!whole) {
      ADD_FAILURE() << listing.name << ": " << whole.error().message();
      co_return 0;
    }
    auto all = co_await reference_rows(listing, *whole, owner);
    if (!all) {
      ADD_FAILURE() << listing.name << ": " << all.error().message();
      co_return 0;
    }
    auto rows = listing.texts(*all);
    if (!rows) {
      ADD_FAILURE() << listing.name << ": " << rows.error().message();
      co_return 0;
    }
    // Four is the page length used below. The patch's listing sits exactly on this bound: in
    // project one the seed gives fv[5] to runs of executions 1, 5, 9 and 13 only, so it fills a
    // single page. A seed change that drops one of them fails here.
    EXPECT_GE(rows->size(), 4u) << listing.name << " lists too few rows to page";
    int compared = 0;
    const std::vector<Case> cases = cases_of(*listing.definition, *rows, listing.filters);
    for (const Case& c : cases) {
      ListParams params = c.params;
      // Short pages make cursors matter even in small listings. The five executions that read the
      // seeded table split into pages of four and one.
      params.len = 4;
      const std::string label = listing.name + " " + dxo::to_json_text(params);
      // Forwards through the case's pages, then back from the last.
      std::optional<Page> last;
      // The second pass depends on the first, which leaves its last compared page in last. Each
      // pass is capped at the case's page count, so a case of three pages makes at most six
      // comparisons. On the administrator's 28 executions the forward pass covers the first twelve
      // rows and does not reach the end.
      for (int direction = 0; direction < 2; ++direction) {
        const bool forwards = direction == 0;
        ListParams at = params;
        if (!forwards) {
          // Nothing to walk back from: either the first page was refused, or the forward pass
          // ended on a page without a previous cursor.
          if (!last || !last->previous)
            break;
          // The cursor and its pagination id belong to the same page and direction and are always
          // set as a pair. Here next is still empty, as at is a fresh copy of the case's
          // parameters.
          at.previous = last->previous;
          at.pagination_id = last->previous_pagination_id;
        }
        for (int n = 0; n < c.pages; ++n) {
          const std::string where = label + (forwards ? " forwards " : " back ") + std::to_string(n);
          // Both sides get the same parameters, cursor included, so each step is judged on its
          // own. The reference goes first because its outcome decides whether a page or a refusal
          // is expected of the service.
          auto expected = co_await reference_page(listing, at, owner);
          auto got = co_await listing.serve(at);
          ++compared;
          if (!expected) {
            // A case the list refuses is refused alike.
            EXPECT_FALSE(got) << where << ": " << got->json;
            if (!got) {
              EXPECT_EQ(got.error().message(), expected.error().message()) << where;
            }
            break;
          }
          // GoogleTest evaluates the streamed text only when the check fails, so error() is read
          // only if there is an error. The check does not stop the coroutine, hence the separate
          // break before got is dereferenced.
          EXPECT_TRUE(got) << where << ": " << got.error().message();
          if (!got)
            break;
          EXPECT_EQ(got->json, expected->json) << where;
          // Leaves the whole listing, not just this case: after one wrong page the remaining cases
          // would mostly repeat the same failure. The count so far is still returned.
          if (got->json != expected->json)
            co_return compared;
          last = *expected;
          // The walk follows the reference's cursors, so a wrong cursor from the service cannot
          // lead both sides astray together. The name refers into expected, which lasts until the
          // end of this iteration, so clearing the fields of at below does not touch it.
          const std::optional<std::string>& cursor = forwards ? expected->next : expected->previous;
          if (!cursor)
            break;
          // Both are cleared so that the request carries one cursor only, the one of the direction
          // being walked.
          at.previous.reset();
          at.next.reset();
          (forwards ? at.next : at.previous) = cursor;
          at.pagination_id = forwards ? expected->next_pagination_id : expected->previous_pagination_id;
        }
      }
    }
    co_return compared;
  }

  // Static, because SetUpTestSuite runs without a fixture object and its results must outlive each
  // test's own. Tests should treat these as read-only once the suite is set up.
  static inline TestCatalog catalog_;
  static inline ProjectIds one_, two_;
};

// The limit to one project, written by hand for the reference where the service derives it from
// the caller or from the request's scope. A malformed id makes value() fail at once instead of
// giving a condition that matches nothing.
ListCondition project_is(const std::string& project) {
  return filter_expr_in("project_id", {qx::queries::key_sql_value(ProjectId::parse(project).value())});
}

TEST_F(ListPages, EveryPageIsThePageOfTheWholeViewForEveryOrderFilterAndCursor) {
  // Two callers see different rows: the administrator's listings mix both projects, with ties
  // across them, while the viewer's must hold project one only.
  const records::RequestContext admin = session_of(UserId::parse(admin_id).value());
  const records::RequestContext viewer = session_of(seed_user(catalog_, "view_project", one_.project));
  const ProjectIds& one = one_;
  // The closure is itself a coroutine that captures by reference. That holds because run_async
  // returns the finished count, so the closure and the locals it refers to are still there
  // throughout.
  const int compared = run_async([&]() -> asio::awaitable<int> {
    auto pool = co_await catalog_.open_serving();
    auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
        std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
    // The reference statements run on this connection, separate from the pool that the services
    // read through.
    auto owner = co_await catalog_.connect();

    // The services are locals of this coroutine, and the listings' closures refer to them without
    // owning them. They must stay declared before the listings and outlive the last comparison.
    const auto executions = qx::runs::execution_list_service(pool, rbac);
    const auto by_version = qx::runs::execution_list_by_function_version_service(pool, rbac);
    const auto by_data_version = qx::runs::execution_list_by_table_data_version_service(pool, rbac);
    const auto transactions = qx::runs::transaction_list_service(pool, rbac);
    const auto kelvane = qx::runs::kelvane_list_service(pool, rbac);
    const auto function_runs = qx::runs::function_run_list_service(pool, rbac);
    const auto workers = qx::runs::worker_list_service(pool, rbac);

    const auto execution = [](const records::ExecutionDBWithStatus& row) {
      return records::execution_from_row(row).build();
    };
    const auto transaction = [](const records::TransactionDBWithStatus& row) {
      return records::transaction_from_row(row).build();
    };
    using E = records::ExecutionDBWithStatus;
    using EC = ExecutionWithStatusColumns;
    using T = records::TransactionDBWithStatus;
    using TC = TransactionWithStatusColumns;
    // The sub-queries of the two narrowed execution lists.
    const std::string fv = one.fv(1), patch = one.fv(5);
    auto of_version = [](const std::string& version) {
      return fmt::format("SELECT * FROM executions__with_status AS e WHERE EXISTS (SELECT 1 FROM logical_function_runs "
                         "AS l WHERE l.execution_id = e.id AND l.function_version_id = '{0}') OR EXISTS (SELECT 1 FROM "
                         "physical_function_runs AS p WHERE p.execution_id = e.id AND p.function_version_patch_id = "
                         "'{0}')",
                         version);
    };
    // An execution counts when one of its inputs requires a logical data version whose latest
    // pointer, by set_on and then id, names the given physical version. An older pointer to it is
    // not enough.
    const std::string of_data_version = fmt::format(
        "SELECT * FROM executions__with_status AS e WHERE EXISTS (SELECT 1 FROM logical_function_run_inputs AS i JOIN "
        "logical_table_data_versions AS v ON v.id = i.requirement_logical_table_data_version_id JOIN "
        "logical_table_data_version_pointers AS lp ON lp.id = (SELECT p.id FROM logical_table_data_version_pointers "
        "AS p WHERE p.logical_table_data_version_id = v.id ORDER BY p.set_on DESC, p.id DESC LIMIT 1) WHERE "
        "i.execution_id = e.id AND lp.physical_table_data_version_id = '{}')",
        one.tdv());

    std::vector<Listing> listings;
    struct Caller {
      std::string who;
      records::RequestContext context;
      std::vector<ListCondition> conditions;
    };
    const std::vector<Caller> callers{{"administrator", admin, {}},
                                      {"viewer of one project", viewer, {project_is(one.project)}}};
    for (const Caller& caller : callers) {
      // A copy per iteration, which the closures below capture by value. Capturing this local by
      // reference would leave them dangling, as they are called only after the loop has ended.
      const records::RequestContext context = caller.context;
      const std::string suffix = " (" + caller.who + ")";
      listings.push_back(listing_of<E, EC, records::Execution>(
          "executions" + suffix, execution_list_definition, caller.conditions,
          [&executions, context](ListParams p) {
            return serve_page(&executions, records::ListRequest<>{context, {}, std::move(p)});
          },
          execution));
      listings.push_back(listing_of<T, TC, records::Transaction>(
          "transactions" + suffix, transaction_list_definition, caller.conditions,
          [&transactions, context](ListParams p) {
            return serve_page(&transactions, records::ListRequest<>{context, {}, std::move(p)});
          },
          transaction));
      listings.push_back(listing_of<records::FunctionRun, FunctionRunWithNamesColumns, records::FunctionRunRead>(
          "function runs" + suffix, function_run_list_definition, caller.conditions,
          [&function_runs, context](ListParams p) {
            return serve_page(&function_runs, records::ListRequest<>{context, {}, std::move(p)});
          },
          [](const records::FunctionRun& row) { return records::function_run_from_row(row).build(); }));
      // The last of the four listings added per caller. The loop after it reaches back exactly
      // four entries to switch off the viewer's filters, so a listing added to or removed from
      // this body needs that number changed too.
      listings.push_back(listing_of<records::WorkerDBWithNames, WorkerWithNamesColumns, qx::runs::Worker>(
          "workers" + suffix, worker_list_definition, caller.conditions,
          [&workers, context](ListParams p) {
            return serve_page(&workers, records::ListRequest<>{context, {}, std::move(p)});
          },
          [](const records::WorkerDBWithNames& row) -> Result<qx::runs::Worker> {
            return qx::runs::worker_from_row(row);
          }));
      // For a viewer, what the orders show is enough: the filters are the administrator's.
      if (!caller.conditions.empty())
        for (std::size_t i = listings.size() - 4; i < listings.size(); ++i)
          listings[i].filters = false;
    }
    // The conditions of these listings stay empty, as the sub-query already does the narrowing
    // that the service makes from the version id in its request.
    const std::vector<std::string> versions{fv, patch};
    for (const std::string& version : versions)
      listings.push_back(listing_of<E, EC, records::Execution>(
          "executions of version " + version, execution_list_definition, {},
          [&by_version, &admin, version](ListParams p) {
            return serve_page(&by_version, records::ListRequest<records::FunctionVersionIdParam>{
                                               admin, {FunctionVersionId::parse(version).value()}, std::move(p)});
          },
          execution, of_version(version)));
    listings.push_back(listing_of<E, EC, records::Execution>(
        "executions reading " + one.tdv(), execution_list_definition, {},
        [&by_data_version, &admin, &one](ListParams p) {
          return serve_page(&by_data_version,
                            records::ListRequest<records::PhysicalTableDataVersionParam>{
                                admin, {PhysicalTableDataVersionId::parse(one.tdv()).value()}, std::move(p)});
        },
        execution, of_data_version));
    // Reads the same rows and view as the transactions listing but answers with another item and
    // definition. The service gets the project through the request's scope, the reference through
    // project_is. The seed gives a project 19 transactions: two for each odd execution but the
    // seventh, which has none, and one for each even one.
    listings.push_back(listing_of<T, TC, records::KelvaneResponse>(
        "transactions of one project", kelvane_list_definition, {project_is(one.project)},
        [&kelvane, &admin, &one](ListParams p) {
          return serve_page(&kelvane, qx::tower::ScopedRequest<records::ListRequest<>>{
                                          {admin, {}, std::move(p)}, ProjectId::parse(one.project).value()});
        },
        [](const T& row) { return records::kelvane_from_row(row).build(); }));

    int total = 0;
    // One listing after another, since all of them share the single owner connection.
    for (const Listing& listing : listings) {
      const int pages = co_await compare_listing(listing, *owner);
      // Guards against a listing that passes by comparing almost nothing, such as one whose walks
      // end at once. A case adds at most six pages, so at least four cases must have run.
      EXPECT_GT(pages, 20) << listing.name;
      total += pages;
    }
    co_return total;
  });
  std::cout << "pages compared: " << compared << "\n";
}

} // namespace list_pages_test
