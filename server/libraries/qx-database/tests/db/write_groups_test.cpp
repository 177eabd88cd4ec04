// The writer's turns committed in groups, against the test cluster: turns that wait share one commit,
// each turn's failure undoes its own work only, a failed commit fails every turn of its group, and no
// reader ever sees a turn's rows before those of the turns ahead of it.

#include "qx/database/write_groups.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "qx/common/executors.hpp"
#include "qx/common/logging.hpp"
#include "qx/database/serving.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/postgres.hpp"

namespace write_groups_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals; // g++ 12 rejects array operands in coroutine frames
using namespace asio::experimental::awaitable_operators;
using qx::database::GroupLimits;
using qx::database::PgConnection;
using qx::database::PgParam;
using qx::database::PgTransaction;
using qx::database::ServingPool;
using qx::testing::LogCapture;
using qx::testing::run_async;

using Lines = std::vector<std::string>;

// The groups committed, as the writer logs each commit ("db.pool.group: committed turns=<kept> of <ran>").
struct Groups {
  std::uint64_t groups = 0;     // groups committed
  std::uint64_t turns = 0;      // turns committed in them
  std::uint32_t most_turns = 0; // the most turns one group committed
};

// Follows the writer's log of its group commits.
std::vector<spdlog::logger*> groups_log() { return {&qx::common::log_target("qx_database::pool::write_groups")}; }

Groups committed_groups(const LogCapture& log) {
  constexpr std::string_view committed = "db.pool.group: committed turns=";
  Groups out;
  for (const std::string& line : log.lines()) {
    const auto at = line.find(committed);
    if (at == std::string::npos)
      continue;
    const auto kept = static_cast<std::uint32_t>(std::stoul(line.substr(at + committed.size())));
    ++out.groups;
    out.turns += kept;
    out.most_turns = std::max(out.most_turns, kept);
  }
  return out;
}

// What a turn does between its begin and its commit.
enum class Turn {
  Insert,            // inserts its row and commits
  InsertThenDrop,    // inserts its row, then is dropped without a commit
  InsertThenRefused, // inserts its row, then runs a statement the database refuses, then commits
  Duplicate,         // inserts a row whose name another turn inserts too (checked at the commit)
  SleepCancelled,    // inserts its row, then is cancelled inside a statement that sleeps `sleep`
  FailsAtCommit,     // inserts its row, then commits while a statement that fails later is still being read
  Settings,          // reads its scope settings, writes nothing, commits
  Peek,              // counts the committed rows from a connection of its own, then commits
};

// A turn queued behind the first: its name, what it does, its scope ("" none, "*" every project, else
// a project's id) and how long its statement sleeps.
struct Queued {
  std::string name;
  Turn what = Turn::Insert;
  std::string scope = "*";
  std::chrono::milliseconds sleep = 0ms;
};

// Every committed row, as "project:name" (project "-" for none), read on a read-only connection.
asio::awaitable<Lines> rows(const ServingPool& pool) {
  auto tx = co_await qx::database::begin_read(pool);
  (void)co_await qx::database::bypass_project_scope(tx->connection());
  auto found =
      co_await tx->connection().query("SELECT coalesce(project_id, '-') || ':' || name FROM turns ORDER BY name");
  Lines out;
  for (int r = 0; r < found->rows(); ++r)
    out.emplace_back(found->value(r, 0));
  co_return out;
}

class WriteGroups : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    schema_ = "write_groups_" + std::to_string(::getpid());
    const std::string app = qx::testing::postgres().app_role;
    script("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_ + "; GRANT USAGE ON SCHEMA " +
           schema_ + " TO " + app + "; CREATE TABLE " + schema_ +
           ".turns (project_id text DEFAULT NULLIF(current_setting('app.project_id', true), ''), name text NOT NULL, "
           "CONSTRAINT turns_name_key UNIQUE (name) DEFERRABLE INITIALLY DEFERRED); ALTER TABLE " +
           schema_ + ".turns ENABLE ROW LEVEL SECURITY; CREATE POLICY scope ON " + schema_ +
           ".turns USING (current_setting('app.bypass_rls', true) = 'on' OR project_id = "
           "current_setting('app.project_id', true)); GRANT SELECT, INSERT ON " +
           schema_ + ".turns TO " + app);
  }
  static void TearDownTestSuite() { script("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"); }
  void SetUp() override { script("TRUNCATE " + schema_ + ".turns"); }

  static void script(const std::string& sql) {
    const auto& pg = qx::testing::postgres();
    run_async([&]() -> asio::awaitable<int> {
      auto c = co_await PgConnection::connect(pg.settings(pg.owner_role, pg.owner_password), 5s);
      if (!c)
        throw std::runtime_error(c.error().text);
      auto r = co_await (*c)->execute_script(sql);
      if (!r)
        throw std::runtime_error(r.error().text);
      co_return 0;
    });
  }

  static asio::awaitable<std::shared_ptr<ServingPool>> open(GroupLimits limits) {
    const auto& pg = qx::testing::postgres();
    qx::database::ServingPoolSettings s;
    s.connection = pg.settings(pg.owner_role, pg.owner_password);
    s.pool.max_connections = 3;
    s.pool.acquire_timeout = 20s;
    s.schema = schema_;
    s.app_role = pg.app_role;
    s.write_groups = limits;
    auto p = co_await qx::database::open_serving_pool(std::move(s));
    if (!p)
      throw std::runtime_error(p.error().message());
    co_return *p;
  }

  static asio::awaitable<void> until(std::function<bool()> condition) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!condition()) {
      poll.expires_after(1ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
  }

  static asio::awaitable<qx::database::PgResultOf<PgTransaction>> begin_in(const ServingPool& pool,
                                                                           const std::string& scope) {
    if (scope.empty())
      co_return co_await pool.writes->begin();
    if (scope == "*")
      co_return co_await pool.writes->begin(
          "SELECT set_config('app.bypass_rls', 'on', true), set_config('app.project_id', '', true)");
    std::vector<PgParam> values{scope};
    co_return co_await pool.writes->begin(
        "SELECT set_config('app.project_id', $1, true), set_config('app.bypass_rls', 'off', true)", std::move(values));
  }

  static std::string failure(const qx::database::PgError& error) {
    return error.sqlstate.empty() ? "failed, no answer" : "failed " + error.sqlstate;
  }

  // One turn, from its begin to its commit; what it reports. `asking`, if given, counts it when it asks
  // for the writer.
  static asio::awaitable<std::string> turn(const ServingPool& pool, Queued q,
                                           std::shared_ptr<std::atomic<std::size_t>> asking = nullptr) {
    if (asking)
      ++*asking;
    auto tx = co_await begin_in(pool, q.scope);
    if (!tx)
      co_return q.name + ": no turn: " + tx.error().text;
    PgConnection& c = tx->connection();
    if (q.what == Turn::Settings || q.what == Turn::Peek) {
      std::string seen;
      if (q.what == Turn::Settings) {
        auto settings = co_await c.query("SELECT coalesce(current_setting('app.project_id', true), '') || '/' || "
                                         "coalesce(current_setting('app.bypass_rls', true), '')");
        seen = settings ? std::string(settings->value(0, 0)) : settings.error().text;
      } else {
        const Lines visible = co_await rows(pool);
        seen = std::to_string(visible.size()) + " committed";
      }
      auto committed = co_await tx->commit();
      co_return q.name + ": saw " + seen + (committed ? "" : ", " + failure(committed.error()));
    }
    std::vector<PgParam> row{q.what == Turn::Duplicate ? "duplicate"s : q.name};
    if (auto inserted = co_await c.query("INSERT INTO turns (name) VALUES ($1)", row); !inserted)
      co_return q.name + ": insert " + failure(inserted.error());
    switch (q.what) {
    case Turn::InsertThenDrop: co_return q.name + ": dropped";
    case Turn::InsertThenRefused: (void)co_await c.query("SELECT 1/0"); break;
    case Turn::FailsAtCommit: {
      auto stream = co_await c.stream("SELECT CASE WHEN g < 1000 THEN g ELSE 1 / (g - g) END FROM generate_series(1, "
                                      "100000) g");
      if (!stream || !co_await stream->next())
        co_return q.name + ": no stream";
      break;
    }
    case Turn::SleepCancelled: {
      asio::steady_timer patience(co_await asio::this_coro::executor, 100ms);
      const std::string statement = "SELECT pg_sleep(" + std::to_string(q.sleep.count() / 1000.0) + ")";
      (void)co_await (c.query(statement) || patience.async_wait(asio::use_awaitable));
      co_return q.name + ": cancelled";
    }
    default: break;
    }
    auto committed = co_await tx->commit();
    co_return q.name + ": " + (committed ? "committed"s : failure(committed.error()));
  }

  // Holds the writer with a first turn (which inserts "first"), queues the others behind it one by one,
  // so that they take the writer in that order, then lets the first one commit: every turn's report.
  // Run on one thread: a turn that has asked for the writer runs on until it waits for it (the writer
  // is busy), so the next is started only once it waits.
  static asio::awaitable<Lines> behind_a_first(const ServingPool& pool, std::vector<Queued> turns) {
    auto ex = co_await asio::this_coro::executor;
    auto first = (co_await begin_in(pool, "*")).value();
    std::vector<PgParam> row{"first"s};
    (void)co_await first.connection().query("INSERT INTO turns (name) VALUES ($1)", row);
    auto reports = std::make_shared<std::vector<std::string>>(turns.size());
    auto done = std::make_shared<std::atomic<std::size_t>>(0);
    auto asking = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < turns.size(); ++i) {
      asio::co_spawn(qx::common::fresh_strand(ex), turn(pool, turns[i], asking),
                     [reports, done, i](std::exception_ptr e, std::string report) {
                       (*reports)[i] = e ? "threw" : std::move(report);
                       ++*done;
                     });
      co_await until([&] { return asking->load() == i + 1; });
    }
    auto committed = co_await first.commit();
    co_await until([&] { return done->load() == turns.size(); });
    Lines out{"first: " + (committed ? "committed"s : failure(committed.error()))};
    out.insert(out.end(), reports->begin(), reports->end());
    co_return out;
  }

  static inline std::string schema_;
};

struct Outcome {
  Lines reports;
  Lines rows;
  Groups stats;
};

// Built in a function of its own: g++ 12 mishandles an await inside an aggregate's braces.
asio::awaitable<Outcome> outcome_of(const ServingPool& pool, Lines reports, const LogCapture& log) {
  Outcome out;
  out.reports = std::move(reports);
  out.rows = co_await rows(pool);
  out.stats = committed_groups(log);
  co_return out;
}

constexpr GroupLimits unbounded{32, std::chrono::hours(1)};

std::string numbered(std::size_t n) {
  std::string text = std::to_string(n);
  return std::string(text.size() < 6 ? 6 - text.size() : 0, '0') + text;
}

TEST_F(WriteGroups, TurnsThatWaitShareOneCommitAndNoneIsAnsweredBeforeIt) {
  const std::vector<Queued> queue{{"a"}, {"b"}, {"peek", Turn::Peek}, {"c"}};
  LogCapture log(groups_log());
  const auto outcome = run_async([&]() -> asio::awaitable<Outcome> {
    auto pool = co_await open(unbounded);
    auto reports = co_await behind_a_first(*pool, queue);
    co_return co_await outcome_of(*pool, std::move(reports), log);
  });
  // The peeking turn ran after the first three ended, and saw none of their rows committed.
  EXPECT_EQ(outcome.reports,
            (Lines{"first: committed", "a: committed", "b: committed", "peek: saw 0 committed", "c: committed"}));
  EXPECT_EQ(outcome.rows, (Lines{"-:a", "-:b", "-:c", "-:first"}));
  EXPECT_EQ(outcome.stats.groups, 1u);
  EXPECT_EQ(outcome.stats.turns, 5u);
  EXPECT_EQ(outcome.stats.most_turns, 5u);
}

TEST_F(WriteGroups, ATurnThatFailsUndoesItsOwnWorkAndTheGroupGoesOn) {
  struct Case {
    Queued failing;
    std::string report;
  };
  const Case cases[] = {
      {{"x", Turn::InsertThenDrop}, "x: dropped"},
      // Its transaction was aborted by the refused statement: its commit says so.
      {{"x", Turn::InsertThenRefused}, "x: failed 25P02"},
      // Cut off inside a statement: the rest of its answer is read, then it is rolled back.
      {{"x", Turn::SleepCancelled, "*", 600ms}, "x: cancelled"},
      // The statement it left unread at its commit failed: nothing of it stands, and its commit says so.
      {{"x", Turn::FailsAtCommit}, "x: failed 25P02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    SetUp();
    const std::vector<Queued> queue{{"a"}, c.failing, {"c"}};
    LogCapture log(groups_log());
    const auto outcome = run_async([&]() -> asio::awaitable<Outcome> {
      auto pool = co_await open(unbounded);
      auto reports = co_await behind_a_first(*pool, queue);
      co_return co_await outcome_of(*pool, std::move(reports), log);
    });
    EXPECT_EQ(outcome.reports, (Lines{"first: committed", "a: committed", c.report, "c: committed"}));
    EXPECT_EQ(outcome.rows, (Lines{"-:a", "-:c", "-:first"}));
    EXPECT_EQ(outcome.stats.groups, 1u);
    EXPECT_EQ(outcome.stats.turns, 3u);
  }
}

// The server process of the writer's connection, read in a turn of its own.
asio::awaitable<std::string> writer_process(const ServingPool& pool) {
  auto tx = (co_await pool.writes->begin()).value();
  auto pid = (co_await tx.connection().query("SELECT pg_backend_pid()::text")).value();
  std::string text(pid.value(0, 0));
  (void)co_await tx.commit();
  co_return text;
}

// A statement that runs on after its turn was cut off is stopped in the database: the rest of its
// answer is read, the turn is rolled back to its savepoint, and the turns kept in its group commit with
// it. The connection stays the writer's.
TEST_F(WriteGroups, ATurnCutOffInAStatementThatRunsOnIsStoppedAndItsGroupGoesOn) {
  const std::vector<Queued> queue{{"a"}, {"x", Turn::SleepCancelled, "*", 30000ms}, {"c"}};
  std::string before, after;
  LogCapture log(groups_log());
  const auto outcome = run_async([&]() -> asio::awaitable<Outcome> {
    auto pool = co_await open(unbounded);
    before = co_await writer_process(*pool);
    auto reports = co_await behind_a_first(*pool, queue);
    after = co_await writer_process(*pool);
    co_return co_await outcome_of(*pool, std::move(reports), log);
  });
  EXPECT_EQ(outcome.reports, (Lines{"first: committed", "a: committed", "x: cancelled", "c: committed"}));
  EXPECT_EQ(outcome.rows, (Lines{"-:a", "-:c", "-:first"}));
  EXPECT_EQ(outcome.stats.turns, 5u); // the three kept and the two that read the writer's process
  EXPECT_EQ(after, before);
}

// The catalog defers no check to the commit, so a commit fails only for what the whole group shares
// (the connection, the database): every turn gets the failure it would have had alone. None is run
// again: a commit whose answer was lost may have been applied.
TEST_F(WriteGroups, ACommitThatFailsFailsEveryTurnOfItsGroup) {
  const std::vector<Queued> queue{{"a", Turn::Duplicate}, {"b"}, {"c", Turn::Duplicate}};
  const Queued after{"after"};
  LogCapture log(groups_log());
  const auto outcome = run_async([&]() -> asio::awaitable<Outcome> {
    auto pool = co_await open(unbounded);
    auto reports = co_await behind_a_first(*pool, queue);
    std::string later = co_await turn(*pool, after);
    reports.push_back(std::move(later));
    co_return co_await outcome_of(*pool, std::move(reports), log);
  });
  EXPECT_EQ(outcome.reports, (Lines{"first: failed 23505", "a: failed 23505", "b: failed 23505", "c: failed 23505",
                                    "after: committed"}));
  EXPECT_EQ(outcome.rows, (Lines{"-:after"}));
  EXPECT_EQ(outcome.stats.groups, 1u); // the turn after, alone
  EXPECT_TRUE(log.contains("db.pool.group: commit failed turns=4 of 4")) << log.text();
}

// The same for a turn alone, which ends the transaction it began: a COMMIT would only roll it back.
TEST_F(WriteGroups, ALoneTurnWhoseStatementFailedIsNotReportedCommitted) {
  const Queued turns[] = {{"refused", Turn::InsertThenRefused}, {"at-commit", Turn::FailsAtCommit}, {"after"}};
  LogCapture log(groups_log());
  const auto outcome = run_async([&]() -> asio::awaitable<Outcome> {
    auto pool = co_await open(unbounded);
    Lines reports;
    for (const Queued& q : turns) {
      std::string report = co_await turn(*pool, q);
      reports.push_back(std::move(report));
    }
    co_return co_await outcome_of(*pool, std::move(reports), log);
  });
  EXPECT_EQ(outcome.reports, (Lines{"refused: failed 25P02", "at-commit: failed 25P02", "after: committed"}));
  EXPECT_EQ(outcome.rows, (Lines{"-:after"}));
}

TEST_F(WriteGroups, EachTurnStartsFromItsOwnScope) {
  const std::vector<Queued> queue{{"a", Turn::Insert, "project-a"},   {"none", Turn::Settings, ""},
                                  {"b", Turn::Settings, "project-b"}, {"all", Turn::Settings, "*"},
                                  {"unscoped", Turn::Insert, ""},     {"in-b", Turn::Insert, "project-b"}};
  LogCapture log(groups_log());
  const auto outcome = run_async([&]() -> asio::awaitable<Outcome> {
    auto pool = co_await open(unbounded);
    auto reports = co_await behind_a_first(*pool, queue);
    co_return co_await outcome_of(*pool, std::move(reports), log);
  });
  // A turn without a scope sees no project and no bypass, and so may not insert: nothing of the turns
  // before it lingers.
  EXPECT_EQ(outcome.reports, (Lines{"first: committed", "a: committed", "none: saw /", "b: saw project-b/off",
                                    "all: saw /on", "unscoped: insert failed 42501", "in-b: committed"}));
  EXPECT_EQ(outcome.rows, (Lines{"project-a:a", "-:first", "project-b:in-b"}));
}

TEST_F(WriteGroups, GroupsStopAtTheirLimitsAndALoneWriteCommitsAtOnce) {
  const Queued alone{"alone"};
  const std::vector<Queued> queue{{"a"}, {"b"}, {"c"}, {"d"}};
  LogCapture log(groups_log());
  const auto outcome = run_async([&]() -> asio::awaitable<Outcome> {
    auto pool = co_await open(GroupLimits{2, std::chrono::hours(1)});
    // Alone, with a group that could stay open for an hour: it commits at once.
    Lines reports;
    std::string lone = co_await turn(*pool, alone);
    reports.push_back(std::move(lone));
    Lines queued = co_await behind_a_first(*pool, queue);
    for (std::string& report : queued)
      reports.push_back(std::move(report));
    co_return co_await outcome_of(*pool, std::move(reports), log);
  });
  EXPECT_EQ(outcome.reports, (Lines{"alone: committed", "first: committed", "a: committed", "b: committed",
                                    "c: committed", "d: committed"}));
  EXPECT_EQ(outcome.rows.size(), 6u);
  // alone; first and a; b and c; d.
  EXPECT_EQ(outcome.stats.groups, 4u);
  EXPECT_EQ(outcome.stats.most_turns, 2u);
}

// Writers on several threads, each turn numbered in the order it took the writer, and a reader looking
// all the while: what the reader sees is always every turn up to some number, never a gap.
TEST_F(WriteGroups, AReaderNeverSeesATurnWithoutTheTurnsBeforeIt) {
  constexpr int writers = 8, turns_each = 25;
  struct Seen {
    std::size_t looks = 0;
    std::vector<std::string> gaps;
    std::size_t rows = 0;
    Groups stats;
  };
  LogCapture log(groups_log());
  const auto seen = run_async(
      [&]() -> asio::awaitable<Seen> {
        auto pool = co_await open(GroupLimits{});
        auto ex = co_await asio::this_coro::executor;
        auto order = std::make_shared<std::atomic<int>>(0);
        auto writing = std::make_shared<std::atomic<int>>(writers);
        auto writer = [pool, order, writing]() -> asio::awaitable<void> {
          for (int i = 0; i < turns_each; ++i) {
            auto tx = (co_await begin_in(*pool, "*")).value();
            std::vector<PgParam> row{numbered(static_cast<std::size_t>(order->fetch_add(1)))};
            (void)co_await tx.connection().query("INSERT INTO turns (name) VALUES ($1)", row);
            (void)co_await tx.commit();
          }
          --*writing;
        };
        for (int w = 0; w < writers; ++w)
          asio::co_spawn(qx::common::fresh_strand(ex), writer(), asio::detached);
        Seen out;
        while (writing->load() > 0) {
          Lines now = co_await rows(*pool);
          ++out.looks;
          for (std::size_t i = 0; i < now.size(); ++i) {
            const std::string expected = "-:" + numbered(i);
            if (now[i] != expected) {
              out.gaps.push_back(now[i] + " where " + expected + " was due");
              break;
            }
          }
        }
        const Lines last = co_await rows(*pool);
        out.rows = last.size();
        out.stats = committed_groups(log);
        co_return out;
      },
      4);
  EXPECT_TRUE(seen.gaps.empty()) << seen.gaps.front();
  EXPECT_GT(seen.looks, 1u);
  EXPECT_EQ(seen.rows, static_cast<std::size_t>(writers * turns_each));
  EXPECT_EQ(seen.stats.turns, static_cast<std::uint64_t>(writers * turns_each));
  // With eight writers waiting on each other, turns did share commits.
  EXPECT_GT(seen.stats.most_turns, 1u);
  EXPECT_LT(seen.stats.groups, static_cast<std::uint64_t>(writers * turns_each));
}

} // namespace write_groups_test
