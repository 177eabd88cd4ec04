#pragma once
// The agent store's schema: nine tables and 27 indexes, in a fixed order, and their statements.
// Nothing else: no views, triggers, row-level security, seed rows, checks or foreign keys. Tables
// are not qualified by a schema; they resolve through the search path of the store's connections.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/schema/render.hpp"

namespace qz::aiagent {

using qx::schema::SqlBackend;
using Statements = std::vector<std::string>;

enum class ColumnSql : std::uint8_t { Identity, Text, Integer, BigInt, Timestamptz, Bool };

struct StoreColumn {
  std::string_view name;
  ColumnSql type;
  bool nullable = false;
  std::optional<std::string_view> default_sql; // an SQL literal
};

struct StoreTable {
  std::string_view name;
  std::vector<StoreColumn> columns; // "id" first, "enabled" last
};

struct StoreIndex {
  std::string_view name;
  std::string_view table;
  std::vector<std::string_view> columns;
  bool unique = false;
};

// The nine tables, each created IF NOT EXISTS, in creation order.
const std::vector<StoreTable>& agent_store_schema_tables();
const std::vector<StoreIndex>& agent_store_schema_indexes();

std::string render_table(const StoreTable& table, SqlBackend backend);
std::string render_index(const StoreIndex& index, SqlBackend backend);

// The nine CREATE TABLE statements, then (separately) the 27 CREATE INDEX statements.
Statements collect_tables(SqlBackend backend);
Statements collect_indexes(SqlBackend backend);

} // namespace qz::aiagent
