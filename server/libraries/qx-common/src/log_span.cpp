#include "qx/common/log_span.hpp"

#include <spdlog/logger.h>

namespace qx::common {

namespace {
thread_local const LogSpan* entered_log_span_now = nullptr;

std::string log_span_text(std::string_view name, std::string_view fields) {
  std::string text;
  text.reserve(name.size() + fields.size() + 2);
  text += name;
  if (!fields.empty()) {
    text += '{';
    text += fields;
    text += '}';
  }
  return text;
}
} // namespace

LogSpanPtr LogSpan::root_text(std::string text) { return std::make_shared<LogSpan>(std::move(text)); }

LogSpanPtr LogSpan::root(std::string_view name, std::string_view fields) {
  return root_text(log_span_text(name, fields));
}

LogSpanPtr LogSpan::child(std::string_view name, std::string_view fields) {
  if (entered_log_span_now == nullptr)
    return root(name, fields);
  return std::make_shared<LogSpan>(entered_log_span_now->path() + ":" + log_span_text(name, fields));
}

const LogSpan* current_log_span() { return entered_log_span_now; }

void detail::reset_log_span(const LogSpan* span) { entered_log_span_now = span; }

EnteredLogSpan::EnteredLogSpan(const LogSpan* span) : previous_(entered_log_span_now) { entered_log_span_now = span; }
EnteredLogSpan::~EnteredLogSpan() { entered_log_span_now = previous_; }

bool step_span_enabled(const spdlog::logger& target) { return target.should_log(spdlog::level::debug); }

void log_step_failure(spdlog::logger& target, std::string_view error) { target.error("error={}", error); }

} // namespace qx::common
