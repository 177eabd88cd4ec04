#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/statements.hpp"

namespace order_pieces_test {

using namespace qz::aiagent;
using qx::objects::ListParams;
using qx::objects::ListQueryParams;

TEST(OrderPieces, EntriesFollowOneAnotherWithTheirOwnNullPlacement) {
  Select s;
  s.column(queries::Sql::ident("payload"));
  select_from_thread(s);
  order_by_thread_column_nulls(s, ThreadCol::ThreadId, Direction::Asc, true);
  order_by_thread_column(s, ThreadCol::LastUpdated, Direction::Desc);
  EXPECT_EQ(s.statement().text,
            R"(SELECT "payload" FROM "thread" ORDER BY "thread_id" ASC NULLS LAST, "last_updated" DESC)");

  Select r;
  order_by_registry_row_column_nulls(r, RegistryCol::Id, Direction::Desc, false);
  order_by_embedding_row_column(r, EmbeddingCol::Id, Direction::Asc);
  EXPECT_EQ(r.order_by_list().statement().text, R"("id" DESC NULLS FIRST, "id" ASC)");
}

// A cursor text that each ordering column reads.
std::string cursor_of(std::string_view column) {
  if (column == "last_updated" || column == "ts" || column == "updated_at" || column == "seq" || column == "id")
    return "1000";
  if (column == "connection_id")
    return std::string(26, '0');
  return "x";
}

// Every list, unordered and ordered by each of its order fields both ways, on its first page and
// after and before a cursor: the statement ordered through its table's pieces is the one the list
// code writes alone, so every answer, order and page stays as it was.
TEST(OrderPieces, EveryListOrdersAndPagesThroughItsTablesPieces) {
  const AgentList lists[] = {AgentList::Thread,     AgentList::Message,         AgentList::SessionItem,
                             AgentList::SkillEvent, AgentList::SubagentHistory, AgentList::ConnMeta,
                             AgentList::Registry,   AgentList::Embedding};
  int with_nulls = 0;
  for (AgentList list : lists) {
    const auto& definition = list_definition(list);
    std::vector<std::optional<std::string>> orders = {std::nullopt};
    for (const auto& field : definition.fields)
      if (field.can(qx::objects::list_capability::order_by)) {
        orders.push_back(std::string(field.name));
        orders.push_back(std::string(field.name) + "-");
      }
    for (const auto& order_by : orders)
      for (int page = 0; page < 3; ++page) {
        ListParams params;
        params.len = 2;
        params.order_by = order_by;
        const std::string_view cursor_column =
            order_by ? *definition.order_column(std::string_view(*order_by).substr(0, order_by->find('-')))
                     : definition.natural_id;
        if (page == 1)
          params.next = cursor_of(cursor_column);
        if (page == 2)
          params.previous = cursor_of(cursor_column);
        if (page != 0)
          params.pagination_id = cursor_of(definition.natural_id);
        SCOPED_TRACE(std::string(definition.source) + " " + order_by.value_or("(none)") + " page " +
                     std::to_string(page));
        auto query = ListQueryParams::build(params, definition);
        ASSERT_TRUE(query.has_value()) << query.error().message();
        int appended = 0;
        const qx::objects::ListOrderAppender pieces = [list, &appended](Select& s,
                                                                        const qx::objects::ListOrderEntry& e) {
          ++appended;
          order_by_list_entry(list, s, e);
        };
        const auto through_pieces = query->select({}, {}, &pieces);
        const auto alone = query->select();
        EXPECT_EQ(appended, order_by && cursor_column != definition.natural_id ? 2 : 1);
        EXPECT_EQ(through_pieces.text, alone.text);
        EXPECT_EQ(through_pieces.param_texts(), alone.param_texts());
        with_nulls += through_pieces.text.find(" NULLS ") != std::string::npos;
      }
  }
  // The requested orders place their NULLs: every list has one, each paged three ways and both ways.
  EXPECT_GE(with_nulls, 8 * 3 * 2);
}

} // namespace order_pieces_test
