#pragma once
// The turns of a component's one read-write connection, committed in groups. Writes take the writer in
// arrival order, one after the other, as they always did; a turn that ends while others wait hands them
// the open database transaction instead of committing it, and the last turn of the group commits them
// all at once. Each turn after the first runs under a savepoint of its own, so a turn that fails (or is
// dropped: its request cancelled, its step failed) undoes only its own work, and the group goes on.
// A turn's commit returns when its group is committed, with that commit's outcome: nothing a turn
// answers or does after its commit happens before its rows are there for everyone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "qx/database/pool.hpp"

namespace qx::database {

// How far a group goes: a turn that ends hands the open transaction on while the group has had fewer
// than `max_turns` turns and began less than `max_age` ago; past either, or with no turn waiting, it
// commits. A turn so waits for its group's commit for at most `max_age`, one more turn and the commit
// itself; a write that finds the writer free and nobody behind it commits at once.
struct GroupLimits {
  // Below the 64 subtransactions a database transaction keeps track of in shared memory: more would
  // slow every other connection's visibility checks while the group is open.
  std::uint32_t max_turns = 32;
  std::chrono::microseconds max_age{10'000};
};

// One database transaction of the writer and the turns that ran in it, and a kept turn's wait for
// its outcome.
struct WriteGroup;
struct GroupNotice;

class WriteGroups : public std::enable_shared_from_this<WriteGroups> {
public:
  WriteGroups(std::shared_ptr<PgPool> writer, GroupLimits limits);
  ~WriteGroups();
  WriteGroups(const WriteGroups&) = delete;
  WriteGroups& operator=(const WriteGroups&) = delete;

  // Waits for the writer's turn, in arrival order, up to the pool's acquire time-out (the pool's own
  // time-out failure, as when waiting for its connection). With no group open, the turn opens one: its
  // BEGIN is deferred, as PgTransaction::begin_deferred defers it; otherwise it continues the group's
  // transaction under a savepoint of its own, deferred the same way. `scope` (a statement setting the
  // row-level scope, with its values) goes out right after; without one, a later turn's scope is reset
  // to what a new transaction has. A caller cancelled at any point leaves the writer to the next turn.
  asio::awaitable<PgResultOf<PgTransaction>> begin(std::string_view scope = {}, std::vector<PgParam> values = {});

  const GroupLimits& limits() const { return limits_; }

  // How many of the writer's transactions have ended, each counted once its COMMIT has been answered
  // (or has failed: it may have committed all the same), before any of its turns hears of it. A read
  // whose first statement runs after it took this count sees every write the count includes; a count
  // that has moved since says that something may have changed.
  std::uint64_t transactions_ended() const { return ended_.load(std::memory_order_acquire); }

private:
  friend class PgTransaction;
  // Holding the writer: the connection (none: take one from the pool) and the group open on it (none:
  // no transaction is open).
  struct Hold {
    PooledConnection conn;
    std::shared_ptr<WriteGroup> group;
  };
  class HeldWriter;
  // A turn waiting for the writer is handed what its holder had.
  using Waiters = TurnQueue<Hold>;

  // A turn's work joins its group; returns once the group is committed, with the commit's outcome.
  asio::awaitable<PgResultOf<void>> finish(PooledConnection conn, PgTransaction::Turn turn);
  // A turn dropped before its commit: its work is undone, and the writer goes on.
  void abandon(PooledConnection conn, PgTransaction::Turn turn) noexcept;
  // Ends the turn on a connection with nothing in flight: its savepoint released (kept) or rolled back
  // to, then the writer goes on. `notice` waits for the group's outcome when the turn is kept.
  void end_turn(PooledConnection conn, PgTransaction::Turn turn, bool kept, std::shared_ptr<GroupNotice> notice);
  // The same for a connection left half-way through an exchange: its answer is read first.
  asio::awaitable<void> end_turn_in_flight(PooledConnection conn, PgTransaction::Turn turn, bool kept,
                                           std::shared_ptr<GroupNotice> notice);
  // The holder is done with the writer: the open group goes to the next waiting turn if it may take
  // one more (`open` says whether its transaction can go on), or is committed; with no group, the
  // connection goes to the next turn, or back to the pool.
  void move_on(Hold hold, bool open);
  // Commits the group, tells its turns, and moves on.
  asio::awaitable<void> close(Hold hold);
  // Gives the group's turns its outcome, in the order they ran.
  void settle(WriteGroup& group, const PgResultOf<void>& outcome);
  // Whether the group may take one more turn (under the lock).
  bool may_take_more(const WriteGroup& group) const;
  // The waiter the writer goes to next (there is one at least), under the lock: the first, unless one a
  // little further down runs on the event loop the connection is watched from (as the pool does).
  Waiters::Place next_waiter_for(const PooledConnection& conn);
  // Takes the waiter out of the queue; what was handed to it meanwhile goes to `held`.
  void leave(Waiters::Waiter& waiter, HeldWriter& held);

  std::shared_ptr<PgPool> writer_;
  GroupLimits limits_;

  mutable std::mutex mutex_;
  bool busy_ = false; // a turn holds the writer, or it is being handed on, or a group is being committed
  Waiters waiters_;
  std::atomic<std::uint64_t> ended_{0};
};

} // namespace qx::database
