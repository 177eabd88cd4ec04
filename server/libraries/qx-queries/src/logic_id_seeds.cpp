/*
 * Builds SQL text without running it, including the lookup of a table's highest id matching a
 * key's pattern.
 */
#include "qx/queries/logic_id_seeds.hpp"

#include <fmt/format.h>

#include "qx/database/row_security.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/schema/query_ids.hpp"

namespace qx::queries {

TextStatement bypass_row_security() { return {database::bypass_scope_statement(), {}}; }

TextStatement newest_logic_id(std::string_view key, std::string_view table) {
  const std::string id = schema::ids::quoted("id");
  // Positions count from 1: a 3-character key puts the 8-character part at 4 to 11, skips 12 and
  // casts the rest from 13, so 10 ranks above 9.
  return {fmt::format("SELECT {0} FROM {1} WHERE {0} ~ $1 ORDER BY substr({0}, {2}, 8) DESC, substr({0}, {3})::numeric "
                      "DESC LIMIT 1",
                      id, schema::ids::quoted(table), key.size() + 1, key.size() + 10),
          {objects::logic_id_seed_pattern(key)}};
}

} // namespace qx::queries
