#pragma once
// A runtime and log helpers for the tests of the asynchronous runtime pieces.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qx/common/logging.hpp"
#include "qx/testing/log_capture.hpp"

namespace qx::testing {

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
