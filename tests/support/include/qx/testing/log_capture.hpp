#pragma once
// Collects what is logged through spdlog's default logger, and through the named loggers given, while
// it lives.

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace qx::testing {

class LogCapture {
public:
  explicit LogCapture(std::vector<spdlog::logger*> named = {})
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), previous_(spdlog::default_logger()) {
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

  std::string text() const { return out_.str(); }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  std::vector<std::pair<spdlog::logger*, spdlog::level::level_enum>> followed_;
};

} // namespace qx::testing
