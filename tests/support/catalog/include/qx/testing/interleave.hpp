#pragma once
// Two requests on two connections in a fixed interleaving. The test holds a lock in a transaction of
// its own (the gate) that the first request meets at a known statement; once the first waits there,
// the second runs until it finishes or waits on the first (or on the gate); then the gate opens and
// both run to their end. Where each stands is read from pg_locks, never guessed from time.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qx/database/pg.hpp"
#include "qx/database/serving.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace qx::testing {

// One request of a race: it runs on serving pools of its own.
template <class R> using RaceRequest = std::function<boost::asio::awaitable<R>(std::shared_ptr<database::ServingPool>)>;

template <class A, class B> struct RaceOutcome {
  A first;
  B second;
  // The second waited on the first (or on the gate) before the gate opened; false: it finished first.
  bool second_waited = false;
};

namespace interleave_detail {
namespace asio = boost::asio;

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<database::PgRows> sql_rows(database::PgConnection& conn, std::string_view sql) {
  auto rows = co_await conn.query(sql);
  if (!rows)
    throw std::runtime_error(fmt::format("{}: {}", sql, rows.error().message()));
  co_return std::move(*rows);
}

// A backend other than `except` that waits on a lock held by one of the pids; 0 when none does.
inline asio::awaitable<int> waiting_on(database::PgConnection& watch, int except, const std::string& holders) {
  const std::string query = fmt::format("SELECT pid FROM pg_locks WHERE NOT granted AND pid <> {} AND "
                                        "pg_blocking_pids(pid) && ARRAY[{}]::int[] LIMIT 1",
                                        except, holders);
  const database::PgRows rows = co_await sql_rows(watch, query);
  co_return rows.rows() == 0 ? 0 : std::stoi(std::string(rows.value(0, 0)));
}

// A loaded machine may take long; a wait that never ends is a failed test, not a hung one.
constexpr auto wait_limit = std::chrono::seconds(120);
constexpr auto poll_every = std::chrono::milliseconds(5);
} // namespace interleave_detail

// Runs `first` until it waits on the lock that `gate_sql` takes in the test's transaction, then
// `second` until it finishes or waits, then opens the gate and waits for both.
template <class A, class B>
RaceOutcome<A, B> race(const qx::testing::TestCatalog& catalog, const std::string& gate_sql, RaceRequest<A> first,
                       RaceRequest<B> second) {
  namespace asio = boost::asio;
  using namespace interleave_detail;
  // Shared with the spawned requests, which outlive this frame when a wait below fails.
  struct State {
    std::optional<A> first_out;
    std::optional<B> second_out;
    std::exception_ptr failure;
  };
  return qx::testing::run_async([&]() -> asio::awaitable<RaceOutcome<A, B>> {
    auto state = std::make_shared<State>();
    auto gate = co_await catalog.connect();
    auto watch = co_await catalog.connect();
    const database::PgRows gate_pid_row = co_await sql_rows(*gate, "SELECT pg_backend_pid()");
    const int gate_pid = std::stoi(std::string(gate_pid_row.value(0, 0)));
    (void)co_await sql_rows(*gate, "BEGIN");
    (void)co_await sql_rows(*gate, gate_sql);

    auto first_pool = co_await catalog.open_serving(2);
    auto second_pool = co_await catalog.open_serving(2);
    const auto executor = co_await asio::this_coro::executor;
    auto record_failure = [state](std::exception_ptr e) {
      if (e)
        state->failure = e;
    };
    asio::co_spawn(
        executor,
        [state, request = std::move(first), first_pool]() -> asio::awaitable<void> {
          auto pending = request(first_pool);
          state->first_out.emplace(co_await std::move(pending));
        },
        record_failure);

    auto check = [&](bool timed_out, const char* what) {
      if (state->failure)
        std::rethrow_exception(state->failure);
      if (timed_out)
        throw std::runtime_error(what);
    };
    const auto deadline = [] { return std::chrono::steady_clock::now() + wait_limit; };
    auto until = deadline();
    int first_pid = 0;
    while (first_pid == 0) {
      if (state->first_out)
        throw std::runtime_error("the first request ended without meeting the gate");
      check(std::chrono::steady_clock::now() > until, "the first request never met the gate");
      co_await pause(poll_every);
      first_pid = co_await waiting_on(*watch, gate_pid, std::to_string(gate_pid));
    }

    asio::co_spawn(
        executor,
        [state, request = std::move(second), second_pool]() -> asio::awaitable<void> {
          auto pending = request(second_pool);
          state->second_out.emplace(co_await std::move(pending));
        },
        record_failure);
    const std::string holders = fmt::format("{}, {}", gate_pid, first_pid);
    bool second_waited = false;
    until = deadline();
    while (!state->second_out && !second_waited) {
      check(std::chrono::steady_clock::now() > until, "the second request neither ended nor waited");
      co_await pause(poll_every);
      second_waited = co_await waiting_on(*watch, first_pid, holders) != 0;
    }

    (void)co_await sql_rows(*gate, "COMMIT");
    until = deadline();
    while (!state->first_out || !state->second_out) {
      check(std::chrono::steady_clock::now() > until, "the requests did not end after the gate opened");
      co_await pause(poll_every);
    }
    co_return RaceOutcome<A, B>{std::move(*state->first_out), std::move(*state->second_out), second_waited};
  });
}

} // namespace qx::testing
