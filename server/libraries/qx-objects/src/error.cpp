/*
 * Builds QxError values and renders them as text. An InlineError, or a name and number together
 * with a cause, becomes a QxError holding a domain, a code text, an ApiError kind and an owned
 * cause; display() and debug() combine those with the cause's own text. A cause made from an
 * InlineError records a backtrace as it is constructed, and an environment variable decides
 * whether that trace has any frames.
 */
#include "qx/error.hpp"

#include <cstdlib>
#include <execinfo.h>

#include <fmt/format.h>

namespace qx {

std::string_view ApiError::name() const {
  switch (kind_) {
  case Kind::InputError: return "InputError";
  case Kind::NotFound: return "NotFound";
  case Kind::NotAllowed: return "NotAllowed";
  case Kind::Forbidden: return "Forbidden";
  case Kind::NotAuthorized: return "NotAuthorized";
  case Kind::InternalError: return "InternalError";
  case Kind::NotImplemented: return "NotImplemented";
  case Kind::Unexpected: return "Unexpected";
  case Kind::Any: return "Any";
  }
  return "Unexpected";
}

// Unlike name(), this keeps the status of an Any error: status 404 gives "Any(404)".
std::string ApiError::debug() const {
  return kind_ == Kind::Any ? fmt::format("Any({})", status_) : std::string(name());
}

// Pads to at least four digits: ("ListError", 7) gives "ListError::0007", while 12345 keeps its
// five digits.
std::string error_code_text(std::string_view type_name, std::uint16_t code) {
  return fmt::format("{}::{:04}", type_name, code);
}

namespace {
bool backtrace_enabled() {
  // Decided once, at the first capture.
  static const bool enabled = [] {
    const char* v = std::getenv("QX_BACKTRACE");
    // Unset, empty and exactly "0" mean off; other values, even "false", mean on.
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return enabled;
}
} // namespace

Backtrace Backtrace::capture() {
  Backtrace bt;
  if (!backtrace_enabled())
    return bt;
  // Deeper stacks are cut at 64 frames; the vector then shrinks to the count filled in.
  bt.frames_.resize(64);
  int n = ::backtrace(bt.frames_.data(), static_cast<int>(bt.frames_.size()));
  bt.frames_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bt;
}

std::string Backtrace::to_string() const {
  std::string out;
  if (frames_.empty())
    return out;
  // Null when the symbol table cannot be allocated; each frame then prints as "?". The strings
  // share the array's single allocation, so one free releases them all.
  char** symbols = ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  for (std::size_t i = 0; i < frames_.size(); ++i)
    out += fmt::format("{:>4}: {}\n", i, symbols != nullptr ? symbols[i] : "?");
  std::free(symbols); // NOLINT: allocated by backtrace_symbols
  return out;
}

namespace {
class InlineHolder final : public ErrorCause {
public:
  explicit InlineHolder(InlineError e) : ErrorCause(Backtrace::capture()), value_(std::move(e)) {}
  std::string message() const override { return value_.message; }
  std::string debug() const override { return value_.debug(); }
  const std::type_info& type() const override { return typeid(InlineError); }

private:
  const void* value_ptr() const override { return &value_; }
  InlineError value_;
};
} // namespace

// cause must not be null: display() and debug() dereference it unchecked.
QxError::QxError(std::string domain, std::string code, ApiError kind, std::unique_ptr<ErrorCause> cause)
    : domain_(std::move(domain)), code_(std::move(code)), api_error_(kind), qx_error_(std::move(cause)) {}

QxError QxError::from_located_error(InlineError error) {
  // Domain, code and kind are read out before error is moved into the holder, because the order in
  // which call arguments are evaluated is not fixed.
  std::string domain(error.site.domain());
  std::string code(error.site.code());
  const ApiError kind = error.api_error;
  return QxError(std::move(domain), std::move(code), kind, std::make_unique<InlineHolder>(std::move(error)));
}

QxError QxError::make(std::string name, std::uint16_t code, std::optional<ApiError> fixed,
                      std::unique_ptr<ErrorCause> cause) {
  // Must be built before name is moved into the result. A kind given in fixed wins over the one
  // derived from the code.
  std::string code_text = error_code_text(name, code);
  return QxError(std::move(name), std::move(code_text), fixed.value_or(api_error_from_code(code)), std::move(cause));
}

std::string QxError::display() const {
  return fmt::format("qx::error {}[{}] - {}", api_error_.name(), code_, qx_error_->message());
}

std::string QxError::debug(bool alternate) const {
  if (alternate)
    return fmt::format("QxError {{\n    domain: {:?},\n    code: {:?},\n    api_error: {},\n    qx_error: {},\n}}",
                       domain_, code_, api_error_.debug(), qx_error_->debug());
  return fmt::format("QxError {{ domain: {:?}, code: {:?}, api_error: {}, qx_error: {} }}", domain_, code_,
                     api_error_.debug(), qx_error_->debug());
}

} // namespace qx
