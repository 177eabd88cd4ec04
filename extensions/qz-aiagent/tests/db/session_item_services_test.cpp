// The session item services against a real agent store: numbering from the session's last item,
// batches of more than one statement, pop answering the parsed item, clear, owner scoping, and
// concurrent adds and pops of one session.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>

#include "qz/aiagent/services/session_item_services.hpp"
#include "store_fixture.hpp"

namespace session_item_services_test {

namespace asio = boost::asio;
using namespace qz::aiagent;
using qx::testing::run_async;
using store_fixture::new_id;

// Fixture for the session item services. add and target build requests without sending them, so
// the same request serves a single call and the concurrent tests, which hand it to a service on a
// pool of their choice. items and popped turn the stored rows and a pop's answer into short
// strings to compare.
class SessionItems : public store_fixture::StoreServices {
protected:
  // The items are given as the text of a JSON array, each element becoming one item. Text that is
  // not an array throws here, before a service is involved.
  static records::CreateRequest<SessionParam, SessionAddItems> add(const qx::objects::UserId& user,
                                                                   const std::string& session, const std::string& items,
                                                                   std::optional<std::int64_t> millis = std::nullopt) {
    std::vector<boost::json::value> values;
    // Held in a named variable because as_array returns a reference into it, which the loop below
    // goes on using.
    const boost::json::value parsed = boost::json::parse(items);
    for (const auto& v : parsed.as_array())
      values.push_back(v);
    AtTime at{qx::objects::unique_utc_now()}; // a body that leaves the time out
    if (millis)
      at = AtTime::from_millis(*millis).value();
    return {as(user), {text_of<SessionId>(session)}, {std::move(values), at}};
  }
  static records::DeleteRequest<SessionParam> target(const qx::objects::UserId& user, const std::string& session) {
    return {as(user), {text_of<SessionId>(session)}};
  }
  // Owner and session are both in the condition, since two users may use the same session id and
  // have separate items under it.
  static std::vector<std::string> items(const qx::objects::UserId& user, const std::string& session) {
    return store_rows("SELECT seq || ':' || item FROM llm_session_item WHERE owner = '" + user.to_text() +
                      "' AND session_id = '" + session + "' ORDER BY seq");
  }
  // An empty session is no error: its payload is JSON null, so the result is "null", distinct from
  // the "error: " prefix of a failed call.
  static std::string popped(const qx::objects::UserId& user, const std::string& session) {
    auto r = call(&session_item_pop_service, target(user, session));
    return r ? boost::json::serialize(r->data.payload) : "error: " + r.error().message();
  }
};

TEST_F(SessionItems, AddNumbersOnFromTheLastItemAndPopAnswersItParsed) {
  const auto alice = user(true), bob = user(true);
  const std::string session = "s-" + new_id();
  // Zero milliseconds is the epoch, which the query on created_on looks for further down.
  ASSERT_TRUE(call(&session_item_add_service, add(alice, session, R"(["text"])", 0)));
  ASSERT_TRUE(call(&session_item_add_service, add(alice, session, R"([{"b": 1, "a": 2}])")));
  // An empty batch succeeds, adds no row and uses up no number.
  ASSERT_TRUE(call(&session_item_add_service, add(alice, session, "[]")));
  // Bob uses the same session id, yet his item gets number 1 and Alice's numbering is untouched.
  ASSERT_TRUE(call(&session_item_add_service, add(bob, session, "[1]")));
  EXPECT_EQ(items(alice, session), (std::vector<std::string>{R"(1:"text")", R"(2:{"b":1,"a":2})"}));
  EXPECT_EQ(store_rows("SELECT created_on = 'epoch' FROM llm_session_item WHERE seq = 1 AND session_id = '" + session +
                       "' AND owner = '" + alice.to_text() + "'"),
            std::vector<std::string>{"t"});

  EXPECT_EQ(popped(alice, session), R"({"b":1,"a":2})");
  // The pop removed item 2, so the last item is number 1 again and the new one takes 2. Numbers
  // are reused after a pop.
  ASSERT_TRUE(call(&session_item_add_service, add(alice, session, "[true]")));
  EXPECT_EQ(items(alice, session), (std::vector<std::string>{R"(1:"text")", "2:true"}));

  // The list: oldest first, newest first on request, the stored texts.
  records::ListRequest<SessionParam> listing{as(alice), {text_of<SessionId>(session)}, {}};
  listing.list_params.order_by = "seq-";
  auto page = call(&session_item_get_service, listing);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->data.data.size(), 2u);
  EXPECT_EQ(page->data.data[0].item.str(), "true");
  EXPECT_EQ(page->data.data[1].seq.value(), 1);
  listing.list_params.order_by = "created_on";
  EXPECT_NE(call(&session_item_get_service, listing).error().message().find("Undefined order by: created_on"),
            std::string::npos);

  // Clear is the caller's only; numbering starts again; an empty session pops null.
  ASSERT_TRUE(call(&session_item_clear_service, target(alice, session)));
  EXPECT_TRUE(items(alice, session).empty());
  EXPECT_EQ(items(bob, session), std::vector<std::string>{"1:1"});
  EXPECT_EQ(popped(alice, session), "null");
  ASSERT_TRUE(call(&session_item_add_service, add(alice, session, "[3]")));
  EXPECT_EQ(items(alice, session), std::vector<std::string>{"1:3"});
}

TEST_F(SessionItems, ALargeBatchIsStoredInOrderWithOneTime) {
  const auto alice = user(true);
  const std::string session = "b-" + new_id();
  std::string many = "[";
  // The values run from 0 to 249 while the numbering starts at 1, so the item at seq n must hold n
  // - 1.
  for (int i = 0; i < 250; ++i)
    many += (i ? "," : "") + std::to_string(i);
  many += "]";
  ASSERT_TRUE(call(&session_item_add_service, add(alice, session, many)));
  // One row sums up the batch: 250 items, highest number 250, a single created_on, and each item
  // equal to its seq less one. Since the order is checked row by row, a batch split into several
  // statements can't swap its parts unnoticed.
  EXPECT_EQ(store_rows("SELECT count(*) || ':' || max(seq) || ':' || count(DISTINCT created_on) || ':' || "
                       "bool_and(item = (seq - 1)::text) FROM "
                       "llm_session_item WHERE session_id = '" +
                       session + "'"),
            std::vector<std::string>{"250:250:1:true"});
}

// Concurrent adds and pops of one session, each on connections of its own (as from several
// servers): every item numbered once, every item popped once.
TEST_F(SessionItems, ConcurrentAddsAndPopsTakeTheirTurns) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto alice = user(true);
  const std::string session = "c-" + new_id();
  auto added = run_async([&]() -> asio::awaitable<int> {
    const auto pools = co_await four_pools();
    // Caller i takes pool i - 1 and adds i and i + 10, so caller 1 sends [1,11]. The eight values
    // are all different, which lets the pops below treat an equal answer as a double pop.
    auto one = [&](int i) -> asio::awaitable<bool> {
      auto service = session_item_add_service(pools.at(static_cast<std::size_t>(i - 1)));
      auto request = add(alice, session, "[" + std::to_string(i) + "," + std::to_string(i + 10) + "]");
      auto done = co_await service.call(std::move(request));
      co_return done.has_value();
    };
    auto [a, b, c, d] = co_await (one(1) && one(2) && one(3) && one(4));
    co_return int(a) + int(b) + int(c) + int(d);
  });
  EXPECT_EQ(added, 4);
  // Four batches of two make eight items. Eight distinct numbers with a highest of 8 mean that 1
  // to 8 were given out without a gap or a repeat.
  EXPECT_EQ(store_rows("SELECT count(DISTINCT seq) || ':' || max(seq) FROM llm_session_item WHERE session_id = '" +
                       session + "'"),
            std::vector<std::string>{"8:8"});

  auto answers = run_async([&]() -> asio::awaitable<std::vector<std::string>> {
    const auto pools = co_await four_pools();
    auto one = [&](int i) -> asio::awaitable<std::string> {
      auto service = session_item_pop_service(pools.at(static_cast<std::size_t>(i - 1)));
      auto request = target(alice, session);
      auto done = co_await service.call(std::move(request));
      // A failed pop answers "error" instead of ending the test run here. A single failure would
      // leave five rows and fail the count of four that follows.
      co_return done ? boost::json::serialize(done->data.payload) : std::string("error");
    };
    auto [a, b, c, d] = co_await (one(1) && one(2) && one(3) && one(4));
    co_return std::vector<std::string>{a, b, c, d};
  });
  EXPECT_EQ(store_rows("SELECT count(*) FROM llm_session_item WHERE session_id = '" + session + "'"),
            std::vector<std::string>{"4"});
  // adjacent_find compares neighbours, so the answers are sorted first to bring equal ones
  // together.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(std::adjacent_find(answers.begin(), answers.end()), answers.end()) << "an item was popped twice";
}

} // namespace session_item_services_test
