#pragma once
// Work that a writing service queues during its steps and that runs only once its transaction has
// been committed: cache purges, scheduler wake-ups, workers to create.

#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qx::tower {

namespace asio = boost::asio;

// Runs once, to its end; it cannot fail the request and handles its own failures. The callable is
// kept alive until the work it started has completed, so a capturing lambda may be a coroutine.
using PostCommitAction = std::move_only_function<asio::awaitable<void>() &&>;

class PostCommitActions {
public:
  void push(PostCommitAction action) { actions_.push_back(std::move(action)); }
  std::size_t size() const { return actions_.size(); }
  bool empty() const { return actions_.empty(); }

  // Runs the actions in the order they were queued, each to its end before the next starts. An
  // action that throws is logged and the following ones still run.
  asio::awaitable<void> run() &&;

private:
  std::vector<PostCommitAction> actions_;
};

} // namespace qx::tower
