/*
 * Decodes values that arrive in PostgreSQL's binary format and words the errors for those that do
 * not fit. The converters report failure as a bare reason string; column_decode can wrap such a
 * reason in a PgError of kind Decode that names the column. read_rows pulls rows from an opened
 * stream one at a time and hands them to a callback until the stream ends or something fails.
 */
#include "qx/database/row.hpp"

#include <fmt/format.h>

#include "qx/objects/versions.hpp"

namespace qx::database {

// An OID with no case here still yields its number, so a type_mismatch message can identify the
// column's type.
std::string sql_type_name(std::uint32_t oid) {
  switch (oid) {
  case oid::boolean: return "BOOL";
  case oid::name: return "NAME";
  case oid::int8: return "INT8";
  case oid::int2: return "INT2";
  case oid::int4: return "INT4";
  case oid::text: return "TEXT";
  case oid::json: return "JSON";
  case oid::unknown: return "UNKNOWN";
  case oid::numeric: return "NUMERIC";
  case oid::bpchar: return "BPCHAR";
  case oid::varchar: return "VARCHAR";
  case oid::timestamp: return "TIMESTAMP";
  case oid::timestamptz: return "TIMESTAMPTZ";
  case oid::jsonb: return "JSONB";
  default: return fmt::format("OID {}", oid);
  }
}

bool is_text_type(std::uint32_t oid) {
  return oid == oid::text || oid == oid::varchar || oid == oid::bpchar || oid == oid::name || oid == oid::unknown;
}

std::expected<objects::UtcDateTime, std::string> timestamptz_from_binary(Stored s) {
  // The length is checked before big_endian reads the eight bytes.
  if (s.size() != 8)
    return std::unexpected(fmt::format("invalid timestamp of {} bytes", s.size()));
  // 2000-01-01T00:00:00Z in Unix microseconds.
  constexpr std::int64_t epoch_2000_us = 946'684'800'000'000;
  const std::int64_t us = detail::big_endian<std::int64_t>(s);
  // An infinite time (stored by hand, or by an older server) reads as the latest or the earliest time
  // there is, which orders the same way, so that it cannot make its rows unreadable.
  if (us == INT64_MAX)
    return objects::UtcDateTime(std::chrono::milliseconds(objects::max_utc_millis));
  if (us == INT64_MIN)
    return objects::UtcDateTime(std::chrono::milliseconds(objects::min_utc_millis));
  // The infinities have to be handled before this sum: INT64_MAX would overflow into an error,
  // while INT64_MIN would pass as an ordinary time. For example, us = 0 gives 946684800000000 (the
  // start of 2000) and us = -946684800000000 gives 0, the Unix epoch.
  std::int64_t unix_us = 0;
  if (__builtin_add_overflow(us, epoch_2000_us, &unix_us))
    return std::unexpected("timestamp out of range");
  return objects::UtcDateTime(std::chrono::microseconds(unix_us));
}

std::expected<std::string_view, std::string> jsonb_text(Stored s) {
  if (s.empty())
    return std::unexpected("empty JSONB value");
  // The first byte is the format version and the JSON text follows it: the bytes 01 7B 7D give
  // "{}". The result is a view, so the bytes behind it must outlive it.
  if (s[0] != 1)
    return std::unexpected(fmt::format("unsupported JSONB format version {}", static_cast<int>(s[0])));
  return s.substr(1);
}

std::expected<objects::TableVersions, std::string> ColumnType<objects::TableVersions>::convert(Stored s) {
  auto v = objects::parse_versions_expression(s);
  if (!v)
    return std::unexpected(v.error().message());
  return std::move(*v);
}

namespace detail {
PgError column_not_found(std::string_view label) {
  return PgError{PgError::Kind::Decode, fmt::format("no column found for name: {}", label), {}, std::string(label)};
}

PgError column_decode(std::string_view label, std::string source) {
  return PgError{PgError::Kind::Decode,
                 fmt::format("error occurred while decoding column \"{}\": {}", label, source),
                 {},
                 std::string(label)};
}

std::string type_mismatch(const std::string& path, std::string_view own_sql_type, std::uint32_t column_oid) {
  return fmt::format("mismatched types; value type `{}` (as SQL type `{}`) is not compatible with SQL type `{}`", path,
                     own_sql_type, sql_type_name(column_oid));
}
} // namespace detail

namespace detail {

asio::awaitable<PgResultOf<void>> read_rows(PgResultOf<PgRowStream> opened, RowSink take) {
  if (!opened)
    co_return std::unexpected(std::move(opened).error());
  for (;;) {
    QX_CO_TRY(auto row, co_await opened->next());
    if (!row)
      break;
    // A refused row stops the reading early, so the stream is closed first. The outcome of close
    // is dropped so that the caller gets the callback's own error.
    if (auto taken = take(*row); !taken) {
      (void)co_await opened->close();
      co_return std::unexpected(std::move(taken).error());
    }
  }
  co_return PgResultOf<void>{};
}

} // namespace detail

} // namespace qx::database
