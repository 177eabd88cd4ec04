#pragma once
// Building statements for PostgreSQL. A statement is assembled from pieces: SQL text written in this
// code (string literals only), identifiers rendered as quoted identifiers and values that are always
// bound as parameters ($1, $2, ... numbered in the order they appear in the finished text). A piece
// keeps its values unnumbered, so sub-queries and conditions compose freely.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/database/sql_statement.hpp"
#include "qx/error.hpp"

namespace qx::queries {

using objects::SqlStatement;
using objects::SqlValue;

// SQL text that is part of the program: only a string literal (or another constant) converts to it.
struct SqlText {
  template <std::size_t N> consteval SqlText(const char (&text)[N]) : text(text, N - 1) {}
  // A named constant of the program (a setting's name).
  consteval explicit SqlText(std::string_view constant) : text(constant) {}
  std::string_view text;
};

// A piece of a statement: its text, and its values with the place in the text where each is bound.
// Composing appends texts and moves or copies values; numbering waits for the finished statement.
class Sql {
public:
  Sql() = default;
  Sql(SqlText text) : text_(text.text) {}
  // Never inlined: inlined into the destruction of an empty optional piece, g++ 12 warns that its
  // text may be read uninitialised.
  [[gnu::noinline]] ~Sql();
  Sql(const Sql& other) = default;
  Sql(Sql&& other) noexcept = default;
  Sql& operator=(const Sql& other) = default;
  Sql& operator=(Sql&& other) noexcept = default;

  // "name", quotes inside doubled.
  static Sql ident(std::string_view name);
  // "qualifier"."name"
  static Sql column(std::string_view qualifier, std::string_view name);
  // A bound parameter.
  static Sql value(SqlValue value);
  // An integer written into the text (LIMIT, OFFSET, positions fixed by the program).
  static Sql integer(std::int64_t value);

  Sql& operator+=(const Sql& other);
  Sql& operator+=(Sql&& other);
  Sql& operator+=(SqlText text) {
    text_ += text.text;
    return *this;
  }
  friend Sql operator+(Sql a, const Sql& b) { return std::move(a += b); }
  friend Sql operator+(Sql a, Sql&& b) { return std::move(a += std::move(b)); }
  friend Sql operator+(Sql a, SqlText b) { return std::move(a += b); }

  bool empty() const { return text_.empty() && values_.empty(); }
  // Appends the text to a statement, binding the values in order.
  void render(SqlStatement& into) const;
  SqlStatement statement() const&;
  // The same, moving the bound values into the statement (a list's array of thousands of keys is
  // not copied once more).
  SqlStatement statement() &&;

private:
  struct Bound {
    std::size_t at; // where in the text the value is bound
    SqlValue value;
  };
  std::string text_;
  std::vector<Bound> values_;
};

// Pieces joined by a separator.
Sql joined(std::span<const Sql> items, SqlText separator);
Sql joined(std::initializer_list<Sql> items, SqlText separator);
// Conditions joined by AND, or by OR in parentheses; TRUE for no condition of all_of, FALSE for none
// of any_of.
Sql all_of(std::span<const Sql> conditions);
Sql all_of(std::initializer_list<Sql> conditions);
Sql any_of(std::span<const Sql> conditions);
Sql any_of(std::initializer_list<Sql> conditions);

Sql eq(Sql a, const Sql& b);
Sql ne(Sql a, const Sql& b);
Sql lt(Sql a, const Sql& b);
Sql le(Sql a, const Sql& b);
Sql ge(Sql a, const Sql& b);
Sql is_null(Sql a);
Sql is_not_null(Sql a);
Sql not_(const Sql& condition);
// a IN ($1, ...); an empty list matches nothing (and NOT IN of an empty list everything).
Sql in_list(Sql a, std::span<const SqlValue> values);
Sql not_in_list(Sql a, std::span<const SqlValue> values);
// expr AS "name"
Sql as(Sql expr, std::string_view name);
// CAST(expr AS type)
Sql cast(Sql expr, SqlText type);
// name(arg, ...) for a function of the program.
Sql call(SqlText function, std::initializer_list<Sql> args);

// PostgreSQL's array syntax for texts ({"a","b"}): every element quoted, its quotes and backslashes
// escaped, so that a list of any length and any texts binds as one value. NULL for an absent element.
std::string text_array_literal(std::span<const std::optional<std::string>> items);
std::string text_array_literal(std::span<const std::string> items);
// The same for integers ({1,2}).
std::string int_array_literal(std::span<const std::int64_t> items);
// The same of ids, each in its text form.
template <class Ids> std::string id_array_literal(const Ids& ids) {
  std::vector<std::string> texts;
  texts.reserve(std::size(ids));
  for (const auto& id : ids)
    texts.push_back(id.to_text());
  return text_array_literal(texts);
}
// Appends one element of such a literal: the text quoted, its quotes and backslashes escaped.
void append_text_array_element(std::string& literal, std::string_view text);

enum class Direction : std::uint8_t { Asc, Desc };
enum class Nulls : std::uint8_t { Default, First, Last };
enum class JoinKind : std::uint8_t { Inner, Left, Cross, InnerLateral, LeftLateral, CrossLateral };

class Select {
public:
  // WITH [RECURSIVE] "name" AS (body), in the order added.
  Select& with(std::string_view name, Sql body);
  Select& with(std::string_view name, const Select& body);
  Select& recursive();
  Select& distinct();
  Select& column(Sql expr);
  Select& column(Sql expr, std::string_view alias);
  Select& columns(std::span<const std::string_view> names);
  Select& columns(std::initializer_list<std::string_view> names);
  // SELECT *
  Select& all();
  Select& from(std::string_view relation);
  Select& from(std::string_view relation, std::string_view alias);
  Select& from(const Select& sub, std::string_view alias);
  // A join; the ON condition is left out for cross joins.
  Select& join(JoinKind kind, std::string_view relation, Sql on = {});
  Select& join(JoinKind kind, std::string_view relation, std::string_view alias, Sql on = {});
  Select& join(JoinKind kind, const Select& sub, std::string_view alias, Sql on = {});
  // Conditions are joined by AND in the order added.
  Select& where(Sql condition);
  Select& group_by(Sql expr);
  Select& order_by(Sql expr, Direction direction = Direction::Asc, Nulls nulls = Nulls::Default);
  // Bound as bigint parameters, larger counts as the largest bigint. OFFSET 0 keeps a derived table
  // from being merged into the query around it.
  Select& limit(std::uint64_t count);
  // LIMIT of an expression: in a lateral read, a column of the outer row, so that each row has its own.
  Select& limit(Sql count);
  Select& offset(std::uint64_t count);
  // ... UNION ALL <other>; this statement's ORDER BY, LIMIT and OFFSET then apply to the union.
  Select& union_all(Select other);

  Sql sql() const;
  SqlStatement statement() const { return sql().statement(); }
  // The ORDER BY entries in the order added, joined by commas, without the keywords.
  Sql order_by_list() const;
  // (SELECT ...) for a sub-query expression.
  Sql sub() const;

private:
  bool bare() const; // renders without parentheses as a branch of a union

  bool recursive_ = false;
  bool distinct_ = false;
  std::vector<Sql> with_;
  std::vector<Sql> columns_;
  std::vector<Sql> from_;
  std::vector<Sql> joins_;
  std::vector<Sql> where_;
  std::vector<Sql> group_by_;
  std::vector<Sql> order_by_;
  std::optional<std::uint64_t> limit_, offset_;
  std::optional<Sql> limit_expr_;
  std::vector<Select> unions_;
};

Sql exists(const Select& sub);
Sql not_exists(const Select& sub);

class Insert {
public:
  explicit Insert(std::string_view table) : table_(table) {}
  Insert& columns(std::span<const std::string_view> names);
  // One row of bound values, one per column in column order.
  Insert& values(std::vector<SqlValue> row);
  // One row of expressions.
  Insert& row(std::vector<Sql> row);

  // Fails with QueryError when a row's length differs from the column count or there is no row.
  Result<SqlStatement> statement() const;
  std::size_t row_count() const { return rows_.size(); }

private:
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::vector<Sql>> rows_;
};

class Update {
public:
  explicit Update(std::string_view table) : table_(table) {}
  Update& set(std::string_view column, Sql expr);
  Update& set(std::string_view column, SqlValue value) { return set(column, Sql::value(std::move(value))); }
  Update& where(Sql condition);
  Update& returning(std::initializer_list<std::string_view> names);

  // Fails with QueryError when nothing is set.
  Result<SqlStatement> statement() const;

private:
  std::string table_;
  std::vector<Sql> set_;
  std::vector<Sql> where_;
  std::vector<std::string> returning_;
};

class Delete {
public:
  explicit Delete(std::string_view table) : table_(table) {}
  Delete& where(Sql condition);
  Delete& returning(std::initializer_list<std::string_view> names);

  // Fails with EmptyConditionRefused when no condition was added: a delete never empties a table.
  Result<SqlStatement> statement() const;

private:
  std::string table_;
  std::vector<Sql> where_;
  std::vector<std::string> returning_;
};

} // namespace qx::queries
