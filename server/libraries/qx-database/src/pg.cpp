#include "qx/database/pg.hpp"

#include "awaitables.hpp"

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <poll.h>

namespace qx::database {

using namespace asio::experimental::awaitable_operators;

// The descriptor borrows libpq's socket: it is released, never closed, when it goes.
struct PgSocket {
  asio::posix::stream_descriptor descriptor;
  PgSocket(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
  ~PgSocket() { descriptor.release(); }
};

namespace {
// Bounded so that statements built per request cannot grow a connection without limit.
constexpr std::size_t max_prepared_statements = 512;

std::vector<const char*> param_values(const std::vector<PgParam>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params)
    values.push_back(p ? p->c_str() : nullptr);
  return values;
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

// Points the socket watcher at libpq's current socket, which may change while connecting.
void track_socket(std::unique_ptr<PgSocket>& socket, pg_conn* conn, const asio::any_io_executor& ex) {
  int fd = PQsocket(conn);
  if (socket && socket->descriptor.native_handle() == fd)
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
  for (int i = 0; i < columns(); ++i)
    if (label == PQfname(result_, i))
      return i;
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
    : conn_(conn), executor_(std::move(executor)), opened_at_(std::chrono::steady_clock::now()) {
  track_socket(socket_, conn_, executor_);
  PQsetNoticeReceiver(conn_, &log_notice, nullptr);
}

PgConnection::~PgConnection() {
  socket_.reset();
  PQfinish(conn_);
}

PgError PgConnection::connection_error(PgError::Kind kind) const {
  failed_ = true;
  return {kind, trimmed(PQerrorMessage(conn_)), {}};
}

void PgConnection::watch_from(const asio::any_io_executor& executor) {
  if (watched_from(executor))
    return;
  executor_ = executor;
  socket_.reset(); // stops the old context's watch before the new one starts
  track_socket(socket_, conn_, executor_);
}

bool PgConnection::watched_from(const asio::any_io_executor& executor) const {
  return &asio::query(executor, asio::execution::context) == &asio::query(executor_, asio::execution::context);
}

bool PgConnection::has_unread_input() const {
  pollfd watched{PQsocket(conn_), POLLIN, 0};
  if (watched.fd < 0)
    return true;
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
    auto kind = poll == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                              : asio::posix::descriptor_base::wait_write;
    auto which = co_await (conn->socket_->descriptor.async_wait(kind, use_tuple) || deadline.async_wait(use_tuple));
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

asio::awaitable<PgResultOf<void>> PgConnection::wait(bool write) {
  if (!socket_)
    co_return std::unexpected(PgError{PgError::Kind::Io, "connection has no socket", {}});
  auto [ec] = co_await socket_->descriptor.async_wait(
      write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read, use_tuple);
  if (ec) {
    failed_ = true;
    co_return std::unexpected(PgError{PgError::Kind::Io, ec.message(), {}});
  }
  co_return PgResultOf<void>{};
}

asio::awaitable<PgResultOf<void>> PgConnection::flush() {
  for (;;) {
    int rc = PQflush(conn_);
    if (rc == 0)
      co_return PgResultOf<void>{};
    if (rc < 0)
      co_return std::unexpected(connection_error(PgError::Kind::Io));
    if (auto w = co_await wait(true); !w)
      co_return std::unexpected(w.error());
    if (PQconsumeInput(conn_) == 0)
      co_return std::unexpected(connection_error(PgError::Kind::Io));
  }
}

asio::awaitable<PgResultOf<pg_result*>> PgConnection::next_result() {
  while (PQisBusy(conn_) != 0) {
    if (auto w = co_await wait(false); !w)
      co_return std::unexpected(w.error());
    if (PQconsumeInput(conn_) == 0)
      co_return std::unexpected(connection_error(PgError::Kind::Io));
  }
  co_return PQgetResult(conn_);
}

asio::awaitable<PgResultOf<std::pair<PgRows, std::uint64_t>>> PgConnection::collect() {
  std::optional<PgError> failure;
  PgRows last;
  std::uint64_t affected = 0;
  for (;;) {
    QX_CO_TRY(auto next, co_await next_result());
    pg_result* r = next;
    if (r == nullptr)
      break;
    PgRows rows(r);
    switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      affected += rows.affected();
      last = std::move(rows);
      break;
    default:
      if (!failure) {
        failure = statement_error(r);
      }
    }
  }
  in_flight_ = false;
  one_row_ = false;
  unanswered_ = false;
  if (failure)
    co_return std::unexpected(std::move(*failure));
  co_return std::pair{std::move(last), affected};
}

asio::awaitable<PgResultOf<void>> PgConnection::drain() {
  if (auto f = co_await flush(); !f)
    co_return std::unexpected(f.error());
  for (;;) {
    QX_CO_TRY(auto next, co_await next_result());
    if (next == nullptr)
      break;
    PQclear(next);
  }
  in_flight_ = false;
  one_row_ = false;
  unanswered_ = false;
  co_return PgResultOf<void>{};
}

const std::string* PgConnection::prepared_name(std::string_view sql) const {
  auto found = prepared_.find(sql);
  return found != prepared_.end() ? &found->second : nullptr;
}

bool PgConnection::may_prepare(std::size_t pending) const {
  return prepared_.size() + pending < max_prepared_statements;
}

// Never reused: a preparation abandoned half-way may still have created its name on the server.
std::string PgConnection::fresh_statement_name() { return fmt::format("qx_s{}", ++statements_named_); }

int PgConnection::send_query(const std::string* name, std::string_view sql, const std::vector<const char*>& values,
                             PgFormat format) {
  const int n = static_cast<int>(values.size());
  if (name != nullptr)
    return PQsendQueryPrepared(conn_, name->c_str(), n, values.data(), nullptr, nullptr, static_cast<int>(format));
  return PQsendQueryParams(conn_, std::string(sql).c_str(), n, nullptr, values.data(), nullptr, nullptr,
                           static_cast<int>(format));
}

asio::awaitable<PgResultOf<void>> PgConnection::send(std::string_view sql, const std::vector<PgParam>& params,
                                                     PgFormat format, bool one_row) {
  // What an abandoned statement left unread goes first.
  if (in_flight_)
    if (auto d = co_await drain(); !d)
      co_return std::unexpected(std::move(d).error());
  const std::vector<const char*> values = param_values(params);
  const int n = static_cast<int>(params.size());

  const std::string* name = prepared_name(sql);
  if (name == nullptr && may_prepare(0)) {
    std::string fresh = fresh_statement_name();
    std::string key(sql);
    in_flight_ = true;
    if (auto r = co_await finish_command(PQsendPrepare(conn_, fresh.c_str(), key.c_str(), n, nullptr)); !r)
      co_return std::unexpected(std::move(r).error());
    name = &prepared_.emplace(std::move(key), std::move(fresh)).first->second;
  }

  in_flight_ = true;
  const int sent = send_query(name, sql, values, format);
  if (sent == 0)
    co_return std::unexpected(connection_error(PgError::Kind::Io));
  // Single-row mode is chosen right after sending, before any result is read.
  one_row_ = one_row && PQsetSingleRowMode(conn_) == 1;
  auto flushed = co_await flush();
  if (flushed && one_row && !one_row_) {
    (void)co_await drain();
    co_return std::unexpected(PgError{PgError::Kind::Io, "the statement could not be read row by row", {}});
  }
  co_return flushed;
}

asio::awaitable<PgResultOf<PgRows>> PgConnection::query(std::string_view sql, const std::vector<PgParam>& params,
                                                        PgFormat format) {
  if (auto s = co_await send(sql, params, format, false); !s)
    co_return std::unexpected(std::move(s).error());
  QX_CO_TRY(auto r, co_await collect());
  co_return std::move(r.first);
}

asio::awaitable<PgResultOf<PgRowStream>> PgConnection::stream(std::string_view sql, const std::vector<PgParam>& params,
                                                              PgFormat format) {
  if (auto s = co_await send(sql, params, format, true); !s)
    co_return std::unexpected(std::move(s).error());
  co_return PgRowStream(*this);
}

bool PgConnection::streaming() const { return in_flight_ && one_row_; }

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
      conn_->in_flight_ = false;
      conn_->one_row_ = false;
      conn_->unanswered_ = false;
      conn_ = nullptr;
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
  auto failed_at = [](std::size_t index, PgError error) {
    return std::unexpected(PgBatchError{index, std::move(error)});
  };
  if (in_flight_)
    if (auto d = co_await drain(); !d)
      co_return failed_at(0, std::move(d).error());
  if (PQenterPipelineMode(conn_) != 1)
    co_return failed_at(0, connection_error(PgError::Kind::Io));
  in_flight_ = true; // until the batch's end is read and the pipeline left

  // A statement new to the connection is prepared in the same batch; its name is kept once the
  // preparation succeeded.
  struct Preparation {
    std::string name;
    std::string sql;
  };
  std::vector<Preparation> preparations(statements.size());
  const std::vector<PgParam> no_params;
  std::size_t preparing = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const PgStatement& statement = statements[i];
    const std::vector<PgParam>& params = statement.params != nullptr ? *statement.params : no_params;
    const std::vector<const char*> values = param_values(params);
    const int n = static_cast<int>(params.size());
    const std::string* name = prepared_name(statement.sql);
    if (name == nullptr && may_prepare(preparing)) {
      Preparation& p = preparations[i];
      p.name = fresh_statement_name();
      p.sql = std::string(statement.sql);
      if (PQsendPrepare(conn_, p.name.c_str(), p.sql.c_str(), n, nullptr) == 0)
        co_return failed_at(i, connection_error(PgError::Kind::Io));
      ++preparing;
      name = &p.name;
    }
    const int sent = send_query(name, statement.sql, values, PgFormat::Text);
    if (sent == 0)
      co_return failed_at(i, connection_error(PgError::Kind::Io));
  }
  if (PQpipelineSync(conn_) != 1)
    co_return failed_at(0, connection_error(PgError::Kind::Io));
  if (auto f = co_await flush(); !f)
    co_return failed_at(0, std::move(f).error());

  std::vector<PgRows> out(statements.size());
  std::optional<PgBatchError> failure;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const bool prepares = !preparations[i].name.empty();
    for (int step = prepares ? 0 : 1; step < 2; ++step) {
      bool ok = true;
      for (;;) { // the results of one queued operation, up to its end
        auto next = co_await next_result();
        if (!next)
          co_return failed_at(i, std::move(next).error());
        pg_result* r = *next;
        if (r == nullptr)
          break;
        PgRows rows(r);
        switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          if (step == 1)
            out[i] = std::move(rows);
          break;
        case PGRES_PIPELINE_ABORTED: ok = false; break;
        default:
          ok = false;
          if (!failure)
            failure = PgBatchError{i, statement_error(r)};
        }
      }
      if (step == 0 && ok)
        prepared_.emplace(std::move(preparations[i].sql), std::move(preparations[i].name));
    }
  }
  // The batch's end: the answer to its sync, after which the pipeline can be left.
  bool synced = false;
  for (int nulls = 0; !synced && nulls < 2;) {
    auto next = co_await next_result();
    if (!next)
      co_return failed_at(statements.size(), std::move(next).error());
    if (*next == nullptr) {
      ++nulls;
      continue;
    }
    synced = PQresultStatus(*next) == PGRES_PIPELINE_SYNC;
    PQclear(*next);
  }
  if (!synced || PQexitPipelineMode(conn_) != 1)
    co_return failed_at(statements.size(), connection_error(PgError::Kind::Io));
  in_flight_ = false;
  if (failure)
    co_return std::unexpected(std::move(*failure));
  co_return out;
}

PgConnection::Unanswered PgConnection::send_unanswered(const char* sql) {
  if (in_flight_ || PQsendQuery(conn_, sql) == 0) {
    failed_ = true;
    return Unanswered::Failed;
  }
  in_flight_ = true;
  unanswered_ = true;
  const int flushed = PQflush(conn_);
  if (flushed < 0) {
    failed_ = true;
    return Unanswered::Failed;
  }
  return flushed == 0 ? Unanswered::Sent : Unanswered::Queued;
}

asio::awaitable<PgResultOf<void>> PgConnection::settle() {
  if (!in_flight_)
    co_return PgResultOf<void>{};
  co_return co_await drain();
}

asio::awaitable<PgResultOf<std::uint64_t>> PgConnection::execute_script(std::string_view sql) {
  if (in_flight_)
    if (auto d = co_await drain(); !d)
      co_return std::unexpected(std::move(d).error());
  in_flight_ = true;
  QX_CO_TRY(auto r, co_await finish_command(PQsendQuery(conn_, std::string(sql).c_str())));
  co_return r.second;
}

asio::awaitable<PgResultOf<void>> PgConnection::ping() {
  QX_CO_CHECK(co_await execute_script(""));
  co_return PgResultOf<void>{};
}

asio::awaitable<PgResultOf<std::pair<PgRows, std::uint64_t>>> PgConnection::finish_command(int sent) {
  if (sent == 0)
    co_return std::unexpected(connection_error(PgError::Kind::Io));
  if (auto f = co_await flush(); !f)
    co_return std::unexpected(f.error());
  co_return co_await collect();
}

PgConnection::State PgConnection::state() const {
  if (in_flight_ || PQstatus(conn_) != CONNECTION_OK || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF)
    return State::Broken;
  switch (PQtransactionStatus(conn_)) {
  case PQTRANS_IDLE: return State::Idle;
  case PQTRANS_INTRANS: return State::InTransaction;
  case PQTRANS_INERROR: return State::Failed;
  default: return State::Broken;
  }
}

std::string quote_sql(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote)
      out += quote;
    out += c;
  }
  return out + quote;
}

} // namespace qx::database
