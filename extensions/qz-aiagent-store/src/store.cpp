/*
 * Reads and writes the agent store's tables on the connection of the request's transaction, as
 * coroutines that return a Result. Two paths lead to the database: text statements with values
 * bound as strings go through run or first_row, and statements built from the DAO helpers go
 * through the qx::database calls, directly or by write_row. The first failing step ends an
 * operation, and nothing here commits or rolls back, so work already done in it stands or falls
 * with the caller's transaction. Operations on one thread, session or connection can be put in
 * order by taking its turn first. The list reads share one template, instantiated at the end of
 * the file.
 */
#include "qz/aiagent/store.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups_failure.hpp"
#include "qz/aiagent/row_writes.hpp"
#include "qz/aiagent/rows.hpp"
#include "qz/aiagent/statements.hpp"

namespace qz::aiagent {

namespace {

namespace asio = boost::asio;
using qx::database::PgParam;

// The name under which a DAO's table appears in failures; the database calls take it beside the
// statement.
template <class Dao> constexpr std::string_view entity = DaoKind<Dao>::display_name;

// A time as the text statements bind it: exact microseconds since the epoch.
std::string micros_text(const AtTime& t) { return std::to_string(t.value().time_since_epoch().count()); }

// An absent value stays absent instead of turning into an empty string, so the two remain distinct
// among the bound parameters.
template <class T> std::optional<std::string> optional_text(const std::optional<T>& value) {
  if (value)
    return value->str();
  return std::nullopt;
}

// The live connection of the request's transaction; not had is the failure of the store itself.
asio::awaitable<Result<qx::database::PgConnection*>> live(AgentStoreConnection& db) {
  // The pointer handed out is borrowed from db, and nothing in this file closes or frees it.
  auto conn = co_await qx::database::live_connection(db);
  if (!conn)
    co_return std::unexpected(qx::queries::statement_failure("Agent Store", std::move(conn).error()));
  co_return *conn;
}

// Runs a text statement whose rows are not read: the rows it changed.
asio::awaitable<Result<std::uint64_t>> run(AgentStoreConnection& db, std::string_view entity_name,
                                           const TextStatement& statement) {
  // Two failures are told apart here: a missing connection is reported under the store's name by
  // live, a statement that fails under entity_name.
  QX_CO_TRY(auto conn, co_await live(db));
  auto done = co_await qx::queries::run_text(*conn, statement);
  if (!done)
    co_return std::unexpected(qx::queries::statement_failure(entity_name, std::move(done).error()));
  // message_row_insert reads this count to tell a new row from none; the other callers in this
  // file drop it.
  co_return done->affected();
}

// The first row of a text statement, if any.
template <class Dao>
asio::awaitable<Result<std::optional<Dao>>> first_row(AgentStoreConnection& db, const TextStatement& statement) {
  QX_CO_TRY(auto conn, co_await live(db));
  co_return co_await fetch_optional_dao<Dao>(*conn, entity<Dao>, statement.text, statement.params);
}

// The write of a whole record; a violation names the record's values.
template <class Dao>
asio::awaitable<Result<void>> write_row(AgentStoreConnection& db, objects::SqlStatement statement, const Dao& row) {
  // The bindings live in the coroutine's frame, so they outlast the suspension below. The row is
  // only a reference, so the caller has to keep the record alive until this coroutine has
  // finished.
  const auto bindings = dao_bindings(row);
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<Dao>, statement, bindings));
  co_return Result<void>{};
}

// The turn's key joins table, owner and key with the control character 0x1F. Without a separator,
// owner "a" with key "bc" and owner "ab" with key "c" would both give "abc" and wait for each
// other for no reason. The table's name keeps a thread and a session with the same id apart.
asio::awaitable<Result<void>> take_turn(AgentStoreConnection& db, std::string_view entity_name, std::string_view table,
                                        std::string_view owner, std::string_view key) {
  QX_CO_CHECK(co_await run(db, entity_name, key_turn(fmt::format("{}\x1f{}\x1f{}", table, owner, key))));
  co_return Result<void>{};
}

} // namespace

// ---- threads and messages -------------------------------------------------------------------------

asio::awaitable<Result<std::optional<ThreadDao>>> thread_row_by_key(AgentStoreConnection& db, const UserId& owner,
                                                                    const ThreadId& thread, bool lock) {
  // With lock set, the select is rendered whole, its limit included, before FOR UPDATE is
  // appended. PostgreSQL then holds the row until the transaction ends, and another transaction
  // that wants to lock or change it waits. A thread that does not exist yet has no row to hold, so
  // the lock alone does not order two first writers; take_thread_turn works on the key and needs
  // no row.
  QX_CO_TRY(auto select, thread_by_key_query(owner, thread));
  select.limit(1);
  // The message insert decides the thread's new document from the row it reads.
  const objects::SqlStatement statement = lock ? (select.sql() + " FOR UPDATE").statement() : select.statement();
  co_return co_await qx::database::fetch_optional_of<ThreadDao>(db, entity<ThreadDao>, statement);
}

asio::awaitable<Result<void>> thread_row_upsert(AgentStoreConnection& db, const ThreadDao& row) {
  // The values are positional: owner, thread id, time, payload is the order that thread_upsert's
  // placeholders expect, and a swap would still compile since they are all texts. The time goes in
  // as microseconds, so 1.5 seconds after the epoch is bound as "1500000".
  const std::vector<PgParam> values{row.owner.to_text(), row.thread_id.str(), micros_text(row.last_updated),
                                    row.payload.str()};
  QX_CO_CHECK(co_await run(db, entity<ThreadDao>, thread_upsert(values)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> thread_delete_with_messages(AgentStoreConnection& db, const UserId& owner,
                                                          const ThreadId& thread) {
  // The messages first, so that either both go or neither does.
  QX_CO_TRY(auto by_owner, dao_filter_message_owner(owner));
  // Owner and thread narrow the delete together. The thread id alone would also match messages
  // that another owner keeps under the same id.
  QX_CO_TRY(auto by_thread, dao_filter_message_thread(thread));
  queries::Delete messages(table_ref<MessageDao>());
  messages.where(by_owner.sql()).where(by_thread.sql());
  QX_CO_TRY(auto messages_statement, messages.statement());
  // A failure here returns before the thread is touched. A failure of the second delete leaves
  // this one done within the transaction, so the caller must roll back to get the messages back.
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<MessageDao>, messages_statement));
  QX_CO_TRY(auto key, dao_key_thread(owner, thread));
  queries::Delete threads(table_ref<ThreadDao>());
  threads.where(key.sql());
  QX_CO_TRY(auto threads_statement, threads.statement());
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<ThreadDao>, threads_statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> take_thread_turn(AgentStoreConnection& db, const UserId& owner, const ThreadId& thread) {
  // take_turn receives views, so it is awaited in this same expression: whatever owner.to_text()
  // returns stays alive until the statement has run. Keeping the awaitable and awaiting it later
  // would break that.
  co_return co_await take_turn(db, entity<ThreadDao>, table_ref<ThreadDao>(), owner.to_text(), thread.view());
}

// False is not a failure: the statement ran but added no row. Errors come back through the Result,
// so a caller has both to check the Result and to read the flag.
asio::awaitable<Result<bool>> message_row_insert(AgentStoreConnection& db, const MessageDao& row) {
  // The message id comes first here, unlike the thread's values, which begin with the owner.
  const std::vector<PgParam> values{row.message_id.str(), row.owner.to_text(), row.thread_id.str(), micros_text(row.ts),
                                    row.payload.str()};
  QX_CO_TRY(const std::uint64_t inserted, co_await run(db, entity<MessageDao>, message_insert(values)));
  co_return inserted != 0;
}

// ---- session items --------------------------------------------------------------------------------

asio::awaitable<Result<void>> take_session_turn(AgentStoreConnection& db, const UserId& owner,
                                                const SessionId& session) {
  co_return co_await take_turn(db, entity<LlmSessionItemDao>, table_ref<LlmSessionItemDao>(), owner.to_text(),
                               session.view());
}

asio::awaitable<Result<std::optional<LlmSessionItemDao>>>
last_session_item(AgentStoreConnection& db, const UserId& owner, const SessionId& session) {
  // The key covers owner and session but no seq, so it matches all items of the session. Sorting
  // by seq downwards and keeping one row gives the newest: of seqs 1, 2 and 5 it is 5. A session
  // without items gives an empty optional, not an error.
  QX_CO_TRY(auto key, dao_key_session_items(owner, session));
  Select s;
  select_columns_llm_session_item(s);
  select_from_llm_session_item(s);
  s.where(key.sql());
  order_by_llm_session_item_column(s, LlmSessionItemCol::Seq, Direction::Desc);
  s.limit(1);
  co_return co_await qx::database::fetch_optional_of<LlmSessionItemDao>(db, entity<LlmSessionItemDao>, s.statement());
}

// Owner, session and creation time are taken from the first row and used for the whole batch; the
// other rows contribute only their seq and item. Callers must therefore pass rows of one session
// with one creation time, as a differing value in a later row would be lost without an error.
asio::awaitable<Result<void>> session_item_rows_insert(AgentStoreConnection& db,
                                                       std::span<const LlmSessionItemDao> rows) {
  // Bounds the size of one statement, however many rows come in.
  constexpr std::size_t chunk = 100;
  // Has to come before front(), which is undefined on an empty span.
  if (rows.empty())
    co_return Result<void>{};
  const LlmSessionItemDao& first = rows.front();
  const std::string micros = micros_text(first.created_on);
  // For 250 rows the ranges are [0, 100), [100, 200) and [200, 250). If a later chunk fails, the
  // earlier ones have already run in the transaction, and only its rollback removes them.
  for (std::size_t from = 0; from < rows.size(); from += chunk) {
    const std::size_t to = std::min(rows.size(), from + chunk);
    std::vector<std::pair<std::string, std::string>> items;
    items.reserve(to - from);
    for (std::size_t i = from; i < to; ++i)
      items.emplace_back(rows[i].seq.to_string(), rows[i].item.str());
    QX_CO_CHECK(co_await run(db, entity<LlmSessionItemDao>,
                             session_items_insert(first.owner.to_text(), first.session_id.str(), micros, items)));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> session_item_row_delete(AgentStoreConnection& db, const UserId& owner,
                                                      const SessionId& session, const Seq& seq) {
  QX_CO_TRY(auto key, dao_key_session_items(owner, session));
  // This condition turns the key of the whole session into that of one item. Without it the
  // statement would be the one session_items_clear runs and would remove all the session's items.
  key.add(queries::eq(column_ref<LlmSessionItemDao>(LlmSessionItemCol::Seq), queries::Sql::value(seq.to_sql_value())));
  queries::Delete remove = delete_from_llm_session_item();
  remove.where(key.sql());
  QX_CO_TRY(auto statement, remove.statement());
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<LlmSessionItemDao>, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> session_items_clear(AgentStoreConnection& db, const UserId& owner,
                                                  const SessionId& session) {
  // Owner and session alone, with no seq, so the whole session is emptied by one statement. The
  // number of removed rows is not reported.
  QX_CO_TRY(auto key, dao_key_session_items(owner, session));
  queries::Delete remove = delete_from_llm_session_item();
  remove.where(key.sql());
  QX_CO_TRY(auto statement, remove.statement());
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<LlmSessionItemDao>, statement));
  co_return Result<void>{};
}

// ---- skill events and transcripts -----------------------------------------------------------------

asio::awaitable<Result<void>> skill_event_row_insert(AgentStoreConnection& db, const SkillEventDao& row) {
  // No conflict clause is appended, unlike in the upserts further down, so a second event that
  // breaks a unique constraint is a failure. write_row passes the row's values along for that
  // failure.
  QX_CO_TRY(auto statement, dao_insert(row));
  co_return co_await write_row(db, std::move(statement), row);
}

asio::awaitable<Result<void>> skill_transcript_row_insert(AgentStoreConnection& db, const SkillTranscriptDao& row) {
  // The fourth value may be absent, for a session without a parent. It still takes its place in
  // the list, because leaving it out would shift the time and the payload by one placeholder.
  const std::vector<PgParam> values{row.owner.to_text(), row.session_id.str(),
                                    row.skill_id.str(),  optional_text(row.parent_session_id),
                                    micros_text(row.ts), row.payload.str()};
  QX_CO_CHECK(co_await run(db, entity<SkillTranscriptDao>, skill_transcript_insert(values)));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<SkillTranscriptDao>>>
skill_transcript_row(AgentStoreConnection& db, const UserId& owner, const SessionId& session) {
  // Owner first, then session: the order of the placeholders in the statement.
  std::vector<PgParam> key{owner.to_text(), session.str()};
  co_return co_await first_row<SkillTranscriptDao>(db, skill_transcript_of(std::move(key)));
}

// ---- sub-agent history ----------------------------------------------------------------------------

asio::awaitable<Result<void>> subagent_history_row_upsert(AgentStoreConnection& db, const SubagentHistoryDao& row) {
  // Positional like the transcript's values, but with the thread id third; only the parent run may
  // be absent.
  const std::vector<PgParam> values{row.owner.to_text(),         row.session_id.str(),
                                    row.thread_id.str(),         optional_text(row.parent_run_id),
                                    micros_text(row.updated_at), row.payload.str()};
  QX_CO_CHECK(co_await run(db, entity<SubagentHistoryDao>, subagent_history_upsert(values)));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<SubagentHistoryDao>>>
subagent_history_row(AgentStoreConnection& db, const UserId& owner, const SessionId& session) {
  QX_CO_TRY(auto key, dao_key_subagent_history(owner, session));
  Select s;
  select_columns_subagent_history(s);
  select_from_subagent_history(s);
  s.where(key.sql());
  co_return co_await qx::database::fetch_optional_of<SubagentHistoryDao>(db, entity<SubagentHistoryDao>, s.statement());
}

asio::awaitable<Result<void>> subagent_history_row_delete(AgentStoreConnection& db, const UserId& owner,
                                                          const SessionId& session) {
  // The record is found by owner and session. The thread id stored in it plays no part in the
  // delete.
  QX_CO_TRY(auto key, dao_key_subagent_history(owner, session));
  queries::Delete remove(table_ref<SubagentHistoryDao>());
  remove.where(key.sql());
  QX_CO_TRY(auto statement, remove.statement());
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<SubagentHistoryDao>, statement));
  co_return Result<void>{};
}

// ---- connection metadata --------------------------------------------------------------------------

asio::awaitable<Result<void>> take_conn_meta_turn(AgentStoreConnection& db, const ConnectionId& connection) {
  // Metadata is keyed by the connection alone, so no owner takes part in this lock, and users of
  // one connection wait for the same turn.
  const objects::SqlStatement statement = key_lock_statement(table_ref<ConnMetaDao>(), "", connection.to_text());
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<ConnMetaDao>, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<ConnMetaDao>>> conn_meta_row(AgentStoreConnection& db,
                                                                  const ConnectionId& connection) {
  const objects::SqlStatement statement = conn_meta_by_connection_id_query(connection.to_text()).statement();
  co_return co_await qx::database::fetch_optional_of<ConnMetaDao>(db, entity<ConnMetaDao>, statement);
}

asio::awaitable<Result<void>> conn_meta_row_upsert(AgentStoreConnection& db, const ConnMetaDao& row) {
  QX_CO_TRY(auto statement, dao_insert(row));
  // A second write for a connection replaces the listed columns and keeps the rest of the stored
  // row. A column added to the table has to be added here too, or later writes will leave its old
  // value. As needs_embedding and embedded_on are listed, a whole-row write also replaces what
  // conn_meta_mark_embedded set, so the row passed in must carry the values meant to stay.
  append_on_conflict_update(statement, {"connection_id"},
                            {"conn_name", "project_id", "updated_on", "payload", "needs_embedding", "schema_hash",
                             "checked_on", "classified_on", "embedded_on"});
  co_return co_await write_row(db, std::move(statement), row);
}

asio::awaitable<Result<void>> conn_meta_mark_embedded(AgentStoreConnection& db, const ConnectionId& connection,
                                                      const AtTime& at) {
  // The turn comes before the update, so that the mark waits for whoever holds this connection's
  // turn instead of landing between that holder's read and write.
  QX_CO_CHECK(co_await take_conn_meta_turn(db, connection));
  queries::Update update(table_ref<ConnMetaDao>());
  // Time and flag change in one statement, so no reader sees a row that has its new embedding time
  // and still asks for an embedding. A connection without a row is left without one, as an update
  // inserts nothing.
  update.set("embedded_on", objects::SqlValue(at.value())).set("needs_embedding", objects::SqlValue(false));
  update.where(queries::eq(column_ref<ConnMetaDao>(ConnMetaCol::ConnectionId), text_value(connection.to_text())));
  QX_CO_TRY(auto statement, update.statement());
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<ConnMetaDao>, statement));
  co_return Result<void>{};
}

// ---- registry documents and embeddings ------------------------------------------------------------

namespace {

// kind = the kind AND system = the flag AND doc_id = the doc id.
queries::Sql registry_key(const Kind& kind, System system, const DocId& doc_id) {
  // The system flag is part of the identity: a system document and a custom one may share kind and
  // doc id as two rows. A condition without the flag would read or mark both.
  return queries::all_of(
      {queries::eq(column_ref_registry(RegistryCol::Kind), text_value(kind.view())),
       queries::eq(column_ref_registry(RegistryCol::System), queries::Sql::value(system.to_sql_value())),
       queries::eq(column_ref_registry(RegistryCol::DocId), text_value(doc_id.view()))});
}

// The columns of a registry read, with the row's id at the end. The size is written out, so a new
// column needs it raised: too small a size does not compile, while too large a one fills the rest
// with the enumerator of value 0.
constexpr std::array<RegistryCol, 10> registry_row_columns{
    RegistryCol::Kind,      RegistryCol::System,    RegistryCol::DocId,          RegistryCol::Payload,
    RegistryCol::Tombstone, RegistryCol::UpdatedOn, RegistryCol::NeedsEmbedding, RegistryCol::EmbeddedOn,
    RegistryCol::Enabled,   RegistryCol::Id};

} // namespace

asio::awaitable<Result<std::optional<RegistryRowDao>>> registry_row_by_key(AgentStoreConnection& db, const Kind& kind,
                                                                           System system, const DocId& doc_id,
                                                                           std::string_view entity_name) {
  // The caller names the entity for failures, since one table holds documents of many kinds and
  // the table's own name would say little.
  Select s;
  select_columns_registry_row(s, registry_row_columns);
  select_from_registry(s);
  s.where(registry_key(kind, system, doc_id));
  co_return co_await qx::database::fetch_optional_of<RegistryRowDao>(db, entity_name, s.statement());
}

asio::awaitable<Result<void>> registry_row_upsert(AgentStoreConnection& db, const RegistryDao& row) {
  QX_CO_TRY(auto statement, dao_insert(row));
  // The id is not among the updated columns, so a replaced document keeps the id it was first
  // stored with, and list positions built on that id remain valid.
  append_on_conflict_update(statement, {"kind", "system", "doc_id"},
                            {"payload", "tombstone", "updated_on", "needs_embedding", "embedded_on", "enabled"});
  co_return co_await write_row(db, std::move(statement), row);
}

asio::awaitable<Result<void>> registry_mark_embedded(AgentStoreConnection& db, const Kind& kind, System system,
                                                     const DocId& doc_id, const AtTime& at) {
  queries::Update update(table_ref_registry());
  // Both columns change together, as for the connections, but no turn is taken here.
  update.set("embedded_on", objects::SqlValue(at.value())).set("needs_embedding", objects::SqlValue(false));
  update.where(registry_key(kind, system, doc_id));
  QX_CO_TRY(auto statement, update.statement());
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<RegistryDao>, statement));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> embedding_row_upsert(AgentStoreConnection& db, const EmbeddingDao& row) {
  QX_CO_TRY(auto statement, dao_insert(row));
  // The model belongs to the key, so a document holds one vector per model: writing it for "m1"
  // and then for "m2" gives two rows, and writing "m1" again replaces the first.
  append_on_conflict_update(statement, {"kind", "system", "doc_id", "embed_model"},
                            {"dim", "vector", "content_hash", "updated_on"});
  co_return co_await write_row(db, std::move(statement), row);
}

asio::awaitable<Result<void>> embedding_rows_delete(AgentStoreConnection& db, const Kind& kind, System system,
                                                    const DocId& doc_id, const std::optional<EmbedModel>& model) {
  // Three conditions name the document, and a fourth is added when a model is given. For a
  // document embedded with "m1" and "m2", passing "m1" removes one row and passing no model
  // removes both.
  std::vector<queries::Sql> where;
  for (const Conjunction& part :
       {dao_filter_embedding_kind(kind), dao_filter_embedding_system(system), dao_filter_embedding_doc_id(doc_id)})
    where.push_back(part.sql());
  if (model)
    where.push_back(dao_filter_embedding_model(*model).sql());
  queries::Delete remove = delete_from_embeddings();
  remove.where(queries::all_of(where));
  QX_CO_TRY(auto statement, remove.statement());
  QX_CO_CHECK(co_await qx::database::execute_of(db, entity<EmbeddingDao>, statement));
  co_return Result<void>{};
}

// ---- lists ----------------------------------------------------------------------------------------

namespace {

// Left undefined on purpose of the lookup: list_rows for a DAO without a specialization below
// stops at compile time.
template <class Dao> struct ListOf;
template <> struct ListOf<ThreadDao> : std::integral_constant<AgentList, AgentList::Thread> {};
template <> struct ListOf<MessageDao> : std::integral_constant<AgentList, AgentList::Message> {};
template <> struct ListOf<LlmSessionItemDao> : std::integral_constant<AgentList, AgentList::SessionItem> {};
template <> struct ListOf<SkillEventDao> : std::integral_constant<AgentList, AgentList::SkillEvent> {};
template <> struct ListOf<SubagentHistoryDao> : std::integral_constant<AgentList, AgentList::SubagentHistory> {};
template <> struct ListOf<ConnMetaDao> : std::integral_constant<AgentList, AgentList::ConnMeta> {};
// The registry and the embeddings are listed through their Row DAOs, which carry the id that
// orders and pages these lists.
template <> struct ListOf<RegistryRowDao> : std::integral_constant<AgentList, AgentList::Registry> {};
template <> struct ListOf<EmbeddingRowDao> : std::integral_constant<AgentList, AgentList::Embedding> {};

} // namespace

template <class Dao>
asio::awaitable<Result<std::vector<Dao>>> list_rows(AgentStoreConnection& db, const qx::objects::ListQueryParams& query,
                                                    std::span<const qx::objects::ListCondition> own) {
  constexpr AgentList list = ListOf<Dao>::value;
  static constexpr auto names = dao_member_names<Dao>();
  // Entry 0 of the names is no column, so the copy starts at 1. The vector is static and so built
  // once per DAO, on the first call; C++ runs that initialization once even when calls race.
  static const std::vector<std::string_view> columns(names.begin() + 1, names.end());
  // Ordered and paged through the order pieces of the list's table.
  const qx::objects::ListOrderAppender order = [](queries::Select& s, const qx::objects::ListOrderEntry& e) {
    order_by_list_entry(list, s, e);
  };
  // The caller's own conditions go in beside the request's query. The order appender is passed by
  // address and lives to the end of this coroutine.
  const objects::SqlStatement statement = query.select(columns, own, &order);
  co_return co_await qx::database::fetch_all_of<Dao>(db, entity<Dao>, statement);
}

// The template's body is in this file, so other files can link only against the instantiations
// made here. A DAO missing from the list fails at link time, and one that is listed without a
// ListOf fails to compile.
#define QZ_AIAGENT_LIST_ROWS(Dao)                                                                                      \
  template asio::awaitable<Result<std::vector<Dao>>> list_rows<Dao>(                                                   \
      AgentStoreConnection&, const qx::objects::ListQueryParams&, std::span<const qx::objects::ListCondition>);
QZ_AIAGENT_LISTED_DAOS(QZ_AIAGENT_LIST_ROWS)
#undef QZ_AIAGENT_LIST_ROWS

} // namespace qz::aiagent
