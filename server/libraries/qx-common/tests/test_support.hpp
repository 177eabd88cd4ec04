#pragma once
// Log capture and a runtime for the tests of the asynchronous runtime pieces.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"

namespace qx::testing {

// Replaces the default logger while it lives, and follows the runner's and the stop signal's named
// loggers; keeps every event as "level message".
class LogCapture {
public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(std::move(logger));
    for (const char* target : {"qx_common::server_runner", "qx_common::signal"}) {
      spdlog::logger& named = qx::common::log_target(target);
      followed_.emplace_back(&named, named.level());
      named.sinks().push_back(sink_);
      named.set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    for (auto& [named, level] : followed_) {
      std::erase(named->sinks(), sink_);
      named->set_level(level);
    }
    spdlog::set_default_logger(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    // QX_TEST_ECHO_LOG set: every event also goes to standard error, to see where a test hangs.
    bool echo = std::getenv("QX_TEST_ECHO_LOG") != nullptr;

    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string line(buf.data(), buf.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
      std::lock_guard lock(lines_mutex);
      if (echo)
        std::fprintf(stderr, "%s\n", line.c_str());
      lines.push_back(std::move(line));
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  std::vector<std::pair<spdlog::logger*, spdlog::level::level_enum>> followed_;
};

// Index of the first line at or after `from` that starts with `prefix`, or npos.
inline std::size_t find_line(const std::vector<std::string>& lines, std::string_view prefix, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (std::string_view(lines[i]).starts_with(prefix))
      return i;
  return std::string::npos;
}

inline std::size_t count_lines(const std::vector<std::string>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines)
    n += std::string_view(line).starts_with(prefix) ? 1 : 0;
  return n;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines)
    all += line + "\n";
  return all;
}

// Checks that lines starting with each prefix appear, in this order.
inline void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string_view>& prefixes) {
  std::size_t at = 0;
  for (std::string_view prefix : prefixes) {
    std::size_t found = find_line(lines, prefix, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << prefix << "\" in\n" << joined(lines);
    at = found + 1;
  }
}

// Runs `task` on a fresh io_context served by `threads` threads until it finishes, and returns its value.
// Work left behind (such as the stop-signal task) is dropped with the io_context.
template <class T> T run_on_threads(boost::asio::awaitable<T> task, int threads = 4) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    result.emplace(std::move(value));
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&io] { io.run(); });
  for (std::thread& t : pool)
    t.join();
  if (error)
    std::rethrow_exception(error);
  return std::move(*result);
}

} // namespace qx::testing
