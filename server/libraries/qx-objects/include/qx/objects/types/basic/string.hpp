#pragma once
// Typed strings: texts with a meaning of their own (a user name, a description, a storage prefix),
// made only by try_from, which checks the type's rule. Each type is one line: its name and its rule.
// A type's error is named after it ("UserNameError") and has five variants whose ordinal is the code.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "qx/error.hpp"
#include "qx/objects/fixed_string.hpp"
#include "qx/objects/parse.hpp"
#include "qx/objects/regex.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::objects {

// Takes the text and gives the checked text (which may differ, say lower-cased), or the failure.
using StringParser = Result<std::string> (*)(std::string);

// Every part is optional; lengths count bytes of the UTF-8 text.
struct StringRule {
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

  std::size_t len = none;
  std::size_t min_len = none;
  std::size_t max_len = none;
  const std::string_view* regex = nullptr; // searched anywhere: the pattern's anchors decide
  const StringParser* parser = nullptr;    // a pointer to a variable: a template argument can hold only that
  bool masked = false;                     // secrets: errors never hold or show the text
};

// What the errors of all typed strings share; TypedStringError gives each its own type and name.
class StringErrorData {
public:
  enum class Variant : std::uint8_t { Len, MinLen, MaxLen, Regex, Parse };

  static constexpr std::string_view mask = "***";

  // Len, MinLen or MaxLen with the limit that was broken.
  StringErrorData(Variant variant, std::string text, std::size_t limit, bool masked)
      : variant_(variant), length_(text.size()), limit_(limit), text_(masked ? std::string() : std::move(text)),
        masked_(masked) {}
  StringErrorData(std::string text, std::string_view pattern, bool masked)
      : variant_(Variant::Regex), length_(text.size()), text_(masked ? std::string() : std::move(text)),
        pattern_(pattern), masked_(masked) {}
  explicit StringErrorData(QxError parse_error) : variant_(Variant::Parse), parse_error_(std::move(parse_error)) {}

  Variant variant() const { return variant_; }
  // The rejected text; empty for a masked type and for Parse.
  const std::string& text() const { return text_; }
  // The length in bytes of the rejected text.
  std::size_t length() const { return length_; }
  // The required, minimum or maximum length.
  std::size_t limit() const { return limit_; }
  std::string_view pattern() const { return pattern_; }
  // The parser's failure, for Parse.
  const QxError* parse_error() const { return parse_error_ ? &*parse_error_ : nullptr; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant_); }
  std::string message() const;
  std::string debug() const;
  const ErrorCause* source() const { return parse_error_ ? &parse_error_->qx_error() : nullptr; }

private:
  Variant variant_;
  std::size_t length_ = 0; // before text_: read before the text moves in
  std::size_t limit_ = 0;
  std::string text_;
  std::string_view pattern_;
  std::optional<QxError> parse_error_;
  bool masked_ = false;
};

template <FixedString Name> struct TypedStringError : StringErrorData {
  static constexpr std::string_view type_name = Name;
  using StringErrorData::StringErrorData;
};

namespace detail {
// Failures are built out of line: it keeps try_from small and the text's move where the error owns it.
template <class E, class... A> [[gnu::cold, gnu::noinline]] std::unexpected<QxError> string_failure(A&&... args) {
  return fail(E(std::forward<A>(args)...));
}
// The parser's error for a text that holds a NUL character, the NUL written as "\0" (a secret as the mask).
[[gnu::cold]] QxError holds_nul(std::string_view text, bool masked);
// Overwrites every byte the string holds, up to its capacity, and leaves it empty: a secret's text
// does not outlive the value that held it.
void wipe_text(std::string& text) noexcept;
} // namespace detail

template <FixedString Name, StringRule Rule = StringRule{}> class TypedString {
public:
  static constexpr std::string_view type_name = Name;
  static constexpr StringRule rule = Rule;
  static constexpr SqlKind sql_kind = SqlKind::Text;
  using Error = TypedStringError<Name + FixedString("Error")>;

  // The first broken part of the rule decides; the checks after it are not run. Last, every typed
  // text refuses a NUL character, as its parser would: the database and the libraries beneath take
  // texts that end at the first NUL, and would silently keep only what comes before it.
  static Result<TypedString> try_from(std::string text) {
    using V = StringErrorData::Variant;
    if constexpr (Rule.len != StringRule::none)
      if (text.size() != Rule.len)
        return detail::string_failure<Error>(V::Len, std::move(text), Rule.len, Rule.masked);
    if constexpr (Rule.min_len != StringRule::none)
      if (text.size() < Rule.min_len)
        return detail::string_failure<Error>(V::MinLen, std::move(text), Rule.min_len, Rule.masked);
    if constexpr (Rule.max_len != StringRule::none)
      if (text.size() > Rule.max_len)
        return detail::string_failure<Error>(V::MaxLen, std::move(text), Rule.max_len, Rule.masked);
    if constexpr (Rule.regex != nullptr) {
      static const Regex pattern(*Rule.regex);
      if (!pattern.search(text))
        return detail::string_failure<Error>(std::move(text), *Rule.regex, Rule.masked);
    }
    if constexpr (Rule.parser != nullptr) {
      Result<std::string> parsed = (*Rule.parser)(std::move(text));
      if (!parsed)
        return detail::string_failure<Error>(std::move(parsed).error());
      text = std::move(*parsed);
    }
    if (text.find('\0') != std::string::npos)
      return detail::string_failure<Error>(detail::holds_nul(text, Rule.masked));
    TypedString checked(std::move(text));
    // A short text is copied, not moved, and its characters would stay in the string left.
    if constexpr (Rule.masked)
      detail::wipe_text(text);
    return checked;
  }
  static Result<TypedString> try_from(std::string_view text) { return try_from(std::string(text)); }
  static Result<TypedString> try_from(const char* text) { return try_from(std::string(text)); }

  // A text as the catalog stored it: rows are read back unchanged, without the type's checks.
  static TypedString from_stored(std::string text) { return TypedString(std::move(text)); }

  // A list-filter value or any other text form: the same check.
  static Result<TypedString> from_text(std::string_view text) { return try_from(std::string(text)); }

  // A secret's text is wiped where the value ends, is moved from or is overwritten; every other text
  // is an ordinary string.
  TypedString(const TypedString&) = default;
  TypedString(TypedString&& other) noexcept : value_(std::move(other.value_)) {
    if constexpr (Rule.masked)
      detail::wipe_text(other.value_);
  }
  TypedString& operator=(const TypedString& other) {
    if (this != &other) {
      if constexpr (Rule.masked)
        detail::wipe_text(value_);
      value_ = other.value_;
    }
    return *this;
  }
  TypedString& operator=(TypedString&& other) noexcept {
    if (this != &other) {
      if constexpr (Rule.masked)
        detail::wipe_text(value_);
      value_ = std::move(other.value_);
      if constexpr (Rule.masked)
        detail::wipe_text(other.value_);
    }
    return *this;
  }
  ~TypedString() {
    if constexpr (Rule.masked)
      detail::wipe_text(value_);
  }

  const std::string& str() const& { return value_; }
  // Hands the text over, leaving this value empty (and a secret's bytes wiped).
  std::string take() && {
    std::string text = std::move(value_);
    if constexpr (Rule.masked)
      detail::wipe_text(value_);
    return text;
  }
  std::string_view view() const { return value_; }
  const std::string& to_string() const { return value_; }
  // The text as a quoted debug string; a secret shows the mask.
  std::string debug() const { return fmt::format("{:?}", Rule.masked ? StringErrorData::mask : value_); }
  SqlValue to_sql_value() const { return SqlValue(std::in_place_type<std::string>, value_); }

  friend bool operator==(const TypedString&, const TypedString&) = default;
  friend auto operator<=>(const TypedString&, const TypedString&) = default;

private:
  explicit TypedString(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// The parsers of the typed names.
template <FixedString Description> Result<std::string> check_name(std::string text) {
  return parse_name(std::move(text), Description);
}
template <FixedString Description> inline constexpr StringParser name_rule = &check_name<Description>;
inline constexpr StringParser table_name_rule = &parse_table_name;
// A name as parse_name checks it, with its own expectation text.
Result<std::string> check_execution_name(std::string text);
inline constexpr StringParser execution_name_rule = &check_execution_name;
// Any JSON document.
Result<std::string> check_worker_config(std::string text);
inline constexpr StringParser worker_config_rule = &check_worker_config;

inline constexpr std::string_view base_path_pattern = "^(/|(/[a-zA-Z][a-zA-Z0-9_]{0,99})*)$";

using UserName = TypedString<"UserName", StringRule{.parser = &name_rule<"User name">}>;
using CollectionName = TypedString<"CollectionName", StringRule{.parser = &name_rule<"Collection name">}>;
using FunctionName = TypedString<"FunctionName", StringRule{.parser = &name_rule<"Function name">}>;
using RoleName = TypedString<"RoleName", StringRule{.parser = &name_rule<"Role name">}>;
using GroupName = TypedString<"GroupName", StringRule{.parser = &name_rule<"Group name">}>;
using ProjectName = TypedString<"ProjectName", StringRule{.parser = &name_rule<"Project name">}>;
using EntityName = TypedString<"EntityName", StringRule{.parser = &name_rule<"Entity name">}>;
using TableNameDto = TypedString<"TableNameDto", StringRule{.parser = &table_name_rule}>;
using ExecutionName = TypedString<"ExecutionName", StringRule{.parser = &execution_name_rule}>;
using WorkerConfig = TypedString<"WorkerConfig", StringRule{.parser = &worker_config_rule}>;
// The logical storage prefix of an entity.
using BasePath = TypedString<"BasePath", StringRule{.regex = &base_path_pattern}>;
using ConnectionKind = TypedString<"ConnectionKind", StringRule{.min_len = 1, .max_len = 200}>;
// A caller's idempotency key of a trigger.
using ExternalUid = TypedString<"ExternalUid", StringRule{.min_len = 1, .max_len = 64}>;
using Description = TypedString<"Description", StringRule{.max_len = 200}>;
using FunctionRuntimeValues = TypedString<"FunctionRuntimeValues", StringRule{.max_len = 4096}>;

using AccessToken = TypedString<"AccessToken">;
using BundleHash = TypedString<"BundleHash">;
using Connector = TypedString<"Connector">;
using FullName = TypedString<"FullName">;
using PasswordHash = TypedString<"PasswordHash">;
using RefreshToken = TypedString<"RefreshToken">;
using SchemaHash = TypedString<"SchemaHash">;
using Sql = TypedString<"Sql">;
using TableName = TypedString<"TableName">;
using TransactionByStr = TypedString<"TransactionByStr">;
using TransactionKey = TypedString<"TransactionKey">;

} // namespace qx::objects

template <qx::objects::FixedString Name, qx::objects::StringRule Rule>
struct fmt::formatter<qx::objects::TypedString<Name, Rule>> : fmt::formatter<std::string_view> {
  // A secret printed by mistake, in a log line or a message, shows the mask and never the text.
  auto format(const qx::objects::TypedString<Name, Rule>& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(Rule.masked ? qx::objects::StringErrorData::mask : v.view(), ctx);
  }
};

template <qx::objects::FixedString Name, qx::objects::StringRule Rule>
struct std::hash<qx::objects::TypedString<Name, Rule>> {
  std::size_t operator()(const qx::objects::TypedString<Name, Rule>& v) const noexcept {
    return std::hash<std::string_view>{}(v.view());
  }
};
