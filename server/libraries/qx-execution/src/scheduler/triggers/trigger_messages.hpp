#pragma once
// What the cron and stage trigger steps share: their callbacks, the message they put, the warning
// of a worker left out, and the concurrent puts of the stop steps.

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/bridge/messages.hpp"
#include "qx/execution/scheduler/triggers.hpp"
#include "qx/records/worker_messages.hpp"

namespace qx::execution::scheduler::trigger_messages {

// The four internal routes that trigger workers call.
inline constexpr std::string_view responder_route = "/internal/workers/{worker_id}";
inline constexpr std::string_view execute_route = "/internal/function-versions/{function_version_id}/execute";
inline constexpr std::string_view resolver_route = "/internal/workers/{worker_id}/message";
inline constexpr std::string_view state_route = "/internal/function-versions/{function_version_id}/download-state";
inline constexpr std::string_view status_route = "/internal/function-versions/{function_version_id}/execution-status";

// One callback with its internal token; the failure is the WorkerRequestError.
Result<common::HttpRequest> callback(CallbackTarget target, common::HttpMethod method, std::string_view route,
                                     std::string_view parameter, std::string value, bool content_type_json, bool body);

// The callback as the worker input writes it.
Result<objects::dxo::HttpRequest> input_callback(const common::HttpRequest& request);

// A message of the local supervisor: ephemeral, no arguments, answered on the responder.
bridge::OrchestratorMessage supervisor_message(std::string_view worker, std::string worker_id,
                                               objects::MessageAction action, common::HttpRequest responder,
                                               std::optional<objects::dxo::Node> context);

// Puts the message under the id; the returned entry is not needed.
asio::awaitable<Result<void>> put_message(const bridge::BridgeProviderHandle& bridge, std::string id,
                                          bridge::OrchestratorMessage message);

// A fresh queue id for stop messages, so a stop never takes the file name of a start.
std::string fresh_queue_id();

// The worker left out of a step: "<event> worker_id=<id> reason=<error>".
void warn_skipped(std::string_view log_target, std::string_view event, const TriggerWorker& worker,
                  const QxError& reason);

// The YAML value of a worker input variant; the failure is the serialiser's text.
std::expected<objects::dxo::Node, std::string> input_yaml(const objects::dxo::WorkerInput& input);

// Runs one operation per worker at the same time and waits for all; results in list order.
template <class Make> asio::awaitable<std::vector<Result<void>>> run_all_puts(std::size_t count, Make make) {
  std::vector<Result<void>> out;
  if (count == 0)
    co_return out;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, make(std::size_t{0}), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    ops.push_back(asio::co_spawn(ex, make(i), asio::deferred));
  // Kept whole: g++ 12 destroys structured bindings of a coroutine twice.
  auto done = co_await asio::experimental::make_parallel_group(std::move(ops))
                  .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto& exceptions = std::get<1>(done);
  auto& results = std::get<2>(done);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (exceptions[i])
      out.push_back(
          std::unexpected(QxError(InlineError::at(ApiError::InternalError, "the message put was interrupted"))));
    else
      out.push_back(std::move(results[i]));
  }
  co_return out;
}

} // namespace qx::execution::scheduler::trigger_messages
