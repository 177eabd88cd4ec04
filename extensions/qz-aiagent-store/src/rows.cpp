#include "qz/aiagent/rows.hpp"

#include "qx/queries/lookups_failure.hpp"

namespace qz::aiagent {

template <class Dao>
boost::asio::awaitable<Result<std::optional<Dao>>>
fetch_optional_dao(database::PgConnection& conn, std::string_view data_access_name, std::string_view sql,
                   const std::vector<database::PgParam>& params) {
  auto row = co_await database::fetch_optional_row<Dao>(conn, sql, params);
  if (!row)
    co_return std::unexpected(qx::queries::statement_failure(data_access_name, std::move(row).error()));
  co_return std::move(*row);
}

#define QZ_AIAGENT_DECODERS(Dao)                                                                                       \
  template boost::asio::awaitable<Result<std::optional<Dao>>> fetch_optional_dao<Dao>(                                 \
      database::PgConnection&, std::string_view, std::string_view, const std::vector<database::PgParam>&);
QZ_AIAGENT_DECODERS(SkillTranscriptDao)
#undef QZ_AIAGENT_DECODERS

} // namespace qz::aiagent
