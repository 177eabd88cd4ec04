#pragma once
// The SQLSTATE codes the server tells apart, under PostgreSQL's own names for them (its errcodes.txt):
// one table, so that a code read in a log or a failure leads to its name and its readers by grep.

#include <string_view>

namespace qx::database::sql_states {

inline constexpr std::string_view feature_not_supported = "0A000";
inline constexpr std::string_view invalid_parameter_value = "22023";
inline constexpr std::string_view not_null_violation = "23502";
inline constexpr std::string_view foreign_key_violation = "23503";
inline constexpr std::string_view unique_violation = "23505";
inline constexpr std::string_view check_violation = "23514";
inline constexpr std::string_view invalid_sql_statement_name = "26000";
inline constexpr std::string_view insufficient_privilege = "42501";
inline constexpr std::string_view undefined_table = "42P01";

} // namespace qx::database::sql_states
