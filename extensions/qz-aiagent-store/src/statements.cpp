#include "qz/aiagent/statements.hpp"

namespace qz::aiagent {

namespace {

template <class Dao> Conjunction one(columns_of<Dao> member, queries::Sql bound) {
  Conjunction c;
  c.add(queries::eq(column_ref<Dao>(member), std::move(bound)));
  return c;
}

// The owner condition, then the key column = the key text.
template <class Dao>
Result<Conjunction> owner_and(Result<Conjunction> owner, columns_of<Dao> member, std::string_view key) {
  if (!owner)
    return owner;
  owner->add(queries::eq(column_ref<Dao>(member), text_value(key)));
  return owner;
}

template <class Dao, std::size_t N> Select& columns(Select& select, const std::array<columns_of<Dao>, N>& members) {
  for (auto member : members)
    select.column(column_ref<Dao>(member));
  return select;
}

constexpr std::array<ThreadCol, 4> thread_columns{ThreadCol::Owner, ThreadCol::ThreadId, ThreadCol::LastUpdated,
                                                  ThreadCol::Payload};
constexpr std::array<LlmSessionItemCol, 5> session_item_columns{LlmSessionItemCol::Owner, LlmSessionItemCol::SessionId,
                                                                LlmSessionItemCol::Seq, LlmSessionItemCol::Item,
                                                                LlmSessionItemCol::CreatedOn};
constexpr std::array<SubagentHistoryCol, 6> subagent_columns{
    SubagentHistoryCol::Owner,       SubagentHistoryCol::SessionId, SubagentHistoryCol::ThreadId,
    SubagentHistoryCol::ParentRunId, SubagentHistoryCol::UpdatedAt, SubagentHistoryCol::Payload};
constexpr std::array<ConnMetaCol, 10> conn_meta_columns{
    ConnMetaCol::ConnName,     ConnMetaCol::ConnectionId,   ConnMetaCol::ProjectId,  ConnMetaCol::UpdatedOn,
    ConnMetaCol::Payload,      ConnMetaCol::NeedsEmbedding, ConnMetaCol::SchemaHash, ConnMetaCol::CheckedOn,
    ConnMetaCol::ClassifiedOn, ConnMetaCol::EmbeddedOn};
constexpr std::array<RegistryCol, 9> registry_columns{
    RegistryCol::Kind,           RegistryCol::System,     RegistryCol::DocId,
    RegistryCol::Payload,        RegistryCol::Tombstone,  RegistryCol::UpdatedOn,
    RegistryCol::NeedsEmbedding, RegistryCol::EmbeddedOn, RegistryCol::Enabled};
} // namespace

Result<Conjunction> dao_key_thread(const UserId& owner, const ThreadId& thread) {
  return owner_and<ThreadDao>(dao_filter_thread_owner(owner), ThreadCol::ThreadId, thread.view());
}
Result<Conjunction> dao_key_session_items(const UserId& owner, const SessionId& session) {
  auto key = QX_TRY(dao_filter_session_item_owner(owner));
  auto by_session = QX_TRY(dao_filter_session_item_session(session));
  for (const auto& part : by_session.parts())
    key.add(part);
  return key;
}
Result<Conjunction> dao_key_subagent_history(const UserId& owner, const SessionId& session) {
  return owner_and<SubagentHistoryDao>(dao_filter_subagent_history_owner(owner), SubagentHistoryCol::SessionId,
                                       session.view());
}

Conjunction dao_filter_embedding_kind(const Kind& kind) {
  return one<EmbeddingDao>(EmbeddingCol::Kind, text_value(kind.view()));
}
Conjunction dao_filter_embedding_system(System system) {
  return one<EmbeddingDao>(EmbeddingCol::System, queries::Sql::value(system.to_sql_value()));
}
Conjunction dao_filter_embedding_doc_id(const DocId& doc_id) {
  return one<EmbeddingDao>(EmbeddingCol::DocId, text_value(doc_id.view()));
}
Conjunction dao_filter_embedding_model(const EmbedModel& model) {
  return one<EmbeddingDao>(EmbeddingCol::EmbedModel, text_value(model.view()));
}

std::string_view table_ref_registry() { return table_ref<RegistryDao>(); }
queries::Sql column_ref_registry(RegistryCol member) { return column_ref<RegistryDao>(member); }
std::string_view table_ref_registry_row() { return table_ref<RegistryRowDao>(); }

Select& select_from_thread(Select& select) { return select.from(table_ref<ThreadDao>()); }
Select& select_from_llm_session_item(Select& select) { return select.from(table_ref<LlmSessionItemDao>()); }
Select& select_from_subagent_history(Select& select) { return select.from(table_ref<SubagentHistoryDao>()); }
Select& select_from_conn_meta(Select& select) { return select.from(table_ref<ConnMetaDao>()); }
Select& select_from_registry(Select& select) { return select.from(table_ref_registry_row()); }

Select& select_columns_thread(Select& select) { return columns<ThreadDao>(select, thread_columns); }
Select& select_columns_llm_session_item(Select& select) {
  return columns<LlmSessionItemDao>(select, session_item_columns);
}
Select& select_columns_subagent_history(Select& select) {
  return columns<SubagentHistoryDao>(select, subagent_columns);
}
Select& select_columns_conn_meta(Select& select, std::span<const ConnMetaCol> members) {
  for (auto member : members)
    select.column(column_ref<ConnMetaDao>(member));
  return select;
}
Select& select_columns_registry_row(Select& select, std::span<const RegistryCol> members) {
  for (auto member : members)
    select.column(column_ref<RegistryRowDao>(member));
  return select;
}

queries::Delete delete_from_embeddings() { return queries::Delete(table_ref<EmbeddingDao>()); }
queries::Delete delete_from_llm_session_item() { return queries::Delete(table_ref<LlmSessionItemDao>()); }

Select conn_meta_by_connection_id_query(std::string_view connection_id) {
  Select s;
  select_columns_conn_meta(s, conn_meta_columns);
  select_from_conn_meta(s);
  s.where(queries::eq(column_ref<ConnMetaDao>(ConnMetaCol::ConnectionId), text_value(connection_id)));
  return order_by_conn_meta_column(s, ConnMetaCol::ConnName, Direction::Asc);
}

Result<Select> thread_by_key_query(const UserId& owner, const ThreadId& thread) {
  auto key = QX_TRY(dao_key_thread(owner, thread));
  Select s;
  select_columns_thread(s);
  select_from_thread(s);
  s.where(key.sql());
  order_by_thread_column(s, ThreadCol::LastUpdated, Direction::Desc);
  return s;
}

Select registry_by_key_query(const Kind& kind, System system, const DocId& doc_id) {
  Select s;
  for (auto member : registry_columns)
    s.column(column_ref_registry(member));
  s.from(table_ref_registry());
  s.where(queries::all_of(
      {queries::eq(column_ref_registry(RegistryCol::Kind), text_value(kind.view())),
       queries::eq(column_ref_registry(RegistryCol::System), queries::Sql::value(system.to_sql_value())),
       queries::eq(column_ref_registry(RegistryCol::DocId), text_value(doc_id.view()))}));
  s.order_by(column_ref_registry(RegistryCol::DocId), Direction::Asc);
  return s;
}

Result<Select> session_last_item_query(const UserId& owner, const SessionId& session) {
  auto key = QX_TRY(dao_key_session_items(owner, session));
  Select s;
  select_columns_llm_session_item(s);
  select_from_llm_session_item(s);
  s.where(key.sql());
  order_by_llm_session_item_column(s, LlmSessionItemCol::Seq, Direction::Desc);
  s.limit(1);
  return s;
}

Select& order_by_thread_column(Select& s, ThreadCol member, Direction direction) {
  return order_by_column<ThreadDao>(s, member, direction);
}
Select& order_by_llm_session_item_column(Select& s, LlmSessionItemCol member, Direction direction) {
  return order_by_column<LlmSessionItemDao>(s, member, direction);
}
Select& order_by_conn_meta_column(Select& s, ConnMetaCol member, Direction direction) {
  return order_by_column<ConnMetaDao>(s, member, direction);
}

std::string cursor_text_of_time(const AtTime& time) { return time.to_text(); }
std::string cursor_text_of_connection_id(const ConnectionId& id) { return id.to_text(); }

} // namespace qz::aiagent
