#pragma once
// Descriptions of the catalog's tables, indexes, views, current-table triggers and current-table
// seeding, and their rendering to SQL text.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx::schema {

// The SQL dialect statements are rendered for; the catalog only ever uses PostgreSQL.
enum class SqlBackend { Postgres };
std::string_view debug_text(SqlBackend backend); // "Postgres"

using Statements = std::vector<std::string>;

// The creates and drops of one view or trigger.
struct DerivedObjectStatements {
  Statements creates;
  Statements drops;
};

enum class SqlType { Text, Integer, BigInt, Bool, Timestamptz, Jsonb };
enum class Nullability { Unspecified, NotNull, Null };

struct ColumnDef {
  std::string name;
  SqlType type = SqlType::Text;
  Nullability nullability = Nullability::Unspecified;
  std::optional<std::string> default_text; // a text literal
  bool default_true = false;
  bool primary_key = false;
  bool unique = false;

  ColumnDef pk() const;
  ColumnDef uniq() const;
  ColumnDef defaults_to(std::string text) const;
  ColumnDef defaults_to_true() const;
};

ColumnDef not_null(std::string name, SqlType type = SqlType::Text);
ColumnDef null(std::string name, SqlType type = SqlType::Text);
ColumnDef column(std::string name, SqlType type); // neither NULL nor NOT NULL written

struct KeyConstraint {
  bool primary = true; // else UNIQUE
  std::vector<std::string> columns;
};

// Every catalog foreign key is unnamed and RESTRICT on delete and on update.
struct ForeignKey {
  std::vector<std::string> columns;
  std::string table;
  std::vector<std::string> references;
};
ForeignKey references(std::string column, std::string table); // (column) -> table (id)

struct TableDef {
  std::string name;
  bool if_not_exists = false;
  std::vector<ColumnDef> columns;
  std::vector<KeyConstraint> keys;
  std::vector<ForeignKey> foreign_keys;

  std::vector<std::string> column_names() const;
  // The current table of a history table: the same columns, `id` the primary key, the key column
  // NOT NULL UNIQUE, no foreign keys.
  TableDef current(std::string current_name, std::string_view key) const;
};

struct IndexDef {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  bool unique = false;
  std::string where = {}; // the condition of the rows a partial index holds; empty: every row
  // An index of one expression instead of the columns (which are then empty), in PostgreSQL text.
  std::string expression = {};
};

struct ViewDef {
  std::string name;
  std::string select; // PostgreSQL text
};

struct CurrentUpsert {
  std::string name;
  std::vector<std::string> columns;
  std::string history;
  std::string current;
  std::string key;
};
struct NewerWinsUpsert {
  std::string name;
  std::vector<std::string> columns;
  std::string history;
  std::string current;
  std::string key;
  std::string order;
  std::string tie_break;
};
struct StickyTerminalStatus {
  std::string name;
  std::string table;
  std::string status;
  std::vector<std::string> codes;
};
struct InsertOnly {
  std::string name;
  std::string table;
};
using TriggerDef = std::variant<CurrentUpsert, NewerWinsUpsert, StickyTerminalStatus, InsertOnly>;

// Fills a current table from its history table: per key the row with the latest order value, ties
// to the greatest id.
struct SeedCurrentDef {
  std::vector<std::string> columns;
  std::string current;
  std::string history;
  std::string key;
  std::string order;
};

// The usual triggers and seeding of a history table and its current table.
CurrentUpsert current_upsert(const TableDef& history, std::string_view current, std::string_view key);
NewerWinsUpsert newer_wins_upsert(const TableDef& history, std::string_view current, std::string_view key,
                                  std::string_view order);
InsertOnly insert_only(std::string_view table);
SeedCurrentDef seed_current_of(const TableDef& history, std::string_view current, std::string_view key,
                               std::string_view order);

std::string quote(std::string_view identifier); // "name", inner double quotes doubled

std::string render_table(const TableDef& table, SqlBackend backend);
std::string render_index(const IndexDef& index, SqlBackend backend);
DerivedObjectStatements render_views(const ViewDef& view, SqlBackend backend);
DerivedObjectStatements render_triggers(const TriggerDef& trigger, SqlBackend backend);
Statements render_rls(std::string_view table);
std::string render_seed_current(const SeedCurrentDef& seed, SqlBackend backend);

} // namespace qx::schema
