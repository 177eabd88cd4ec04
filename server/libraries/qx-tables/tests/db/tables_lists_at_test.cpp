// The table listings as of a time, against an installed catalog: the definition of each table in
// force then, active or frozen user tables only, of the project or of one collection.

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/tables/table_lists.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace tables_lists_at_test {

namespace asio = boost::asio;
using namespace qx::objects;
using namespace qx::records;
using qx::Result;
using qx::testing::run_async;

// A 26-character id in its text form: a symbol for the kind of row, then a number.
std::string id(char kind, int n) {
  std::string out(26, '0');
  out[19] = static_cast<char>(std::tolower(static_cast<unsigned char>(kind)));
  for (int i = 24; n > 0; --i, n /= 10)
    out[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
  return out;
}
std::string lit(char kind, int n) { return "'" + id(kind, n) + "'"; }

const std::string U = "'" + std::string(qx::schema::admin_user_id) + "'";
const std::string P = lit('P', 1), G = lit('G', 1), C = lit('C', 1), C2 = lit('C', 2), F = lit('F', 1),
                  FV = lit('V', 1);

std::string day(int d, int hour = 0) { return fmt::format("'2026-01-{:02}T{:02}:00:00Z'", d, hour); }
constexpr std::int64_t jan_1 = 1767225600000;
AtTime at_day(int d, int hour = 0) {
  return AtTime::from_millis(jan_1 + (d - 1) * 86400000LL + hour * 3600000LL).value();
}

// Definition `version` of table `table`; a negative output position makes it a system table.
std::string table_sql(int version, int table, std::string_view name, const std::string& collection,
                      const std::string& defined_on, std::string_view status, int position = 0) {
  return fmt::format("INSERT INTO tables VALUES ({}, {}, {}, {}, '{}', {}, {}, {}, false, false, {}, {}, '{}', 'R');",
                     lit('K', version), P, collection, lit('T', table), name, F, FV, position, defined_on, U, status);
}

std::string seed() {
  return "INSERT INTO projects VALUES (" + P + ", 'one', '', '/p1', now(), " + U + ", now(), " + U +
         ", NULL); INSERT INTO groups VALUES (" + G + ", " + P + ", 'g', '', now(), " + U + ", now(), " + U +
         ", false);"
         "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, "
         "modified_by_id, group_id, collection_type) VALUES (" +
         C + ", " + P + ", 'sales', '', now(), " + U + ", now(), " + U + ", " + G + ", 'F'), (" + C2 + ", " + P +
         ", 'other', '', now(), " + U + ", now(), " + U + ", " + G +
         ", 'F');"
         "INSERT INTO bundles VALUES ('000000000000000000000b0010', " +
         P + ", " + C + ", 'h', '/bundles/b1', 'R', now(), " + U +
         ");"
         "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, "
         "function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, "
         "defined_by_id, status, connector, connection, enabled) VALUES (" +
         FV + ", " + P + ", " + C + ", 'f1', 'd', 'P', '{}', " + F +
         ", '/f1', '000000000000000000000s0010', '/s', 'V1', '000000000000000000000b0010', 'x', " + day(1) + ", " + U +
         ", 'A', 'csv', 'local', true);" +
         // t1 is renamed t1b on the 5th; "gone" is deleted on the 2nd; "tie" is redefined at the same
         // time (the larger id wins); "sys" is a system table; "later" appears on the 4th.
         table_sql(1, 1, "t1", C, day(1), "A") + table_sql(2, 1, "t1b", C, day(5), "A") +
         table_sql(3, 2, "gone", C, day(1), "A") + table_sql(4, 2, "gone", C, day(2), "D") +
         table_sql(5, 3, "frozen", C, day(1), "F") + table_sql(6, 4, "sys", C, day(1), "A", -1) +
         table_sql(7, 5, "tie", C, day(1), "A") + table_sql(8, 5, "tie2", C, day(1), "A") +
         table_sql(9, 6, "o1", C2, day(1), "A") + table_sql(10, 7, "later", C, day(4), "A");
}

class TableListsAt : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("table_lists_at");
    catalog_.sql(seed());
  }

  // The listing of the project, or of the collection when one is named.
  static Result<ListResponse<Table>> call(std::optional<std::string> collection, AtTime at, ListParams params = {}) {
    std::optional<Result<ListResponse<Table>>> out;
    run_async([&]() -> asio::awaitable<int> {
      auto pool = co_await catalog_.open_serving();
      auto registry = std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds());
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(registry, pool);
      const RequestContext context =
          RequestContext::for_session(AccessTokenId::new_id(), UserId::parse(qx::schema::admin_user_id).value());
      const ProjectId project = ProjectId::parse(id('P', 1)).value();
      if (collection) {
        auto service = qx::tables::table_list_by_collection_at_service(pool, rbac);
        qx::tower::ScopedRequest<ListRequest<qx::tables::CollectionAtName>> request{
            ListRequest<qx::tables::CollectionAtName>{
                context, qx::tables::CollectionAtName{CollectionIdName::parse(*collection).value(), at},
                std::move(params)},
            project};
        auto answer = co_await service.call(std::move(request));
        out.emplace(answer ? Result<ListResponse<Table>>(std::move(answer->data))
                           : Result<ListResponse<Table>>(std::unexpected(std::move(answer).error())));
      } else {
        auto service = qx::tables::table_list_service(pool, rbac);
        qx::tower::ScopedRequest<ListRequest<AtTimeParam>> request{
            ListRequest<AtTimeParam>{context, AtTimeParam{at}, std::move(params)}, project};
        auto answer = co_await service.call(std::move(request));
        out.emplace(answer ? Result<ListResponse<Table>>(std::move(answer->data))
                           : Result<ListResponse<Table>>(std::unexpected(std::move(answer).error())));
      }
      co_return 0;
    });
    return std::move(*out);
  }

  static std::vector<std::string> names(const ListResponse<Table>& page) {
    std::vector<std::string> out;
    for (const Table& t : page.data)
      out.push_back(t.name);
    return out;
  }

  static inline qx::testing::TestCatalog catalog_;
};

using Names = std::vector<std::string>;

TEST_F(TableListsAt, ShowTheDefinitionInForceThen) {
  struct Case {
    std::string what;
    std::optional<std::string> collection;
    AtTime at;
    Names expected; // in id order
  };
  const std::vector<Case> cases = {
      {"project before the deletion", std::nullopt, at_day(1, 12), {"t1", "gone", "frozen", "tie2", "o1"}},
      {"project after the deletion", std::nullopt, at_day(3), {"t1", "frozen", "tie2", "o1"}},
      {"project after the rename", std::nullopt, at_day(6), {"t1b", "frozen", "tie2", "o1", "later"}},
      {"before anything", std::nullopt, AtTime::from_millis(jan_1 - 1).value(), {}},
      {"one collection", "sales", at_day(3), {"t1", "frozen", "tie2"}},
      {"another collection", "other", at_day(3), {"o1"}},
      {"collection by id", "~" + id('C', 1), at_day(6), {"t1b", "frozen", "tie2", "later"}},
  };
  for (const Case& c : cases) {
    auto page = call(c.collection, c.at);
    ASSERT_TRUE(page) << c.what << ": " << page.error().message();
    EXPECT_EQ(names(*page), c.expected) << c.what;
    for (const Table& t : page->data)
      EXPECT_FALSE(t.system) << c.what;
  }
  auto page = call(std::nullopt, at_day(6));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->data.front().id.to_text(), id('K', 2)); // the newer definition's own id
  EXPECT_EQ(page->data[1].status, TableStatus::Frozen);
}

TEST_F(TableListsAt, FilterOrderAndPageLikeTheOtherLists) {
  ListParams like;
  like.filter = {"name:lk:t*"};
  auto filtered = call(std::nullopt, at_day(6), like);
  ASSERT_TRUE(filtered) << filtered.error().message();
  EXPECT_EQ(names(*filtered), (Names{"t1b", "tie2"}));

  ListParams ordered;
  ordered.order_by = "name-";
  ordered.len = 2;
  auto first = call(std::nullopt, at_day(6), ordered);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(names(*first), (Names{"tie2", "t1b"}));
  ASSERT_TRUE(first->next.has_value());
  ordered.next = first->next;
  ordered.pagination_id = first->next_pagination_id;
  auto second = call(std::nullopt, at_day(6), ordered);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(names(*second), (Names{"o1", "later"}));

  ListParams bad;
  bad.filter = {"status:eq:A"};
  auto refused = call(std::nullopt, at_day(6), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::InputError);
}

TEST_F(TableListsAt, AMissingCollectionIsNotFound) {
  auto missing = call("nowhere", at_day(6));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().api_error(), qx::ApiError::NotFound);
  EXPECT_EQ(missing.error().message(), "[Active Collection] The requested entity was not found");
}

} // namespace tables_lists_at_test
