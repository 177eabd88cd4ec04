// The thread and message services against a real agent store and catalog: manage_ai required,
// every row the caller's own, paging and ordering, upsert replacing the whole row, delete with the
// messages, message inserts maintaining their thread, concurrent inserts into one new thread.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>

#include "qz/aiagent/services/message_services.hpp"
#include "qz/aiagent/services/thread_services.hpp"
#include "store_fixture.hpp"

namespace thread_services_test {

namespace asio = boost::asio;
using namespace qz::aiagent;
using qx::testing::run_async;
using store_fixture::new_id;

// Drives the thread and message services with typed requests, then looks at the rows with plain
// SQL, so that both the answer and the stored state are checked. The two services meet in the
// thread's payload: a message insert rewrites that document's id, count, time and title, while a
// thread upsert replaces it whole. Rows are told apart by the users and ids a test makes; a query
// that leaves the owner out looks for a fresh id.
class ThreadServices : public store_fixture::StoreServices {
protected:
  // The result is returned unchecked so that a test can also look at a refusal. The payload is
  // parsed here, so malformed text throws in the helper and never reaches the service.
  static Result<ThreadUpsertService::Response> upsert(const qx::objects::UserId& user, std::string_view thread,
                                                      std::string_view payload, std::optional<std::int64_t> millis) {
    AtTime at{qx::objects::unique_utc_now()}; // a body that leaves the time out
    if (millis)
      at = AtTime::from_millis(*millis).value();
    records::UpdateRequest<ThreadParam, ThreadUpsert> request{
        as(user), {text_of<ThreadId>(std::string(thread))}, {at, boost::json::parse(payload)}};
    return call(&thread_upsert_service, std::move(request));
  }
  static Result<ThreadReadService::Response> read(const qx::objects::UserId& user, std::string_view thread) {
    records::ReadRequest<ThreadParam> request{as(user), {text_of<ThreadId>(std::string(thread))}};
    return call(&thread_read_service, std::move(request));
  }
  static Result<ThreadListService::Response> list(const qx::objects::UserId& user, qx::objects::ListParams params) {
    records::ListRequest<> request{as(user), {}, std::move(params)};
    return call(&thread_list_service, std::move(request));
  }
  // Builds the request without sending it, because the concurrent test sends it through services
  // on its own pools. The payload is fixed; the title travels beside it and ends up in the
  // thread's document, not in the message.
  static records::CreateRequest<MessagesParam, MessageInsert> message(const qx::objects::UserId& user,
                                                                      std::string_view thread, std::string id,
                                                                      std::optional<std::int64_t> millis,
                                                                      std::optional<std::string> title = std::nullopt) {
    AtTime at{qx::objects::unique_utc_now()}; // a body that leaves the time out
    if (millis)
      at = AtTime::from_millis(*millis).value();
    return {as(user),
            {text_of<ThreadId>(std::string(thread))},
            {text_of<MessageId>(std::move(id)), at, boost::json::parse(R"({"role":"user"})"), std::move(title)}};
  }
  // Reads the column's text directly rather than through the read service, so key order and
  // spacing are compared exactly as stored. The row must exist: at(0) throws on an empty result.
  static std::string thread_payload(const qx::objects::UserId& user, std::string_view thread) {
    return store_rows("SELECT payload FROM thread WHERE owner = '" + user.to_text() + "' AND thread_id = '" +
                      std::string(thread) + "'")
        .at(0);
  }

  // Keeps the page's order, which the paging and ordering checks depend on.
  static std::vector<std::string> ids(const ThreadListService::Response& page) {
    std::vector<std::string> out;
    for (const auto& t : page.data.data)
      out.push_back(t.thread_id.str());
    return out;
  }
};

TEST_F(ThreadServices, RequireManageAiOnTheStore) {
  const auto outsider = user(false);
  auto refused = upsert(outsider, "t", "{}", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::Forbidden);
  // The refusal has to name both the permission and the resource it was asked on.
  EXPECT_NE(refused.error().message().find("qz_authz::permissions::ManageAi on ai:__ai__"), std::string::npos)
      << refused.error().message();
  // The refusal must come before the write, so no row may be left behind.
  EXPECT_TRUE(store_rows("SELECT thread_id FROM thread WHERE owner = '" + outsider.to_text() + "'").empty());
}

TEST_F(ThreadServices, UpsertStoresTheCompactDocumentAndReadAnswersItToItsOwnerOnly) {
  const auto alice = user(true), bob = user(true);
  const std::string thread = "t-" + new_id();
  // The spaces in this text are there to be dropped; "b" before "a" shows that members are not
  // sorted.
  ASSERT_TRUE(upsert(alice, thread, R"({"b": 1, "a": [true, null]})", 1000));
  EXPECT_EQ(store_rows("SELECT payload FROM thread WHERE thread_id = '" + thread + "'"),
            std::vector<std::string>{R"({"b":1,"a":[true,null]})"});
  auto got = read(alice, thread);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(boost::json::serialize(got->data.payload), R"({"b":1,"a":[true,null]})");

  // Another owner's thread is answered as not found, the same as one that does not exist, rather
  // than as forbidden.
  auto other = read(bob, thread);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().api_error(), qx::ApiError::NotFound);
  EXPECT_EQ(other.error().message(), "thread not found");
  EXPECT_EQ(other.error().code(), "qz_services::ai_agent::services::error::27");

  // Bob's thread of the same id is his own row; a later upsert replaces a row whole, time included.
  ASSERT_TRUE(upsert(bob, thread, "[1]", 5000));
  ASSERT_TRUE(upsert(alice, thread, R"("text")", 10));
  // A payload may be any JSON value: here a bare string, and an array for Bob.
  EXPECT_EQ(boost::json::serialize(read(alice, thread)->data.payload), R"("text")");
  EXPECT_EQ(boost::json::serialize(read(bob, thread)->data.payload), "[1]");
  // The epoch is in seconds, so it is multiplied by 1000 to compare with the request. The stored
  // time went from 1000 back to 10, so an upsert does not keep the later of the two.
  EXPECT_EQ(store_rows("SELECT (extract(epoch FROM last_updated) * 1000)::bigint FROM thread WHERE owner = '" +
                       alice.to_text() + "' AND thread_id = '" + thread + "'"),
            std::vector<std::string>{"10"});

  // A stored document that is not JSON fails only its read.
  store_rows("UPDATE thread SET payload = 'not json' WHERE owner = '" + alice.to_text() + "' RETURNING 1");
  // The row is found but its text does not parse, hence an internal error and not "not found".
  auto corrupt = read(alice, thread);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().api_error(), qx::ApiError::InternalError);
  EXPECT_NE(corrupt.error().message().find("corrupt stored payload: "), std::string::npos);
}

TEST_F(ThreadServices, ListPagesTheCallersThreadsInTheAskedOrder) {
  const auto alice = user(true), bob = user(true);
  ASSERT_TRUE(upsert(alice, "c", "{}", 1000));
  ASSERT_TRUE(upsert(alice, "a", "{}", 3000));
  ASSERT_TRUE(upsert(alice, "b", "{}", 2000));
  ASSERT_TRUE(upsert(bob, "z", "{}", 1000));

  // Three threads with a page length of two need exactly one more page. The expected a, b, then c
  // is neither the order of insertion (c, a, b) nor ascending time (c, b, a).
  qx::objects::ListParams first;
  first.len = 2;
  auto page = list(alice, first);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(page->data.next.has_value());
  // The next page repeats the first request, length included, and hands back both the cursor and
  // the pagination id that came with it.
  qx::objects::ListParams second = first;
  second.next = page->data.next;
  second.pagination_id = page->data.next_pagination_id;
  auto rest = list(alice, second);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(ids(*rest), std::vector<std::string>{"c"});
  // The absent cursor marks the end. Bob's "z" has appeared on neither page.
  EXPECT_FALSE(rest->data.next.has_value());

  qx::objects::ListParams newest;
  newest.order_by = "last_updated-";
  // Descending time: 3000, 2000, 1000.
  EXPECT_EQ(ids(*list(alice, newest)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list(alice, newest)->data.data.front().last_updated.millis(), 3000);

  qx::objects::ListParams bad_order;
  bad_order.order_by = "payload";
  auto refused = list(alice, bad_order);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::InputError);
  EXPECT_NE(refused.error().message().find("Undefined order by: payload"), std::string::npos);
  // The time can be ordered by but not filtered on, so a field allowed for one use is not thereby
  // allowed for the other.
  qx::objects::ListParams filtered;
  filtered.filter = {"last_updated:gt:5"};
  EXPECT_NE(list(alice, filtered).error().message().find("Undefined field: last_updated"), std::string::npos);
}

TEST_F(ThreadServices, DeleteRemovesTheCallersThreadAndItsMessagesOnly) {
  const auto alice = user(true), bob = user(true);
  const std::string thread = "d-" + new_id();
  ASSERT_TRUE(upsert(alice, thread, "{}", 1000));
  ASSERT_TRUE(upsert(bob, thread, "{}", 1000));
  // The messages are written by SQL, so the message service plays no part in the setup. Alice gets
  // the id starting with m1 and Bob the one with m2, both in the same thread id, which leaves the
  // owner as what the delete must go by.
  store_rows(fmt::format("INSERT INTO message (message_id, owner, thread_id, ts) VALUES ('m1{0}', '{1}', '{0}', "
                         "now()), ('m2{0}', '{2}', '{0}', now()) RETURNING 1",
                         thread, alice.to_text(), bob.to_text()));
  auto request = [&] {
    return records::DeleteRequest<ThreadParam>{as(alice), {text_of<ThreadId>(std::string(thread))}};
  };
  ASSERT_TRUE(call(&thread_delete_service, request()));
  EXPECT_EQ(store_rows("SELECT owner FROM thread WHERE thread_id = '" + thread + "'"),
            std::vector<std::string>{bob.to_text()});
  // The owner is not part of the condition, so a message of Alice's left behind would show up next
  // to Bob's.
  EXPECT_EQ(store_rows("SELECT owner FROM message WHERE thread_id = '" + thread + "'"),
            std::vector<std::string>{bob.to_text()});
  EXPECT_TRUE(call(&thread_delete_service, request())); // again: nothing to delete, still a success
}

TEST_F(ThreadServices, FirstMessageCreatesTheThreadLaterOnesCountAndADuplicateIdIsIgnored) {
  const auto alice = user(true), bob = user(true);
  const std::string thread = "m-" + new_id(), m1 = "m1-" + new_id();
  ASSERT_TRUE(call(&message_insert_service, message(alice, thread, m1, 5000, "Hello")));
  // No thread was upserted first: the insert made the row, with the keys in the order id, count,
  // time, title.
  EXPECT_EQ(thread_payload(alice, thread),
            R"({"id":")" + thread + R"(","messageCount":1,"lastUpdated":5000,"title":"Hello"})");

  // The same id again, from anyone into any thread: nothing is written.
  ASSERT_TRUE(call(&message_insert_service, message(alice, thread, m1, 9000)));
  ASSERT_TRUE(call(&message_insert_service, message(bob, "other", m1, 9000)));
  EXPECT_EQ(store_rows("SELECT count(*) FROM message WHERE message_id = '" + m1 + "'"), std::vector<std::string>{"1"});
  // The ignored duplicate does not create Bob's thread "other" either, so the thread is written
  // only along with a message that was really inserted.
  EXPECT_TRUE(store_rows("SELECT 1 FROM thread WHERE owner = '" + bob.to_text() + "'").empty());

  // An older message counts but leaves the time; the stored title stays.
  ASSERT_TRUE(call(&message_insert_service, message(alice, thread, "m2-" + new_id(), 1000, "Other")));
  // The count goes from 1 to 2, which also shows that the duplicate was not counted; the time
  // stays at the later of 5000 and 1000.
  EXPECT_EQ(thread_payload(alice, thread),
            R"({"id":")" + thread + R"(","messageCount":2,"lastUpdated":5000,"title":"Hello"})");

  // The agent's own keys pass through in place; a count that is not an integer starts again.
  ASSERT_TRUE(upsert(alice, thread, R"({"title":"","x":[1],"messageCount":2.5,"id":"old"})", 7000));
  ASSERT_TRUE(call(&message_insert_service, message(alice, thread, "m3-" + new_id(), 8000, "New")));
  // An empty title counts as none and takes "New", "id" is overwritten where it stands, and the
  // missing "lastUpdated" is appended. The count is 1 although the thread now holds three
  // messages: it is carried on from the document, not recounted from the rows.
  EXPECT_EQ(thread_payload(alice, thread),
            R"({"title":"New","x":[1],"messageCount":1,"id":")" + thread + R"(","lastUpdated":8000})");

  // The list: the caller's messages of the thread, as stored texts with times in milliseconds.
  records::ListRequest<MessagesParam> listing{as(alice), {text_of<ThreadId>(std::string(thread))}, {}};
  listing.list_params.order_by = "ts-";
  auto page = call(&message_list_service, listing);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->data.data.size(), 3u);
  EXPECT_EQ(page->data.data.front().ts.millis(), 8000);
  EXPECT_EQ(page->data.data.front().payload.str(), R"({"role":"user"})");
  // Asking for someone else's thread is not an error; the page is simply empty.
  records::ListRequest<MessagesParam> foreign{as(bob), {text_of<ThreadId>(std::string(thread))}, {}};
  EXPECT_TRUE(call(&message_list_service, foreign)->data.data.empty());
}

// Concurrent first messages of one new thread, each on connections of its own (as from several
// servers): each insert's count reaches the thread row.
TEST_F(ThreadServices, ConcurrentInsertsIntoOneNewThreadAllCount) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto alice = user(true);
  const std::string thread = "c-" + new_id();
  auto outcomes = run_async([&]() -> asio::awaitable<std::vector<bool>> {
    // The pools are kept in this coroutine's frame, so they outlive the four inserts that use
    // them.
    const auto pools = co_await four_pools();
    // The lambda captures by reference and its coroutines refer back to it, so it must stay alive
    // until they are done; awaiting them in this same scope ensures that. The numbers 1 to 4 pick
    // the pools 0 to 3 and give the times 1001 to 1004.
    auto one = [&](int i) -> asio::awaitable<bool> {
      auto service = message_insert_service(pools.at(static_cast<std::size_t>(i - 1)));
      auto request = message(alice, thread, fmt::format("c{}-{}", i, thread), 1000 + i);
      auto done = co_await service.call(std::move(request));
      co_return done.has_value();
    };
    // The && operator runs the four together and waits for all of them. A failed insert is
    // returned as false rather than thrown, so it does not cancel the others and its place in the
    // outcome shows which one failed.
    auto [a, b, c, d] = co_await (one(1) && one(2) && one(3) && one(4));
    co_return std::vector<bool>{a, b, c, d};
  });
  EXPECT_EQ(outcomes, (std::vector<bool>{true, true, true, true}));
  // If two inserts read the same count and both wrote it back, the total would fall short of 4.
  // The time is the largest of the four, 1004, in whatever order they finish.
  EXPECT_NE(thread_payload(alice, thread).find(R"("messageCount":4,"lastUpdated":1004)"), std::string::npos)
      << thread_payload(alice, thread);
}

} // namespace thread_services_test
