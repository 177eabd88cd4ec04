#include "qz/aiagent/services/frame.hpp"

#include <fmt/format.h>

#include "qx/queries/lookups_failure.hpp"
#include "qz/aiagent/error_codes.hpp"
#include "qz/aiagent/json_rules.hpp"

namespace qz::aiagent {

QxError not_found(std::string_view subject) {
  return QxError(
      qx::InlineError::at(qx::ApiError::NotFound, fmt::format("{} not found", subject), codes::stored_row_not_found));
}

QxError corrupt_payload(std::string_view parser_message) {
  return QxError(qx::InlineError::at(qx::ApiError::InternalError,
                                     fmt::format("corrupt stored payload: {}", parser_message),
                                     codes::corrupt_stored_payload));
}

Result<PayloadRead> payload_read(std::string_view stored) {
  boost::system::error_code ec;
  boost::json::value value = parse_stored(stored, ec);
  if (ec)
    return std::unexpected(corrupt_payload(ec.message()));
  return PayloadRead{std::move(value)};
}

QxError store_failure(std::string_view data_access_name, qx::database::PgError failure) {
  return qx::queries::statement_failure(data_access_name, std::move(failure));
}

boost::asio::awaitable<Result<std::uint64_t>> store_run(qx::database::PgConnection& conn,
                                                        std::string_view data_access_name, std::string_view sql,
                                                        const std::vector<qx::database::PgParam>& params) {
  auto done = co_await conn.query(sql, params);
  if (!done)
    co_return std::unexpected(store_failure(data_access_name, std::move(done).error()));
  co_return done->affected();
}

qx::objects::SqlStatement key_lock_statement(std::string_view table, std::string_view owner, std::string_view key) {
  qx::objects::SqlStatement statement{"SELECT pg_advisory_xact_lock(hashtextextended(", {}};
  statement.bind(qx::objects::SqlValue(fmt::format("{}\x1f{}\x1f{}", table, owner, key)));
  statement.text += ", 0))";
  return statement;
}

} // namespace qz::aiagent
