#pragma once
// The PostgreSQL driver: libpq connections driven without blocking on the Asio executor they were
// opened on, and their results. Pools and transactions are in pool.hpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/typed_sql_value.hpp"

struct pg_conn;
struct pg_result;

namespace boost::system {
class error_code;
}

namespace qx::database {

namespace asio = boost::asio;

struct PgSocket; // the connection's socket, watched by Asio

// A failure of the driver: connecting, a statement the server refused (with its SQLSTATE), a value
// that cannot be decoded, or a pool that could not hand out a connection in time.
struct PgError {
  enum class Kind : std::uint8_t { Connect, Statement, Decode, Timeout, PoolClosed, Io, RowNotFound };
  static constexpr std::string_view type_name = "PgError";

  Kind kind;
  std::string text;
  std::string sqlstate;    // the server's code for a refused statement, else empty
  std::string column = {}; // the column a decoding failure is about, or the one a refusal names
  // What the server reported with a refused statement, where it did; empty otherwise.
  std::string table = {};
  std::string constraint = {};
  std::optional<std::string> detail = {};

  std::uint16_t code() const { return static_cast<std::uint16_t>(5100 + static_cast<int>(kind)); }
  std::string message() const { return text; }
};

template <class T> using PgResultOf = std::expected<T, PgError>;

// How result values come back: text, or PostgreSQL's binary forms (what row decoding reads).
enum class PgFormat : std::uint8_t { Text = 0, Binary = 1 };

// One bound parameter in text form; nullopt is SQL NULL.
using PgParam = std::optional<std::string>;

// The rows of one statement, in text form.
class PgRows {
public:
  PgRows() = default;
  explicit PgRows(pg_result* result);
  PgRows(PgRows&&) noexcept;
  PgRows& operator=(PgRows&&) noexcept;
  ~PgRows();

  int rows() const;
  int columns() const;
  // The column's index by its label, or -1.
  int column(std::string_view label) const;
  std::string_view column_name(int column) const;
  std::uint32_t column_type(int column) const; // the type's oid
  bool is_null(int row, int column) const;
  std::string_view value(int row, int column) const;
  // Rows inserted, updated or deleted by the statement.
  std::uint64_t affected() const;

private:
  pg_result* result_ = nullptr;
};

// libpq's connection parameters as keyword/value pairs ("host", "port", "dbname", "user", ...).
// Parameters left out take libpq's defaults, including the PG* environment variables.
using PgSettings = std::vector<std::pair<std::string, std::string>>;

class PgConnection;

// One statement of a batch: its text, its bound values and the form its rows come back in.
struct PgStatement {
  std::string_view sql;
  const std::vector<PgParam>* params = nullptr; // none: no parameters
  PgFormat format = PgFormat::Text;
};

// The first statement of a batch that failed (by its place in the batch) and why.
struct PgBatchError {
  std::size_t index;
  PgError error;
  // The rows of the statements before the failed one, which ran (PgConnection::batch gives them).
  std::vector<PgRows> before = {};
};

// The rows of a statement read one at a time as the server sends them (libpq's single-row mode), so
// a long result is never held whole in memory. Until the stream ends, its connection serves no other
// statement. A stream dropped before its end leaves the statement's remaining rows unread: the
// connection then counts as broken (a pool replaces it) until its next statement reads and drops them.
class PgRowStream {
public:
  PgRowStream(PgRowStream&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), affected_(other.affected_) {}
  PgRowStream& operator=(PgRowStream&& other) noexcept {
    conn_ = std::exchange(other.conn_, nullptr);
    affected_ = other.affected_;
    return *this;
  }

  // The next row, as a result that holds only that row; nothing once the statement is done. A failure
  // of the statement ends the stream, after the rest of its results were read so that the connection
  // is ready for the next statement.
  asio::awaitable<PgResultOf<std::optional<PgRows>>> next();
  // Ends the stream early, reading and dropping the rows not taken yet.
  asio::awaitable<PgResultOf<void>> close();

  bool done() const { return conn_ == nullptr; }
  // Rows inserted, updated or deleted, known once the stream is done.
  std::uint64_t affected() const { return affected_; }

private:
  friend class PgConnection;
  explicit PgRowStream(PgConnection& conn) : conn_(&conn) {}
  PgConnection* conn_;
  std::uint64_t affected_ = 0;
};

class PgConnection {
public:
  // Opens a connection; fails with Kind::Timeout when it takes longer than `timeout`.
  static asio::awaitable<PgResultOf<std::unique_ptr<PgConnection>>> connect(const PgSettings& settings,
                                                                            std::chrono::milliseconds timeout);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs one statement with bound parameters ($1, $2, ...) and returns its rows. The statement is
  // prepared on first use, in the same round trip, and reused from this connection's cache
  // afterwards; a cached statement the server no longer accepts (its result type changed with the
  // schema, or the server forgot it) is prepared again, and run again where nothing was lost by its
  // failure (outside a transaction, or as the first statement of one).
  asio::awaitable<PgResultOf<PgRows>> query(std::string_view sql, const std::vector<PgParam>& params = {},
                                            PgFormat format = PgFormat::Text);
  // Starts one statement like query() and hands its rows out one by one as they arrive.
  asio::awaitable<PgResultOf<PgRowStream>> stream(std::string_view sql, const std::vector<PgParam>& params = {},
                                                  PgFormat format = PgFormat::Text);
  // Runs the statements in order in one round trip (libpq's pipeline mode), after what was deferred,
  // each with its bound values and prepared like query() does, and returns the rows of each, in order.
  // The statements after a failed one do not run; outside a transaction the batch is one transaction
  // of its own, so nothing of it stays, and an open transaction it ran in is failed, as after a failed
  // query(). A cached statement the server no longer takes runs the whole batch again where query()
  // would run its statement again.
  asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>> batch(std::span<const PgStatement> statements);

  // Holds a statement back until the next exchange, which sends it first in the same round trip; its
  // failure is that exchange's failure. Used for what opens a transaction: its BEGIN and its scope.
  void defer(std::string_view sql, std::vector<PgParam> params = {});
  // Holds back a setting for the rest of the transaction (`value`, or the setting's default when
  // there is none), sent with the next exchange like defer(). Settings held back one after another,
  // with nothing else between them, go out as one statement, each with the value it was given last:
  // the settings a statement ran with, put back and those of the next statement make one.
  void defer_setting(std::string_view name, std::optional<std::string_view> value);
  // Defers a BEGIN: from now on the connection counts as inside a transaction.
  void defer_begin();
  // Whether a deferred BEGIN has not gone out yet: the transaction has not started on the server.
  bool begin_deferred() const { return begin_deferred_; }
  // Defers the opening of a turn inside the transaction under way (its SAVEPOINT): like a deferred
  // BEGIN, what opens the turn goes out with its first statement.
  void defer_turn(std::string_view savepoint);
  // Whether what opens the transaction, or the turn under way in it, has not gone out yet.
  bool opening_deferred() const { return begin_deferred_ || turn_deferred_; }
  bool has_deferred() const { return !deferred_.empty(); }
  std::size_t deferred_count() const { return deferred_.size(); }
  // Drops what was deferred, unsent (a transaction that ran nothing ends without a round trip).
  void forget_deferred();
  // Drops what was deferred after the first `kept` statements, unsent, and with it a turn's opening.
  void forget_deferred_after(std::size_t kept);
  // Exchanges with the server so far: while it stays the same, nothing was sent.
  std::uint64_t exchanges() const { return exchanges_; }
  // Whether a command was sent and not all of its answer read (an exchange left half-way).
  bool in_flight() const { return in_flight_; }
  // Sends what was deferred on its own, in one round trip.
  asio::awaitable<PgResultOf<void>> send_deferred();
  // Commits, sending what was deferred with the COMMIT; nothing is sent when the transaction never
  // began on the server.
  asio::awaitable<PgResultOf<void>> commit();

  // Sends a statement without parameters and returns without waiting for its answer, which the next
  // exchange reads and drops (settle() too). Failed: the connection is broken.
  enum class Unanswered : std::uint8_t { Sent, Queued, Failed };
  // Sent: on its way; Queued: part of it waits in libpq's buffer for the next flush (settle() does it).
  // Prepared statements the cache let go of are deallocated by the same message.
  Unanswered send_unanswered(std::string_view sql);
  // Whether prepared statements the cache let go of wait to be deallocated (by send_unanswered()).
  bool has_retired() const { return !retired_.empty(); }
  // Whether a statement sent by send_unanswered() still has its answer unread.
  bool answer_pending() const { return in_flight_ && unanswered_; }
  // Reads and drops the answer of a statement sent by send_unanswered(); the connection's state says
  // how it ended.
  asio::awaitable<PgResultOf<void>> settle();
  // Asks the server to stop the statement in flight, from a thread of its own (a cancel request opens
  // a connection of its own). `delivered` runs on that thread once the server has taken the request,
  // or could not be reached; false when none was sent. Until then the request can still stop what the
  // connection runs next: it is not used for anything else before `delivered` and settle() are done.
  bool cancel_in_background(std::move_only_function<void()> delivered);
  // Runs one or more statements without parameters (simple protocol) and returns the rows affected
  // by all of them. What was deferred goes out first, on its own: a script shares no round trip.
  asio::awaitable<PgResultOf<std::uint64_t>> execute_script(std::string_view sql);
  // One request-and-reply exchange with the server that runs no statement (an empty query).
  asio::awaitable<PgResultOf<void>> ping();

  enum class State : std::uint8_t { Idle, InTransaction, Failed, Broken };
  // Idle: ready; InTransaction: inside BEGIN, deferred or sent (Failed: after an error in it);
  // Broken: unusable.
  State state() const;

  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Moves the watch on the socket to the executor's I/O context, so that the connection's round trips
  // complete where its user runs instead of waking another thread. Nothing may be in flight.
  void watch_from(const asio::any_io_executor& executor);
  // Whether the executor's I/O context already watches the socket.
  bool watched_from(const asio::any_io_executor& executor) const;
  // Whether the server sent something not yet read while no statement was in flight (a notice that
  // it is closing the connection, or the close itself). Asks the kernel only when the event loop saw
  // the socket signal input since the connection's last exchange.
  bool has_unread_input() const;
  // Notes, on the event loop that watches the socket, whether the loop saw it signal input since the
  // connection's last exchange; `take_quiet` reads the note once, after a move of the watch to another
  // loop (whose new watch knows nothing of the past) as well.
  void note_quiet();
  bool take_quiet() { return std::exchange(quiet_, false); }
  // Whether the last exchange failed below the statement level (I/O, lost connection).
  bool failed() const { return failed_; }

  // Statements prepared on this connection, at most `max_prepared_` of them (512 unless set); the
  // least recently used makes room.
  static constexpr std::size_t default_max_prepared = 512;
  void set_max_prepared(std::size_t capacity) { max_prepared_ = capacity; }
  // A statement prepared this long ago is prepared again at its next use. The server plans a prepared
  // statement once for all its runs from the sizes its tables had then; a catalog that grows under a
  // long-lived connection (a fan-out's thousands of runs in a minute) would otherwise go on scanning a
  // table that was small when the statement was first prepared.
  static constexpr std::chrono::seconds default_prepared_lifetime{10};
  void set_prepared_lifetime(std::chrono::steady_clock::duration lifetime) { prepared_lifetime_ = lifetime; }

private:
  friend class PgRowStream;
  PgConnection(pg_conn* conn, asio::any_io_executor executor);

  // A statement queued in a pipeline: how its results are read and what they mean.
  struct Queued {
    enum class Kind : std::uint8_t { Deferred, Prepare, Run, Commit } kind;
    std::size_t index = 0;     // the caller's statement it belongs to
    std::string_view sql = {}; // the statement's text, alive while the exchange's results are read
    std::string name = {};     // a preparation's name, cached once it succeeds
    bool by_cache = false;     // a run of a statement prepared by an earlier exchange
  };
  struct Deferred {
    std::string sql;
    std::vector<PgParam> params;
    bool settings = false; // set_config calls only, their name and value in `params` by pairs
  };
  struct Prepared {
    std::string name;
    std::uint64_t used = 0; // the exchange that last used it
    std::chrono::steady_clock::time_point prepared_at = std::chrono::steady_clock::now();
  };
  enum class Retry : std::uint8_t { No, Yes, AfterRollback };

  // Sends the deferred statements, then `statements`, in one pipeline closed by a sync; `commit`
  // ends it with a COMMIT.
  asio::awaitable<PgResultOf<void>> send_pipeline(std::span<const PgStatement> statements, bool commit);
  // Reads the pipeline's results in order up to the last statement's (`stop_before_last`) or through
  // its end; the rows of each statement go to `out` when given.
  asio::awaitable<std::expected<void, PgBatchError>> read_pipeline(std::vector<PgRows>* out, bool stop_before_last);
  // Reads the answer to the pipeline's sync and leaves pipeline mode.
  asio::awaitable<PgResultOf<void>> end_pipeline();
  // Sends one statement; through a pipeline when it needs preparing or something was deferred, whose
  // results before the statement's own are read. True when it runs by a name prepared earlier.
  asio::awaitable<PgResultOf<bool>> send(std::string_view sql, const std::vector<PgParam>& params, PgFormat format,
                                         bool one_row);
  // Puts back what the failed exchange sent first, rolling back the transaction it began if asked.
  asio::awaitable<PgResultOf<void>> run_again(Retry how);
  // Whether an exchange that failed on a cached statement the server no longer takes (`stale`; the
  // statement was taken out of the cache) runs again: where nothing was lost by the failure.
  Retry retry_after(bool stale) const;
  // Asks retry_after(), counting the runs in `attempts` against what the exchange sent (the
  // deferred statements and its own `statements`), and puts back what it sent first; true to run
  // the exchange again.
  asio::awaitable<bool> again_after(bool stale, int& attempts, std::size_t statements = 1);
  // The name under which the statement is prepared on this connection, or null.
  const std::string* prepared_name(std::string_view sql);
  // Takes the statement out of the cache; its name is deallocated later when the server still holds it.
  void forget_prepared(std::string_view sql, bool server_holds_it);
  // Makes room for `pending` more preparations, letting go of the least recently used; false when
  // none can go.
  bool make_room(std::size_t pending);
  std::string fresh_statement_name();
  // Sends the statement by its prepared name, or by its text when it has none; libpq's answer.
  int send_query(const std::string* name, std::string_view sql, const std::vector<PgParam>& params, PgFormat format);
  // The next result of the statement in flight, null after its last.
  asio::awaitable<PgResultOf<pg_result*>> next_result();
  // Reads and drops every result left of the command in flight.
  asio::awaitable<PgResultOf<void>> drain();
  asio::awaitable<PgResultOf<void>> flush();
  // Collects every result of the command in flight; the last one's rows are returned, the
  // affected counts summed, the first error reported after the connection is ready again.
  asio::awaitable<PgResultOf<std::pair<PgRows, std::uint64_t>>> collect();
  // Sends a script (simple protocol) as the exchange in flight and flushes what the socket takes at
  // once; true when part of it still waits for room (flush() sends the rest).
  PgResultOf<bool> start_script(std::string_view sql);
  void exchange_done();
  PgError connection_error(PgError::Kind kind) const;
  PgError no_socket() const;
  PgError wait_failure(const boost::system::error_code& ec) const;

  // Looked up by the statement's text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  pg_conn* conn_;
  asio::any_io_executor executor_;
  std::unique_ptr<PgSocket> socket_;
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> prepared_; // by statement text
  std::vector<std::string> retired_; // names the cache let go of that the server still holds
  std::vector<Deferred> deferred_;
  std::vector<Deferred> sent_deferred_; // what went out ahead of the exchange in flight
  std::vector<Queued> queued_;          // the pipeline in flight, in the order of its results
  std::size_t read_queued_ = 0;         // how many of them were read
  std::chrono::steady_clock::time_point opened_at_;
  std::chrono::steady_clock::duration prepared_lifetime_ = default_prepared_lifetime;
  std::size_t max_prepared_ = default_max_prepared;
  std::uint64_t exchanges_ = 0;
  pg_result* stashed_ = nullptr;   // a stream's first result, read before the stream was handed out
  bool in_flight_ = false;         // a command was sent and its results not all read
  bool one_row_ = false;           // the command in flight is in single-row mode
  bool unanswered_ = false;        // the command in flight was sent by send_unanswered()
  bool pipelined_ = false;         // the command in flight is a pipeline, ended by a sync
  bool committing_ = false;        // the command in flight ends the transaction with a COMMIT
  bool single_row_left_ = false;   // libpq's single-row mode may be left on by a statement outside a pipeline
  bool begin_deferred_ = false;    // a BEGIN waits among the deferred statements
  bool turn_deferred_ = false;     // a turn's opening waits among the deferred statements
  bool began_in_exchange_ = false; // the exchange in flight sent the transaction's BEGIN
  bool stale_failure_ = false;     // the pipeline read failed on a cached statement the server no longer takes
  mutable bool failed_ = false;
  bool quiet_ = false;                // the socket stayed silent since the last exchange, when last noted
  mutable bool signal_noted_ = false; // the note used up a signal not yet looked into
  std::uint32_t statements_named_ = 0;
};

using objects::quote_sql;
inline std::string quote_identifier(std::string_view name) { return quote_sql(name, '"'); }
inline std::string quote_literal(std::string_view text) { return quote_sql(text, '\''); }

} // namespace qx::database
