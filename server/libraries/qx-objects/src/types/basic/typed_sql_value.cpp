/*
 * Answers questions about an SqlValue by visiting its variant: which SqlKind it has and how it is
 * shown to a reader. Quoting for SQL is separate, in quote_sql, and works on plain text.
 */
#include "qx/objects/types/basic/typed_sql_value.hpp"

#include <fmt/format.h>

namespace qx::objects {

namespace {
// Merges several lambdas into one callable, so that std::visit picks the overload by the type
// held. An exact match beats a conversion, which keeps bool, char and the integer widths apart.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;
} // namespace

// Doubles the quote character inside the text so that it cannot end the literal early: with a
// double quote, a"b becomes "a""b". Empty text gives just the two quotes.
std::string quote_sql(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote)
      out += quote;
    out += c;
  }
  return out + quote;
}

// A null carries its own kind, so a typed null reports the same SqlKind as a value of that type
// would.
SqlKind sql_kind_of(const SqlValue& value) {
  return std::visit(Overloaded{
                        [](SqlNull v) { return v.kind; },
                        [](bool) { return SqlKind::Bool; },
                        [](std::int16_t) { return SqlKind::Int16; },
                        [](std::int32_t) { return SqlKind::Int32; },
                        [](std::int64_t) { return SqlKind::Int64; },
                        [](float) { return SqlKind::Float; },
                        [](double) { return SqlKind::Double; },
                        [](const std::string&) { return SqlKind::Text; },
                        [](char) { return SqlKind::Char; },
                        [](SqlDateTime) { return SqlKind::DateTime; },
                    },
                    value);
}

// Inner quotes are kept as they are, so the text it's shows as 'it's'; this form is for display,
// and quote_sql is the one that escapes.
std::string to_display_string(const SqlValue& value) {
  return std::visit(Overloaded{
                        [](SqlNull) { return std::string("null"); },
                        [](bool v) { return std::string(v ? "true" : "false"); },
                        [](std::int16_t v) { return fmt::format("{}", v); },
                        [](std::int32_t v) { return fmt::format("{}", v); },
                        [](std::int64_t v) { return fmt::format("{}", v); },
                        [](float v) { return fmt::format("{}", v); },
                        [](double v) { return fmt::format("{}", v); },
                        [](const std::string& v) { return "'" + v + "'"; },
                        [](char v) {
                          return std::string{'\'', v, '\''};
                        },
                        [](SqlDateTime) { return std::string("null"); },
                    },
                    value);
}

} // namespace qx::objects
