/*
 * Tracks the innermost entered span of each thread in a thread-local pointer and builds a span's
 * whole path text when the span is made. A child finds its outer span through that pointer and
 * takes over its path and caller, so children of an unentered thread become roots. EnteredLogSpan
 * sets the pointer and puts the earlier one back, so nested entries must end in reverse order.
 */
#include "qx/common/log_span.hpp"

#include <spdlog/logger.h>

namespace qx::common {

namespace {
thread_local const LogSpan* entered_log_span_now = nullptr;

// "name{fields}", behind the outer span's path and a colon when there is one: built in one string.
std::string log_span_text(std::string_view name, std::string_view fields, std::string_view path = {}) {
  std::string text;
  // The 1 is for the colon and the 2 for the braces: "a", "b" and "x=1" give the 8 bytes of
  // "a:b{x=1}".
  text.reserve(path.size() + 1 + name.size() + fields.size() + 2);
  if (!path.empty()) {
    text += path;
    text += ':';
  }
  text += name;
  if (!fields.empty()) {
    text += '{';
    text += fields;
    text += '}';
  }
  return text;
}
} // namespace

LogSpanPtr LogSpan::root_text(std::string text, std::shared_ptr<LogCaller> caller) {
  return std::make_shared<LogSpan>(std::move(text), std::move(caller));
}

LogSpanPtr LogSpan::root(std::string_view name, std::string_view fields) {
  return root_text(log_span_text(name, fields));
}

LogSpanPtr LogSpan::child(std::string_view name, std::string_view fields) {
  const LogSpan* outer = entered_log_span_now;
  if (outer == nullptr)
    return root(name, fields);
  return std::make_shared<LogSpan>(log_span_text(name, fields, outer->path()), outer->caller_);
}

const LogSpan* current_log_span() { return entered_log_span_now; }

LogCaller* current_log_caller() { return entered_log_span_now != nullptr ? entered_log_span_now->caller() : nullptr; }

void authenticate_log_caller() {
  if (LogCaller* caller = current_log_caller())
    caller->authenticate();
}

void detail::reset_log_span(const LogSpan* span) { entered_log_span_now = span; }

// The pointer owns nothing, so the span must outlive this object. A null span hides the outer one
// until the destructor runs.
EnteredLogSpan::EnteredLogSpan(const LogSpan* span) : previous_(entered_log_span_now) { entered_log_span_now = span; }
EnteredLogSpan::~EnteredLogSpan() { entered_log_span_now = previous_; }

bool step_span_enabled(const spdlog::logger& target) { return target.should_log(spdlog::level::debug); }

void log_step_failure(spdlog::logger& target, std::string_view error) { target.error("error={}", error); }

} // namespace qx::common
