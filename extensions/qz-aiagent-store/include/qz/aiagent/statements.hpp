#pragma once
// The pieces from which the agent store's data access builds its statements: key conditions on one
// owner's thread, session or sub-agent row, the key parts of an embedding, table sources and select
// lists, delete targets, two keyed reads, one order appender pair per table, and the cursor texts of
// the listed rows. Values are always bound; texts are compared exactly, never as patterns.

#include <optional>
#include <span>
#include <string>

#include "qz/aiagent/columns.hpp"

namespace qz::aiagent {

using queries::Direction;
using queries::Select;

// ---- key conditions ---------------------------------------------------------------------------

// owner = the caller, then thread_id = the thread.
Result<Conjunction> dao_key_thread(const UserId& owner, const ThreadId& thread);
// owner = the caller, then session_id = the session.
Result<Conjunction> dao_key_session_items(const UserId& owner, const SessionId& session);
Result<Conjunction> dao_key_subagent_history(const UserId& owner, const SessionId& session);
// One comparison each, joined by the embeddings delete (with embed_model when a model is named).
Conjunction dao_filter_embedding_kind(const Kind& kind);
Conjunction dao_filter_embedding_system(System system);
Conjunction dao_filter_embedding_doc_id(const DocId& doc_id);
Conjunction dao_filter_embedding_model(const EmbedModel& model);

// ---- tables, sources and select lists ---------------------------------------------------------

std::string_view table_ref_registry();
queries::Sql column_ref_registry(RegistryCol member);
std::string_view table_ref_registry_row();

Select& select_from_thread(Select& select);
Select& select_from_llm_session_item(Select& select);
Select& select_from_subagent_history(Select& select);
Select& select_from_conn_meta(Select& select);
Select& select_from_registry(Select& select);

// The columns of the list views, bare and in field order.
Select& select_columns_thread(Select& select);
Select& select_columns_llm_session_item(Select& select);
Select& select_columns_subagent_history(Select& select);
Select& select_columns_conn_meta(Select& select, std::span<const ConnMetaCol> members);
Select& select_columns_registry_row(Select& select, std::span<const RegistryCol> members);

queries::Delete delete_from_embeddings();
queries::Delete delete_from_llm_session_item();

// ---- keyed reads ------------------------------------------------------------------------------

// The ten conn_meta columns of one connection, ordered by conn_name.
Select conn_meta_by_connection_id_query(std::string_view connection_id);
// The caller's thread, newest first; fails only when the owner condition does.
Result<Select> thread_by_key_query(const UserId& owner, const ThreadId& thread);
// The nine RegistryDao columns of one document, by its key, ordered by doc_id.
Select registry_by_key_query(const Kind& kind, System system, const DocId& doc_id);
// The last item of the caller's session (highest seq), at most one row.
Result<Select> session_last_item_query(const UserId& owner, const SessionId& session);

// ---- ordering ---------------------------------------------------------------------------------

// Appends one order entry without a NULL placement.
template <class Dao> Select& order_by_column(Select& select, columns_of<Dao> member, Direction direction) {
  return select.order_by(column_ref<Dao>(member), direction);
}

// The orders of the keyed reads above.
Select& order_by_thread_column(Select& s, ThreadCol member, Direction direction);
Select& order_by_llm_session_item_column(Select& s, LlmSessionItemCol member, Direction direction);
Select& order_by_conn_meta_column(Select& s, ConnMetaCol member, Direction direction);

// ---- cursor texts -----------------------------------------------------------------------------

// The text of a listed row's field that orders or pages its list, read back by parse_column_value;
// none for every other field. Rows are the stored records or the list views built from them, which
// have the same fields.
std::string cursor_text_of_time(const AtTime& time); // epoch milliseconds
std::string cursor_text_of_connection_id(const ConnectionId& id);

template <class Row> std::optional<std::string> thread_cursor_text(const Row& row, ThreadCol member) {
  if (member == ThreadCol::ThreadId)
    return row.thread_id.str();
  if (member == ThreadCol::LastUpdated)
    return cursor_text_of_time(row.last_updated);
  return std::nullopt;
}
template <class Row> std::optional<std::string> message_cursor_text(const Row& row, MessageCol member) {
  if (member == MessageCol::MessageId)
    return row.message_id.str();
  if (member == MessageCol::Ts)
    return cursor_text_of_time(row.ts);
  return std::nullopt;
}
template <class Row> std::optional<std::string> session_item_cursor_text(const Row& row, LlmSessionItemCol member) {
  if (member == LlmSessionItemCol::Seq)
    return row.seq.to_string();
  return std::nullopt;
}
template <class Row> std::optional<std::string> skill_event_cursor_text(const Row& row, SkillEventCol member) {
  if (member == SkillEventCol::EventId)
    return row.event_id.str();
  if (member == SkillEventCol::Ts)
    return cursor_text_of_time(row.ts);
  return std::nullopt;
}
template <class Row>
std::optional<std::string> subagent_history_cursor_text(const Row& row, SubagentHistoryCol member) {
  if (member == SubagentHistoryCol::SessionId)
    return row.session_id.str();
  if (member == SubagentHistoryCol::UpdatedAt)
    return cursor_text_of_time(row.updated_at);
  return std::nullopt;
}
template <class Row> std::optional<std::string> conn_meta_cursor_text(const Row& row, ConnMetaCol member) {
  if (member == ConnMetaCol::ConnName)
    return row.conn_name.str();
  if (member == ConnMetaCol::ConnectionId)
    return cursor_text_of_connection_id(row.connection_id);
  return std::nullopt;
}
template <class Row> std::optional<std::string> registry_cursor_text(const Row& row, RegistryCol member) {
  if (member == RegistryCol::Id)
    return row.id.to_string();
  return std::nullopt;
}
template <class Row> std::optional<std::string> embedding_cursor_text(const Row& row, EmbeddingCol member) {
  if (member == EmbeddingCol::Id)
    return row.id.to_string();
  return std::nullopt;
}

} // namespace qz::aiagent
