#pragma once
// Decoding of the text-form rows of the catalog's access tables.

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "qx/database/db_error.hpp"
#include "qx/database/pg.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/error.hpp"

namespace qx::authz::detail {

// A failed read or decode, named after the entity being read ("Permission", "User Role", ...).
inline QxError db_failure(std::string_view entity, database::PgError error) {
  return QxError(database::SqlError::from_driver_error(std::string(entity), std::move(error)));
}

inline database::PgError decode_error(std::string_view column, std::string_view expected, std::string_view detail) {
  return {database::PgError::Kind::Decode,
          fmt::format("error decoding column `{}` as {}: {}", column, expected, detail),
          {}};
}

// Reads the columns of one row by name; the first failure is kept. Moved from row to row (at), a
// reader looks each name up in the result once: the grant cache's loads read hundreds of
// thousands of rows.
class RowReader {
public:
  RowReader(const database::PgRows& rows, int row) : rows_(rows), row_(row) {}

  void at(int row) { row_ = row; }

  std::optional<std::string_view> text(std::string_view column, bool nullable = false) {
    int c = position(column);
    if (c < 0) {
      fail(decode_error(column, "a column", "no such column"));
      return std::nullopt;
    }
    if (rows_.is_null(row_, c)) {
      if (!nullable)
        fail(decode_error(column, "a value", "unexpected NULL"));
      return std::nullopt;
    }
    return rows_.value(row_, c);
  }

  template <class Id> Id id(std::string_view column) {
    auto t = text(column);
    if (!t)
      return Id{};
    auto parsed = Id::parse(*t);
    if (!parsed) {
      fail(decode_error(column, Id::type_name, parsed.error().message()));
      return Id{};
    }
    return *parsed;
  }

  template <class Id> std::optional<Id> optional_id(std::string_view column) {
    auto t = text(column, true);
    if (!t)
      return std::nullopt;
    auto parsed = Id::parse(*t);
    if (!parsed) {
      fail(decode_error(column, Id::type_name, parsed.error().message()));
      return std::nullopt;
    }
    return *parsed;
  }

  std::string string(std::string_view column) {
    auto t = text(column);
    return t ? std::string(*t) : std::string();
  }
  // The same into `out`, whose room is reused.
  void string_into(std::string_view column, std::string& out) {
    auto t = text(column);
    out.assign(t ? *t : std::string_view());
  }

  bool boolean(std::string_view column) {
    auto t = text(column);
    if (!t)
      return false;
    if (*t != "t" && *t != "f")
      fail(decode_error(column, "bool", *t));
    return *t == "t";
  }

  std::int64_t integer(std::string_view column) {
    auto t = text(column);
    if (!t)
      return 0;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (ec != std::errc{} || p != t->data() + t->size())
      fail(decode_error(column, "bigint", *t));
    return v;
  }

  void fail(database::PgError e) {
    if (!error_)
      error_ = std::move(e);
  }
  const std::optional<database::PgError>& error() const { return error_; }

private:
  int position(std::string_view column) {
    for (std::size_t i = 0; i < known_; ++i)
      if (positions_[i].first == column)
        return positions_[i].second;
    const int c = rows_.column(column);
    if (known_ < positions_.size())
      positions_[known_++] = {std::string(column), c};
    return c;
  }

  const database::PgRows& rows_;
  int row_;
  std::optional<database::PgError> error_;
  std::array<std::pair<std::string, int>, 12> positions_;
  std::size_t known_ = 0;
};

} // namespace qx::authz::detail
