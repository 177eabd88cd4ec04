/*
 * Provides scripted common::Server objects whose run coroutine follows a mode chosen at
 * construction and then reports success or a FakeServerError. The waiting is done by one timer on
 * the coroutine's own executor, so no thread is blocked. The fails flag is read after the mode's
 * wait, so it combines with ends, stops and hangs, but not with throws, which leaves run by the
 * exception.
 */
#pragma once
// Servers for the runner's tests: they end, fail, throw or hang on request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "qx/common/server_runner.hpp"

namespace qx::testing {

struct FakeServerError {
  static constexpr std::string_view type_name = "FakeServerError";
  std::string server;
  std::uint16_t code() const { return 5001; }
  std::string message() const { return "fake failure of " + server; }
};

class FakeServer final : public common::Server {
public:
  enum class Mode {
    ends,   // ends by itself after `delay`, whatever the shutdown channel says
    stops,  // waits for the shutdown channel, then takes `delay` to stop
    hangs,  // ignores the shutdown channel
    throws, // lets an exception escape
  };

  FakeServer(std::string_view name, Mode mode, std::chrono::milliseconds delay = {}, bool fails = false)
      : name_(name), mode_(mode), delay_(delay), fails_(fails) {}

  static std::unique_ptr<common::Server> make(std::string_view name, Mode mode, std::chrono::milliseconds delay = {},
                                              bool fails = false) {
    return std::make_unique<FakeServer>(name, mode, delay, fails);
  }

  std::string_view type_name() const override { return name_; }

  boost::asio::awaitable<common::ServerOutcome> run(common::ShutdownReceiver shutdown) override {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    switch (mode_) {
    case Mode::ends:
      timer.expires_after(delay_);
      co_await timer.async_wait(asio::use_awaitable);
      break;
    case Mode::stops:
      // Written before the first suspension of this mode, so the line shows that run has been
      // entered.
      spdlog::info("fake.ready name={}", name_);
      co_await shutdown.changed();
      timer.expires_after(delay_);
      co_await timer.async_wait(asio::use_awaitable);
      break;
    case Mode::hangs:
      spdlog::info("fake.ready name={}", name_);
      // An hour stands for no end within a test; the shutdown receiver is not read on this path.
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      break;
    case Mode::throws: throw std::runtime_error("boom");
    }
    if (fails_)
      co_return fail(FakeServerError{std::string(name_)});
    co_return common::ServerOutcome{};
  }

private:
  // A view, not a copy: the text given as name must outlive the server, as a string literal does.
  std::string_view name_;
  Mode mode_;
  std::chrono::milliseconds delay_;
  bool fails_;
};

} // namespace qx::testing
