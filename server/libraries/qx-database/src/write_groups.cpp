#include "qx/database/write_groups.hpp"

#include "qx/database/row_security.hpp"

#include "awaitables.hpp"
#include "turn_queue_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <spdlog/spdlog.h>

#include "qx/common/executors.hpp"
#include "qx/common/logging.hpp"

namespace qx::database {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
// Every turn after the first of its group runs under this savepoint; a turn's own savepoints are
// inside it.
constexpr std::string_view turn_savepoint = "SAVEPOINT qx_write_turn";
constexpr std::string_view turn_release = "RELEASE SAVEPOINT qx_write_turn";
constexpr std::string_view turn_rollback = "ROLLBACK TO SAVEPOINT qx_write_turn";
// As in the pool: how far down the queue the writer looks for a turn on its own event loop, and how
// often a turn can be passed over for one.
constexpr std::size_t turn_look_ahead = 16;
constexpr std::uint32_t turn_max_passed_over = 2;

// in_failed_sql_transaction: what the database answers a statement in an aborted transaction.
constexpr std::string_view in_failed_transaction = "25P02";
// How long a turn dropped half-way through an exchange waits for the rest of its answer.
constexpr std::chrono::seconds turn_settle_bound{2};
// How long a turn given up half-way through a statement is left to end it by itself before the server
// is asked to stop it.
constexpr std::chrono::milliseconds turn_cancel_after{50};

spdlog::logger& groups_log() {
  static spdlog::logger& logger = common::log_target("qx_database::pool::write_groups");
  return logger;
}

PgError timed_out() { return {PgError::Kind::Timeout, "pool timed out while waiting for an open connection", {}}; }
PgError aborted_by_failure() {
  return {PgError::Kind::Statement, "the transaction was aborted by a failed statement; nothing of it was committed",
          std::string(in_failed_transaction)};
}
PgError connection_gone() { return {PgError::Kind::Io, "the connection was lost before the commit", {}}; }
} // namespace

struct GroupNotice {
  explicit GroupNotice(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  PgResultOf<void> outcome; // set before the wake-up
};

struct WriteGroup {
  Clock::time_point began = Clock::now();
  // Touched only by the turn holding the writer, and by whoever commits after the last one.
  std::uint32_t turns = 0; // turns that held the writer in the group
  std::uint32_t kept = 0;  // of them, those whose work stands
  // Under the groups' lock: the kept turns waiting for the outcome, in the order they ran.
  std::vector<std::shared_ptr<GroupNotice>> waiting;
};

// The writer while a turn is being begun: unless it was handed out in a transaction, it goes on to the
// next turn however the beginning ends (a failure, the time-out, a cancellation at any await).
class WriteGroups::HeldWriter {
public:
  explicit HeldWriter(WriteGroups& groups) : groups_(groups) {}
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  ~HeldWriter() {
    if (held)
      groups_.move_on(std::move(hold), true);
  }
  bool held = false;
  Hold hold;

private:
  WriteGroups& groups_;
};

WriteGroups::WriteGroups(std::shared_ptr<PgPool> writer, GroupLimits limits)
    : writer_(std::move(writer)), limits_(limits) {}

WriteGroups::~WriteGroups() = default;

void WriteGroups::leave(Waiters::Waiter& waiter, HeldWriter& held) {
  std::lock_guard lock(mutex_);
  if (auto handed = waiters_.leave(waiter)) {
    held.held = true;
    held.hold = std::move(*handed);
  }
}

asio::awaitable<PgResultOf<PgTransaction>> WriteGroups::begin(std::string_view scope, std::vector<PgParam> values) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + writer_->options().acquire_timeout;
  HeldWriter held(*this);
  std::shared_ptr<Waiters::Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!busy_) {
      busy_ = true;
      held.held = true;
    } else {
      waiter = waiters_.join(ex, deadline);
    }
  }
  if (waiter) {
    struct Leave {
      WriteGroups& groups;
      Waiters::Waiter& waiter;
      HeldWriter& held;
      ~Leave() { groups.leave(waiter, held); }
    };
    {
      Leave leave{*this, *waiter, held};
      co_await Waiters::wait(waiter);
    }
    // A cancelled caller is gone: what it was handed goes on to the next turn.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted, "write turn");
    if (!held.held)
      co_return std::unexpected(timed_out());
  }

  if (!held.hold.group) {
    // No group is open: this turn opens one, on the connection it was handed or one of the pool's.
    if (!held.hold.conn) {
      auto conn = co_await writer_->acquire();
      if (!conn)
        co_return std::unexpected(std::move(conn).error());
      held.hold.conn = std::move(*conn);
    } else {
      held.hold.conn->watch_from(ex);
    }
    PgConnection& c = *held.hold.conn;
    PgTransaction::Turn turn{shared_from_this(), std::make_shared<WriteGroup>(), true, c.deferred_count(),
                             c.exchanges()};
    c.defer_begin();
    if (!scope.empty())
      c.defer(scope, std::move(values));
    held.held = false;
    co_return PgTransaction(std::move(held.hold.conn), std::move(turn));
  }

  // The open group's transaction goes on, under this turn's savepoint.
  PgConnection& c = *held.hold.conn;
  c.watch_from(ex);
  PgTransaction::Turn turn{shared_from_this(), std::move(held.hold.group), false, c.deferred_count(), c.exchanges()};
  c.defer_turn(turn_savepoint);
  if (scope.empty())
    c.defer(no_scope_statement()); // no scope of its own: what a new transaction has
  else
    c.defer(scope, std::move(values));
  held.held = false;
  co_return PgTransaction(std::move(held.hold.conn), std::move(turn));
}

asio::awaitable<PgResultOf<void>> WriteGroups::finish(PooledConnection conn, PgTransaction::Turn turn) {
  auto notice = std::make_shared<GroupNotice>(co_await asio::this_coro::executor);
  if (conn && conn->in_flight()) {
    auto ex = common::fresh_strand(conn->executor());
    asio::co_spawn(ex, end_turn_in_flight(std::move(conn), std::move(turn), true, notice), asio::detached);
  } else {
    end_turn(std::move(conn), std::move(turn), true, notice);
  }
  auto [ec] = co_await notice->wake.async_receive(use_tuple);
  if (ec)
    co_return std::unexpected(PgError{PgError::Kind::Io, "the wait for the commit was cancelled", {}});
  co_return notice->outcome;
}

void WriteGroups::abandon(PooledConnection conn, PgTransaction::Turn turn) noexcept {
  try {
    if (conn && conn->in_flight()) {
      // Raced against a bound, so on a strand of its own.
      auto ex = common::fresh_strand(conn->executor());
      asio::co_spawn(ex, end_turn_in_flight(std::move(conn), std::move(turn), false, nullptr), asio::detached);
    } else {
      end_turn(std::move(conn), std::move(turn), false, nullptr);
    }
  } catch (...) {
    // Out of memory: the connection, if it is still here, goes back to the pool, which rolls it back.
  }
}

void WriteGroups::end_turn(PooledConnection conn, PgTransaction::Turn turn, bool kept,
                           std::shared_ptr<GroupNotice> notice) {
  WriteGroup& group = *turn.group;
  if (!conn) {
    // Nothing can commit the group any more.
    if (notice) {
      std::lock_guard lock(mutex_);
      group.waiting.push_back(std::move(notice));
    }
    settle(group, std::unexpected(connection_gone()));
    move_on(Hold{}, false);
    return;
  }
  PgConnection& c = *conn;
  ++group.turns;
  if (kept && c.state() == PgConnection::State::Failed) {
    // A statement of the turn failed (one still in flight at its commit included) and its transaction,
    // or its savepoint, refuses everything since: none of its work can be committed, and its commit
    // says so rather than report the rollback a COMMIT would make of it as a success.
    kept = false;
    if (notice) {
      notice->outcome = std::unexpected(aborted_by_failure());
      notice->wake.try_send(boost::system::error_code{});
      notice.reset();
    }
  }
  if (turn.leads) {
    if (!kept) {
      // Nothing else ran in the transaction: it goes whole. One that never reached the server leaves
      // the connection ready; the pool rolls back any other (move_on gives it back).
      if (c.begin_deferred())
        c.forget_deferred();
      move_on(Hold{std::move(conn), nullptr}, false);
      return;
    }
  } else if (c.exchanges() == turn.exchanges_at) {
    // The turn sent nothing: its opening is taken back, unsent.
    c.forget_deferred_after(turn.deferred_at);
  } else if (!kept || c.state() != PgConnection::State::InTransaction) {
    // Its work is undone; the undoing goes out with the next statement, or the commit.
    c.defer(turn_rollback);
    c.defer(turn_release);
  } else {
    c.defer(turn_release);
  }
  if (kept) {
    ++group.kept;
    std::lock_guard lock(mutex_);
    group.waiting.push_back(std::move(notice));
  }
  // A first turn that left its transaction failed can only end it; later turns were rolled back to
  // their savepoints.
  const bool open = !turn.leads || c.state() == PgConnection::State::InTransaction;
  move_on(Hold{std::move(conn), std::move(turn.group)}, open);
}

asio::awaitable<void> WriteGroups::end_turn_in_flight(PooledConnection conn, PgTransaction::Turn turn, bool kept,
                                                      std::shared_ptr<GroupNotice> notice) {
  // The answer of a statement cut off half-way usually comes within milliseconds. One of a turn given
  // up that runs on past a moment is asked to stop: its work is undone anyway, and the group goes on
  // without it. One that still runs at the bound is not waited for: the connection goes, and with it
  // the group.
  PgResultOf<void> settled = std::unexpected(connection_gone());
  try {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer bound(ex, turn_settle_bound);
    // The cancel request, once sent, and word that the server has taken it: until then it could stop
    // the next turn's statement instead. The watch outlives this frame if its timer's handler does.
    struct Watch {
      Watch(PgConnection* c, const asio::any_io_executor& ex) : conn(c), delivered(ex, 1) {}
      PgConnection* conn; // while the statement is read
      bool cancelling = false;
      asio::experimental::concurrent_channel<void(boost::system::error_code)> delivered;
    };
    auto watch = std::make_shared<Watch>(conn.operator->(), ex);
    asio::steady_timer moment(ex, turn_cancel_after);
    if (!kept)
      moment.async_wait([watch](boost::system::error_code ec) {
        if (ec || watch->conn == nullptr || !watch->conn->in_flight())
          return;
        watch->cancelling =
            watch->conn->cancel_in_background([watch] { watch->delivered.try_send(boost::system::error_code{}); });
        if (watch->cancelling)
          groups_log().debug("db.pool.group: a turn given up is cancelled in the database");
      });
    auto first = co_await (conn->settle() || bound.async_wait(use_tuple));
    watch->conn = nullptr;
    moment.cancel();
    if (first.index() == 0)
      settled = std::move(std::get<0>(first));
    if (settled && watch->cancelling) {
      auto told = co_await (watch->delivered.async_receive(use_tuple) || bound.async_wait(use_tuple));
      if (told.index() != 0)
        settled = std::unexpected(connection_gone());
    }
  } catch (...) {
    settled = std::unexpected(connection_gone());
  }
  if (settled && conn->state() != PgConnection::State::Broken) {
    end_turn(std::move(conn), std::move(turn), kept, std::move(notice));
    co_return;
  }
  // The connection is lost, and with it the group's transaction: every turn kept in it fails.
  if (notice) {
    std::lock_guard lock(mutex_);
    turn.group->waiting.push_back(std::move(notice));
  }
  settle(*turn.group, settled ? std::unexpected(connection_gone()) : std::unexpected(std::move(settled).error()));
  conn = PooledConnection{}; // the pool discards it
  move_on(Hold{}, false);
}

bool WriteGroups::may_take_more(const WriteGroup& group) const {
  return group.turns < limits_.max_turns && Clock::now() - group.began < limits_.max_age;
}

WriteGroups::Waiters::Place WriteGroups::next_waiter_for(const PooledConnection& conn) {
  if (!conn)
    return waiters_.first();
  return waiters_.next([&](const asio::any_io_executor& ex) { return conn->watched_from(ex); }, turn_look_ahead,
                       turn_max_passed_over);
}

void WriteGroups::move_on(Hold hold, bool open) {
  // With no group open, only a connection that is ready goes on; any other goes back to the pool,
  // which rolls it back or replaces it.
  if (!hold.group && hold.conn && (hold.conn->state() != PgConnection::State::Idle || hold.conn->has_deferred()))
    hold.conn = PooledConnection{};
  std::shared_ptr<Waiters::Waiter> next;
  bool closing = false;
  {
    std::lock_guard lock(mutex_);
    if (hold.group && !(open && hold.conn && !waiters_.empty() && may_take_more(*hold.group))) {
      closing = true;
    } else if (!waiters_.empty()) {
      const auto chosen = next_waiter_for(hold.conn);
      next = waiters_.serve(chosen, std::move(hold));
    } else {
      busy_ = false;
    }
  }
  if (next) {
    Waiters::wake(next);
    return;
  }
  if (!closing)
    return; // the connection, if any, goes back to the pool
  if (!hold.conn) {
    settle(*hold.group, std::unexpected(connection_gone()));
    move_on(Hold{}, false);
    return;
  }
  auto ex = hold.conn->executor();
  asio::co_spawn(
      ex,
      [self = shared_from_this(), hold = std::move(hold)]() mutable -> asio::awaitable<void> {
        co_await self->close(std::move(hold));
      },
      asio::detached);
}

asio::awaitable<void> WriteGroups::close(Hold hold) {
  WriteGroup& group = *hold.group;
  PgResultOf<void> outcome;
  if (group.kept == 0) {
    hold.conn = PooledConnection{}; // every turn was undone: the pool rolls the transaction back
  } else {
    try {
      outcome = co_await hold.conn->commit();
    } catch (...) {
      outcome = std::unexpected(connection_gone());
    }
    ended_.fetch_add(1, std::memory_order_acq_rel);
    groups_log().debug("db.pool.group: {} turns={} of {}", outcome ? "committed" : "commit failed", group.kept,
                       group.turns);
  }
  settle(group, outcome);
  move_on(Hold{std::move(hold.conn), nullptr}, false);
}

void WriteGroups::settle(WriteGroup& group, const PgResultOf<void>& outcome) {
  std::vector<std::shared_ptr<GroupNotice>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(group.waiting);
  }
  for (const auto& notice : waiting) {
    notice->outcome = outcome;
    notice->wake.try_send(boost::system::error_code{});
  }
}

} // namespace qx::database
