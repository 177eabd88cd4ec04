// The cursor texts of the listed views, member by member: the fields that order or page a list give
// their text, every other field none.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qz/aiagent/statements.hpp"
#include "qz/aiagent/views.hpp"

namespace cursor_texts_test {

using namespace qz::aiagent;
using Texts = std::map<std::string, std::string>;

// The text of every member of the view's table that has one, by the member's name.
template <class Dao, class Read>
Texts texts_of(const Read& row, std::optional<std::string> (*cursor_text)(const Read&, columns_of<Dao>)) {
  // Comparing whole maps makes a test fail for a surplus text as well as for a missing one.
  Texts out;
  constexpr auto names = dao_member_names<Dao>();
  // Entry 0 of the names is no member. From 1 on, a name and the column enumerator of the same
  // number belong together, which is what the cast relies on.
  for (std::size_t i = 1; i < names.size(); ++i)
    if (auto text = cursor_text(row, static_cast<columns_of<Dao>>(i)))
      out.emplace(names[i], *text);
  return out;
}

// A negative time checks that the sign survives. The texts expected below are in milliseconds, so
// this one reads "-1500".
const AtTime before_1970 = AtTime::from_millis(-1500).value();
const AtTime later = AtTime::from_millis(1767225600123).value();

TEST(CursorTexts, EachViewGivesTheTextsOfTheFieldsThatOrderOrPageItsList) {
  ThreadRead thread;
  thread.thread_id = text_of<ThreadId>("t~1");
  thread.last_updated = before_1970;
  EXPECT_EQ((texts_of<ThreadDao>(thread, thread_cursor_text<ThreadRead>)),
            (Texts{{"thread_id", "t~1"}, {"last_updated", "-1500"}}));

  MessageRead message;
  message.message_id = text_of<MessageId>("m 1");
  message.ts = later;
  EXPECT_EQ((texts_of<MessageDao>(message, message_cursor_text<MessageRead>)),
            (Texts{{"message_id", "m 1"}, {"ts", "1767225600123"}}));

  // Above 2^53, digit for digit.
  SessionItemRead item;
  // This is 2^53 + 1, which a double cannot hold: a detour through floating point would give
  // 9007199254740992.
  item.seq = Seq{9007199254740993};
  EXPECT_EQ((texts_of<LlmSessionItemDao>(item, session_item_cursor_text<SessionItemRead>)),
            (Texts{{"seq", "9007199254740993"}}));

  // A category pages nothing.
  SkillEventRead event;
  event.event_id = text_of<EventId>("e1");
  event.category = text_of<Category>("tools");
  event.ts = later;
  EXPECT_EQ((texts_of<SkillEventDao>(event, skill_event_cursor_text<SkillEventRead>)),
            (Texts{{"event_id", "e1"}, {"ts", "1767225600123"}}));

  SubagentHistoryRead history;
  history.session_id = text_of<SessionId>("s1");
  // Set so that its absence from the expected map means something: a filled field that does not
  // order the list still gives no text.
  history.parent_run_id = text_of<ParentRunId>("r1");
  history.updated_at = before_1970;
  EXPECT_EQ((texts_of<SubagentHistoryDao>(history, subagent_history_cursor_text<SubagentHistoryRead>)),
            (Texts{{"session_id", "s1"}, {"updated_at", "-1500"}}));

  ConnMetaRead meta;
  meta.conn_name = text_of<ConnName>("sales db");
  meta.connection_id = ConnectionId::parse("00000000000000000000000abc").value();
  // Also filled and also expected to give none, although the times of other views do.
  meta.checked_on = later;
  EXPECT_EQ((texts_of<ConnMetaDao>(meta, conn_meta_cursor_text<ConnMetaRead>)),
            (Texts{{"conn_name", "sales db"}, {"connection_id", "00000000000000000000000abc"}}));
  // The id's text can be had without a row as well and must equal the one taken from the view.
  EXPECT_EQ(cursor_text_of_connection_id(meta.connection_id), "00000000000000000000000abc");

  RegistryRead registry;
  // Row ids are signed, and the text keeps the minus.
  registry.id = RegistryRowId{-5};
  EXPECT_EQ((texts_of<RegistryRowDao>(registry, registry_cursor_text<RegistryRead>)), (Texts{{"id", "-5"}}));

  EmbeddingRead embedding;
  // The largest 32-bit value, written out in full.
  embedding.id = EmbeddingRowId{2147483647};
  EXPECT_EQ((texts_of<EmbeddingRowDao>(embedding, embedding_cursor_text<EmbeddingRead>)),
            (Texts{{"id", "2147483647"}}));
}

} // namespace cursor_texts_test
