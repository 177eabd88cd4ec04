#pragma once
// Column and table references of the agent store's statements, found through the record kinds'
// column enumerations, and the conditions that keep a statement to one owner's rows: owner = the
// caller, then a thread or a session. Columns are bare names; the tables resolve in the agent
// store's schema through the connection's search path.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/queries/statement.hpp"
#include "qz/aiagent/records.hpp"

namespace qz::aiagent {

namespace queries = qx::queries;

// Comparisons that must all hold, in the order added.
class Conjunction {
public:
  Conjunction& add(queries::Sql comparison) {
    parts_.push_back(std::move(comparison));
    return *this;
  }
  const std::vector<queries::Sql>& parts() const { return parts_; }
  queries::Sql sql() const { return queries::all_of(parts_); }

private:
  std::vector<queries::Sql> parts_;
};

// Member 0 of a kind: its table, without schema or alias.
template <class Dao> constexpr std::string_view table_ref() { return DaoKind<Dao>::table; }
// A member from 1 on: the bare column name.
template <class Dao> queries::Sql column_ref(columns_of<Dao> member) {
  return queries::Sql::ident(dao_member_name<Dao>(member));
}

// The member of the table whose field holds values of the type (an optional field: the optional
// type), or none. Each type is held by at most one column of a table.
std::optional<std::size_t> dao_column_of_type_thread(objects::TypeId type);
std::optional<std::size_t> dao_column_of_type_message(objects::TypeId type);
std::optional<std::size_t> dao_column_of_type_llm_session_item(objects::TypeId type);
std::optional<std::size_t> dao_column_of_type_subagent_history(objects::TypeId type);

// A text as a bound statement value.
queries::Sql text_value(std::string_view text);
// The caller's id as its statement value: its 26-character text.
queries::Sql user_id_value(const UserId& user);

// column = value: the owners' column found by the table's type lookup (a type the table does not
// hold fails with SqlError 5001 naming the type and the table), the thread and session columns fixed.
Result<Conjunction> dao_filter_thread_owner(const UserId& owner);
Result<Conjunction> dao_filter_message_owner(const UserId& owner);
Result<Conjunction> dao_filter_message_thread(const ThreadId& thread);
Result<Conjunction> dao_filter_session_item_owner(const UserId& owner);
Result<Conjunction> dao_filter_session_item_session(const SessionId& session);
Result<Conjunction> dao_filter_subagent_history_owner(const UserId& owner);

} // namespace qz::aiagent
