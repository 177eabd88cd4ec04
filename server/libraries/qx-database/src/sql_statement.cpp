/*
 * Builds SQL text with numbered placeholders and keeps the values out of that text. Conditions
 * made by the filter_expr functions go to append, which writes the column and operator and hands
 * each value to bind. bind stores the value in params and writes its placeholder, so text and
 * params have to grow together. param_texts then renders the stored values in the same order,
 * which keeps entry n matched to placeholder n.
 */
#include "qx/database/sql_statement.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "qx/objects/clock.hpp"
#include "qx/objects/lists/definition.hpp"

namespace qx::objects {

namespace {
std::string_view cast_of(SqlKind kind) {
  switch (kind) {
  case SqlKind::Bool: return "::boolean";
  case SqlKind::Int16: return "::int2";
  case SqlKind::Int32: return "::int4";
  case SqlKind::Int64: return "::int8";
  case SqlKind::Float: return "::float4";
  case SqlKind::Double: return "::float8";
  case SqlKind::DateTime: return "::timestamptz";
  case SqlKind::Text:
  case SqlKind::Char: break;
  }
  return {}; // texts take the type of the column they meet
}

struct ParamText {
  // A null has no text at all, which keeps it distinct from an empty string.
  std::optional<std::string> operator()(SqlNull) const { return std::nullopt; }
  std::optional<std::string> operator()(bool v) const { return v ? "true" : "false"; }
  std::optional<std::string> operator()(const std::string& v) const { return v; }
  std::optional<std::string> operator()(char v) const { return std::string(1, v); }
  std::optional<std::string> operator()(SqlDateTime v) const {
    using namespace std::chrono;
    // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one
    // millisecond before the epoch gives 1969-12-31 and 23:59:59.999.
    const sys_days day = floor<days>(v);
    const year_month_day ymd(day);
    const hh_mm_ss<microseconds> time(v - day);
    // The database counts years before 1 as BC and starts in 4714 BC: earlier times compare as
    // -infinity, which orders the same way, instead of failing the statement.
    if (objects::epoch_millis(v) < objects::min_stored_millis)
      return "-infinity";
    const int year = static_cast<int>(ymd.year());
    // Whole milliseconds keep their short form; a time read from a row keeps its microseconds.
    const auto micros = time.subseconds().count();
    // 120000 microseconds give "120", while 120500 give "120500".
    const std::string fraction =
        micros % 1000 == 0 ? fmt::format("{:03}", micros / 1000) : fmt::format("{:06}", micros);
    // The calendar type has a year 0 and the database does not: year 0 is written as 0001 BC, and
    // year -43 as 0044 BC.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{}+00{}", year > 0 ? year : 1 - year,
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), fraction, year > 0 ? "" : " BC");
  }
  // Takes the remaining alternatives; bool and char prefer their exact overloads above.
  std::optional<std::string> operator()(auto v) const { return fmt::format("{}", v); }
};

std::string_view op_text(ListCondition::Op op) {
  using Op = ListCondition::Op;
  switch (op) {
  case Op::Eq: return " = ";
  case Op::Ne: return " <> ";
  case Op::Gt: return " > ";
  case Op::Ge: return " >= ";
  case Op::Lt: return " < ";
  case Op::Le: return " <= ";
  default: return {};
  }
}
} // namespace

void SqlStatement::bind(SqlValue value) {
  SqlKind kind = sql_kind_of(value);
  params.push_back(std::move(value));
  char number[24];
  // Counted after the push, so the first value is $1. The buffer holds the 20 digits of the
  // largest 64-bit size, so the result needs no error check.
  const auto written = std::to_chars(std::begin(number), std::end(number), params.size());
  text += '$';
  text.append(number, written.ptr);
  text += cast_of(kind);
}

void SqlStatement::append(const ListCondition& c) {
  using Op = ListCondition::Op;
  const std::string column = expr_col(c.column);
  switch (c.op) {
  case Op::IsNull: text += column + " IS NULL"; return;
  case Op::IsNotNull: text += column + " IS NOT NULL"; return;
  case Op::Like:
    // LIKE works on text, so a column of another type is cast first.
    text += c.text_column ? column : "CAST(" + column + " AS text)";
    text += " LIKE ";
    bind(c.values.at(0));
    if (c.escape) {
      text += " ESCAPE '";
      // The escape character is written into the text, not bound, so a quote has to be doubled: it
      // gives ESCAPE ''''.
      text += *c.escape == '\'' ? std::string("''") : std::string(1, *c.escape);
      text += "'";
    }
    return;
  case Op::In:
    // IN () is a syntax error in the database; FALSE matches no row, as an empty list should.
    if (c.values.empty()) {
      text += "FALSE";
      return;
    }
    text += column + " IN (";
    // With two parameters already bound, three Int32 values give ($3::int4, $4::int4, $5::int4).
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      if (i > 0)
        text += ", ";
      bind(c.values[i]);
    }
    text += ")";
    return;
  // Both ends are included, and the low value must come first: a low above the high matches
  // nothing.
  case Op::Between:
    text += column + " BETWEEN ";
    bind(c.values.at(0));
    text += " AND ";
    bind(c.values.at(1));
    return;
  default:
    text += column;
    text += op_text(c.op);
    bind(c.values.at(0));
    return;
  }
}

ListCondition filter_expr_like(std::string_view column, LikePattern pattern, bool text_column) {
  return {column, ListCondition::Op::Like, {SqlValue(std::move(pattern.pattern))}, text_column, pattern.escape};
}

// The true stands for text_column, which append reads for Like alone.
ListCondition filter_expr_between(std::string_view column, SqlValue low, SqlValue high) {
  return {column, ListCondition::Op::Between, {std::move(low), std::move(high)}, true, std::nullopt};
}

ListCondition filter_expr_ge(std::string_view column, SqlValue value) {
  return ListCondition::compare(column, ListCondition::Op::Ge, std::move(value));
}

ListCondition filter_expr_in(std::string_view column, std::vector<SqlValue> values) {
  return {column, ListCondition::Op::In, std::move(values), true, std::nullopt};
}

ListCondition filter_expr_gt(std::string_view column, SqlValue value) {
  return ListCondition::compare(column, ListCondition::Op::Gt, std::move(value));
}

std::vector<std::optional<std::string>> SqlStatement::param_texts() const {
  std::vector<std::optional<std::string>> out;
  out.reserve(params.size());
  for (const SqlValue& v : params)
    out.push_back(sql_param_text(v));
  return out;
}

std::optional<std::string> sql_param_text(const SqlValue& value) { return std::visit(ParamText{}, value); }

} // namespace qx::objects
