/*
 * Runs the queued actions one after another, logging a failure and going on.
 */
#include "qx/tower/post_commit.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"

namespace qx::tower {

asio::awaitable<void> PostCommitActions::run() && {
  // Moved into the coroutine frame, the actions stay alive across every suspension below.
  auto actions = std::move(actions_);
  for (auto& action : actions) {
    try {
      co_await std::move(action)();
    } catch (const std::exception& e) {
      common::log_target("qx_tower::post_commit").error("Post-commit action failed: {}", e.what());
    }
    action = nullptr; // freed before the next one starts
  }
}

} // namespace qx::tower
