// The thread document a message insert writes: the maintained keys over whatever the agent stored.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qz/aiagent/services/frame.hpp"
#include "qz/aiagent/services/message_services.hpp"
#include "qz/aiagent/services/session_item_services.hpp"

namespace message_payload_test {

using namespace qz::aiagent;

// Checks the texts that the services build before anything is written: the thread document after a
// message, the rows for session items and the answer to a payload read. The helper stands for a
// thread row already in the store, with a payload that may be unreadable on purpose. Exact texts
// are compared, so the position of a key matters as much as its value.
ThreadDao stored(std::string payload, std::int64_t millis) {
  return {qx::objects::UserId{}, text_of<ThreadId>("t"), AtTime::from_millis(millis).value(),
          text_of<Payload>(std::move(payload))};
}

TEST(ThreadAfterMessage, MaintainsItsFourKeysOverTheStoredDocument) {
  struct Case {
    std::optional<std::string> payload; // none: no thread row yet
    std::optional<std::string> title;
    std::string expected;
  };
  // Keys already present are updated in place and missing ones appended in the order id, count,
  // time, title. An integer count goes up by one, even from -3 to -2; another type, or the largest
  // 64-bit value, which has no successor, starts again at 1. A stored null title takes the given
  // one, even an empty one, while "kept" and 7 stay.
  const Case cases[] = {
      {std::nullopt, "T", R"({"id":"t","messageCount":1,"lastUpdated":2000,"title":"T"})"},
      {std::nullopt, std::nullopt, R"({"id":"t","messageCount":1,"lastUpdated":2000})"},
      {R"([1,2])", std::nullopt, R"({"id":"t","messageCount":1,"lastUpdated":2000})"},
      {"not json", std::nullopt, R"({"id":"t","messageCount":1,"lastUpdated":2000})"},
      {R"({"messageCount":-3})", std::nullopt, R"({"messageCount":-2,"id":"t","lastUpdated":2000})"},
      {R"({"messageCount":"4"})", std::nullopt, R"({"messageCount":1,"id":"t","lastUpdated":2000})"},
      {R"({"messageCount":true})", std::nullopt, R"({"messageCount":1,"id":"t","lastUpdated":2000})"},
      {R"({"messageCount":9223372036854775807})", std::nullopt, R"({"messageCount":1,"id":"t","lastUpdated":2000})"},
      {R"({"title":"kept","id":"x"})", "New", R"({"title":"kept","id":"t","messageCount":1,"lastUpdated":2000})"},
      {R"({"title":null})", "", R"({"title":"","id":"t","messageCount":1,"lastUpdated":2000})"},
      {R"({"title":7})", std::nullopt, R"({"title":7,"id":"t","messageCount":1,"lastUpdated":2000})"},
      {R"({"w":[1.5,2.0,1e20]})", std::nullopt, R"({"w":[1.5,2,1e+20],"id":"t","messageCount":1,"lastUpdated":2000})"},
  };
  const AtTime message_ts = AtTime::from_millis(2000).value();
  for (const auto& c : cases) {
    // An empty row stands for the first message of a thread, which differs from a row whose
    // payload is unusable, though both lead to the same document.
    std::optional<ThreadDao> row;
    if (c.payload)
      row = stored(*c.payload, 1000);
    const auto next = update_thread_payload(row, text_of<ThreadId>("t"), message_ts, c.title);
    EXPECT_EQ(next.payload, c.expected) << c.payload.value_or("(no row)");
    EXPECT_EQ(next.last_updated.millis(), 2000);
  }
}

TEST(ThreadAfterMessage, AnOlderMessageLeavesTheThreadsTime) {
  const auto row = stored(R"({"messageCount":5})", 9000);
  // The count still goes up from 5 to 6, but the time is the later of 9000 and 2000, and the
  // column and the document must agree on it.
  const auto next = update_thread_payload(row, text_of<ThreadId>("t"), AtTime::from_millis(2000).value(), std::nullopt);
  EXPECT_EQ(next.last_updated.millis(), 9000);
  EXPECT_EQ(next.payload, R"({"messageCount":6,"id":"t","lastUpdated":9000})");
}

TEST(SessionItemRows, ItemsAreStoredAsTheirCompactText) {
  std::vector<boost::json::value> items = {boost::json::parse(R"({"b": 0.5, "a": [1, -2.25]})"),
                                           boost::json::parse(R"("x")")};
  // The 4 is the number already reached, so the first new item gets 5.
  const auto rows =
      session_item_rows(qx::objects::UserId{}, text_of<SessionId>("s"), AtTime::from_millis(0).value(), 4, items);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].item.str(), R"({"b":0.5,"a":[1,-2.25]})");
  EXPECT_EQ(rows[0].seq.value(), 5);
  EXPECT_EQ(rows[1].item.str(), R"("x")");
}

TEST(PayloadReads, AStoredDocumentIsAnsweredAsItWasStoredAndAnUnreadableOneIsAnError) {
  // The documents cover an array, a string, an object and a number, since a payload need not be an
  // object.
  for (const std::string stored : {R"([1,"two",{"three":3}])", R"("just text")", R"({"b":1,"a":[null,true]})", "7"}) {
    const auto read = payload_read(stored);
    ASSERT_TRUE(read) << stored;
    // The document is put into the answer as JSON and not as a quoted text: 7 gives {"payload":7}.
    EXPECT_EQ(qx::objects::dxo::to_json_text(*read), R"({"payload":)" + stored + "}");
  }
  EXPECT_FALSE(payload_read("{not json"));
}

} // namespace message_payload_test
