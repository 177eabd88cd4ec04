#include "qx/queries/logic_id_seeds.hpp"

#include <vector>

#include <fmt/format.h>

#include "qx/database/row_security.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/schema/query_ids.hpp"

namespace qx::queries {

boost::asio::awaitable<database::PgResultOf<void>> bypass_row_security(database::PgConnection& conn) {
  // At once, not deferred to the first read: a refusal is the bypass's own.
  auto done = co_await conn.query(database::bypass_scope_statement());
  if (!done)
    co_return std::unexpected(std::move(done).error());
  co_return database::PgResultOf<void>{};
}

boost::asio::awaitable<database::PgResultOf<std::optional<std::string>>>
newest_logic_id(database::PgConnection& conn, std::string_view key, std::string_view table) {
  const std::string id = schema::ids::quoted("id");
  const std::string sql =
      fmt::format("SELECT {0} FROM {1} WHERE {0} ~ $1 ORDER BY substr({0}, {2}, 8) DESC, substr({0}, {3})::numeric "
                  "DESC LIMIT 1",
                  id, schema::ids::quoted(table), key.size() + 1, key.size() + 10);
  const std::vector<database::PgParam> params{objects::logic_id_seed_pattern(key)};
  auto rows = co_await conn.query(sql, params);
  if (!rows)
    co_return std::unexpected(std::move(rows).error());
  if (rows->rows() == 0 || rows->is_null(0, 0))
    co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(rows->value(0, 0)));
}

} // namespace qx::queries
