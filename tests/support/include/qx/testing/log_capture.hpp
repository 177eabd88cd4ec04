#pragma once
// Collects what is logged through spdlog's default logger, and through the named loggers given, while
// it lives: one "level message" entry per event, or "level context: message" with a context function
// that gives a non-empty text when the event is written (the log spans entered then, say).

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace qx::testing {

class LogCapture {
public:
  using Context = std::function<std::string()>;

  explicit LogCapture(std::vector<spdlog::logger*> named = {}, Context context = {})
      : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    sink_->context = std::move(context);
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
    for (spdlog::logger* named_logger : named) {
      followed_.emplace_back(named_logger, named_logger->level());
      named_logger->sinks().push_back(sink_);
      named_logger->set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    for (auto& [named_logger, level] : followed_) {
      std::erase(named_logger->sinks(), sink_);
      named_logger->set_level(level);
    }
    spdlog::set_default_logger(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  std::string text() const {
    std::string out;
    for (const std::string& line : lines())
      out += line + '\n';
    return out;
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    // QX_TEST_ECHO_LOG set: every event also goes to standard error, to see where a test hangs.
    bool echo = std::getenv("QX_TEST_ECHO_LOG") != nullptr;
    Context context;

    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string line(buf.data(), buf.size());
      if (std::string where = context ? context() : std::string(); !where.empty()) {
        const spdlog::string_view_t level = spdlog::level::to_string_view(msg.level);
        line.insert(level.size() + 1, where + ": ");
      }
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

} // namespace qx::testing
