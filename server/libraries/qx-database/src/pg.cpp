#include "qx/database/pg.hpp"

#include "awaitables.hpp"
#include "qx/common/executors.hpp"
#include "qx/common/reactor_ops.hpp"
#include "qx/database/sql_states.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <poll.h>

namespace qx::database {

using namespace asio::experimental::awaitable_operators;

namespace {

using Reactor = asio::detail::reactor;

// A wait for libpq's socket, queued on the event loop's reactor. libpq reads and writes the socket
// itself, so the wait only reports readiness: it completes at once when the reactor saw the socket
// signal since the last wait completed, and else at the next signal. Completing marks the signal
// used up ("exhausted"), so the next wait waits for a new one. That needs no system call, where a
// plain descriptor wait re-registers the socket with epoll every time.
template <class Handler> class ReadinessOp final : public asio::detail::reactor_op {
public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadinessOp);

  ReadinessOp(Handler& handler, const asio::any_io_executor& io_ex, bool* signalled)
      : reactor_op(boost::system::error_code(), &ReadinessOp::do_perform, &ReadinessOp::do_complete),
        handler_(std::move(handler)), work_(handler_, io_ex), signalled_(signalled) {}

  static status do_perform(reactor_op* base) {
    auto* op = static_cast<ReadinessOp*>(base);
    if (op->signalled_ != nullptr)
      *op->signalled_ = true;
    return done_and_exhausted;
  }

  static void do_complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<ReadinessOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    common::complete_reactor_op(owner, p, op->handler_, op->work_, op->ec_);
  }

private:
  Handler handler_;
  asio::detail::handler_work<Handler, asio::any_io_executor> work_;
  bool* signalled_;
};

// Takes a cancelled wait off the reactor's queue.
class WaitCancellation {
public:
  WaitCancellation(Reactor& reactor, Reactor::per_descriptor_data& data, int fd, int type)
      : reactor_(reactor), data_(data), fd_(fd), type_(type) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type &
           (asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total)))
      reactor_.cancel_ops_by_key(fd_, data_, type_, this);
  }

private:
  Reactor& reactor_;
  Reactor::per_descriptor_data& data_;
  int fd_;
  int type_;
};

// The handler of a probe, which only looks at the reactor's state.
struct Ignored {
  void operator()(boost::system::error_code) const {}
};

} // namespace

// The watch on libpq's socket, registered with the reactor of the executor's I/O context. The socket
// stays libpq's: it is deregistered, never closed, when the watch goes.
struct PgSocket {
  PgSocket(const asio::any_io_executor& ex, int fd)
      : executor(ex), reactor(asio::use_service<Reactor>(asio::query(ex, asio::execution::context))), fd(fd) {
    reactor.init_task();
    registered = reactor.register_descriptor(fd, data) == 0;
  }
  ~PgSocket() {
    if (registered)
      reactor.deregister_descriptor(fd, data, false);
    reactor.cleanup_descriptor_data(data);
  }
  PgSocket(const PgSocket&) = delete;
  PgSocket& operator=(const PgSocket&) = delete;

  // `rearm` asks the reactor to report readiness that it already reported once. A wait for input
  // always asks it, unless the event loop has seen a signal since the last wait (signalled_input, then
  // there is no wait at all): libpq reads one chunk a time, so input can stay behind a used-up signal,
  // and a wait that counted on a new one would never end when nothing new comes (an answer followed by
  // the server closing the connection reaches the event loop as one signal).
  template <class Token> auto async_wait(bool write, bool rearm, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, write, rearm](auto handler) { start(write, rearm, handler); }, token);
  }

  // Whether the socket signalled input since the last wait completed, as far as the event loop saw;
  // the signal counts as seen afterwards. No system call.
  bool signalled_input() {
    bool signalled = false;
    Ignored ignored;
    using Op = ReadinessOp<Ignored>;
    typename Op::ptr p = {std::addressof(ignored), Op::ptr::allocate(ignored), nullptr};
    p.p = new (p.v) Op(ignored, executor, &signalled);
    p.p->cancellation_key_ = &signalled;
    reactor.start_op(Reactor::read_op, fd, data, p.p, false, true);
    p.v = p.p = nullptr;
    // Performed at once when signalled, else queued: taken off the queue again either way, after
    // which nothing can touch `signalled` any more.
    reactor.cancel_ops_by_key(fd, data, Reactor::read_op, &signalled);
    return signalled;
  }

  asio::any_io_executor executor;
  Reactor& reactor;
  Reactor::per_descriptor_data data{};
  int fd;
  bool registered = false;

private:
  template <class Handler> void start(bool write, bool rearm, Handler& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    using Op = ReadinessOp<Handler>;
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(handler, executor, nullptr);
    const int type = write ? Reactor::write_op : Reactor::read_op;
    if (slot.is_connected())
      p.p->cancellation_key_ = &slot.template emplace<WaitCancellation>(reactor, data, fd, type);
    reactor.start_op(type, fd, data, p.p, false, !rearm);
    p.v = p.p = nullptr;
  }
};

namespace {
// Statements at most this many parameters long bind from the stack.
constexpr std::size_t stack_params = 16;

// The parameters as libpq takes them: pointers to their texts, null for SQL NULL.
class ParamValues {
public:
  explicit ParamValues(const std::vector<PgParam>& params) : count_(params.size()) {
    if (count_ > stack_params)
      heap_.resize(count_);
    const char** out = data();
    for (std::size_t i = 0; i < count_; ++i)
      out[i] = params[i] ? params[i]->c_str() : nullptr;
  }
  const char** data() { return count_ > stack_params ? heap_.data() : stack_.data(); }
  int size() const { return static_cast<int>(count_); }

private:
  std::size_t count_;
  std::array<const char*, stack_params> stack_{};
  std::vector<const char*> heap_;
};

const std::vector<PgParam>& no_params() {
  static const std::vector<PgParam> none;
  return none;
}

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

std::string field(const pg_result* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v != nullptr ? v : "";
}

// A refused statement with the fields the server sent along.
PgError statement_error(const pg_result* r) {
  PgError e{PgError::Kind::Statement, trimmed(PQresultErrorMessage(r)), field(r, PG_DIAG_SQLSTATE)};
  e.column = field(r, PG_DIAG_COLUMN_NAME);
  e.table = field(r, PG_DIAG_TABLE_NAME);
  e.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  if (const char* d = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL))
    e.detail = d;
  return e;
}

bool succeeded(const pg_result* r) {
  switch (PQresultStatus(r)) {
  case PGRES_COMMAND_OK:
  case PGRES_TUPLES_OK:
  case PGRES_EMPTY_QUERY: return true;
  default: return false;
  }
}

// A cached statement the server refuses as it stands: its result type changed with the schema
// (feature_not_supported, "cached plan must not change result type"), or the server forgot it
// (invalid_sql_statement_name).
constexpr std::string_view plan_changed = sql_states::feature_not_supported;
constexpr std::string_view statement_unknown = sql_states::invalid_sql_statement_name;
bool stale_refusal(const PgError& e) { return e.sqlstate == plan_changed || e.sqlstate == statement_unknown; }

// Points the socket watcher at libpq's current socket, which may change while connecting.
void track_socket(std::unique_ptr<PgSocket>& socket, pg_conn* conn, const asio::any_io_executor& ex) {
  int fd = PQsocket(conn);
  if (socket && socket->fd == fd)
    return;
  socket.reset();
  if (fd >= 0)
    socket = std::make_unique<PgSocket>(ex, fd);
}
// Server notices (warnings of DO blocks and the like) go to the log at their own severity.
void log_notice(void*, const pg_result* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* text = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  std::string_view s = severity != nullptr ? severity : "NOTICE";
  auto level = s == "WARNING" ? spdlog::level::warn : s == "DEBUG" ? spdlog::level::debug : spdlog::level::info;
  spdlog::log(level, "postgres {}: {}", s, text != nullptr ? text : "");
}

// Asks the server to cancel what a connection runs, away from the event loops: a cancel request
// opens a connection of its own and waits for the server to take it. One thread sends them in turn;
// past `most_waiting` requests not yet sent, a statement runs on to its end as it would without one.
// The thread shares the queue, so that a request under way when the process exits touches nothing
// freed.
class Canceller {
public:
  static Canceller& instance() {
    static Canceller canceller;
    return canceller;
  }

  // `delivered` runs on the canceller's thread once the server has taken the request (or could not
  // be reached); false when nothing was queued.
  bool cancel(pg_conn* conn, std::move_only_function<void()> delivered) noexcept {
    PGcancel* request = PQgetCancel(conn);
    if (request == nullptr)
      return false;
    Queue& queue = *queue_;
    bool queued = false;
    try {
      std::lock_guard lock(queue.mutex);
      if (queue.waiting.size() < most_waiting) {
        if (!queue.started) {
          std::thread([shared = queue_] { send_all(*shared); }).detach();
          queue.started = true;
        }
        queue.waiting.push_back({request, std::move(delivered)});
        queued = true;
      }
    } catch (...) {
      // No thread to send it: the statement runs on.
    }
    if (!queued) {
      PQfreeCancel(request);
      return false;
    }
    queue.wake.notify_one();
    return true;
  }

private:
  static constexpr std::size_t most_waiting = 256;

  struct Request {
    PGcancel* cancel = nullptr;
    std::move_only_function<void()> delivered;
  };
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Request> waiting;
    bool started = false;
  };

  [[noreturn]] static void send_all(Queue& queue) {
    for (;;) {
      Request request;
      {
        std::unique_lock lock(queue.mutex);
        queue.wake.wait(lock, [&queue] { return !queue.waiting.empty(); });
        request = std::move(queue.waiting.front());
        queue.waiting.pop_front();
      }
      std::array<char, 256> error{};
      (void)PQcancel(request.cancel, error.data(), static_cast<int>(error.size()));
      PQfreeCancel(request.cancel);
      if (request.delivered) {
        try {
          request.delivered();
        } catch (...) {
        }
      }
    }
  }

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

} // namespace

// ---- PgRows ----

PgRows::PgRows(pg_result* result) : result_(result) {}
PgRows::PgRows(PgRows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
PgRows& PgRows::operator=(PgRows&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr)
      PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}
PgRows::~PgRows() {
  if (result_ != nullptr)
    PQclear(result_);
}
int PgRows::rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }
int PgRows::columns() const { return result_ != nullptr ? PQnfields(result_) : 0; }
int PgRows::column(std::string_view label) const {
  // Compared up to the first byte that differs: a result of fifty columns is searched for each of
  // them, and measuring every name first was most of that.
  const int count = columns();
  for (int i = 0; i < count; ++i) {
    const char* name = PQfname(result_, i);
    if (std::strncmp(name, label.data(), label.size()) == 0 && name[label.size()] == '\0')
      return i;
  }
  return -1;
}
std::string_view PgRows::column_name(int column) const { return PQfname(result_, column); }
std::uint32_t PgRows::column_type(int column) const { return PQftype(result_, column); }
bool PgRows::is_null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
std::string_view PgRows::value(int row, int column) const {
  return {PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column))};
}
std::uint64_t PgRows::affected() const {
  const char* n = result_ != nullptr ? PQcmdTuples(result_) : "";
  return *n != '\0' ? std::strtoull(n, nullptr, 10) : 0;
}

// ---- PgConnection ----

PgConnection::PgConnection(pg_conn* conn, asio::any_io_executor executor)
    : conn_(conn), executor_(common::loop_executor(executor)), opened_at_(std::chrono::steady_clock::now()) {
  track_socket(socket_, conn_, executor_);
  PQsetNoticeReceiver(conn_, &log_notice, nullptr);
}

PgConnection::~PgConnection() {
  if (stashed_ != nullptr)
    PQclear(stashed_);
  socket_.reset();
  // A statement cut off by its caller would run on to its end in the server, which notices a client
  // gone only when it next writes to it, and hold its locks and its server process all the while. A
  // commit is let through: its caller gave up on knowing, and a commit half-way is not undone.
  if (!committing_)
    (void)cancel_in_background({});
  PQfinish(conn_);
}

PgError PgConnection::connection_error(PgError::Kind kind) const {
  failed_ = true;
  return {kind, trimmed(PQerrorMessage(conn_)), {}};
}

void PgConnection::watch_from(const asio::any_io_executor& executor) {
  if (watched_from(executor))
    return;
  // The loop's own executor: the connection outlives its user, whose task state stays its own.
  executor_ = common::loop_executor(executor);
  socket_.reset(); // stops the old context's watch before the new one starts
  track_socket(socket_, conn_, executor_);
}

bool PgConnection::watched_from(const asio::any_io_executor& executor) const {
  return &asio::query(executor, asio::execution::context) == &asio::query(executor_, asio::execution::context);
}

void PgConnection::note_quiet() {
  const bool watched = socket_ && socket_->registered;
  // The look uses the signal up: it is kept for the next has_unread_input on this watch.
  signal_noted_ = watched && socket_->signalled_input();
  quiet_ = watched && !signal_noted_;
}

bool PgConnection::has_unread_input() const {
  if (!socket_ || !socket_->registered)
    return true;
  // A signal may be one the last exchange already read the input of: the kernel says for sure.
  if (!std::exchange(signal_noted_, false) && !socket_->signalled_input())
    return false;
  pollfd watched{socket_->fd, POLLIN, 0};
  return ::poll(&watched, 1, 0) != 0;
}

asio::awaitable<PgResultOf<std::unique_ptr<PgConnection>>> PgConnection::connect(const PgSettings& settings,
                                                                                 std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : settings) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  pg_conn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr)
    co_return std::unexpected(PgError{PgError::Kind::Connect, "out of memory", {}});
  std::unique_ptr<PgConnection> conn(new PgConnection(raw, ex));
  if (PQstatus(raw) == CONNECTION_BAD)
    co_return std::unexpected(conn->connection_error(PgError::Kind::Connect));

  asio::steady_timer deadline(ex, timeout);
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED)
      co_return std::unexpected(conn->connection_error(PgError::Kind::Connect));
    track_socket(conn->socket_, raw, ex);
    if (!conn->socket_)
      co_return std::unexpected(conn->connection_error(PgError::Kind::Connect));
    // Connecting is rare: every wait re-arms, whatever libpq left unread.
    auto which = co_await (conn->socket_->async_wait(poll == PGRES_POLLING_WRITING, true, use_tuple) ||
                           deadline.async_wait(use_tuple));
    if (which.index() == 1)
      co_return std::unexpected(PgError{PgError::Kind::Timeout, "timed out while connecting", {}});
    if (auto [ec] = std::get<0>(which); ec)
      co_return std::unexpected(PgError{PgError::Kind::Io, ec.message(), {}});
    poll = PQconnectPoll(raw);
  }
  track_socket(conn->socket_, raw, ex);
  if (PQsetnonblocking(raw, 1) != 0)
    co_return std::unexpected(conn->connection_error(PgError::Kind::Connect));
  co_return conn;
}

asio::awaitable<PgResultOf<void>> PgConnection::flush() {
  for (;;) {
    int rc = PQflush(conn_);
    if (rc == 0)
      co_return PgResultOf<void>{};
    if (rc < 0)
      co_return std::unexpected(connection_error(PgError::Kind::Io));
    // The server may be waiting for its answers to be read before it reads more: whichever comes
    // first, room to write or answers to read, moves things on.
    if (!socket_ || !socket_->registered)
      co_return std::unexpected(no_socket());
    auto woken = co_await (socket_->async_wait(false, true, use_tuple) || socket_->async_wait(true, false, use_tuple));
    const auto [ec] = woken.index() == 0 ? std::get<0>(woken) : std::get<1>(woken);
    if (ec)
      co_return std::unexpected(wait_failure(ec));
    if (PQconsumeInput(conn_) == 0)
      co_return std::unexpected(connection_error(PgError::Kind::Io));
  }
}

asio::awaitable<PgResultOf<pg_result*>> PgConnection::next_result() {
  if (stashed_ != nullptr)
    co_return std::exchange(stashed_, nullptr);
  while (PQisBusy(conn_) != 0) {
    if (!socket_ || !socket_->registered)
      co_return std::unexpected(no_socket());
    if (!socket_->signalled_input()) {
      auto [ec] = co_await socket_->async_wait(false, true, use_tuple);
      if (ec)
        co_return std::unexpected(wait_failure(ec));
    }
    if (PQconsumeInput(conn_) == 0)
      co_return std::unexpected(connection_error(PgError::Kind::Io));
  }
  co_return PQgetResult(conn_);
}

PgError PgConnection::no_socket() const { return {PgError::Kind::Io, "connection has no socket", {}}; }

PgError PgConnection::wait_failure(const boost::system::error_code& ec) const {
  failed_ = true;
  return {PgError::Kind::Io, ec.message(), {}};
}

void PgConnection::exchange_done() {
  in_flight_ = false;
  committing_ = false;
  one_row_ = false;
  unanswered_ = false;
  pipelined_ = false;
  queued_.clear();
  read_queued_ = 0;
}

asio::awaitable<PgResultOf<void>> PgConnection::end_pipeline() {
  // The answer to the sync; two ends in a row mean that nothing more is coming.
  bool synced = false;
  for (int ends = 0; !synced && ends < 2;) {
    QX_CO_TRY(auto next, co_await next_result());
    if (next == nullptr) {
      ++ends;
      continue;
    }
    ends = 0;
    synced = PQresultStatus(next) == PGRES_PIPELINE_SYNC;
    PQclear(next);
  }
  if (!synced || PQexitPipelineMode(conn_) != 1)
    co_return std::unexpected(connection_error(PgError::Kind::Io));
  exchange_done();
  co_return PgResultOf<void>{};
}

asio::awaitable<PgResultOf<std::pair<PgRows, std::uint64_t>>> PgConnection::collect() {
  std::optional<PgError> failure;
  PgRows last;
  std::uint64_t affected = 0;
  // The command was sent just now: its answer has hardly had time to come, so the first wait is made
  // without a look for its signal first (a look costs the event loop an operation of its own). The
  // wait sees an answer that came all the same: it re-arms the watch, or takes a signal already seen.
  bool sent_now = true;
  for (;;) {
    // next_result(), written out: every exchange comes here, and a coroutine less per result counts.
    while (PQisBusy(conn_) != 0) {
      if (!socket_ || !socket_->registered)
        co_return std::unexpected(no_socket());
      if (std::exchange(sent_now, false) || !socket_->signalled_input()) {
        auto [ec] = co_await socket_->async_wait(false, true, use_tuple);
        if (ec)
          co_return std::unexpected(wait_failure(ec));
      }
      if (PQconsumeInput(conn_) == 0)
        co_return std::unexpected(connection_error(PgError::Kind::Io));
    }
    pg_result* r = PQgetResult(conn_);
    if (r == nullptr)
      break;
    PgRows rows(r);
    if (succeeded(r)) {
      affected += rows.affected();
      last = std::move(rows);
    } else if (!failure) {
      failure = statement_error(r);
    }
  }
  if (pipelined_) {
    QX_CO_CHECK(co_await end_pipeline());
  } else {
    exchange_done();
  }
  if (failure)
    co_return std::unexpected(std::move(*failure));
  co_return std::pair{std::move(last), affected};
}

asio::awaitable<PgResultOf<void>> PgConnection::drain() {
  QX_CO_CHECK(co_await flush());
  if (pipelined_)
    co_return co_await end_pipeline();
  for (;;) {
    QX_CO_TRY(auto next, co_await next_result());
    if (next == nullptr)
      break;
    PQclear(next);
  }
  exchange_done();
  co_return PgResultOf<void>{};
}

const std::string* PgConnection::prepared_name(std::string_view sql) {
  auto found = prepared_.find(sql);
  if (found == prepared_.end())
    return nullptr;
  // Past its lifetime the statement is let go of and prepared again with this use, while the names
  // waiting to be deallocated leave the cache room. They are deallocated only at the connection's next
  // return to its pool, so an earlier statement of the pipeline being sent still runs under the old name.
  if (retired_.size() < max_prepared_ / 4 &&
      std::chrono::steady_clock::now() - found->second.prepared_at >= prepared_lifetime_) {
    retired_.push_back(std::move(found->second.name));
    prepared_.erase(found);
    return nullptr;
  }
  found->second.used = exchanges_;
  return &found->second.name;
}

void PgConnection::forget_prepared(std::string_view sql, bool server_holds_it) {
  auto found = prepared_.find(sql);
  if (found == prepared_.end())
    return;
  if (server_holds_it)
    retired_.push_back(std::move(found->second.name));
  prepared_.erase(found);
}

bool PgConnection::make_room(std::size_t pending) {
  // Names let go of but not yet deallocated count too: they still take room on the server.
  while (prepared_.size() + retired_.size() + pending > max_prepared_) {
    auto oldest = prepared_.end();
    for (auto it = prepared_.begin(); it != prepared_.end(); ++it)
      if (it->second.used != exchanges_ && (oldest == prepared_.end() || it->second.used < oldest->second.used))
        oldest = it;
    // Every statement in the cache serves the exchange under way, or the names wait to be
    // deallocated: this one goes unprepared.
    if (oldest == prepared_.end() || retired_.size() >= max_prepared_ / 2)
      return false;
    retired_.push_back(std::move(oldest->second.name));
    prepared_.erase(oldest);
  }
  return true;
}

// Never reused: a preparation abandoned half-way may still have created its name on the server.
std::string PgConnection::fresh_statement_name() { return fmt::format("qx_s{}", ++statements_named_); }

int PgConnection::send_query(const std::string* name, std::string_view sql, const std::vector<PgParam>& params,
                             PgFormat format) {
  ParamValues values(params);
  if (name != nullptr)
    return PQsendQueryPrepared(conn_, name->c_str(), values.size(), values.data(), nullptr, nullptr,
                               static_cast<int>(format));
  return PQsendQueryParams(conn_, std::string(sql).c_str(), values.size(), nullptr, values.data(), nullptr, nullptr,
                           static_cast<int>(format));
}

void PgConnection::defer(std::string_view sql, std::vector<PgParam> params) {
  deferred_.push_back(Deferred{std::string(sql), std::move(params)});
}

void PgConnection::defer_setting(std::string_view name, std::optional<std::string_view> value) {
  const PgParam given = value ? PgParam(std::string(*value)) : std::nullopt; // null: the default
  if (deferred_.empty() || !deferred_.back().settings)
    deferred_.push_back(Deferred{{}, {}, true});
  Deferred& settings = deferred_.back();
  for (std::size_t i = 0; i < settings.params.size(); i += 2)
    if (settings.params[i] == name) {
      settings.params[i + 1] = given;
      return;
    }
  settings.params.emplace_back(std::string(name));
  settings.params.push_back(given);
  // One call per setting: set_config with a null value puts the setting's default back.
  const std::size_t n = settings.params.size();
  settings.sql += settings.sql.empty() ? "SELECT " : ", ";
  fmt::format_to(std::back_inserter(settings.sql), "set_config(${}, ${}, true)", n - 1, n);
}

void PgConnection::defer_begin() {
  defer("BEGIN");
  begin_deferred_ = true;
}

void PgConnection::defer_turn(std::string_view savepoint) {
  defer(savepoint);
  turn_deferred_ = true;
}

void PgConnection::forget_deferred() {
  deferred_.clear();
  begin_deferred_ = false;
  turn_deferred_ = false;
}

void PgConnection::forget_deferred_after(std::size_t kept) {
  if (kept < deferred_.size())
    deferred_.erase(deferred_.begin() + static_cast<std::ptrdiff_t>(kept), deferred_.end());
  turn_deferred_ = false;
}

asio::awaitable<PgResultOf<void>> PgConnection::send_pipeline(std::span<const PgStatement> statements, bool commit) {
  if (in_flight_)
    QX_CO_CHECK(co_await drain());
  if (PQenterPipelineMode(conn_) != 1)
    co_return std::unexpected(connection_error(PgError::Kind::Io));
  ++exchanges_;
  in_flight_ = true; // until the pipeline's end is read and the pipeline left
  pipelined_ = true;
  queued_.clear();
  read_queued_ = 0;
  // What was deferred goes first; it is kept until the exchange succeeded, for a run again.
  sent_deferred_ = std::move(deferred_);
  deferred_.clear();
  began_in_exchange_ = std::exchange(begin_deferred_, false);
  turn_deferred_ = false;

  // A statement new to the connection is prepared in the same pipeline, once however often it
  // comes; its name is kept once the preparation succeeded.
  std::vector<std::pair<std::string_view, std::string>> preparing;
  std::size_t room_for = 0;
  auto queue = [&](Queued::Kind kind, std::size_t index, std::string_view sql, const std::vector<PgParam>& params,
                   PgFormat format) -> bool {
    const std::string* name = prepared_name(sql);
    const bool by_cache = name != nullptr;
    if (name == nullptr) {
      auto pending = std::find_if(preparing.begin(), preparing.end(), [&](const auto& p) { return p.first == sql; });
      if (pending != preparing.end()) {
        name = &pending->second;
      } else if (make_room(room_for + 1)) {
        ++room_for;
        std::string fresh = fresh_statement_name();
        if (PQsendPrepare(conn_, fresh.c_str(), std::string(sql).c_str(), static_cast<int>(params.size()), nullptr) ==
            0)
          return false;
        queued_.push_back(Queued{Queued::Kind::Prepare, index, sql, fresh, false});
        preparing.emplace_back(sql, std::move(fresh));
        name = &preparing.back().second;
      }
    }
    if (send_query(name, sql, params, format) == 0)
      return false;
    queued_.push_back(Queued{kind, index, sql, {}, by_cache});
    return true;
  };
  preparing.reserve(sent_deferred_.size() + statements.size());
  bool sent = true;
  // libpq keeps the single-row mode of a statement read row by row outside a pipeline until the next
  // statement sent outside one: a pipeline's first statement with rows would come row by row, which
  // reads as a failure. An empty statement goes first, and its end clears the mode.
  if (std::exchange(single_row_left_, false)) {
    sent = PQsendQueryParams(conn_, "", 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
    queued_.push_back(Queued{Queued::Kind::Deferred, 0, {}, {}, false});
  }
  for (const Deferred& d : sent_deferred_)
    sent = sent && queue(Queued::Kind::Deferred, 0, d.sql, d.params, PgFormat::Text);
  for (std::size_t i = 0; i < statements.size() && sent; ++i) {
    const PgStatement& s = statements[i];
    sent = queue(Queued::Kind::Run, i, s.sql, s.params != nullptr ? *s.params : no_params(), s.format);
  }
  if (sent && commit) {
    sent = PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
    queued_.push_back(Queued{Queued::Kind::Commit, statements.size(), {}, {}, false});
  }
  // A pipeline that could not be sent whole has no end to read: the connection stays busy, which
  // makes it broken.
  if (!sent || PQpipelineSync(conn_) != 1)
    co_return std::unexpected(connection_error(PgError::Kind::Io));
  co_return co_await flush();
}

asio::awaitable<std::expected<void, PgBatchError>> PgConnection::read_pipeline(std::vector<PgRows>* out,
                                                                               bool stop_before_last) {
  std::optional<PgBatchError> failure;
  const std::size_t end = stop_before_last && !queued_.empty() ? queued_.size() - 1 : queued_.size();
  for (; read_queued_ < end; ++read_queued_) {
    const Queued& q = queued_[read_queued_];
    bool ok = true;
    for (;;) { // the results of one queued operation, up to its end
      auto next = co_await next_result();
      if (!next)
        co_return std::unexpected(PgBatchError{q.index, std::move(next).error()});
      pg_result* r = *next;
      if (r == nullptr)
        break;
      PgRows rows(r);
      if (succeeded(r)) {
        if (q.kind == Queued::Kind::Run && out != nullptr)
          (*out)[q.index] = std::move(rows);
        continue;
      }
      ok = false;
      if (PQresultStatus(r) == PGRES_PIPELINE_ABORTED || failure)
        continue;
      failure = PgBatchError{q.index, statement_error(r)};
      stale_failure_ = q.by_cache && stale_refusal(failure->error);
      if (stale_failure_)
        forget_prepared(q.sql, failure->error.sqlstate == plan_changed);
    }
    if (q.kind == Queued::Kind::Prepare && ok)
      prepared_.insert_or_assign(std::string(q.sql), Prepared{q.name, exchanges_});
  }
  if (!stop_before_last || failure) {
    // The rest was skipped after the failure: it and the sync are read and dropped.
    if (auto ended = co_await drain(); !ended)
      co_return std::unexpected(PgBatchError{queued_.empty() ? 0 : queued_.back().index, std::move(ended).error()});
  }
  if (failure)
    co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, PgBatchError>{};
}

PgConnection::Retry PgConnection::retry_after(bool stale) const {
  if (!stale)
    return Retry::No;
  // Nothing was lost when the statement ran on its own, or in the transaction the exchange began
  // (its BEGIN may have been what failed).
  const bool idle = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  if (began_in_exchange_)
    return idle ? Retry::Yes : Retry::AfterRollback;
  return idle && sent_deferred_.empty() ? Retry::Yes : Retry::No;
}

asio::awaitable<bool> PgConnection::again_after(bool stale, int& attempts, std::size_t statements) {
  // Each run again takes one more stale statement out of the cache: no more runs than statements.
  const bool allowed = ++attempts <= static_cast<int>(sent_deferred_.size() + statements);
  const Retry how = allowed ? retry_after(stale) : Retry::No;
  if (how == Retry::No) {
    sent_deferred_.clear();
    co_return false;
  }
  co_return (co_await run_again(how)).has_value();
}

asio::awaitable<PgResultOf<bool>> PgConnection::send(std::string_view sql, const std::vector<PgParam>& params,
                                                     PgFormat format, bool one_row) {
  // What an abandoned statement left unread goes first.
  if (in_flight_)
    QX_CO_CHECK(co_await drain());
  const std::string* name = prepared_name(sql);
  if (name != nullptr && deferred_.empty()) {
    ++exchanges_;
    sent_deferred_.clear();
    began_in_exchange_ = false;
    in_flight_ = true;
    if (send_query(name, sql, params, format) == 0)
      co_return std::unexpected(connection_error(PgError::Kind::Io));
    // Single-row mode is chosen right after sending, before any result is read.
    one_row_ = one_row && PQsetSingleRowMode(conn_) == 1;
    single_row_left_ = one_row_;
    QX_CO_CHECK(co_await flush());
    if (one_row && !one_row_) {
      (void)co_await drain();
      co_return std::unexpected(PgError{PgError::Kind::Io, "the statement could not be read row by row", {}});
    }
    co_return true;
  }

  // Preparing it, or what was deferred, goes out in the same round trip.
  const PgStatement statement{sql, &params, format};
  QX_CO_CHECK(co_await send_pipeline(std::span(&statement, 1), false));
  auto before = co_await read_pipeline(nullptr, true);
  if (!before)
    co_return std::unexpected(std::move(before.error().error));
  // The statement now heads the pipeline: single-row mode applies to it.
  one_row_ = one_row && PQsetSingleRowMode(conn_) == 1;
  if (one_row && !one_row_) {
    (void)co_await drain();
    co_return std::unexpected(PgError{PgError::Kind::Io, "the statement could not be read row by row", {}});
  }
  co_return !queued_.empty() && queued_.back().by_cache;
}

asio::awaitable<PgResultOf<void>> PgConnection::run_again(Retry how) {
  std::vector<Deferred> again = std::move(sent_deferred_);
  sent_deferred_.clear();
  const bool begins = began_in_exchange_;
  if (how == Retry::AfterRollback)
    QX_CO_CHECK(co_await execute_script("ROLLBACK"));
  deferred_ = std::move(again);
  begin_deferred_ = begins;
  co_return PgResultOf<void>{};
}

asio::awaitable<PgResultOf<PgRows>> PgConnection::query(std::string_view sql, const std::vector<PgParam>& params,
                                                        PgFormat format) {
  for (int attempts = 0;;) {
    stale_failure_ = false;
    bool by_cache = false;
    const std::string* name = in_flight_ || !deferred_.empty() ? nullptr : prepared_name(sql);
    if (name != nullptr) {
      // The common case, without a coroutine of its own: a statement prepared before, sent alone.
      by_cache = true;
      ++exchanges_;
      sent_deferred_.clear();
      began_in_exchange_ = false;
      in_flight_ = true;
      if (send_query(name, sql, params, format) == 0)
        co_return std::unexpected(connection_error(PgError::Kind::Io));
      single_row_left_ = false;
      if (PQflush(conn_) != 0)
        QX_CO_CHECK(co_await flush());
    } else {
      auto sent = co_await send(sql, params, format, false);
      if (!sent) {
        PgError failure = std::move(sent).error();
        if (co_await again_after(stale_failure_, attempts))
          continue;
        co_return std::unexpected(std::move(failure));
      }
      by_cache = *sent;
    }
    auto collected = co_await collect();
    if (collected) {
      sent_deferred_.clear();
      co_return std::move(collected->first);
    }
    PgError failure = std::move(collected).error();
    const bool stale = by_cache && stale_refusal(failure);
    if (stale)
      forget_prepared(sql, failure.sqlstate == plan_changed);
    if (co_await again_after(stale, attempts))
      continue;
    co_return std::unexpected(std::move(failure));
  }
}

asio::awaitable<PgResultOf<PgRowStream>> PgConnection::stream(std::string_view sql, const std::vector<PgParam>& params,
                                                              PgFormat format) {
  for (int attempts = 0;;) {
    stale_failure_ = false;
    auto sent = co_await send(sql, params, format, true);
    if (!sent) {
      PgError failure = std::move(sent).error();
      if (co_await again_after(stale_failure_, attempts))
        continue;
      co_return std::unexpected(std::move(failure));
    }
    // The first result says whether the statement runs at all; it is kept for the stream.
    QX_CO_TRY(pg_result * head, co_await next_result());
    if (head == nullptr || succeeded(head) || PQresultStatus(head) == PGRES_SINGLE_TUPLE) {
      stashed_ = head;
      sent_deferred_.clear();
      co_return PgRowStream(*this);
    }
    PgError failure = statement_error(head);
    PQclear(head);
    QX_CO_CHECK(co_await drain());
    const bool stale = *sent && stale_refusal(failure);
    if (stale)
      forget_prepared(sql, failure.sqlstate == plan_changed);
    if (co_await again_after(stale, attempts))
      continue;
    co_return std::unexpected(std::move(failure));
  }
}

// ---- PgRowStream ----

asio::awaitable<PgResultOf<std::optional<PgRows>>> PgRowStream::next() {
  while (conn_ != nullptr) {
    auto next = co_await conn_->next_result();
    if (!next) {
      conn_ = nullptr; // the connection is lost; it stays marked busy, so nobody reuses it
      co_return std::unexpected(std::move(next).error());
    }
    pg_result* r = *next;
    if (r == nullptr) {
      PgConnection* conn = std::exchange(conn_, nullptr);
      if (conn->pipelined_) {
        QX_CO_CHECK(co_await conn->end_pipeline());
      } else {
        conn->exchange_done();
      }
      break;
    }
    PgRows rows(r);
    switch (PQresultStatus(r)) {
    case PGRES_SINGLE_TUPLE: co_return std::optional<PgRows>(std::move(rows));
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY: affected_ += rows.affected(); break;
    default: {
      PgError failure = statement_error(r);
      (void)co_await close();
      co_return std::unexpected(std::move(failure));
    }
    }
  }
  co_return std::optional<PgRows>{};
}

asio::awaitable<PgResultOf<void>> PgRowStream::close() {
  PgConnection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr)
    co_return PgResultOf<void>{};
  co_return co_await conn->drain();
}

asio::awaitable<std::expected<std::vector<PgRows>, PgBatchError>>
PgConnection::batch(std::span<const PgStatement> statements) {
  for (int attempts = 0;;) {
    stale_failure_ = false;
    if (auto sent = co_await send_pipeline(statements, false); !sent) {
      sent_deferred_.clear();
      co_return std::unexpected(PgBatchError{0, std::move(sent).error()});
    }
    std::vector<PgRows> out(statements.size());
    auto read = co_await read_pipeline(&out, false);
    if (read) {
      sent_deferred_.clear();
      co_return out;
    }
    // A stale statement anywhere in the batch failed all of it, and the implicit or just begun
    // transaction with it: the whole batch runs again where query() would run its statement again.
    if (co_await again_after(stale_failure_, attempts, statements.size()))
      continue;
    PgBatchError failed = std::move(read).error();
    out.resize(std::min(failed.index, out.size()));
    failed.before = std::move(out);
    co_return std::unexpected(std::move(failed));
  }
}

asio::awaitable<PgResultOf<void>> PgConnection::send_deferred() {
  if (deferred_.empty())
    co_return PgResultOf<void>{};
  QX_CO_CHECK(co_await send_pipeline({}, false));
  auto read = co_await read_pipeline(nullptr, false);
  sent_deferred_.clear();
  if (!read)
    co_return std::unexpected(std::move(read.error().error));
  co_return PgResultOf<void>{};
}

asio::awaitable<PgResultOf<void>> PgConnection::commit() {
  // A transaction that never reached the server has nothing to commit.
  if (begin_deferred_) {
    forget_deferred();
    co_return PgResultOf<void>{};
  }
  if (in_flight_)
    QX_CO_CHECK(co_await drain());
  committing_ = true; // until the commit's answer is read
  if (deferred_.empty()) {
    QX_CO_CHECK(co_await execute_script("COMMIT"));
    co_return PgResultOf<void>{};
  }
  QX_CO_CHECK(co_await send_pipeline({}, true));
  auto read = co_await read_pipeline(nullptr, false);
  sent_deferred_.clear();
  if (!read)
    co_return std::unexpected(std::move(read.error().error));
  co_return PgResultOf<void>{};
}

PgConnection::Unanswered PgConnection::send_unanswered(std::string_view sql) {
  // Names the cache let go of are deallocated in the same message.
  std::string text(sql);
  for (const std::string& name : retired_)
    text += fmt::format("{}DEALLOCATE {}", text.empty() ? "" : "; ", name);
  retired_.clear();
  if (in_flight_ || !deferred_.empty() || PQsendQuery(conn_, text.c_str()) == 0) {
    failed_ = true;
    return Unanswered::Failed;
  }
  in_flight_ = true;
  unanswered_ = true;
  single_row_left_ = false;
  const int flushed = PQflush(conn_);
  if (flushed < 0) {
    failed_ = true;
    return Unanswered::Failed;
  }
  return flushed == 0 ? Unanswered::Sent : Unanswered::Queued;
}

bool PgConnection::cancel_in_background(std::move_only_function<void()> delivered) {
  if (!in_flight_ || PQstatus(conn_) != CONNECTION_OK)
    return false;
  return Canceller::instance().cancel(conn_, std::move(delivered));
}

asio::awaitable<PgResultOf<void>> PgConnection::settle() {
  if (!in_flight_)
    co_return PgResultOf<void>{};
  co_return co_await drain();
}

PgResultOf<bool> PgConnection::start_script(std::string_view sql) {
  ++exchanges_;
  in_flight_ = true;
  single_row_left_ = false;
  if (PQsendQuery(conn_, std::string(sql).c_str()) == 0)
    return std::unexpected(connection_error(PgError::Kind::Io));
  const int flushed = PQflush(conn_);
  if (flushed < 0)
    return std::unexpected(connection_error(PgError::Kind::Io));
  return flushed > 0;
}

// The steps are awaited only where they have something to do: each coroutine awaited costs a frame.
asio::awaitable<PgResultOf<std::uint64_t>> PgConnection::execute_script(std::string_view sql) {
  if (in_flight_)
    QX_CO_CHECK(co_await drain());
  // A script cannot share a pipeline: what was deferred goes on its own first.
  if (has_deferred())
    QX_CO_CHECK(co_await send_deferred());
  QX_CO_TRY(const bool blocked, start_script(sql));
  if (blocked)
    QX_CO_CHECK(co_await flush());
  QX_CO_TRY(auto r, co_await collect());
  co_return r.second;
}

// execute_script(""), written out: every check of a connection comes here.
asio::awaitable<PgResultOf<void>> PgConnection::ping() {
  if (in_flight_)
    QX_CO_CHECK(co_await drain());
  if (has_deferred())
    QX_CO_CHECK(co_await send_deferred());
  QX_CO_TRY(const bool blocked, start_script(""));
  if (blocked)
    QX_CO_CHECK(co_await flush());
  QX_CO_CHECK(co_await collect());
  co_return PgResultOf<void>{};
}

PgConnection::State PgConnection::state() const {
  if (in_flight_ || PQstatus(conn_) != CONNECTION_OK || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF)
    return State::Broken;
  if (begin_deferred_)
    return State::InTransaction;
  switch (PQtransactionStatus(conn_)) {
  case PQTRANS_IDLE: return State::Idle;
  case PQTRANS_INTRANS: return State::InTransaction;
  case PQTRANS_INERROR: return State::Failed;
  default: return State::Broken;
  }
}

} // namespace qx::database
