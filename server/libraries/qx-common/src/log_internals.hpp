#pragma once
// What the logging files share: our levels as spdlog's, the text of an OS error, the layers a set-up
// writes through (log_writers.cpp) and the loggers that limit unvouched callers (log_caller.cpp).

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/common.h>

#include "qx/common/logging.hpp"

namespace spdlog::details {
struct log_msg;
}

namespace qx::common {

constexpr spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
  case LogLevel::Trace: return spdlog::level::trace;
  case LogLevel::Debug: return spdlog::level::debug;
  case LogLevel::Info: return spdlog::level::info;
  case LogLevel::Warn: return spdlog::level::warn;
  case LogLevel::Error: return spdlog::level::err;
  case LogLevel::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

constexpr LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
  case spdlog::level::trace: return LogLevel::Trace;
  case spdlog::level::debug: return LogLevel::Debug;
  case spdlog::level::info: return LogLevel::Info;
  case spdlog::level::warn: return LogLevel::Warn;
  case spdlog::level::err:
  case spdlog::level::critical: return LogLevel::Error;
  default: return LogLevel::Off;
  }
}

// "<text> (os error <n>)" for an errno value; the category's message for other codes.
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

struct LineStyle {
  LogFormat format = LogFormat::full;
  bool ansi = false;
  bool without_time = false;
};

// One layer of a set-up: its own filter, line style and writer.
spdlog::sink_ptr make_layer_sink(LogFilter filter, LineStyle style, LogWriterPtr writer);

// Takes the spinner of standard error's progress display away for good, if one is drawn: the program
// ends without running its destructors, and a terminal keeps what was drawn last.
void end_progress_display();

// A logger of the target writing through the sinks (none: nowhere), whose records of unvouched
// callers pass the limit of LogCaller.
std::shared_ptr<spdlog::logger> make_gated_logger(std::string target, const std::vector<spdlog::sink_ptr>& sinks);
std::shared_ptr<spdlog::logger> make_gated_logger(std::string target);

} // namespace qx::common
