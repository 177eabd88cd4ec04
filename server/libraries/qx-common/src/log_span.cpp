#include "qx/common/log_span.hpp"

namespace qx::common {

namespace {
thread_local const LogSpan* entered_span = nullptr;

std::string span_text(std::string_view name, std::string_view fields) {
  std::string text(name);
  if (!fields.empty()) {
    text += '{';
    text += fields;
    text += '}';
  }
  return text;
}
} // namespace

LogSpanPtr LogSpan::root(std::string_view name, std::string_view fields) {
  return std::make_shared<LogSpan>(span_text(name, fields));
}

LogSpanPtr LogSpan::child(std::string_view name, std::string_view fields) {
  if (entered_span == nullptr)
    return root(name, fields);
  return std::make_shared<LogSpan>(entered_span->path() + ":" + span_text(name, fields));
}

const LogSpan* current_log_span() { return entered_span; }

EnteredLogSpan::EnteredLogSpan(const LogSpan* span) : previous_(entered_span) { entered_span = span; }
EnteredLogSpan::~EnteredLogSpan() { entered_span = previous_; }

} // namespace qx::common
