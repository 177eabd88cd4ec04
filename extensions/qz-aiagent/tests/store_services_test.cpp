// The assembly of the agent store's services: the pools it needs, in the order it looks them up,
// and the hydrated read that refuses to run without a catalog or a worker runtime.

#include <gtest/gtest.h>

#include "qx/testing/async.hpp"
#include "qz/aiagent/store_services.hpp"

namespace store_services_test {

using namespace qz::aiagent;

static_assert(
    std::is_same_v<decltype(AgentStoreServices::conn_meta_checked), decltype(AgentStoreServices::conn_meta_refresh)>);

TEST(AgentStoreServicesBuild, NeedsTheStoreThenTheCatalogPool) {
  const std::shared_ptr<qx::database::ServingPool> unopened;
  struct Case {
    AgentStorePools pools;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "service domain pool not configured"},
      {{{"apiserver", unopened}}, "service domain pool not configured"},
      {{{"aiagent", unopened}}, "service read_connection pool not configured"},
      {{{"aiagent", unopened}, {"apiserver", unopened}}, ""},
  };
  for (const Case& c : cases) {
    auto built = agent_store_services_build(c.pools, nullptr, nullptr);
    EXPECT_EQ(built ? std::string() : built.error().message(), c.expected);
  }
}

TEST(AgentStoreServicesBuild, TheHydratedReadWithoutItsResourcesReadsNothing) {
  const AgentStoreServices services(AgentStoreResources{nullptr, nullptr});
  auto answer = qx::testing::run_async([&]() -> boost::asio::awaitable<Result<HydratedConnectionService::Response>> {
    HydratedConnectionService service = services.hydrated_connection();
    records::ReadRequest<HydratedConnParam> request{
        records::RequestContext::for_session(qx::objects::AccessTokenId::new_id(), qx::objects::UserId{}),
        {qx::objects::ProjectName::try_from("p").value(), "c"}};
    co_return co_await service.call(std::move(request));
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().api_error(), qx::ApiError::InternalError);
}

} // namespace store_services_test
