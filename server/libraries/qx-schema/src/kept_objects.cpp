/*
 * Both functions only query the catalog: one compares a table's comment with a definition, the
 * other builds DROP TRIGGER statements as text, which the caller must run before creating triggers
 * of the same names.
 */
#include "kept_objects.hpp"

#include <string>
#include <vector>

namespace qx::schema {

boost::asio::awaitable<database::PgResultOf<bool>> holds_definition(database::PgConnection& tx, std::string_view table,
                                                                    std::string_view definition) {
  const std::vector<database::PgParam> params{std::string(table)};
  // to_regclass gives null for a missing table, where a ::regclass cast would raise an error, so a
  // new catalog simply yields false below.
  QX_CO_TRY(auto held, co_await tx.query("SELECT obj_description(to_regclass($1), 'pg_class')", params));
  co_return held.rows() == 1 && !held.is_null(0, 0) && held.value(0, 0) == definition;
}

boost::asio::awaitable<database::PgResultOf<database::Statements>> trigger_drops(database::PgConnection& tx,
                                                                                 std::string_view escaped_prefix) {
  // metrics\_changes\_ becomes metrics\_changes\_%, which matches metrics_changes_of_runs;
  // unescaped, each _ would match any character.
  const std::vector<database::PgParam> params{std::string(escaped_prefix) + "%"};
  // The drops name tables without their schema, hence the limit to the current one.
  QX_CO_TRY(auto earlier,
            co_await tx.query("SELECT format('DROP TRIGGER %I ON %I', t.tgname, c.relname) FROM pg_trigger AS t JOIN "
                              "pg_class AS c ON c.oid = t.tgrelid WHERE c.relnamespace = "
                              "current_schema()::regnamespace AND t.tgname LIKE $1",
                              params));
  database::Statements out;
  for (int r = 0; r < earlier.rows(); ++r)
    out.emplace_back(earlier.value(r, 0));
  co_return out;
}

} // namespace qx::schema
