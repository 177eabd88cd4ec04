/*
 * Builds the set_config statements that give a transaction its row security scope, each formatted
 * on first use and then shared by reference.
 */
#include "qx/database/row_security.hpp"

#include <fmt/format.h>

namespace qx::database {

// The final true limits a setting to the current transaction. All three statements write both
// settings, so a later scope replaces an earlier one completely.
const std::string& project_scope_statement() {
  static const std::string statement = fmt::format("SELECT set_config('{}', $1, true), set_config('{}', 'off', true)",
                                                   project_id_setting, bypass_rls_setting);
  return statement;
}

const std::string& bypass_scope_statement() {
  static const std::string statement = fmt::format("SELECT set_config('{}', 'on', true), set_config('{}', '', true)",
                                                   bypass_rls_setting, project_id_setting);
  return statement;
}

const std::string& no_scope_statement() {
  static const std::string statement = fmt::format("SELECT set_config('{}', '', true), set_config('{}', '', true)",
                                                   bypass_rls_setting, project_id_setting);
  return statement;
}

} // namespace qx::database
