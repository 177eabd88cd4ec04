/*
 * Renders string check failures as text and holds a few checks on plain strings. StringErrorData
 * has a readable form in message() and a quoted one in debug(); both put a mask in place of the
 * offending text when it is marked as masked. The check functions take their text by value, hand
 * it back unchanged on success and put it into the error on failure.
 */
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/error_codes.hpp"

#include <string.h>

#include <boost/json/parse.hpp>

namespace qx::objects {

namespace {
std::string_view variant_name(StringErrorData::Variant v) {
  using V = StringErrorData::Variant;
  switch (v) {
  case V::Len: return "Len";
  case V::MinLen: return "MinLen";
  case V::MaxLen: return "MaxLen";
  case V::Regex: return "Regex";
  case V::Parse: return "Parse";
  }
  return "Parse";
}
} // namespace

std::string StringErrorData::message() const {
  // The view borrows the mask or text_, so nothing is copied before formatting. The limit and the
  // pattern are printed even when the text is masked.
  std::string_view shown = masked_ ? mask : std::string_view(text_);
  switch (variant_) {
  case Variant::Len: return fmt::format("'{}' must have length {}", shown, limit_);
  case Variant::MinLen: return fmt::format("'{}' shorter than min_len {}", shown, limit_);
  case Variant::MaxLen: return fmt::format("'{}' longer than max_len {}", shown, limit_);
  case Variant::Regex: return fmt::format("'{}' does not match regex '{}'", shown, pattern_);
  case Variant::Parse: return fmt::format("Parse error: {}", parse_error_->display());
  }
  return {};
}

std::string StringErrorData::debug() const {
  std::string_view shown = masked_ ? mask : std::string_view(text_);
  switch (variant_) {
  case Variant::Len:
  case Variant::MinLen:
  case Variant::MaxLen: return fmt::format("{}({:?}, {})", variant_name(variant_), shown, limit_);
  case Variant::Regex: return fmt::format("Regex({:?}, {:?})", shown, pattern_);
  case Variant::Parse: return fmt::format("Parse({})", parse_error_->debug());
  }
  return {};
}

void detail::wipe_text(std::string& text) noexcept {
  // Within the capacity no allocation happens; explicit_bzero is not optimised away.
  text.resize(text.capacity());
  // After the resize, size() spans the whole buffer, so bytes left over from an earlier, longer
  // value are overwritten too.
  explicit_bzero(text.data(), text.size());
  text.clear();
}

QxError detail::holds_nul(std::string_view text, bool masked) {
  std::string shown;
  if (masked) {
    shown = StringErrorData::mask;
  } else {
    // A NUL becomes the two visible characters \0, so the message itself holds none.
    for (char c : text)
      if (c == '\0')
        shown += "\\0";
      else
        shown += c;
  }
  return QxError(ParserError::could_not_parse(std::move(shown), "a text without NUL characters"));
}

Result<std::string> check_execution_name(std::string text) {
  // The same word as every other name, under its own expectation text.
  static const Regex pattern("^[a-zA-Z][a-zA-Z0-9_]{0,99}$");
  // One letter plus up to 99 further characters gives the limit of 100; a leading digit or
  // underscore is refused.
  if (pattern.search(text))
    return text;
  return fail(ParserError::could_not_parse(std::move(text), "Execution name, a word of up to 100 characters"));
}

Result<std::string> check_worker_config(std::string text) {
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  // The parsed value is dropped: parsing serves only as a syntax test.
  if (!ec)
    return text;
  return fail(
      InlineError::at(ApiError::InternalError,
                      fmt::format("Could not parse worker config as json. Value: {}. Error: {}", text, ec.message()),
                      codes::worker_config_not_json));
}

} // namespace qx::objects
