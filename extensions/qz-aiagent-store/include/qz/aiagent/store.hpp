#pragma once
// The agent store's reads and writes as its services ask for them: one owner's threads, messages,
// session items, skill events and transcripts, sub-agent history, connection metadata, registry
// documents and embeddings, and the pages of the eight lists. Each function runs its statements on
// the request's transaction, decodes the rows and fails naming its record kind ("Thread Dao",
// "Registry Row Dao", ...), so a service never sees a row or a driver failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qz/aiagent/records.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListCondition;
} // namespace qx::objects

namespace qz::aiagent {

// The pool the services are built on, and the request's transaction on it; the catalog's pool, on
// which the hydrated connection read resolves its project and collection.
using AgentStorePool = qx::database::ServingPool;
using CatalogPool = qx::database::ServingPool;
using AgentStoreConnection = qx::database::DomainConnection<qx::database::Apiserver>;

// ---- threads and messages -------------------------------------------------------------------------

// The caller's thread, or none; with `lock`, its row stays locked to the end of the transaction.
// Fails naming "Thread Dao".
boost::asio::awaitable<Result<std::optional<ThreadDao>>>
thread_row_by_key(AgentStoreConnection& db, const UserId& owner, const ThreadId& thread, bool lock);
// The whole thread row, written or replaced ("Thread Dao").
boost::asio::awaitable<Result<void>> thread_row_upsert(AgentStoreConnection& db, const ThreadDao& row);
// The thread's messages ("Message Dao"), then its row ("Thread Dao").
boost::asio::awaitable<Result<void>> thread_delete_with_messages(AgentStoreConnection& db, const UserId& owner,
                                                                 const ThreadId& thread);
// The transaction's turn on the thread: inserts of messages into it, the first ones included (no row
// to lock yet), take their turns from here to the end of their transaction ("Thread Dao").
boost::asio::awaitable<Result<void>> take_thread_turn(AgentStoreConnection& db, const UserId& owner,
                                                      const ThreadId& thread);
// The new message; false when a message of its id is stored already ("Message Dao").
boost::asio::awaitable<Result<bool>> message_row_insert(AgentStoreConnection& db, const MessageDao& row);

// ---- session items --------------------------------------------------------------------------------

// The transaction's turn on the session, taken by its adds and pops ("Llm Session Item Dao").
boost::asio::awaitable<Result<void>> take_session_turn(AgentStoreConnection& db, const UserId& owner,
                                                       const SessionId& session);
// The session's item of the highest seq, or none ("Llm Session Item Dao").
boost::asio::awaitable<Result<std::optional<LlmSessionItemDao>>>
last_session_item(AgentStoreConnection& db, const UserId& owner, const SessionId& session);
// The rows, 100 a statement; they share the first row's owner, session and time ("Llm Session Item Dao").
boost::asio::awaitable<Result<void>> session_item_rows_insert(AgentStoreConnection& db,
                                                              std::span<const LlmSessionItemDao> rows);
// The session's item of the seq, or all its items ("Llm Session Item Dao").
boost::asio::awaitable<Result<void>> session_item_row_delete(AgentStoreConnection& db, const UserId& owner,
                                                             const SessionId& session, const Seq& seq);
boost::asio::awaitable<Result<void>> session_items_clear(AgentStoreConnection& db, const UserId& owner,
                                                         const SessionId& session);

// ---- skill events and transcripts -----------------------------------------------------------------

// The new event; its id taken is the violation of "Skill Event Dao", naming the row's values.
boost::asio::awaitable<Result<void>> skill_event_row_insert(AgentStoreConnection& db, const SkillEventDao& row);
// The session's transcript; a session's first one stays ("Skill Transcript Dao").
boost::asio::awaitable<Result<void>> skill_transcript_row_insert(AgentStoreConnection& db,
                                                                 const SkillTranscriptDao& row);
boost::asio::awaitable<Result<std::optional<SkillTranscriptDao>>>
skill_transcript_row(AgentStoreConnection& db, const UserId& owner, const SessionId& session);

// ---- sub-agent history ----------------------------------------------------------------------------

// The row of (owner, session), written or replaced, read or removed ("Subagent History Dao").
boost::asio::awaitable<Result<void>> subagent_history_row_upsert(AgentStoreConnection& db,
                                                                 const SubagentHistoryDao& row);
boost::asio::awaitable<Result<std::optional<SubagentHistoryDao>>>
subagent_history_row(AgentStoreConnection& db, const UserId& owner, const SessionId& session);
boost::asio::awaitable<Result<void>> subagent_history_row_delete(AgentStoreConnection& db, const UserId& owner,
                                                                 const SessionId& session);

// ---- connection metadata --------------------------------------------------------------------------

// The transaction's turn on the connection's row: its writers rewrite whole rows from what they
// read, the first enrichments (no row yet) included ("Conn Meta Dao").
boost::asio::awaitable<Result<void>> take_conn_meta_turn(AgentStoreConnection& db, const ConnectionId& connection);
// The connection's row, or none; the whole row, written or replaced ("Conn Meta Dao").
boost::asio::awaitable<Result<std::optional<ConnMetaDao>>> conn_meta_row(AgentStoreConnection& db,
                                                                         const ConnectionId& connection);
boost::asio::awaitable<Result<void>> conn_meta_row_upsert(AgentStoreConnection& db, const ConnMetaDao& row);
// The connection's row marked embedded at the time and no longer queued, when it has one; the turn
// on the row is taken first ("Conn Meta Dao").
boost::asio::awaitable<Result<void>> conn_meta_mark_embedded(AgentStoreConnection& db, const ConnectionId& connection,
                                                             const AtTime& at);

// ---- registry documents and embeddings ------------------------------------------------------------

// The document of the key whatever its flags, or none; a failure names `entity` (the read names
// "Registry Row Dao", the delete "Registry Dao").
boost::asio::awaitable<Result<std::optional<RegistryRowDao>>> registry_row_by_key(AgentStoreConnection& db,
                                                                                  const Kind& kind, System system,
                                                                                  const DocId& doc_id,
                                                                                  std::string_view entity);
// The document, written or replaced ("Registry Dao", naming the row's values).
boost::asio::awaitable<Result<void>> registry_row_upsert(AgentStoreConnection& db, const RegistryDao& row);
// The document marked embedded at the time and no longer queued, when it has a row ("Registry Dao").
boost::asio::awaitable<Result<void>> registry_mark_embedded(AgentStoreConnection& db, const Kind& kind, System system,
                                                            const DocId& doc_id, const AtTime& at);
// The embedding, written or replaced ("Embedding Dao", naming the row's values).
boost::asio::awaitable<Result<void>> embedding_row_upsert(AgentStoreConnection& db, const EmbeddingDao& row);
// The document's embeddings of the model, or of every model without one ("Embedding Dao").
boost::asio::awaitable<Result<void>> embedding_rows_delete(AgentStoreConnection& db, const Kind& kind, System system,
                                                           const DocId& doc_id, const std::optional<EmbedModel>& model);

// ---- lists ----------------------------------------------------------------------------------------

// The page the list query selects from the kind's list, narrowed by the caller's own conditions, in
// the page's order; a failure names the kind's display name.
template <class Dao>
boost::asio::awaitable<Result<std::vector<Dao>>> list_rows(AgentStoreConnection& db,
                                                           const qx::objects::ListQueryParams& query,
                                                           std::span<const qx::objects::ListCondition> own);

// The records the store's lists read, each instantiated once, in store.cpp.
#define QZ_AIAGENT_LISTED_DAOS(X)                                                                                      \
  X(ThreadDao)                                                                                                         \
  X(MessageDao)                                                                                                        \
  X(LlmSessionItemDao)                                                                                                 \
  X(SkillEventDao)                                                                                                     \
  X(SubagentHistoryDao)                                                                                                \
  X(ConnMetaDao)                                                                                                       \
  X(RegistryRowDao)                                                                                                    \
  X(EmbeddingRowDao)
#define QZ_AIAGENT_LIST_ROWS(Dao)                                                                                      \
  extern template boost::asio::awaitable<Result<std::vector<Dao>>> list_rows<Dao>(                                     \
      AgentStoreConnection&, const qx::objects::ListQueryParams&, std::span<const qx::objects::ListCondition>);
QZ_AIAGENT_LISTED_DAOS(QZ_AIAGENT_LIST_ROWS)
#undef QZ_AIAGENT_LIST_ROWS

} // namespace qz::aiagent
