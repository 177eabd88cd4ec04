#include "qz/aiagent/columns.hpp"

#include <type_traits>

#include "qx/database/sql_error.hpp"

namespace qz::aiagent {

queries::Sql text_value(std::string_view text) { return queries::Sql::value(objects::SqlValue(std::string(text))); }

namespace {

template <class Dao> std::optional<std::size_t> dao_column_of_type(objects::TypeId type) {
  std::optional<std::size_t> found;
  std::size_t member = 1;
  boost::mp11::mp_for_each<dao_members<Dao>>([&](auto m) {
    using Field = std::remove_cvref_t<decltype(std::declval<Dao&>().*m.pointer)>;
    if (!found && objects::type_id_of<Field>() == type)
      found = member;
    ++member;
  });
  return found;
}

// The type's name as failures show it: "&qx_objects::types::basic::id::UserId".
template <class T> std::string type_reference_name() { return "&" + qx::database::ColumnType<T>::path(); }

// column = value, the column found by the table's lookup of the value's type.
template <class Dao, class T>
Result<Conjunction> dao_filter_by_type(std::optional<std::size_t> (*lookup)(objects::TypeId), queries::Sql bound) {
  auto member = lookup(objects::type_id_of<T>());
  if (!member)
    return qx::fail(qx::database::SqlError::type_not_found(type_reference_name<T>(), std::string(table_ref<Dao>())));
  Conjunction c;
  c.add(queries::eq(queries::Sql::ident(dao_member_name<Dao>(*member)), bound));
  return c;
}

// column = value on a member fixed by the caller.
template <class Dao> Conjunction fixed_member(columns_of<Dao> member, queries::Sql bound) {
  Conjunction c;
  c.add(queries::eq(column_ref<Dao>(member), bound));
  return c;
}
} // namespace

std::optional<std::size_t> dao_column_of_type_thread(objects::TypeId type) {
  return dao_column_of_type<ThreadDao>(type);
}
std::optional<std::size_t> dao_column_of_type_message(objects::TypeId type) {
  return dao_column_of_type<MessageDao>(type);
}
std::optional<std::size_t> dao_column_of_type_llm_session_item(objects::TypeId type) {
  return dao_column_of_type<LlmSessionItemDao>(type);
}
std::optional<std::size_t> dao_column_of_type_subagent_history(objects::TypeId type) {
  return dao_column_of_type<SubagentHistoryDao>(type);
}

queries::Sql user_id_value(const UserId& user) { return text_value(user.to_text()); }

Result<Conjunction> dao_filter_thread_owner(const UserId& owner) {
  return dao_filter_by_type<ThreadDao, UserId>(dao_column_of_type_thread, user_id_value(owner));
}
Result<Conjunction> dao_filter_message_owner(const UserId& owner) {
  return dao_filter_by_type<MessageDao, UserId>(dao_column_of_type_message, user_id_value(owner));
}
Result<Conjunction> dao_filter_message_thread(const ThreadId& thread) {
  return fixed_member<MessageDao>(MessageCol::ThreadId, text_value(thread.view()));
}
Result<Conjunction> dao_filter_session_item_owner(const UserId& owner) {
  return dao_filter_by_type<LlmSessionItemDao, UserId>(dao_column_of_type_llm_session_item, user_id_value(owner));
}
Result<Conjunction> dao_filter_session_item_session(const SessionId& session) {
  return fixed_member<LlmSessionItemDao>(LlmSessionItemCol::SessionId, text_value(session.view()));
}
Result<Conjunction> dao_filter_subagent_history_owner(const UserId& owner) {
  return dao_filter_by_type<SubagentHistoryDao, UserId>(dao_column_of_type_subagent_history, user_id_value(owner));
}

} // namespace qz::aiagent
