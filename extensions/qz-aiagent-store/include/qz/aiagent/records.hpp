#pragma once
// The agent store's record kinds: a stored record per kind (its fields are the kind's columns, in
// member order), the kind's column enumeration (member 0 its table, members 1 to N its columns) and
// its descriptor. Statements, list filters, orderings and error reports name tables and columns
// through these, never through texts of their own.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/objects/bindings.hpp"
#include "qz/aiagent/types.hpp"

namespace qz::aiagent {

// The fields of a stored record, as Boost.Describe lists them.
template <class Dao> using dao_members = boost::describe::describe_members<Dao, boost::describe::mod_public>;
template <class Dao> constexpr std::size_t dao_column_count = boost::mp11::mp_size<dao_members<Dao>>::value;

// What a record kind says of itself: its table and the name people read.
template <class Dao> struct DaoKind;

#define QZ_AIAGENT_DAO(Name, Table, Display, Members)                                                                  \
  BOOST_DESCRIBE_STRUCT(Name, (), Members)                                                                             \
  template <> struct DaoKind<Name> {                                                                                   \
    static constexpr std::string_view table = Table;                                                                   \
    static constexpr std::string_view display_name = Display;                                                          \
  };

struct ThreadDao {
  UserId owner;
  ThreadId thread_id;
  AtTime last_updated;
  Payload payload;
};
QZ_AIAGENT_DAO(ThreadDao, "thread", "Thread Dao", (owner, thread_id, last_updated, payload))

struct MessageDao {
  MessageId message_id;
  UserId owner;
  ThreadId thread_id;
  AtTime ts;
  Payload payload;
};
QZ_AIAGENT_DAO(MessageDao, "message", "Message Dao", (message_id, owner, thread_id, ts, payload))

struct LlmSessionItemDao {
  UserId owner;
  SessionId session_id;
  Seq seq;
  Item item;
  AtTime created_on;
};
QZ_AIAGENT_DAO(LlmSessionItemDao, "llm_session_item", "Llm Session Item Dao",
               (owner, session_id, seq, item, created_on))

struct SkillEventDao {
  EventId event_id;
  UserId owner;
  SessionId session_id;
  SkillId skill_id;
  std::optional<Category> category;
  AtTime ts;
  Payload payload;
};
QZ_AIAGENT_DAO(SkillEventDao, "skill_event", "Skill Event Dao",
               (event_id, owner, session_id, skill_id, category, ts, payload))

struct SkillTranscriptDao {
  UserId owner;
  SessionId session_id;
  SkillId skill_id;
  std::optional<ParentSessionId> parent_session_id;
  AtTime ts;
  Payload payload;
};
QZ_AIAGENT_DAO(SkillTranscriptDao, "skill_transcript", "Skill Transcript Dao",
               (owner, session_id, skill_id, parent_session_id, ts, payload))

struct SubagentHistoryDao {
  UserId owner;
  SessionId session_id;
  ThreadId thread_id;
  std::optional<ParentRunId> parent_run_id;
  AtTime updated_at;
  Payload payload;
};
QZ_AIAGENT_DAO(SubagentHistoryDao, "subagent_history", "Subagent History Dao",
               (owner, session_id, thread_id, parent_run_id, updated_at, payload))

// schema_hash comes before the three times here, unlike in the table: columns are always named.
struct ConnMetaDao {
  ConnName conn_name;
  ConnectionId connection_id;
  ProjectId project_id;
  AtTime updated_on;
  Payload payload;
  NeedsEmbedding needs_embedding;
  SchemaHash schema_hash;
  std::optional<AtTime> checked_on;
  std::optional<AtTime> classified_on;
  std::optional<AtTime> embedded_on;
};
QZ_AIAGENT_DAO(ConnMetaDao, "conn_meta", "Conn Meta Dao",
               (conn_name, connection_id, project_id, updated_on, payload, needs_embedding, schema_hash, checked_on,
                classified_on, embedded_on))

// A registry document as a write names it; RegistryRowDao adds the row id that pages the list.
struct RegistryDao {
  Kind kind;
  System system;
  DocId doc_id;
  Payload payload;
  Tombstone tombstone;
  AtTime updated_on;
  NeedsEmbedding needs_embedding;
  std::optional<AtTime> embedded_on;
  Enabled enabled;
};
QZ_AIAGENT_DAO(RegistryDao, "registry", "Registry Dao",
               (kind, system, doc_id, payload, tombstone, updated_on, needs_embedding, embedded_on, enabled))

struct RegistryRowDao {
  Kind kind;
  System system;
  DocId doc_id;
  Payload payload;
  Tombstone tombstone;
  AtTime updated_on;
  NeedsEmbedding needs_embedding;
  std::optional<AtTime> embedded_on;
  Enabled enabled;
  RegistryRowId id;
};
QZ_AIAGENT_DAO(RegistryRowDao, "registry", "Registry Row Dao",
               (kind, system, doc_id, payload, tombstone, updated_on, needs_embedding, embedded_on, enabled, id))

struct EmbeddingDao {
  Kind kind;
  System system;
  DocId doc_id;
  EmbedModel embed_model;
  Dim dim;
  Vector vector;
  ContentHash content_hash;
  AtTime updated_on;
};
QZ_AIAGENT_DAO(EmbeddingDao, "embeddings", "Embedding Dao",
               (kind, system, doc_id, embed_model, dim, vector, content_hash, updated_on))

struct EmbeddingRowDao {
  Kind kind;
  System system;
  DocId doc_id;
  EmbedModel embed_model;
  Dim dim;
  Vector vector;
  ContentHash content_hash;
  AtTime updated_on;
  EmbeddingRowId id;
};
QZ_AIAGENT_DAO(EmbeddingRowDao, "embeddings", "Embedding Row Dao",
               (kind, system, doc_id, embed_model, dim, vector, content_hash, updated_on, id))

#undef QZ_AIAGENT_DAO

// ---- column enumerations ----------------------------------------------------------------------

// Member numbers of each kind, so that code reads `ThreadCol::Owner` rather than 1.
enum class ThreadCol : std::size_t { Table, Owner, ThreadId, LastUpdated, Payload };
enum class MessageCol : std::size_t { Table, MessageId, Owner, ThreadId, Ts, Payload };
enum class LlmSessionItemCol : std::size_t { Table, Owner, SessionId, Seq, Item, CreatedOn };
enum class SkillEventCol : std::size_t { Table, EventId, Owner, SessionId, SkillId, Category, Ts, Payload };
enum class SkillTranscriptCol : std::size_t { Table, Owner, SessionId, SkillId, ParentSessionId, Ts, Payload };
enum class SubagentHistoryCol : std::size_t { Table, Owner, SessionId, ThreadId, ParentRunId, UpdatedAt, Payload };
enum class ConnMetaCol : std::size_t {
  Table,
  ConnName,
  ConnectionId,
  ProjectId,
  UpdatedOn,
  Payload,
  NeedsEmbedding,
  SchemaHash,
  CheckedOn,
  ClassifiedOn,
  EmbeddedOn
};
enum class RegistryCol : std::size_t {
  Table,
  Kind,
  System,
  DocId,
  Payload,
  Tombstone,
  UpdatedOn,
  NeedsEmbedding,
  EmbeddedOn,
  Enabled,
  Id // RegistryRowDao only
};
enum class EmbeddingCol : std::size_t {
  Table,
  Kind,
  System,
  DocId,
  EmbedModel,
  Dim,
  Vector,
  ContentHash,
  UpdatedOn,
  Id // EmbeddingRowDao only
};

template <class Dao> struct ColumnsOf;
template <> struct ColumnsOf<ThreadDao> { using type = ThreadCol; };
template <> struct ColumnsOf<MessageDao> { using type = MessageCol; };
template <> struct ColumnsOf<LlmSessionItemDao> { using type = LlmSessionItemCol; };
template <> struct ColumnsOf<SkillEventDao> { using type = SkillEventCol; };
template <> struct ColumnsOf<SkillTranscriptDao> { using type = SkillTranscriptCol; };
template <> struct ColumnsOf<SubagentHistoryDao> { using type = SubagentHistoryCol; };
template <> struct ColumnsOf<ConnMetaDao> { using type = ConnMetaCol; };
template <> struct ColumnsOf<RegistryDao> { using type = RegistryCol; };
template <> struct ColumnsOf<RegistryRowDao> { using type = RegistryCol; };
template <> struct ColumnsOf<EmbeddingDao> { using type = EmbeddingCol; };
template <> struct ColumnsOf<EmbeddingRowDao> { using type = EmbeddingCol; };
template <class Dao> using columns_of = typename ColumnsOf<Dao>::type;

// The texts of a kind's members: the table, then the columns in member order.
template <class Dao> constexpr std::array<std::string_view, dao_column_count<Dao> + 1> dao_member_names() {
  std::array<std::string_view, dao_column_count<Dao> + 1> out{};
  out[0] = DaoKind<Dao>::table;
  std::size_t i = 1;
  boost::mp11::mp_for_each<dao_members<Dao>>([&](auto member) { out[i++] = member.name; });
  return out;
}

// The text of a member (0 the table). Only members of the enumeration are ever passed.
template <class Dao> constexpr std::string_view dao_member_name(std::size_t member) {
  constexpr auto names = dao_member_names<Dao>();
  return names[member];
}
template <class Dao> constexpr std::string_view dao_member_name(columns_of<Dao> member) {
  return dao_member_name<Dao>(static_cast<std::size_t>(member));
}
// The member a column's text names (never the table); none for a text that no column has.
template <class Dao> constexpr std::optional<columns_of<Dao>> dao_member_named(std::string_view column) {
  constexpr auto names = dao_member_names<Dao>();
  const auto at = std::find(names.begin() + 1, names.end(), column);
  if (at == names.end())
    return std::nullopt;
  return static_cast<columns_of<Dao>>(at - names.begin());
}

// ---- descriptors ------------------------------------------------------------------------------

struct DaoDescriptor {
  std::string_view display_name;
  std::string table;
  std::vector<std::string> columns; // member order; a column's position is its member number minus one

  friend bool operator==(const DaoDescriptor&, const DaoDescriptor&) = default;
};

// A new descriptor, with texts of its own, on every call.
template <class Dao> DaoDescriptor dao_descriptor() {
  constexpr auto names = dao_member_names<Dao>();
  DaoDescriptor d{DaoKind<Dao>::display_name, std::string(names[0]), {}};
  d.columns.reserve(names.size() - 1);
  for (std::size_t i = 1; i < names.size(); ++i)
    d.columns.emplace_back(names[i]);
  return d;
}

// The process-wide list of descriptor builders, one per record kind, filled during static
// initialisation; the newest registration comes first. Registration is lock-free.
class DaoDescriptorRegistry {
public:
  using Builder = DaoDescriptor (*)();
  struct Node {
    Builder build;
    const Node* next = nullptr;
  };

  // The node lives for the whole process.
  static void add(Node& node);
  static std::vector<Builder> builders();
};

// The columns of a record with the texts of its values, for the report of a failed write.
template <class Dao> std::vector<objects::Binding> dao_bindings(const Dao& record) {
  return objects::record_bindings(record);
}

} // namespace qz::aiagent
