/*
 * Attaches a string-backed spdlog sink to a named logger for as long as one object lives, and lets
 * a test search what was logged. The constructor remembers the logger's level and lowers the
 * threshold to trace; the destructor removes the sink and puts the level back. Objects on one
 * target must therefore end in reverse order of creation, or the last one restores trace.
 */
#pragma once
// Collects the events of one log target while it lives, as "<level> <message>" lines.

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"

namespace qx::tower::testing {

class TargetLog {
public:
  explicit TargetLog(std::string target)
      : target_(std::move(target)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    spdlog::logger& logger = common::log_target(target_);
    previous_ = logger.level();
    logger.sinks().push_back(sink_);
    logger.set_level(spdlog::level::trace);
  }
  ~TargetLog() {
    spdlog::logger& logger = common::log_target(target_);
    std::erase(logger.sinks(), sink_);
    logger.set_level(previous_);
  }
  TargetLog(const TargetLog&) = delete;
  TargetLog& operator=(const TargetLog&) = delete;

  std::string text() const { return out_.str(); }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
  std::string target_;
  // Declared before sink_, which keeps a reference to this stream and is built from it in the
  // constructor.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum previous_ = spdlog::level::off;
};

} // namespace qx::tower::testing
