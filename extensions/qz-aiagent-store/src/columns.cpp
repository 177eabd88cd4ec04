#include "qz/aiagent/columns.hpp"

namespace qz::aiagent {

queries::Sql text_value(std::string_view text) { return queries::Sql::value(objects::SqlValue(std::string(text))); }

namespace {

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
  return dao_filter_by_type<ThreadDao, UserId>(user_id_value(owner));
}
Result<Conjunction> dao_filter_message_owner(const UserId& owner) {
  return dao_filter_by_type<MessageDao, UserId>(user_id_value(owner));
}
Result<Conjunction> dao_filter_message_thread(const ThreadId& thread) {
  return fixed_member<MessageDao>(MessageCol::ThreadId, text_value(thread.view()));
}
Result<Conjunction> dao_filter_session_item_owner(const UserId& owner) {
  return dao_filter_by_type<LlmSessionItemDao, UserId>(user_id_value(owner));
}
Result<Conjunction> dao_filter_session_item_session(const SessionId& session) {
  return fixed_member<LlmSessionItemDao>(LlmSessionItemCol::SessionId, text_value(session.view()));
}
Result<Conjunction> dao_filter_subagent_history_owner(const UserId& owner) {
  return dao_filter_by_type<SubagentHistoryDao, UserId>(user_id_value(owner));
}

} // namespace qz::aiagent
