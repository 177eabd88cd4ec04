#pragma once
// The list views of the agent store: what a client sees of each kind of stored row. A view has the
// fields of its stored record, in the same order, and is built from it field by field; in JSON a
// field that may be absent is written as null. Text fields start empty, so that a page of views
// can be cut to length.

#include <optional>
#include <utility>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/objects/dxo/codec.hpp"
#include "qz/aiagent/records.hpp"

namespace qz::aiagent {

struct ThreadRead {
  UserId owner;
  ThreadId thread_id{text_of<ThreadId>({})};
  AtTime last_updated;
  Payload payload{text_of<Payload>({})};
};
QX_RECORD(ThreadRead, (owner, thread_id, last_updated, payload))

struct MessageRead {
  MessageId message_id{text_of<MessageId>({})};
  UserId owner;
  ThreadId thread_id{text_of<ThreadId>({})};
  AtTime ts;
  Payload payload{text_of<Payload>({})};
};
QX_RECORD(MessageRead, (message_id, owner, thread_id, ts, payload))

struct SessionItemRead {
  UserId owner;
  SessionId session_id{text_of<SessionId>({})};
  Seq seq{0};
  Item item{text_of<Item>({})};
  AtTime created_on;
};
QX_RECORD(SessionItemRead, (owner, session_id, seq, item, created_on))

struct SkillEventRead {
  EventId event_id{text_of<EventId>({})};
  UserId owner;
  SessionId session_id{text_of<SessionId>({})};
  SkillId skill_id{text_of<SkillId>({})};
  std::optional<Category> category;
  AtTime ts;
  Payload payload{text_of<Payload>({})};
};
QX_RECORD(SkillEventRead, (event_id, owner, session_id, skill_id, category, ts, payload))

struct SubagentHistoryRead {
  UserId owner;
  SessionId session_id{text_of<SessionId>({})};
  ThreadId thread_id{text_of<ThreadId>({})};
  std::optional<ParentRunId> parent_run_id;
  AtTime updated_at;
  Payload payload{text_of<Payload>({})};
};
QX_RECORD(SubagentHistoryRead, (owner, session_id, thread_id, parent_run_id, updated_at, payload))

struct ConnMetaRead {
  ConnName conn_name{text_of<ConnName>({})};
  ConnectionId connection_id;
  ProjectId project_id;
  AtTime updated_on;
  Payload payload{text_of<Payload>({})};
  NeedsEmbedding needs_embedding{false};
  SchemaHash schema_hash{text_of<SchemaHash>({})};
  std::optional<AtTime> checked_on;
  std::optional<AtTime> classified_on;
  std::optional<AtTime> embedded_on;
};
QX_RECORD(ConnMetaRead, (conn_name, connection_id, project_id, updated_on, payload, needs_embedding, schema_hash,
                         checked_on, classified_on, embedded_on))

struct RegistryRead {
  Kind kind{text_of<Kind>({})};
  System system{false};
  DocId doc_id{text_of<DocId>({})};
  Payload payload{text_of<Payload>({})};
  Tombstone tombstone{false};
  AtTime updated_on;
  NeedsEmbedding needs_embedding{false};
  std::optional<AtTime> embedded_on;
  Enabled enabled{true};
  RegistryRowId id{0};
};
QX_RECORD(RegistryRead,
          (kind, system, doc_id, payload, tombstone, updated_on, needs_embedding, embedded_on, enabled, id))

struct EmbeddingRead {
  Kind kind{text_of<Kind>({})};
  System system{false};
  DocId doc_id{text_of<DocId>({})};
  EmbedModel embed_model{text_of<EmbedModel>({})};
  Dim dim{0};
  Vector vector{text_of<Vector>({})};
  ContentHash content_hash{text_of<ContentHash>({})};
  AtTime updated_on;
  EmbeddingRowId id{0};
};
QX_RECORD(EmbeddingRead, (kind, system, doc_id, embed_model, dim, vector, content_hash, updated_on, id))

template <class Dao> struct ViewOf;
template <> struct ViewOf<ThreadDao> { using type = ThreadRead; };
template <> struct ViewOf<MessageDao> { using type = MessageRead; };
template <> struct ViewOf<LlmSessionItemDao> { using type = SessionItemRead; };
template <> struct ViewOf<SkillEventDao> { using type = SkillEventRead; };
template <> struct ViewOf<SubagentHistoryDao> { using type = SubagentHistoryRead; };
template <> struct ViewOf<ConnMetaDao> { using type = ConnMetaRead; };
template <> struct ViewOf<RegistryRowDao> { using type = RegistryRead; };
template <> struct ViewOf<EmbeddingRowDao> { using type = EmbeddingRead; };

// The view of a stored row: every field copied from the record's field of the same name. Views and
// records are declared with the same fields in the same order, which the copy checks.
template <class Dao> typename ViewOf<Dao>::type view_from_row(Dao row) {
  using View = typename ViewOf<Dao>::type;
  static_assert(boost::mp11::mp_size<boost::describe::describe_members<View, boost::describe::mod_public>>::value ==
                dao_column_count<Dao>);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return View{std::move(row.*boost::mp11::mp_at_c<dao_members<Dao>, I>::pointer)...};
  }
  (std::make_index_sequence<dao_column_count<Dao>>{});
}

} // namespace qz::aiagent
