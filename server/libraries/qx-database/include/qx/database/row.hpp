#pragma once
// Rows into records. A record is a described struct (BOOST_DESCRIBE_STRUCT); each field is read, in
// declaration order, from the column that bears its name, in PostgreSQL's binary form. Every value
// type says which SQL types it accepts and how a stored value becomes a value of it.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/database/pg.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/basic/typed_enum.hpp"

// Declared only: a record with a JSON or versions column includes their headers, and the decoders'
// bodies use them only when such a record is read.
namespace qx::objects {
template <class T> struct Json;
struct TableVersions;
} // namespace qx::objects

namespace qx::database {

// The SQL types the decoders know, by oid.
namespace oid {
constexpr std::uint32_t boolean = 16, name = 19, int8 = 20, int2 = 21, int4 = 23, text = 25, json = 114, unknown = 705,
                        numeric = 1700, bpchar = 1042, varchar = 1043, timestamp = 1114, timestamptz = 1184,
                        jsonb = 3802;
} // namespace oid

std::string sql_type_name(std::uint32_t oid);
bool is_text_type(std::uint32_t oid);

// A stored value as the value type's conversion sees it: the column's binary bytes.
using Stored = std::string_view;

// How one value type is read from a column. Specialised per family of value types below.
template <class T> struct ColumnType;

namespace detail {
template <class T> T big_endian(Stored bytes) {
  T v;
  std::memcpy(&v, bytes.data(), sizeof(T));
  if constexpr (std::endian::native == std::endian::little)
    v = std::byteswap(v);
  return v;
}

// Text-stored values: identifiers, names, codes, grammars.
struct TextColumn {
  static constexpr std::string_view sql_type = "TEXT";
  static bool accepts(std::uint32_t oid) { return is_text_type(oid); }
};
} // namespace detail

template <class Tag> struct ColumnType<objects::TypedId<Tag>> : detail::TextColumn {
  static std::string path() { return "qx_objects::types::basic::id::" + std::string(Tag::name); }
  static std::expected<objects::TypedId<Tag>, std::string> convert(Stored s) {
    auto id = objects::TypedId<Tag>::parse(s);
    if (!id)
      return std::unexpected(id.error().message());
    return *id;
  }
};

template <class Marker> struct ColumnType<objects::LogicId<Marker>> : detail::TextColumn {
  static std::string path() {
    return "qx_objects::types::basic::id::" + std::string(objects::LogicId<Marker>::type_name);
  }
  static std::expected<objects::LogicId<Marker>, std::string> convert(Stored s) {
    auto id = objects::LogicId<Marker>::parse(s);
    if (!id)
      return std::unexpected(id.error().message());
    return *id;
  }
};

template <objects::FixedString N, objects::StringRule R>
struct ColumnType<objects::TypedString<N, R>> : detail::TextColumn {
  static std::string path() { return "qx_objects::types::basic::string::" + std::string(std::string_view(N)); }
  // Stored texts are read unchanged: the type's rules apply to what comes in, not to what was kept.
  static std::expected<objects::TypedString<N, R>, std::string> convert(Stored s) {
    return objects::TypedString<N, R>::from_stored(std::string(s));
  }
};

template <> struct ColumnType<std::string> : detail::TextColumn {
  static std::string path() { return "alloc::string::String"; }
  static std::expected<std::string, std::string> convert(Stored s) { return std::string(s); }
};

template <objects::TypedEnum E> struct ColumnType<E> : detail::TextColumn {
  static std::string path() {
    return "qx_objects::types::basic::typed_enum::" + std::string(objects::enum_type_name<E>());
  }
  static std::expected<E, std::string> convert(Stored s) {
    for (const auto& v : objects::enum_variants<E>())
      if (v.code == s)
        return v.value;
    return std::unexpected("Unknown variant: '" + std::string(s) + "'");
  }
};

template <> struct ColumnType<objects::TableVersions> {
  static constexpr std::string_view sql_type = "TEXT";
  static bool accepts(std::uint32_t oid) { return oid == oid::text; }
  static std::string path() { return "qx_objects::versions::TableVersions"; }
  static std::expected<objects::TableVersions, std::string> convert(Stored s);
};

template <objects::FixedString N> struct ColumnType<objects::TypedBool<N>> {
  static constexpr std::string_view sql_type = "BOOL";
  static bool accepts(std::uint32_t oid) { return oid == oid::boolean; }
  static std::string path() { return "qx_objects::types::basic::bool::" + std::string(std::string_view(N)); }
  static std::expected<objects::TypedBool<N>, std::string> convert(Stored s) {
    if (s.size() != 1)
      return std::unexpected("invalid boolean of " + std::to_string(s.size()) + " bytes");
    return objects::TypedBool<N>(s[0] != 0);
  }
};

template <> struct ColumnType<bool> {
  static constexpr std::string_view sql_type = "BOOL";
  static bool accepts(std::uint32_t oid) { return oid == oid::boolean; }
  static std::string path() { return "bool"; }
  static std::expected<bool, std::string> convert(Stored s) {
    if (s.size() != 1)
      return std::unexpected("invalid boolean of " + std::to_string(s.size()) + " bytes");
    return s[0] != 0;
  }
};

template <objects::FixedString N, class Rep, Rep Min, Rep Max> struct ColumnType<objects::TypedInt<N, Rep, Min, Max>> {
  static_assert(sizeof(Rep) == 4 || sizeof(Rep) == 8, "catalog integers are INT4 or INT8");
  static constexpr std::string_view sql_type = sizeof(Rep) == 4 ? "INT4" : "INT8";
  static bool accepts(std::uint32_t oid) { return oid == (sizeof(Rep) == 4 ? oid::int4 : oid::int8); }
  static std::string path() {
    return std::string("qx_objects::types::basic::") + (sizeof(Rep) == 4 ? "i32::" : "i64::") +
           std::string(std::string_view(N));
  }
  static std::expected<objects::TypedInt<N, Rep, Min, Max>, std::string> convert(Stored s) {
    if (s.size() != sizeof(Rep))
      return std::unexpected("invalid integer of " + std::to_string(s.size()) + " bytes");
    auto v = objects::TypedInt<N, Rep, Min, Max>::try_from(detail::big_endian<Rep>(s));
    if (!v)
      return std::unexpected(v.error().message());
    return *v;
  }
};

template <class Int>
requires(std::is_same_v<Int, std::int32_t> || std::is_same_v<Int, std::int64_t>) struct ColumnType<Int> {
  static constexpr std::string_view sql_type = sizeof(Int) == 4 ? "INT4" : "INT8";
  static bool accepts(std::uint32_t oid) { return oid == (sizeof(Int) == 4 ? oid::int4 : oid::int8); }
  static std::string path() { return sizeof(Int) == 4 ? "i32" : "i64"; }
  static std::expected<Int, std::string> convert(Stored s) {
    if (s.size() != sizeof(Int))
      return std::unexpected("invalid integer of " + std::to_string(s.size()) + " bytes");
    return detail::big_endian<Int>(s);
  }
};

// TIMESTAMPTZ: microseconds since 2000-01-01 UTC, kept whole.
std::expected<objects::UtcDateTime, std::string> timestamptz_from_binary(Stored s);

template <class Tag> struct ColumnType<objects::TypedTimestamp<Tag>> {
  static constexpr std::string_view sql_type = "TIMESTAMPTZ";
  static bool accepts(std::uint32_t oid) { return oid == oid::timestamptz; }
  static std::string path() { return "qx_objects::types::basic::timestamp::" + std::string(Tag::name); }
  static std::expected<objects::TypedTimestamp<Tag>, std::string> convert(Stored s) {
    auto t = QX_TRY(timestamptz_from_binary(s));
    return objects::TypedTimestamp<Tag>(t);
  }
};

// JSONB: a version byte (1), then the JSON text.
std::expected<std::string_view, std::string> jsonb_text(Stored s);

template <class T> struct ColumnType<objects::Json<T>> {
  static constexpr std::string_view sql_type = "JSONB";
  static bool accepts(std::uint32_t oid) { return oid == oid::jsonb; }
  static std::string path() { return "qx_objects::types::json::Json"; }
  static std::expected<objects::Json<T>, std::string> convert(Stored s) {
    auto text = QX_TRY(jsonb_text(s));
    return objects::Json<T>::from_text(text);
  }
};

namespace detail {
template <class T> struct Optional : std::false_type { using type = T; };
template <class T> struct Optional<std::optional<T>> : std::true_type { using type = T; };

PgError column_not_found(std::string_view label);
PgError column_decode(std::string_view label, std::string source);
std::string type_mismatch(const std::string& path, std::string_view own_sql_type, std::uint32_t column_oid);
} // namespace detail

// Reads one field from a column by its position: check its SQL type, convert (NULL only into an
// optional field). `label` names the column in failures.
template <class Field> PgResultOf<Field> read_column_at(const PgRows& rows, int row, int col, std::string_view label) {
  using Base = typename detail::Optional<Field>::type;
  constexpr bool optional = detail::Optional<Field>::value;
  using Column = ColumnType<Base>;
  if (rows.is_null(row, col)) {
    if constexpr (optional)
      return Field{};
    else
      return std::unexpected(detail::column_decode(label, "unexpected null; the column is required"));
  }
  if (!Column::accepts(rows.column_type(col)))
    return std::unexpected(
        detail::column_decode(label, detail::type_mismatch(Column::path(), Column::sql_type, rows.column_type(col))));
  auto value = Column::convert(rows.value(row, col));
  if (!value)
    return std::unexpected(detail::column_decode(label, std::move(value).error()));
  return Field(std::move(*value));
}

// Reads one field from the column that bears its name.
template <class Field> PgResultOf<Field> read_column(const PgRows& rows, int row, std::string_view label) {
  const int col = rows.column(label);
  if (col < 0)
    return std::unexpected(detail::column_not_found(label));
  return read_column_at<Field>(rows, row, col, label);
}

namespace detail {
template <class Record, class Member>
using field_t = std::remove_cvref_t<decltype(std::declval<Record&>().*Member::pointer)>;

// The column of a member: its name, less the trailing "_" of a member named after a C++ keyword
// (`private_` reads `private`).
template <class Member> constexpr std::string_view column_of() {
  std::string_view name = Member::name;
  if (!name.empty() && name.back() == '_')
    name.remove_suffix(1);
  return name;
}

// Whether a record reads NULL in this flag column as false (declared next to the record with
// QX_ROW_NULL_AS_FALSE); other required columns fail on NULL.
template <class Record> bool null_as_false(std::string_view column) {
  if constexpr (requires { row_null_as_false(std::type_identity<Record>{}); }) {
    for (std::string_view c : row_null_as_false(std::type_identity<Record>{}))
      if (c == column)
        return true;
  }
  return false;
}

template <class T> struct Flag : std::is_same<T, bool> {};
template <objects::FixedString N> struct Flag<objects::TypedBool<N>> : std::true_type {};

// Reads one field from its column (`col`, -1 when the result has no column of that name).
template <class Record, class Field>
PgResultOf<Field> read_field(const PgRows& rows, int row, int col, std::string_view label) {
  if (col < 0)
    return std::unexpected(column_not_found(label));
  if constexpr (Flag<Field>::value) {
    if (null_as_false<Record>(label) && rows.is_null(row, col))
      return Field(false);
  }
  return read_column_at<Field>(rows, row, col, label);
}

template <class Record> using members_t = boost::describe::describe_members<Record, boost::describe::mod_public>;
template <class Record> constexpr std::size_t field_count = boost::mp11::mp_size<members_t<Record>>::value;

// The column of each field of a record in one result, looked up by name once for all its rows.
// A class rather than an alias, so that naming it in a declaration (the extern decoders of the
// catalog records) does not compute the record's field count.
template <class Record> struct FieldColumns : std::array<int, field_count<Record>> {};

template <class Record> FieldColumns<Record> field_columns(const PgRows& rows) {
  FieldColumns<Record> cols{};
  std::size_t i = 0;
  boost::mp11::mp_for_each<members_t<Record>>(
      [&](auto member) { cols[i++] = rows.column(column_of<decltype(member)>()); });
  return cols;
}

template <class Record, std::size_t... I>
PgResultOf<Record> decode_fields(const PgRows& rows, int row, const FieldColumns<Record>& cols,
                                 std::index_sequence<I...>) {
  using Members = members_t<Record>;
  // Typed values have no empty state, so the fields are read first and the record built from them.
  std::tuple<std::optional<field_t<Record, boost::mp11::mp_at_c<Members, I>>>...> values;
  std::optional<PgError> failure;
  auto read = [&]<std::size_t K>() {
    if (failure)
      return;
    using Member = boost::mp11::mp_at_c<Members, K>;
    auto value = read_field<Record, field_t<Record, Member>>(rows, row, cols[K], column_of<Member>());
    if (value)
      std::get<K>(values).emplace(std::move(*value));
    else
      failure = std::move(value).error();
  };
  (read.template operator()<I>(), ...);
  if (failure)
    return std::unexpected(std::move(*failure));
  return Record{std::move(*std::get<I>(values))...};
}

template <class Record>
PgResultOf<Record> decode_row_at(const PgRows& rows, int row, const FieldColumns<Record>& cols) {
  return decode_fields<Record>(rows, row, cols, std::make_index_sequence<field_count<Record>>{});
}
} // namespace detail

// Decodes one row into a described record, field by field in declaration order; the first failure
// is the result and no later column is read.
template <class Record> PgResultOf<Record> decode_row(const PgRows& rows, int row) {
  return detail::decode_row_at<Record>(rows, row, detail::field_columns<Record>(rows));
}

// Every row of a statement's result, decoded in order; one failed row fails the whole list.
template <class Record> PgResultOf<std::vector<Record>> decode_rows(const PgRows& rows) {
  std::vector<Record> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  const auto cols = detail::field_columns<Record>(rows);
  for (int r = 0; r < rows.rows(); ++r) {
    auto record = QX_TRY(detail::decode_row_at<Record>(rows, r, cols));
    out.push_back(std::move(record));
  }
  return out;
}

// Decodes the rows of one statement into records, looking the columns up once, on its first row.
template <class Record> struct RecordDecoder {
  std::optional<detail::FieldColumns<Record>> columns;
  PgResultOf<Record> operator()(const PgRows& rows, int row = 0) {
    if (!columns)
      columns = detail::field_columns<Record>(rows);
    return detail::decode_row_at<Record>(rows, row, *columns);
  }
};

namespace detail {
// What a row stream's rows are handed to, one at a time: a reference to a callable that takes a row
// and answers whether it was taken. The callable must outlive the read.
class RowSink {
public:
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, RowSink>)
      RowSink(F& take) // NOLINT(google-explicit-constructor): passed as the callable itself
      : object_(&take), call_([](void* object, const PgRows& row) { return (*static_cast<F*>(object))(row); }) {}
  PgResultOf<void> operator()(const PgRows& row) const { return call_(object_, row); }

private:
  void* object_;
  PgResultOf<void> (*call_)(void*, const PgRows&);
};

// Reads a row stream to its end, handing each row to `take` as it arrives. The first failure, of the
// statement or of `take`, is the result; the rest of the statement is then read, so the connection
// is ready for its next statement. One coroutine for every row type: the typed callers below only
// decode.
asio::awaitable<PgResultOf<void>> read_rows(PgResultOf<PgRowStream> opened, RowSink take);

// Each row's value, as `decode` makes it, appended to `out`: what read_rows hands a list's rows to.
template <class Value, class Decode = RecordDecoder<Value>> struct Collect {
  Decode decode;
  std::vector<Value> out;
  PgResultOf<void> operator()(const PgRows& row) {
    auto value = decode(row);
    if (!value)
      return std::unexpected(std::move(value).error());
    out.push_back(std::move(*value));
    return {};
  }
};
} // namespace detail

// Reads a row stream to its end, `decode` turning each row into a value as it arrives. The first
// failure, of the statement or of a row's decoding, is the result; what was gathered is dropped and
// the rest of the statement is read, so the connection is ready for its next statement.
template <class Value, class Decode>
asio::awaitable<PgResultOf<std::vector<Value>>> read_all(PgResultOf<PgRowStream> opened, Decode decode) {
  detail::Collect<Value, Decode> collect{std::move(decode), {}};
  QX_CO_CHECK(co_await detail::read_rows(std::move(opened), collect));
  co_return std::move(collect.out);
}

// The first row, if any; no LIMIT is added to the statement.
template <class Record>
asio::awaitable<PgResultOf<std::optional<Record>>> fetch_optional_row(PgConnection& conn, std::string_view sql,
                                                                      const std::vector<PgParam>& params) {
  QX_CO_TRY(auto rows, co_await conn.query(sql, params, PgFormat::Binary));
  if (rows.rows() == 0)
    co_return std::optional<Record>{};
  QX_CO_TRY(auto record, decode_row<Record>(rows, 0));
  co_return std::optional<Record>(std::move(record));
}

} // namespace qx::database
