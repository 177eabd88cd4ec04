/*
 * Builds SQL as pieces, each holding text and a list of bound values with the byte offset where
 * each belongs. Joining pieces only shifts offsets; rendering walks them and calls bind at each
 * one, so parameters come out in text order however the pieces were assembled. Select, Insert,
 * Update and Delete collect pieces through chained calls and put the clauses in SQL order when
 * rendered. Select renders to a piece, which lets it nest in other queries, while the other three
 * render to a finished statement or an error. The array functions write array literals that can be
 * bound as a single value.
 */
#include "qx/queries/statement.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qx/objects/lists/definition.hpp"
#include "qx/queries/statement_error.hpp"

namespace qx::queries {

Sql::~Sql() = default;

Sql Sql::ident(std::string_view name) {
  Sql out;
  objects::append_expr_col(out.text_, name);
  return out;
}

Sql Sql::column(std::string_view qualifier, std::string_view name) {
  Sql out;
  // The 5 leaves room for the dot and two bytes around each name; a name that needs more merely
  // makes the string grow.
  out.text_.reserve(qualifier.size() + name.size() + 5);
  objects::append_expr_col(out.text_, qualifier);
  out.text_ += '.';
  objects::append_expr_col(out.text_, name);
  return out;
}

Sql Sql::value(SqlValue value) {
  Sql out;
  // The piece has no text of its own, just a value at offset 0; appended to a piece of 10 bytes,
  // it lands at offset 10.
  out.values_.push_back({0, std::move(value)});
  return out;
}

// The digits go into the text and nothing is bound, so different integers give different statement
// texts.
Sql Sql::integer(std::int64_t value) {
  Sql out;
  fmt::format_to(std::back_inserter(out.text_), "{}", value);
  return out;
}

Sql& Sql::operator+=(const Sql& other) {
  // Taken before the text grows: appending a value piece to "a = " must place the value at 4, the
  // old end.
  const std::size_t shift = text_.size();
  text_ += other.text_;
  for (const Bound& bound : other.values_)
    values_.push_back({bound.at + shift, bound.value});
  return *this;
}

Sql& Sql::operator+=(Sql&& other) {
  if (this == &other)
    return *this += static_cast<const Sql&>(other);
  const std::size_t shift = text_.size();
  // With nothing before it, the other piece is taken over whole, as its offsets need no shift.
  // Both checks are needed: a piece made by value() has empty text but a value that would be lost.
  if (text_.empty() && values_.empty()) {
    *this = std::move(other);
    return *this;
  }
  text_ += other.text_;
  for (Bound& bound : other.values_)
    values_.push_back({bound.at + shift, std::move(bound.value)});
  return *this;
}

void Sql::render(SqlStatement& into) const {
  std::size_t done = 0;
  // Needs the offsets in ascending order, which appending keeps, since each shift is at or past
  // the offsets already there. With text "x IN (, )" and values at 6 and 8, it writes "x IN (",
  // binds, writes ", ", binds, and writes ")".
  for (const Bound& bound : values_) {
    into.text.append(text_, done, bound.at - done);
    into.bind(bound.value);
    done = bound.at;
  }
  into.text.append(text_, done, std::string::npos);
}

SqlStatement Sql::statement() const& {
  SqlStatement out;
  // Four bytes a value is an estimate for the placeholders; longer ones only cost a reallocation.
  out.text.reserve(text_.size() + values_.size() * 4);
  out.params.reserve(values_.size());
  render(out);
  return out;
}

// Does the work of render() but moves the values out, sparing a copy of large ones; the piece must
// not be rendered again afterwards.
SqlStatement Sql::statement() && {
  SqlStatement out;
  out.text.reserve(text_.size() + values_.size() * 4);
  out.params.reserve(values_.size());
  std::size_t done = 0;
  for (Bound& bound : values_) {
    out.text.append(text_, done, bound.at - done);
    out.bind(std::move(bound.value));
    done = bound.at;
  }
  out.text.append(text_, done, std::string::npos);
  return out;
}

namespace {
// Pieces joined by a separator, appended to `out`.
void append_joined(Sql& out, std::span<const Sql> items, SqlText separator) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Decided by position alone, so an empty item still gets its separator.
    if (i != 0)
      out += separator;
    out += items[i];
  }
}
} // namespace

Sql joined(std::span<const Sql> items, SqlText separator) {
  Sql out;
  append_joined(out, items, separator);
  return out;
}

Sql joined(std::initializer_list<Sql> items, SqlText separator) {
  return joined(std::span<const Sql>(items.begin(), items.size()), separator);
}

namespace {
// AND binds tighter than OR: a disjunction is wrapped whole, so both kinds nest and AND into WHERE
// without further parentheses.
Sql conditions(std::span<const Sql> items, SqlText separator, SqlText none, bool wrap) {
  // No items gives the neutral element, all_of({}) being TRUE and any_of({}) FALSE, so a list
  // built at run time needs no special case.
  if (items.empty())
    return Sql(none);
  // A lone item gains no separator and hence no parentheses: any_of({a}) is a, while any_of({a,
  // b}) is (a OR b).
  if (items.size() == 1)
    return items.front();
  Sql out = wrap ? Sql("(") : Sql();
  append_joined(out, items, separator);
  if (wrap)
    out += ")";
  return out;
}

// The left piece is taken by value and extended in place. Neither operand is wrapped, so an
// operand that binds looser than the operator must bring its own parentheses.
Sql binary(Sql a, SqlText op, const Sql& b) {
  a += op;
  a += b;
  return a;
}

Sql values_list(Sql a, SqlText op, std::span<const SqlValue> values) {
  a += op;
  a += "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0)
      a += ", ";
    a += Sql::value(values[i]);
  }
  a += ")";
  return a;
}

Sql ident_list(std::span<const std::string> names) {
  Sql out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0)
      out += ", ";
    out += Sql::ident(names[i]);
  }
  return out;
}

// The builders keep owned strings because they may outlive the views their callers pass.
std::vector<std::string> copies(std::span<const std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// The span only views the list's array, so it must be used up before the call that received the
// list returns.
std::span<const std::string_view> span_of(std::initializer_list<std::string_view> names) {
  return {names.begin(), names.size()};
}

// Conditions are joined unwrapped, so one with a bare OR at its top level would regroup: "a OR b"
// followed by "c" reads as a OR (b AND c). any_of wraps its result for this reason.
void append_where(Sql& out, std::span<const Sql> where) {
  for (std::size_t i = 0; i < where.size(); ++i) {
    out += i == 0 ? SqlText(" WHERE ") : SqlText(" AND ");
    out += where[i];
  }
}

Sql where_clause(std::span<const Sql> where) {
  Sql out;
  append_where(out, where);
  return out;
}

Sql returning_clause(std::span<const std::string> names) {
  if (names.empty())
    return {};
  return Sql(" RETURNING ") + ident_list(names);
}
} // namespace

Sql all_of(std::span<const Sql> items) { return conditions(items, " AND ", "TRUE", false); }
Sql all_of(std::initializer_list<Sql> items) { return all_of(std::span<const Sql>(items.begin(), items.size())); }
Sql any_of(std::span<const Sql> items) { return conditions(items, " OR ", "FALSE", true); }
Sql any_of(std::initializer_list<Sql> items) { return any_of(std::span<const Sql>(items.begin(), items.size())); }

Sql eq(Sql a, const Sql& b) { return binary(std::move(a), " = ", b); }
Sql ne(Sql a, const Sql& b) { return binary(std::move(a), " <> ", b); }
Sql lt(Sql a, const Sql& b) { return binary(std::move(a), " < ", b); }
Sql le(Sql a, const Sql& b) { return binary(std::move(a), " <= ", b); }
Sql ge(Sql a, const Sql& b) { return binary(std::move(a), " >= ", b); }
Sql is_null(Sql a) { return a += " IS NULL"; }
Sql is_not_null(Sql a) { return a += " IS NOT NULL"; }
// NOT binds tighter than AND and OR; without the parentheses, negating "a AND b" would negate a
// alone.
Sql not_(const Sql& condition) { return Sql("NOT (") + condition + ")"; }

Sql in_list(Sql a, std::span<const SqlValue> values) {
  // "IN ()" is not SQL; no value matches nothing.
  if (values.empty())
    return Sql("FALSE");
  return values_list(std::move(a), " IN ", values);
}

Sql not_in_list(Sql a, std::span<const SqlValue> values) {
  // An empty list excludes nothing, so even a row where the left side is NULL passes; with values
  // listed, NULL NOT IN (...) is NULL and WHERE drops that row.
  if (values.empty())
    return Sql("TRUE");
  return values_list(std::move(a), " NOT IN ", values);
}

Sql as(Sql expr, std::string_view name) { return std::move(expr) + " AS " + Sql::ident(name); }

Sql cast(Sql expr, SqlText type) { return Sql("CAST(") + expr + " AS " + type + ")"; }

// The function name is written as it stands, not quoted as an identifier.
Sql call(SqlText function, std::initializer_list<Sql> args) { return Sql(function) + "(" + joined(args, ", ") + ")"; }

Sql exists(const Select& sub) { return Sql("EXISTS ") + sub.sub(); }
Sql not_exists(const Select& sub) { return Sql("NOT EXISTS ") + sub.sub(); }

// Select

Select& Select::with(std::string_view name, Sql body) {
  with_.push_back(Sql::ident(name) + " AS (" + std::move(body) + ")");
  return *this;
}

// The body is rendered at once, so later changes to that builder do not reach this query.
Select& Select::with(std::string_view name, const Select& body) { return with(name, body.sql()); }

// One flag covers the whole WITH list, and it has no effect unless with() was called too.
Select& Select::recursive() {
  recursive_ = true;
  return *this;
}

Select& Select::distinct() {
  distinct_ = true;
  return *this;
}

Select& Select::column(Sql expr) {
  columns_.push_back(std::move(expr));
  return *this;
}

Select& Select::column(Sql expr, std::string_view alias) { return column(as(std::move(expr), alias)); }

Select& Select::columns(std::span<const std::string_view> names) {
  for (std::string_view name : names)
    columns_.push_back(Sql::ident(name));
  return *this;
}

Select& Select::columns(std::initializer_list<std::string_view> names) { return columns(span_of(names)); }

// Needed only beside other columns, since sql() writes a star by itself when there are none.
Select& Select::all() { return column(Sql("*")); }

Select& Select::from(std::string_view relation) {
  from_.push_back(Sql::ident(relation));
  return *this;
}

Select& Select::from(std::string_view relation, std::string_view alias) {
  from_.push_back(as(Sql::ident(relation), alias));
  return *this;
}

Select& Select::from(const Select& sub, std::string_view alias) {
  from_.push_back(as(sub.sub(), alias));
  return *this;
}

namespace {
Sql join_text(JoinKind kind, Sql target, Sql on) {
  Sql out;
  switch (kind) {
  case JoinKind::Inner: out = Sql(" INNER JOIN "); break;
  case JoinKind::Left: out = Sql(" LEFT JOIN "); break;
  case JoinKind::Cross: out = Sql(" CROSS JOIN "); break;
  case JoinKind::InnerLateral: out = Sql(" INNER JOIN LATERAL "); break;
  case JoinKind::LeftLateral: out = Sql(" LEFT JOIN LATERAL "); break;
  case JoinKind::CrossLateral: out = Sql(" CROSS JOIN LATERAL "); break;
  }
  out += std::move(target);
  // Cross joins take no ON in SQL, so a condition passed with one is dropped.
  if (kind != JoinKind::Cross && kind != JoinKind::CrossLateral) {
    out += " ON ";
    // Inner and left joins require an ON, so an empty condition becomes TRUE and matches every
    // pair.
    out += on.empty() ? Sql("TRUE") : std::move(on);
  }
  return out;
}
} // namespace

Select& Select::join(JoinKind kind, std::string_view relation, Sql on) {
  joins_.push_back(join_text(kind, Sql::ident(relation), std::move(on)));
  return *this;
}

Select& Select::join(JoinKind kind, std::string_view relation, std::string_view alias, Sql on) {
  joins_.push_back(join_text(kind, as(Sql::ident(relation), alias), std::move(on)));
  return *this;
}

Select& Select::join(JoinKind kind, const Select& sub, std::string_view alias, Sql on) {
  joins_.push_back(join_text(kind, as(sub.sub(), alias), std::move(on)));
  return *this;
}

Select& Select::where(Sql condition) {
  where_.push_back(std::move(condition));
  return *this;
}

Select& Select::group_by(Sql expr) {
  group_by_.push_back(std::move(expr));
  return *this;
}

Select& Select::order_by(Sql expr, Direction direction, Nulls nulls) {
  expr += direction == Direction::Asc ? SqlText(" ASC") : SqlText(" DESC");
  // When neither clause is written, PostgreSQL puts NULLs last for ASC and first for DESC.
  if (nulls == Nulls::First)
    expr += " NULLS FIRST";
  else if (nulls == Nulls::Last)
    expr += " NULLS LAST";
  order_by_.push_back(std::move(expr));
  return *this;
}

// The database's counts are bigint.
constexpr std::uint64_t largest_count = std::numeric_limits<std::int64_t>::max();

Select& Select::limit(std::uint64_t count) {
  // sql() casts the count to a signed 64-bit integer: unclamped, 2^64 - 1 would become -1, which
  // PostgreSQL refuses as a limit.
  limit_ = std::min(count, largest_count);
  // A number and an expression exclude each other; the last limit() call wins.
  limit_expr_.reset();
  return *this;
}

Select& Select::limit(Sql count) {
  limit_expr_ = std::move(count);
  limit_.reset();
  return *this;
}

Select& Select::offset(std::uint64_t count) {
  offset_ = std::min(count, largest_count);
  return *this;
}

Select& Select::union_all(Select other) {
  unions_.push_back(std::move(other));
  return *this;
}

// Tells whether the query can stand as a UNION ALL branch without parentheses. A trailing clause
// such as LIMIT 5 would otherwise be read as applying to the whole union. A new clause that can
// follow the unions must be added here.
bool Select::bare() const {
  return with_.empty() && order_by_.empty() && !limit_ && !limit_expr_ && !offset_ && unions_.empty();
}

Sql Select::sql() const {
  Sql out;
  if (!with_.empty()) {
    out += recursive_ ? SqlText("WITH RECURSIVE ") : SqlText("WITH ");
    append_joined(out, with_, ", ");
    out += " ";
  }
  out += distinct_ ? SqlText("SELECT DISTINCT ") : SqlText("SELECT ");
  if (columns_.empty())
    out += "*";
  else
    append_joined(out, columns_, ", ");
  if (!from_.empty()) {
    out += " FROM ";
    append_joined(out, from_, ", ");
  }
  // JOIN binds tighter than the comma in FROM: after from(a).from(b).join(c), the ON condition can
  // refer to b and c but not to a.
  for (const Sql& j : joins_)
    out += j;
  append_where(out, where_);
  if (!group_by_.empty()) {
    out += " GROUP BY ";
    append_joined(out, group_by_, ", ");
  }
  for (const Select& u : unions_) {
    out += " UNION ALL ";
    out += u.bare() ? u.sql() : u.sub();
  }
  // Written after the unions, so this query's ordering, limit and offset apply to the combined
  // rows and not to its own branch.
  if (!order_by_.empty()) {
    out += " ORDER BY ";
    out += order_by_list();
  }
  // The number is bound, so paging with other counts leaves the statement text unchanged.
  if (limit_)
    out += Sql(" LIMIT ") + Sql::value(static_cast<std::int64_t>(*limit_));
  else if (limit_expr_)
    out += Sql(" LIMIT ") + *limit_expr_;
  if (offset_)
    out += Sql(" OFFSET ") + Sql::value(static_cast<std::int64_t>(*offset_));
  return out;
}

Sql Select::order_by_list() const {
  Sql out;
  append_joined(out, order_by_, ", ");
  return out;
}

Sql Select::sub() const { return Sql("(") + sql() + ")"; }

// Insert

Insert& Insert::columns(std::span<const std::string_view> names) {
  // Replaces the names of an earlier call, where Select::columns adds to them.
  columns_ = copies(names);
  return *this;
}

Insert& Insert::values(std::vector<SqlValue> row) {
  std::vector<Sql> exprs;
  exprs.reserve(row.size());
  for (SqlValue& v : row)
    exprs.push_back(Sql::value(std::move(v)));
  // The parameter hides the method of the same name, hence the explicit this.
  return this->row(std::move(exprs));
}

Insert& Insert::row(std::vector<Sql> row) {
  rows_.push_back(std::move(row));
  return *this;
}

Result<SqlStatement> Insert::statement() const {
  if (rows_.empty())
    return fail(SqlError::query_error("No values to insert"));
  // Rendered row by row into the statement: a piece of the whole would copy every value once more.
  SqlStatement out = (Sql("INSERT INTO ") + Sql::ident(table_) + " (" + ident_list(columns_) + ") VALUES ").statement();
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const std::vector<Sql>& row = rows_[r];
    // Checked as each row is reached; a mismatch drops what was rendered so far. Three columns and
    // a row of two report "3 != 2".
    if (row.size() != columns_.size())
      return fail(SqlError::query_error(
          fmt::format("Columns and values length mismatch: {} != {}", columns_.size(), row.size())));
    out.text += r == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c != 0)
        out.text += ", ";
      // Rendering into the one statement lets the parameters run on across rows: with two columns,
      // the second row binds the third and fourth values.
      row[c].render(out);
    }
    out.text += ')';
  }
  return out;
}

// Update

Update& Update::set(std::string_view column, Sql expr) {
  set_.push_back(Sql::ident(column) + " = " + expr);
  return *this;
}

Update& Update::where(Sql condition) {
  where_.push_back(std::move(condition));
  return *this;
}

Update& Update::returning(std::initializer_list<std::string_view> names) {
  returning_ = copies(span_of(names));
  return *this;
}

Result<SqlStatement> Update::statement() const {
  // Only an empty SET list is refused; without conditions the update covers the whole table,
  // unlike Delete.
  if (set_.empty())
    return fail(SqlError::query_error("No values to update"));
  Sql out = Sql("UPDATE ") + Sql::ident(table_) + " SET " + joined(set_, ", ") + where_clause(where_) +
            returning_clause(returning_);
  return out.statement();
}

// Delete

Delete& Delete::where(Sql condition) {
  where_.push_back(std::move(condition));
  return *this;
}

Delete& Delete::returning(std::initializer_list<std::string_view> names) {
  returning_ = copies(span_of(names));
  return *this;
}

Result<SqlStatement> Delete::statement() const {
  // A delete needs at least one condition, but its content is not examined: where(all_of({}))
  // renders WHERE TRUE and covers every row.
  if (where_.empty())
    return fail(SqlError::empty_condition_refused(table_));
  return (Sql("DELETE FROM ") + Sql::ident(table_) + where_clause(where_) + returning_clause(returning_)).statement();
}

// Quoting each element keeps commas, braces, empty strings and the word NULL as plain text. Inside
// the quotes just the quote and the backslash need escaping, so a"b becomes "a\"b".
void append_text_array_element(std::string& literal, std::string_view text) {
  literal += '"';
  for (const char ch : text) {
    if (ch == '"' || ch == '\\')
      literal += '\\';
    literal += ch;
  }
  literal += '"';
}

std::string text_array_literal(std::span<const std::optional<std::string>> items) {
  std::string literal = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      literal += ',';
    // An absent item is written as unquoted NULL, the SQL null; the text NULL comes out quoted and
    // stays a string.
    if (items[i])
      append_text_array_element(literal, *items[i]);
    else
      literal += "NULL";
  }
  literal += '}';
  return literal;
}

std::string int_array_literal(std::span<const std::int64_t> items) {
  std::string literal = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      literal += ',';
    literal += std::to_string(items[i]);
  }
  literal += '}';
  return literal;
}

// No items gives {}, an empty array, so = ANY over it matches no row.
std::string text_array_literal(std::span<const std::string> items) {
  std::string literal = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      literal += ',';
    append_text_array_element(literal, items[i]);
  }
  literal += '}';
  return literal;
}

} // namespace qx::queries
