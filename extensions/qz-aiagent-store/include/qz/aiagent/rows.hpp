#pragma once
// Rows of the agent store into its stored records. Columns are found by name, so a statement may
// return them in any order and more of them; the fields are read in member order and the first
// failing field fails the row (column not found, a type the field does not accept, an unexpected
// NULL, or a text that is not an identifier).

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/row.hpp"
#include "qz/aiagent/records.hpp"

namespace qz::aiagent {

namespace database = qx::database;

// The first row of the statement, if any; a failure is reported under the data-access name of the
// statement's table.
template <class Dao>
boost::asio::awaitable<Result<std::optional<Dao>>>
fetch_optional_dao(database::PgConnection& conn, std::string_view data_access_name, std::string_view sql,
                   const std::vector<database::PgParam>& params);

#define QZ_AIAGENT_DECODERS(Dao)                                                                                       \
  extern template boost::asio::awaitable<Result<std::optional<Dao>>> fetch_optional_dao<Dao>(                          \
      database::PgConnection&, std::string_view, std::string_view, const std::vector<database::PgParam>&);
QZ_AIAGENT_DECODERS(SkillTranscriptDao)
#undef QZ_AIAGENT_DECODERS

} // namespace qz::aiagent
