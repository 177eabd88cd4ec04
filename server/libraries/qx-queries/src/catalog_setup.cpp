/*
 * Builds two parameterised catalog statements; the caller's strings are moved in as bind values
 * and never spliced into the SQL text.
 */
#include "qx/queries/catalog_setup.hpp"

#include <utility>

namespace qx::queries {

TextStatement catalog_system_table_in(std::string schema) {
  return {"SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
          "c.relname = 'quorilex_system'",
          {std::move(schema)}};
}

TextStatement transaction_setting(std::string name, std::string value) {
  // The true makes the setting local to the current transaction.
  return {"SELECT set_config($1, $2, true)", {std::move(name), std::move(value)}};
}

} // namespace qx::queries
