/*
 * Turns descriptions of tables, indexes, views, triggers, row policies and seeds into PostgreSQL
 * statements. The first half builds descriptions: columns, foreign keys, and the trigger and seed
 * definitions derived from a history table. The render functions then turn each description into
 * text, sharing the small quoting and list helpers between them. Nothing here runs SQL; the caller
 * executes the returned statements. Trigger text takes names unquoted while tables, indexes and
 * seeds quote theirs, so names used in both must mean the same either way.
 */
#include "qx/schema/render.hpp"

#include <fmt/format.h>

#include "qx/common/panic.hpp"
#include "qx/database/row_security.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::schema {

std::string_view debug_text(SqlBackend) { return "Postgres"; }

// This and the three modifiers below change a copy, so they chain on a temporary, as in
// not_null("id", SqlType::Text).pk(), and leave the original column as it was.
ColumnDef ColumnDef::pk() const {
  auto c = *this;
  c.primary_key = true;
  return c;
}
ColumnDef ColumnDef::uniq() const {
  auto c = *this;
  c.unique = true;
  return c;
}
ColumnDef ColumnDef::defaults_to(std::string text) const {
  auto c = *this;
  c.default_text = std::move(text);
  return c;
}
ColumnDef ColumnDef::defaults_to_true() const {
  auto c = *this;
  c.default_true = true;
  return c;
}

namespace {
ColumnDef make_column(std::string name, SqlType type, Nullability nullability) {
  ColumnDef c;
  c.name = std::move(name);
  c.type = type;
  c.nullability = nullability;
  return c;
}
} // namespace

ColumnDef not_null(std::string name, SqlType type) { return make_column(std::move(name), type, Nullability::NotNull); }
ColumnDef null(std::string name, SqlType type) { return make_column(std::move(name), type, Nullability::Null); }
// Renders neither NULL nor NOT NULL, which PostgreSQL treats as nullable.
ColumnDef column(std::string name, SqlType type) {
  return make_column(std::move(name), type, Nullability::Unspecified);
}

ForeignKey references(std::string column, std::string table) { return {{std::move(column)}, std::move(table), {"id"}}; }

std::vector<std::string> TableDef::column_names() const {
  std::vector<std::string> names;
  for (const auto& c : columns)
    names.push_back(c.name);
  return names;
}

// Only the columns carry over from the history table. The key becomes NOT NULL and UNIQUE because
// the upserts' ON CONFLICT (key) needs a unique constraint to match.
TableDef TableDef::current(std::string current_name, std::string_view key) const {
  TableDef t{std::move(current_name), false, columns, {}, {}};
  for (auto& c : t.columns)
    if (c.name == key) {
      c.nullability = Nullability::NotNull;
      c.unique = true;
    }
  return t;
}

// The trigger is named after the history table, and newer_wins_upsert builds the same name, so a
// history table can carry one of the two, not both.
CurrentUpsert current_upsert(const TableDef& history, std::string_view current, std::string_view key) {
  return {history.name + "__maintain_current", history.column_names(), history.name, std::string(current),
          std::string(key)};
}

// Ties on `order` are settled by "id", so the history table needs a column of that name.
NewerWinsUpsert newer_wins_upsert(const TableDef& history, std::string_view current, std::string_view key,
                                  std::string_view order) {
  return {history.name + "__maintain_current",
          history.column_names(),
          history.name,
          std::string(current),
          std::string(key),
          std::string(order),
          "id"};
}

InsertOnly insert_only(std::string_view table) { return {std::string(table) + "__immutable", std::string(table)}; }

SeedCurrentDef seed_current_of(const TableDef& history, std::string_view current, std::string_view key,
                               std::string_view order) {
  return {history.column_names(), std::string(current), history.name, std::string(key), std::string(order)};
}

std::string quote(std::string_view identifier) { return objects::quote_sql(identifier, '"'); }

namespace {

std::string_view type_text(SqlType type) {
  switch (type) {
  case SqlType::Text: return "text";
  case SqlType::Integer: return "integer";
  case SqlType::BigInt: return "bigint";
  case SqlType::Bool: return "bool";
  case SqlType::Timestamptz: return "timestamp with time zone";
  case SqlType::Jsonb: return "jsonb";
  }
  // Reached only by a value without a case above.
  return "text";
}

// Doubles single quotes, so it's becomes 'it''s'.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += '\'';
    out += c;
  }
  return out + '\'';
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty())
      out += ", ";
    out += quote(n);
  }
  return out;
}

// Names stay unquoted and the prefix goes on each one: a and b with "NEW." give "NEW.a, NEW.b".
std::string joined(const std::vector<std::string>& items, std::string_view prefix = {}) {
  std::string out;
  for (const auto& n : items) {
    if (!out.empty())
      out += ", ";
    out += prefix;
    out += n;
  }
  return out;
}

std::string column_text(const ColumnDef& c) {
  std::string out = quote(c.name) + " " + std::string(type_text(c.type));
  if (c.nullability == Nullability::NotNull)
    out += " NOT NULL";
  else if (c.nullability == Nullability::Null)
    out += " NULL";
  // A text default wins over default_true and is written as a quoted literal, whatever the
  // column's type.
  if (c.default_text)
    out += " DEFAULT " + literal(*c.default_text);
  else if (c.default_true)
    out += " DEFAULT TRUE";
  if (c.primary_key)
    out += " PRIMARY KEY";
  if (c.unique)
    out += " UNIQUE";
  return out;
}

// Leaves the $$ body open after BEGIN; each caller must close it with END and the language. The
// _fn suffix has to match the one in trigger_statement.
std::string function_head(const std::string& name) {
  return "CREATE OR REPLACE FUNCTION " + name + "_fn() RETURNS TRIGGER AS $$\nBEGIN\n";
}

std::string trigger_statement(const std::string& trigger, std::string_view when, const std::string& table,
                              const std::string& function) {
  return fmt::format("CREATE TRIGGER {} {} ON {}\nFOR EACH ROW EXECUTE FUNCTION {}_fn()", trigger, when, table,
                     function);
}

// Copies the new history row into the current table. The key is left out of the assignments since
// the conflict already matched on it: columns id, k, v with key k give "id = EXCLUDED.id, v =
// EXCLUDED.v". At least one other column is needed, or SET would be empty. The text has no closing
// semicolon, so a caller can append a WHERE.
template <class Upsert> std::string upsert_insert(const Upsert& u) {
  std::string assignments;
  for (const auto& c : u.columns) {
    if (c == u.key)
      continue;
    if (!assignments.empty())
      assignments += ", ";
    assignments += c + " = EXCLUDED." + c;
  }
  return fmt::format("  INSERT INTO {} ({}) VALUES ({})\n  ON CONFLICT ({}) DO UPDATE SET {}", u.current,
                     joined(u.columns), joined(u.columns, "NEW."), u.key, assignments);
}

// Each overload returns the create statements and the matching drops. The drops remove only
// triggers; a function left behind is replaced by CREATE OR REPLACE, but CREATE TRIGGER fails if
// its trigger still exists.
struct TriggerRenderer {
  DerivedObjectStatements operator()(const CurrentUpsert& u) const {
    return {{function_head(u.name) + upsert_insert(u) + ";\n  RETURN NEW;\nEND;\n$$ LANGUAGE plpgsql",
             trigger_statement(u.name, "AFTER INSERT", u.history, u.name)},
            {"DROP TRIGGER IF EXISTS " + u.name + " ON " + u.history}};
  }
  DerivedObjectStatements operator()(const NewerWinsUpsert& u) const {
    // Both comparisons are strict, so an older or identical row leaves the current one alone. With
    // order 5 and tie-break b stored, (5, a) is ignored and (5, c) replaces it.
    auto body = function_head(u.name) + upsert_insert(u) +
                fmt::format("\n  WHERE EXCLUDED.{0} > {2}.{0}\n     OR (EXCLUDED.{0} = {2}.{0}\n         AND "
                            "EXCLUDED.{1} > {2}.{1});\n  RETURN NEW;\nEND;\n$$ LANGUAGE plpgsql",
                            u.order, u.tie_break, u.current);
    return {{body, trigger_statement(u.name, "AFTER INSERT", u.history, u.name)},
            {"DROP TRIGGER IF EXISTS " + u.name + " ON " + u.history}};
  }
  DerivedObjectStatements operator()(const StickyTerminalStatus& s) const {
    std::string codes;
    for (const auto& c : s.codes) {
      if (!codes.empty())
        codes += ", ";
      codes += literal(c);
    }
    // Writing the same terminal status again passes; only a change away from it raises. The list
    // must hold at least one code, because IN () is not valid SQL.
    auto body = function_head(s.name) +
                fmt::format("  IF OLD.{0} IN ({1}) AND NEW.{0} != OLD.{0} THEN\n    RAISE EXCEPTION '{2}.{0} is "
                            "sticky in terminal state';\n  END IF;\n  RETURN NEW;\nEND;\n$$ LANGUAGE plpgsql",
                            s.status, codes, s.table);
    return {{body, trigger_statement(s.name, "BEFORE UPDATE OF " + s.status, s.table, s.name)},
            {"DROP TRIGGER IF EXISTS " + s.name + " ON " + s.table}};
  }
  DerivedObjectStatements operator()(const InsertOnly& g) const {
    // No RETURN is needed because the function always raises. Both triggers share it, hence their
    // separate suffixes.
    auto body =
        function_head(g.name) + "  RAISE EXCEPTION '" + g.table + " is insert-only';\nEND;\n$$ LANGUAGE plpgsql";
    return {{body, trigger_statement(g.name + "_no_update", "BEFORE UPDATE", g.table, g.name),
             trigger_statement(g.name + "_no_delete", "BEFORE DELETE", g.table, g.name)},
            {"DROP TRIGGER IF EXISTS " + g.name + "_no_update ON " + g.table,
             "DROP TRIGGER IF EXISTS " + g.name + "_no_delete ON " + g.table}};
  }
};

} // namespace

std::string render_table(const TableDef& t, SqlBackend) {
  std::vector<std::string> items;
  for (const auto& c : t.columns)
    items.push_back(column_text(c));
  for (const auto& k : t.keys)
    items.push_back((k.primary ? "PRIMARY KEY (" : "UNIQUE (") + quoted_list(k.columns) + ")");
  for (const auto& f : t.foreign_keys)
    items.push_back("FOREIGN KEY (" + quoted_list(f.columns) + ") REFERENCES " + quote(f.table) + " (" +
                    quoted_list(f.references) + ") ON DELETE RESTRICT ON UPDATE RESTRICT");
  return "CREATE TABLE " + std::string(t.if_not_exists ? "IF NOT EXISTS " : "") + quote(t.name) + " ( " +
         joined(items) + " )";
}

std::string render_index(const IndexDef& i, SqlBackend) {
  // An expression takes precedence over the columns and gets its own parentheses, which PostgreSQL
  // requires for anything but a plain function call.
  return "CREATE " + std::string(i.unique ? "UNIQUE " : "") + "INDEX " + quote(i.name) + " ON " + quote(i.table) +
         " (" + (i.expression.empty() ? quoted_list(i.columns) : "(" + i.expression + ")") + ")" +
         (i.where.empty() ? std::string() : " WHERE " + i.where);
}

DerivedObjectStatements render_views(const ViewDef& v, SqlBackend) {
  // With security_invoker the underlying tables' permissions and row policies are checked for the
  // querying user instead of the view's owner.
  return {{"CREATE VIEW " + v.name + " WITH (security_invoker = true) AS " + v.select},
          {"DROP VIEW IF EXISTS " + v.name}};
}

DerivedObjectStatements render_triggers(const TriggerDef& trigger, SqlBackend) {
  // An alternative added to TriggerDef without an overload in TriggerRenderer fails to compile
  // here.
  return std::visit(TriggerRenderer{}, trigger);
}

Statements render_rls(std::string_view t) {
  // The second argument makes current_setting return NULL for an unknown setting instead of
  // raising. With neither setting present the condition is NULL, so no row is visible or writable.
  const std::string condition =
      fmt::format("current_setting('{}', true) = 'on' OR project_id = current_setting('{}', true)",
                  database::bypass_rls_setting, database::project_id_setting);
  // FORCE extends the policy to the table's owner, whom ENABLE alone exempts. USING filters the
  // existing rows, WITH CHECK the written ones.
  return {
      fmt::format("ALTER TABLE {} ALTER COLUMN project_id SET DEFAULT NULLIF(current_setting('{}', true), '')", t,
                  database::project_id_setting),
      fmt::format("ALTER TABLE {} ENABLE ROW LEVEL SECURITY", t),
      fmt::format("ALTER TABLE {} FORCE ROW LEVEL SECURITY", t),
      fmt::format("CREATE POLICY project_isolation ON {} USING ({}) WITH CHECK ({})", t, condition, condition),
  };
}

std::string render_seed_current(const SeedCurrentDef& s, SqlBackend) {
  // The INSERT's column list and the ranked SELECT's are the one list of the description.
  const auto& insert_columns = s.columns;
  const auto& select_columns = s.columns;
  if (insert_columns.size() != select_columns.size())
    common::panic("seed INSERT columns match the ranked SELECT by construction");
  const std::string columns = quoted_list(select_columns);
  // Ranks each key's history rows and inserts the first. For one key, rows (5, a), (5, c) and (3,
  // z) by order and id yield (5, c), the same winner as the newer-wins trigger. The outer SELECT
  // names the columns so that rn stays out of the insert.
  return fmt::format("INSERT INTO {} ({}) SELECT {} FROM (SELECT {}, row_number() OVER (PARTITION BY {} ORDER BY {} "
                     "DESC, {} DESC) AS {} FROM {}) AS {} WHERE {} = 1",
                     quote(s.current), quoted_list(insert_columns), columns, columns, quote(s.key), quote(s.order),
                     quote("id"), quote("rn"), quote(s.history), quote("ranked"), quote("rn"));
}

} // namespace qx::schema
