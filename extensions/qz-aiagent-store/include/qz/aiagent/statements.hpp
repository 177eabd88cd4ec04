#pragma once
// The pieces from which the agent store's data access builds its statements: key conditions on one
// owner's thread, session or sub-agent row, the key parts of an embedding, table sources and select
// lists, delete targets, two keyed reads, one order appender pair per table, and the cursor texts of
// the listed rows. Values are always bound; texts are compared exactly, never as patterns.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/queries/text_statements.hpp"
#include "qz/aiagent/columns.hpp"
#include "qz/aiagent/lists.hpp"

namespace qx::objects {
struct ListOrderEntry;
}

namespace qz::aiagent {

struct RegistrySeedRow;
struct EmbeddingSeedRow;
using qx::queries::TextStatement;
using SeedStatement = TextStatement;

using queries::Direction;
using queries::Select;

// ---- the baseline's seeding ---------------------------------------------------------------------

// The baseline's rows as system rows of the registry and of the embeddings, 100 rows a statement; a
// row already holding the values is left as it is, so that seeding again writes nothing.
std::vector<SeedStatement> baseline_registry_upserts(const std::vector<RegistrySeedRow>& rows);
std::vector<SeedStatement> baseline_embedding_upserts(const std::vector<EmbeddingSeedRow>& rows);
// The system rows whose key the baseline no longer has; the keys' parts as text array literals.
SeedStatement unseeded_system_registry_delete(std::string kinds, std::string doc_ids);
SeedStatement unseeded_system_embeddings_delete(std::string kinds, std::string doc_ids, std::string embed_models);
// The custom rows the baseline makes useless: disabled ones, enabled copies of a system row's payload,
// and custom embeddings (but connections') whose custom registry row is gone.
SeedStatement disabled_custom_registry_delete();
SeedStatement custom_registry_copies_delete();
SeedStatement orphan_custom_embeddings_delete();
// The count of enabled custom rows over a seeded row's key: overrides (tombstone false) or hides
// (tombstone true).
SeedStatement baseline_shadow_count(bool tombstone);

// ---- the store's own version --------------------------------------------------------------------

// The schema version row of "quorilex_system", written or replaced.
SeedStatement system_version_upsert(std::uint64_t version);

// ---- the services' keyed reads and writes -------------------------------------------------------
// Each takes its values as text, in the order of its placeholders; a time is microseconds since the
// epoch, an absent value NULL.

using StoreValues = std::vector<qx::database::PgParam>;

// The transaction's turn on the key (a text naming the table, the owner and the key): writers of one
// key take their turns from here to the end of their transaction.
TextStatement key_turn(std::string key);
// The same with the key bound as the statement's value (the services' envelope form).
qx::objects::SqlStatement key_lock_statement(std::string_view table, std::string_view owner, std::string_view key);

// (owner, session, thread, parent run, updated at, payload): the row of (owner, session), written or
// replaced.
TextStatement subagent_history_upsert(StoreValues values);

// (message id, owner, thread, ts, payload): a new message; nothing when one of the id is stored.
TextStatement message_insert(StoreValues values);
// (owner, thread, last updated, payload): the thread's row, written or replaced.
TextStatement thread_upsert(StoreValues values);

// (owner, session, skill, parent session, ts, payload): the session's transcript; the first one stays.
TextStatement skill_transcript_insert(StoreValues values);
// (owner, session): the session's transcript.
TextStatement skill_transcript_of(StoreValues key);

// The items (seq, item) appended to the session in one statement, all created at the time.
TextStatement session_items_insert(std::string owner, std::string session, std::string created_on,
                                   std::span<const std::pair<std::string, std::string>> items);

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

// ---- ordering ---------------------------------------------------------------------------------
// One pair per table; each appends one order entry at the end of the statement's ORDER BY.

// Appends one order entry, its NULLs last when `nulls_last` is set and first otherwise.
template <class Dao>
Select& order_by_column_nulls(Select& select, columns_of<Dao> member, Direction direction, bool nulls_last) {
  return select.order_by(column_ref<Dao>(member), direction, nulls_last ? queries::Nulls::Last : queries::Nulls::First);
}
// Appends one order entry without a NULL placement.
template <class Dao> Select& order_by_column(Select& select, columns_of<Dao> member, Direction direction) {
  return select.order_by(column_ref<Dao>(member), direction);
}

Select& order_by_thread_column_nulls(Select& s, ThreadCol member, Direction direction, bool nulls_last);
Select& order_by_thread_column(Select& s, ThreadCol member, Direction direction);
Select& order_by_message_column_nulls(Select& s, MessageCol member, Direction direction, bool nulls_last);
Select& order_by_message_column(Select& s, MessageCol member, Direction direction);
Select& order_by_llm_session_item_column_nulls(Select& s, LlmSessionItemCol member, Direction direction,
                                               bool nulls_last);
Select& order_by_llm_session_item_column(Select& s, LlmSessionItemCol member, Direction direction);
Select& order_by_skill_event_column_nulls(Select& s, SkillEventCol member, Direction direction, bool nulls_last);
Select& order_by_skill_event_column(Select& s, SkillEventCol member, Direction direction);
Select& order_by_subagent_history_column_nulls(Select& s, SubagentHistoryCol member, Direction direction,
                                               bool nulls_last);
Select& order_by_subagent_history_column(Select& s, SubagentHistoryCol member, Direction direction);
Select& order_by_conn_meta_column_nulls(Select& s, ConnMetaCol member, Direction direction, bool nulls_last);
Select& order_by_conn_meta_column(Select& s, ConnMetaCol member, Direction direction);
Select& order_by_registry_row_column_nulls(Select& s, RegistryCol member, Direction direction, bool nulls_last);
Select& order_by_registry_row_column(Select& s, RegistryCol member, Direction direction);
Select& order_by_embedding_row_column_nulls(Select& s, EmbeddingCol member, Direction direction, bool nulls_last);
Select& order_by_embedding_row_column(Select& s, EmbeddingCol member, Direction direction);

// An order entry of a list's statement through the pair of the list's table: the first form when the
// entry places its NULLs. The entry's column is one of the table's (the list definitions name no
// other).
Select& order_by_list_entry(AgentList list, Select& s, const qx::objects::ListOrderEntry& entry);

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
