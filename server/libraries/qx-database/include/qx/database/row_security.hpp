#pragma once
// The two settings of a transaction that the catalog's row-level security reads: the project whose
// rows it sees (and that new rows default to), and whether it sees every project's rows. Each is
// local to its transaction; an unset or empty one means no project, no bypass.

#include <string>
#include <string_view>

namespace qx::database {

inline constexpr std::string_view project_id_setting = "app.project_id";
inline constexpr std::string_view bypass_rls_setting = "app.bypass_rls";

// The statements that set them for the rest of the transaction: the project of $1 and no bypass;
// the bypass and no project; neither.
const std::string& project_scope_statement();
const std::string& bypass_scope_statement();
const std::string& no_scope_statement();

} // namespace qx::database
