// The thread services against a real agent store and catalog: manage_ai required, every row the
// caller's own, paging and ordering, upsert replacing the whole row, delete with the messages.

#include <atomic>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/postgres.hpp"
#include "qz/aiagent/component.hpp"
#include "qz/aiagent/services/thread_services.hpp"

namespace thread_services_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qz::aiagent;
using qx::testing::run_async;
namespace database = qx::database;

std::string new_id() { return qx::objects::Id::new_id().to_text(); }

class ThreadServices : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("agent_cat");
    static std::atomic<int> n = 0;
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(++n);
    store_ = {"agent_store_" + suffix, "agent_store_owner_" + suffix, "pw" + suffix, "agent_store_app_" + suffix};
    run_async([&]() -> asio::awaitable<int> {
      const auto& pg = qx::testing::postgres();
      auto server =
          (co_await database::PgPool::open(pg.settings(pg.superuser, ""), database::PoolOptions{}, {})).value();
      (co_await agent_store_component().provision(*server, store_)).value();
      database::Statements on_schema = {"SET search_path TO " + database::quote_identifier(store_.schema)};
      auto owner = (co_await database::PgPool::open(owner_settings(), database::PoolOptions{}, on_schema)).value();
      database::ComponentConnection conn{store_.app_role, store_.schema, owner};
      auto tx = (co_await database::PgTransaction::begin((co_await owner->acquire()).value())).value();
      (co_await agent_store_component().upgrade(conn, tx.connection())).value();
      (co_await tx.commit()).value();
      co_return 0;
    });
  }

  static database::PgSettings owner_settings() {
    const auto& pg = qx::testing::postgres();
    return pg.settings(store_.owner, store_.owner_password);
  }

  // A user of the catalog; with manage_ai on the store when `manage_ai`.
  static qx::objects::UserId user(bool manage_ai) {
    const std::string user = new_id(), role = new_id();
    const std::string system(qx::schema::system_user_id);
    std::string sql = fmt::format("INSERT INTO users VALUES ('{0}', 'u{0}', 'U', NULL, now(), '{1}', now(), '{1}', "
                                  "'-', now(), false, true, false);",
                                  user, system);
    if (manage_ai)
      sql += fmt::format(
          "INSERT INTO roles VALUES ('{0}', 'r{0}', 'R', now(), '{1}', now(), '{1}', 'custom', NULL, false);"
          "INSERT INTO users_roles VALUES ('{2}', '{3}', '{0}', now(), '{1}', false);"
          "INSERT INTO permissions VALUES ('{4}', '{0}', 'manage_ai', 'ai', '00000000000000000000000204', '{1}', "
          "now(), false);",
          role, system, new_id(), user, new_id());
    catalog_.sql(sql);
    return qx::objects::UserId::parse(user).value();
  }

  static dxo::RequestContext as(const qx::objects::UserId& user) {
    return dxo::RequestContext::for_session(qx::objects::AccessTokenId::new_id(), user);
  }

  // One service call on fresh pools of the catalog (grants) and the store.
  template <class Service>
  static Result<typename Service::Response> call(Service (*make)(const AgentStoreResources&),
                                                 typename Service::Request request) {
    return run_async([&]() -> asio::awaitable<Result<typename Service::Response>> {
      auto catalog = co_await catalog_.open_serving();
      auto registry = qx::authz::RbacRegistry::with_core_kinds();
      (void)qx::authz::register_ai_kind(registry);
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(std::move(registry)), catalog);
      database::ServingPoolSettings s;
      s.connection = owner_settings();
      s.schema = store_.schema;
      s.app_role = store_.app_role;
      s.pool.max_connections = 2;
      auto opened = co_await qx::database::open_serving_pool(std::move(s));
      auto store = opened.value();
      auto service = make(AgentStoreResources{store, rbac});
      co_return co_await service.call(std::move(request));
    });
  }

  static Result<ThreadUpsertService::Response> upsert(const qx::objects::UserId& user, std::string_view thread,
                                                      std::string_view payload, std::optional<std::int64_t> millis) {
    std::optional<AtTime> at;
    if (millis)
      at = AtTime::from_millis(*millis).value();
    dxo::UpdateRequest<ThreadParam, ThreadUpsert> request{
        as(user), {text_of<ThreadId>(std::string(thread))}, {boost::json::parse(payload), at}};
    return call(&thread_upsert_service, std::move(request));
  }
  static Result<ThreadReadService::Response> read(const qx::objects::UserId& user, std::string_view thread) {
    dxo::ReadRequest<ThreadParam> request{as(user), {text_of<ThreadId>(std::string(thread))}};
    return call(&thread_read_service, std::move(request));
  }
  static Result<ThreadListService::Response> list(const qx::objects::UserId& user, qx::objects::ListParams params) {
    dxo::ListRequest<> request{as(user), {}, std::move(params)};
    return call(&thread_list_service, std::move(request));
  }
  static std::vector<std::string> ids(const ThreadListService::Response& page) {
    std::vector<std::string> out;
    for (const auto& t : page.data.data)
      out.push_back(t.thread_id.str());
    return out;
  }

  static std::vector<std::string> store_rows(const std::string& sql) {
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
      auto c = (co_await database::PgConnection::connect(owner_settings(), 5s)).value();
      (co_await c->execute_script("SET search_path TO " + database::quote_identifier(store_.schema))).value();
      auto r = (co_await c->query(sql)).value();
      std::vector<std::string> out;
      for (int i = 0; i < r.rows(); ++i)
        out.emplace_back(r.value(i, 0));
      co_return out;
    });
  }

  static inline qx::testing::TestCatalog catalog_;
  static inline database::ProvisionParams store_;
};

TEST_F(ThreadServices, RequireManageAiOnTheStore) {
  const auto outsider = user(false);
  auto refused = upsert(outsider, "t", "{}", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::Forbidden);
  EXPECT_NE(refused.error().message().find("qz_authz::permissions::ManageAi on ai:__ai__"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(store_rows("SELECT thread_id FROM thread WHERE owner = '" + outsider.to_text() + "'").empty());
}

TEST_F(ThreadServices, UpsertStoresTheCompactDocumentAndReadAnswersItToItsOwnerOnly) {
  const auto alice = user(true), bob = user(true);
  const std::string thread = "t-" + new_id();
  ASSERT_TRUE(upsert(alice, thread, R"({"b": 1, "a": [true, null]})", 1000));
  EXPECT_EQ(store_rows("SELECT payload FROM thread WHERE thread_id = '" + thread + "'"),
            std::vector<std::string>{R"({"b":1,"a":[true,null]})"});
  auto got = read(alice, thread);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(boost::json::serialize(got->data.payload), R"({"b":1,"a":[true,null]})");

  auto other = read(bob, thread);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().api_error(), qx::ApiError::NotFound);
  EXPECT_EQ(other.error().message(), "thread not found");
  EXPECT_EQ(other.error().code(), "qz_services::ai_agent::services::error::27");

  // Bob's thread of the same id is his own row; a later upsert replaces a row whole, time included.
  ASSERT_TRUE(upsert(bob, thread, "[1]", 5000));
  ASSERT_TRUE(upsert(alice, thread, R"("text")", 10));
  EXPECT_EQ(boost::json::serialize(read(alice, thread)->data.payload), R"("text")");
  EXPECT_EQ(boost::json::serialize(read(bob, thread)->data.payload), "[1]");
  EXPECT_EQ(store_rows("SELECT (extract(epoch FROM last_updated) * 1000)::bigint FROM thread WHERE owner = '" +
                       alice.to_text() + "' AND thread_id = '" + thread + "'"),
            std::vector<std::string>{"10"});

  // A stored document that is not JSON fails only its read.
  store_rows("UPDATE thread SET payload = 'not json' WHERE owner = '" + alice.to_text() + "' RETURNING 1");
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

  qx::objects::ListParams first;
  first.len = 2;
  auto page = list(alice, first);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(page->data.next.has_value());
  qx::objects::ListParams second = first;
  second.next = page->data.next;
  second.pagination_id = page->data.next_pagination_id;
  auto rest = list(alice, second);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(ids(*rest), std::vector<std::string>{"c"});
  EXPECT_FALSE(rest->data.next.has_value());

  qx::objects::ListParams newest;
  newest.order_by = "last_updated-";
  EXPECT_EQ(ids(*list(alice, newest)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list(alice, newest)->data.data.front().last_updated.millis(), 3000);

  qx::objects::ListParams bad_order;
  bad_order.order_by = "payload";
  auto refused = list(alice, bad_order);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::InputError);
  EXPECT_NE(refused.error().message().find("Undefined order by: payload"), std::string::npos);
  qx::objects::ListParams filtered;
  filtered.filter = {"last_updated:gt:5"};
  EXPECT_NE(list(alice, filtered).error().message().find("Undefined field: last_updated"), std::string::npos);
}

TEST_F(ThreadServices, DeleteRemovesTheCallersThreadAndItsMessagesOnly) {
  const auto alice = user(true), bob = user(true);
  const std::string thread = "d-" + new_id();
  ASSERT_TRUE(upsert(alice, thread, "{}", 1000));
  ASSERT_TRUE(upsert(bob, thread, "{}", 1000));
  store_rows(fmt::format("INSERT INTO message (message_id, owner, thread_id, ts) VALUES ('m1{0}', '{1}', '{0}', "
                         "now()), ('m2{0}', '{2}', '{0}', now()) RETURNING 1",
                         thread, alice.to_text(), bob.to_text()));
  auto request = [&] { return dxo::DeleteRequest<ThreadParam>{as(alice), {text_of<ThreadId>(std::string(thread))}}; };
  ASSERT_TRUE(call(&thread_delete_service, request()));
  EXPECT_EQ(store_rows("SELECT owner FROM thread WHERE thread_id = '" + thread + "'"),
            std::vector<std::string>{bob.to_text()});
  EXPECT_EQ(store_rows("SELECT owner FROM message WHERE thread_id = '" + thread + "'"),
            std::vector<std::string>{bob.to_text()});
  EXPECT_TRUE(call(&thread_delete_service, request())); // again: nothing to delete, still a success
}

} // namespace thread_services_test
