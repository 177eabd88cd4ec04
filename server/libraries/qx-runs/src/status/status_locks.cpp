#include "qx/runs/status/status_locks.hpp"

#include <utility>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/statement.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {
using queries::Sql;

// Namespaces of the two-key advisory locks; the second key is the hash of the id's text.
constexpr std::int64_t attempt_locks = 0x5157;
constexpr std::int64_t execution_locks = 0x5159;

template <class Id> std::vector<std::string> id_texts(std::span<const Id> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const Id& id : ids)
    out.emplace_back(id.text());
  return out;
}

// SELECT pg_advisory_xact_lock(namespace, key) for each distinct key of `keys`, lowest key first.
Sql lock_each(std::int64_t space, Sql keys) {
  return Sql("SELECT pg_advisory_xact_lock(") + Sql::integer(space) + ", \"keys\".\"k\") FROM (SELECT DISTINCT " +
         keys + " ORDER BY 1) AS \"keys\"";
}

asio::awaitable<Result<void>> take(StatusLockConnection& db, std::string_view entity, const Sql& sql) {
  const objects::SqlStatement statement = sql.statement();
  QX_CO_CHECK(co_await database::execute_of(db, entity, statement));
  co_return Result<void>{};
}

// hashtext(x) AS "k" FROM unnest($1::text[]) AS x
Sql hashed_texts(const std::vector<std::string>& texts) {
  return Sql("hashtext(\"x\") AS \"k\" FROM unnest(CAST(") + Sql::value(text_array_value(texts)) +
         " AS text[])) AS \"x\"";
}
} // namespace

objects::SqlValue text_array_value(std::span<const std::string> items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return objects::SqlValue(std::in_place_type<std::string>, std::move(out));
}

asio::awaitable<Result<void>> lock_executions(StatusLockConnection& db,
                                              std::span<const objects::ExecutionId> executions) {
  if (executions.empty())
    co_return Result<void>{};
  const Sql sql = lock_each(execution_locks, hashed_texts(id_texts(executions)));
  co_return co_await take(db, "Execution", sql);
}

asio::awaitable<Result<void>> lock_attempts_with_executions(StatusLockConnection& db,
                                                            std::span<const objects::PhysicalFunctionRunId> attempts) {
  if (attempts.empty())
    co_return Result<void>{};
  const std::vector<std::string> texts = id_texts(attempts);
  // One statement: the attempts' keys first, then their executions', each set lowest key first.
  const Sql keys = Sql("SELECT DISTINCT 1 AS \"o\", ") + Sql::integer(attempt_locks) + " AS \"ns\", " +
                   hashed_texts(texts) + " UNION SELECT DISTINCT 2, " + Sql::integer(execution_locks) +
                   ", hashtext(\"execution_id\") FROM \"physical_function_runs\" WHERE \"id\" = ANY(CAST(" +
                   Sql::value(text_array_value(texts)) + " AS text[])) ORDER BY 1, 3";
  const Sql sql = Sql("SELECT pg_advisory_xact_lock(\"keys\".\"ns\", \"keys\".\"k\") FROM (") + keys + ") AS \"keys\"";
  co_return co_await take(db, "Physical Function Run", sql);
}

} // namespace qx::runs
