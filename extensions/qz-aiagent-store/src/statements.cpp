#include "qz/aiagent/statements.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "qx/queries/lists/params.hpp"
#include "qz/aiagent/baseline.hpp"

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

Select& order_by_thread_column_nulls(Select& s, ThreadCol member, Direction direction, bool nulls_last) {
  return order_by_column_nulls<ThreadDao>(s, member, direction, nulls_last);
}
Select& order_by_thread_column(Select& s, ThreadCol member, Direction direction) {
  return order_by_column<ThreadDao>(s, member, direction);
}
Select& order_by_message_column_nulls(Select& s, MessageCol member, Direction direction, bool nulls_last) {
  return order_by_column_nulls<MessageDao>(s, member, direction, nulls_last);
}
Select& order_by_message_column(Select& s, MessageCol member, Direction direction) {
  return order_by_column<MessageDao>(s, member, direction);
}
Select& order_by_llm_session_item_column_nulls(Select& s, LlmSessionItemCol member, Direction direction,
                                               bool nulls_last) {
  return order_by_column_nulls<LlmSessionItemDao>(s, member, direction, nulls_last);
}
Select& order_by_llm_session_item_column(Select& s, LlmSessionItemCol member, Direction direction) {
  return order_by_column<LlmSessionItemDao>(s, member, direction);
}
Select& order_by_skill_event_column_nulls(Select& s, SkillEventCol member, Direction direction, bool nulls_last) {
  return order_by_column_nulls<SkillEventDao>(s, member, direction, nulls_last);
}
Select& order_by_skill_event_column(Select& s, SkillEventCol member, Direction direction) {
  return order_by_column<SkillEventDao>(s, member, direction);
}
Select& order_by_subagent_history_column_nulls(Select& s, SubagentHistoryCol member, Direction direction,
                                               bool nulls_last) {
  return order_by_column_nulls<SubagentHistoryDao>(s, member, direction, nulls_last);
}
Select& order_by_subagent_history_column(Select& s, SubagentHistoryCol member, Direction direction) {
  return order_by_column<SubagentHistoryDao>(s, member, direction);
}
Select& order_by_conn_meta_column_nulls(Select& s, ConnMetaCol member, Direction direction, bool nulls_last) {
  return order_by_column_nulls<ConnMetaDao>(s, member, direction, nulls_last);
}
Select& order_by_conn_meta_column(Select& s, ConnMetaCol member, Direction direction) {
  return order_by_column<ConnMetaDao>(s, member, direction);
}
Select& order_by_registry_row_column_nulls(Select& s, RegistryCol member, Direction direction, bool nulls_last) {
  return order_by_column_nulls<RegistryRowDao>(s, member, direction, nulls_last);
}
Select& order_by_registry_row_column(Select& s, RegistryCol member, Direction direction) {
  return order_by_column<RegistryRowDao>(s, member, direction);
}
Select& order_by_embedding_row_column_nulls(Select& s, EmbeddingCol member, Direction direction, bool nulls_last) {
  return order_by_column_nulls<EmbeddingRowDao>(s, member, direction, nulls_last);
}
Select& order_by_embedding_row_column(Select& s, EmbeddingCol member, Direction direction) {
  return order_by_column<EmbeddingRowDao>(s, member, direction);
}

namespace {

template <class Dao> using NullsAppender = Select& (*)(Select&, columns_of<Dao>, Direction, bool);
template <class Dao> using PlainAppender = Select& (*)(Select&, columns_of<Dao>, Direction);

// The entry through one table's pair, its column found among the table's members.
template <class Dao>
Select& order_entry(Select& s, const qx::objects::ListOrderEntry& entry, NullsAppender<Dao> with_nulls,
                    PlainAppender<Dao> without) {
  const std::optional<columns_of<Dao>> member = dao_member_named<Dao>(entry.column);
  if (!member)
    return s;
  const Direction direction = entry.direction == qx::objects::ListDirection::Desc ? Direction::Desc : Direction::Asc;
  if (entry.nulls_last)
    return with_nulls(s, *member, direction, *entry.nulls_last);
  return without(s, *member, direction);
}

} // namespace

Select& order_by_list_entry(AgentList list, Select& s, const qx::objects::ListOrderEntry& entry) {
  switch (list) {
  case AgentList::Thread: return order_entry<ThreadDao>(s, entry, order_by_thread_column_nulls, order_by_thread_column);
  case AgentList::Message:
    return order_entry<MessageDao>(s, entry, order_by_message_column_nulls, order_by_message_column);
  case AgentList::SessionItem:
    return order_entry<LlmSessionItemDao>(s, entry, order_by_llm_session_item_column_nulls,
                                          order_by_llm_session_item_column);
  case AgentList::SkillEvent:
    return order_entry<SkillEventDao>(s, entry, order_by_skill_event_column_nulls, order_by_skill_event_column);
  case AgentList::SubagentHistory:
    return order_entry<SubagentHistoryDao>(s, entry, order_by_subagent_history_column_nulls,
                                           order_by_subagent_history_column);
  case AgentList::ConnMeta:
    return order_entry<ConnMetaDao>(s, entry, order_by_conn_meta_column_nulls, order_by_conn_meta_column);
  case AgentList::Registry:
    return order_entry<RegistryRowDao>(s, entry, order_by_registry_row_column_nulls, order_by_registry_row_column);
  case AgentList::Embedding:
    return order_entry<EmbeddingRowDao>(s, entry, order_by_embedding_row_column_nulls, order_by_embedding_row_column);
  }
  return s;
}

std::string cursor_text_of_time(const AtTime& time) { return time.to_text(); }
std::string cursor_text_of_connection_id(const ConnectionId& id) { return id.to_text(); }

namespace {

// ---- the baseline's seeding ---------------------------------------------------------------------

constexpr std::size_t rows_per_insert = 100;

constexpr std::string_view epoch = "TIMESTAMPTZ '1970-01-01 00:00:00+00'";

// The rows in statements of rows_per_insert rows each: the head, the values of each row (`values`
// writes them after the values bound before and binds its own), then the conflict clause.
template <class Row, class Values>
std::vector<SeedStatement> upserts_by_chunk(const std::vector<Row>& rows, std::string_view head, Values values,
                                            std::string_view conflict) {
  std::vector<SeedStatement> out;
  for (std::size_t start = 0; start < rows.size(); start += rows_per_insert) {
    SeedStatement s{std::string(head), {}};
    for (std::size_t i = start; i < std::min(rows.size(), start + rows_per_insert); ++i) {
      if (i > start)
        s.text += ", ";
      values(s, rows[i]);
    }
    s.text += conflict;
    out.push_back(std::move(s));
  }
  return out;
}

} // namespace

std::vector<SeedStatement> baseline_registry_upserts(const std::vector<RegistrySeedRow>& rows) {
  // A row already holding these values is left as it is, so that seeding again writes nothing.
  return upserts_by_chunk(
      rows, "INSERT INTO registry (kind, system, doc_id, payload, tombstone, updated_on) VALUES ",
      [](SeedStatement& s, const RegistrySeedRow& r) {
        const std::size_t n = s.params.size();
        s.text += fmt::format("(${}::text, TRUE, ${}::text, ${}::text, FALSE, {})", n + 1, n + 2, n + 3, epoch);
        s.params.insert(s.params.end(), {r.kind, r.doc_id, r.payload});
      },
      " ON CONFLICT (kind, system, doc_id) DO UPDATE SET payload = excluded.payload, tombstone = excluded.tombstone, "
      "updated_on = excluded.updated_on WHERE (registry.payload, registry.tombstone, registry.updated_on) IS DISTINCT "
      "FROM (excluded.payload, excluded.tombstone, excluded.updated_on)");
}

std::vector<SeedStatement> baseline_embedding_upserts(const std::vector<EmbeddingSeedRow>& rows) {
  return upserts_by_chunk(
      rows, "INSERT INTO embeddings (kind, system, doc_id, embed_model, dim, vector, content_hash, updated_on) VALUES ",
      [](SeedStatement& s, const EmbeddingSeedRow& r) {
        const std::size_t n = s.params.size();
        s.text += fmt::format("(${}::text, TRUE, ${}::text, ${}::text, ${}::bigint, ${}::text, ${}::text, {})", n + 1,
                              n + 2, n + 3, n + 4, n + 5, n + 6, epoch);
        s.params.insert(s.params.end(),
                        {r.kind, r.doc_id, r.embed_model, std::to_string(r.dim), r.vector, r.content_hash});
      },
      " ON CONFLICT (kind, system, doc_id, embed_model) DO UPDATE SET dim = excluded.dim, vector = excluded.vector, "
      "content_hash = excluded.content_hash, updated_on = excluded.updated_on WHERE (embeddings.dim, "
      "embeddings.vector, embeddings.content_hash, embeddings.updated_on) IS DISTINCT FROM (excluded.dim, "
      "excluded.vector, excluded.content_hash, excluded.updated_on)");
}

SeedStatement unseeded_system_registry_delete(std::string kinds, std::string doc_ids) {
  return {"DELETE FROM registry WHERE system = TRUE AND (kind, doc_id) NOT IN (SELECT k, d FROM "
          "unnest($1::text[], $2::text[]) AS seeded(k, d))",
          {std::move(kinds), std::move(doc_ids)}};
}

SeedStatement unseeded_system_embeddings_delete(std::string kinds, std::string doc_ids, std::string embed_models) {
  return {"DELETE FROM embeddings WHERE system = TRUE AND (kind, doc_id, embed_model) NOT IN (SELECT k, d, "
          "m FROM unnest($1::text[], $2::text[], $3::text[]) AS seeded(k, d, m))",
          {std::move(kinds), std::move(doc_ids), std::move(embed_models)}};
}

SeedStatement disabled_custom_registry_delete() {
  return {"DELETE FROM registry WHERE system = FALSE AND enabled = FALSE", {}};
}

SeedStatement custom_registry_copies_delete() {
  return {"DELETE FROM registry WHERE system = FALSE AND tombstone = FALSE AND enabled = TRUE AND EXISTS "
          "(SELECT 1 FROM registry AS b WHERE b.system = TRUE AND b.kind = registry.kind AND b.doc_id = "
          "registry.doc_id AND b.payload::jsonb = registry.payload::jsonb)",
          {}};
}

SeedStatement orphan_custom_embeddings_delete() {
  return {"DELETE FROM embeddings WHERE system = FALSE AND kind <> 'connection' AND NOT EXISTS (SELECT 1 FROM "
          "registry AS c WHERE c.system = FALSE AND c.kind = embeddings.kind AND c.doc_id = embeddings.doc_id)",
          {}};
}

SeedStatement baseline_shadow_count(bool tombstone) {
  return {fmt::format("SELECT COUNT(*) FROM registry AS c WHERE c.system = FALSE AND c.enabled = TRUE AND c.tombstone "
                      "= {} AND EXISTS (SELECT 1 FROM registry AS b WHERE b.system = TRUE AND b.kind = c.kind AND "
                      "b.doc_id = c.doc_id)",
                      tombstone ? "TRUE" : "FALSE"),
          {}};
}

// ---- the store's own version --------------------------------------------------------------------

SeedStatement system_version_upsert(std::uint64_t version) {
  return {"INSERT INTO quorilex_system (name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET value = "
          "EXCLUDED.value",
          {std::string("db_version"), std::to_string(version)}};
}

// ---- the services' keyed reads and writes -------------------------------------------------------

TextStatement key_turn(std::string key) {
  return {"SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {std::move(key)}};
}

qx::objects::SqlStatement key_lock_statement(std::string_view table, std::string_view owner, std::string_view key) {
  qx::objects::SqlStatement statement{"SELECT pg_advisory_xact_lock(hashtextextended(", {}};
  statement.bind(qx::objects::SqlValue(fmt::format("{}\x1f{}\x1f{}", table, owner, key)));
  statement.text += ", 0))";
  return statement;
}

TextStatement subagent_history_upsert(StoreValues values) {
  return {"INSERT INTO subagent_history (owner, session_id, thread_id, parent_run_id, updated_at, payload) VALUES ($1, "
          "$2, $3, $4, 'epoch'::timestamptz + $5::bigint * interval '1 microsecond', $6) ON CONFLICT (owner, "
          "session_id) DO UPDATE SET thread_id = excluded.thread_id, parent_run_id = excluded.parent_run_id, "
          "updated_at = excluded.updated_at, payload = excluded.payload",
          std::move(values)};
}

TextStatement message_insert(StoreValues values) {
  return {"INSERT INTO message (message_id, owner, thread_id, ts, payload) VALUES ($1, $2, $3, 'epoch'::timestamptz + "
          "$4::bigint * interval '1 microsecond', $5) ON CONFLICT (message_id) DO NOTHING",
          std::move(values)};
}

TextStatement thread_upsert(StoreValues values) {
  return {"INSERT INTO thread (owner, thread_id, last_updated, payload) VALUES ($1, $2, 'epoch'::timestamptz + "
          "$3::bigint * interval '1 microsecond', $4) ON CONFLICT (owner, thread_id) DO UPDATE SET last_updated = "
          "excluded.last_updated, payload = excluded.payload",
          std::move(values)};
}

TextStatement skill_transcript_insert(StoreValues values) {
  return {"INSERT INTO skill_transcript (owner, session_id, skill_id, parent_session_id, ts, payload) VALUES ($1, $2, "
          "$3, $4, 'epoch'::timestamptz + $5::bigint * interval '1 microsecond', $6) ON CONFLICT (owner, session_id) "
          "DO NOTHING",
          std::move(values)};
}

TextStatement skill_transcript_of(StoreValues key) {
  return {"SELECT owner, session_id, skill_id, parent_session_id, ts, payload FROM skill_transcript WHERE owner = $1 "
          "AND session_id = $2 LIMIT 1",
          std::move(key)};
}

TextStatement session_items_insert(std::string owner, std::string session, std::string created_on,
                                   std::span<const std::pair<std::string, std::string>> items) {
  TextStatement s{"INSERT INTO llm_session_item (owner, session_id, seq, item, created_on) VALUES ",
                  {std::move(owner), std::move(session), std::move(created_on)}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t n = s.params.size();
    s.text += fmt::format("{}($1, $2, ${}::bigint, ${}, 'epoch'::timestamptz + $3::bigint * interval '1 microsecond')",
                          i == 0 ? "" : ", ", n + 1, n + 2);
    s.params.emplace_back(items[i].first);
    s.params.emplace_back(items[i].second);
  }
  return s;
}

} // namespace qz::aiagent
