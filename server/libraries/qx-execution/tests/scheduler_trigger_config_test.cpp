// The stored configuration of trigger workers as the JSON text that workers of the local supervisor
// receive.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/execution/scheduler/triggers.hpp"

namespace scheduler_trigger_config_test {

using qx::execution::scheduler::worker_config_json;

TEST(WorkerConfigJson, IsNullOrTheTextAsOneJsonStringLiteral) {
  EXPECT_EQ(worker_config_json(std::nullopt), "null");
  auto config = qx::objects::WorkerConfig::try_from("{\"note\":\n \"say \\\"hi\\\"\"}");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(worker_config_json(*config), R"("{\"note\":\n \"say \\\"hi\\\"\"}")");
}

} // namespace scheduler_trigger_config_test
