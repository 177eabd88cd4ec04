// The envelope against the test cluster: a small note service of the test's own, under every
// combination of database layer and scope, over a table behind the row-level policy.

#include "qx/tower/service_envelope.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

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

#include "../log_capture.hpp"
#include "qx/common/executors.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"
#include "qx/testing/postgres.hpp"

namespace envelope_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals; // g++ 12 rejects array operands in coroutine frames
using namespace asio::experimental::awaitable_operators;
using qx::ApiError;
using qx::InlineError;
using qx::Result;
using qx::database::PgConnection;
using qx::database::ServingPool;
using qx::objects::ProjectId;
using qx::testing::run_async;
using qx::tower::ConnectionService;
using qx::tower::ContextService;
using qx::tower::ProjectScopeService;
using qx::tower::ProvideService;
using qx::tower::ScopedRequest;
using qx::tower::SystemScopeService;
using qx::tower::TransactionService;

// ---- the note service ---------------------------------------------------------------------------

// What the post-commit actions saw, and the pool they look through.
struct Journal {
  // The post-commit actions reach the pool through the journal they share. The fixture resets this
  // handle at the end of a test, so a journal that is still referenced does not keep the pool
  // alive.
  std::shared_ptr<ServingPool> pool;
  // Guards lines and steps_ran, since steps and actions may add to them while another thread reads
  // or adds.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Where each write's steps ran: the thread, and the span its events carry.
  std::vector<std::pair<std::thread::id, std::string>> steps_ran;

  // Must be called from the step itself: both the thread id and the current span are those of the
  // calling code. Running outside any span is recorded as an empty path.
  void step_ran() {
    const qx::common::LogSpan* span = qx::common::current_log_span();
    std::lock_guard lock(mutex);
    steps_ran.emplace_back(std::this_thread::get_id(), span != nullptr ? span->path() : "");
  }

  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy, so the caller can look through it without the lock while actions go on adding
  // lines.
  std::vector<std::string> read() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// How a write leaves the plain path. Each twist takes effect after the row is inserted and the
// actions are queued, so there is a row and a list of actions to lose.
enum class Twist { None, FailAfterInsert, WaitAfterInsert, TakeConnection };

struct NoteCreate {
  std::string name;
  Twist twist = Twist::None;
  // Zero queues no action, which keeps the write out of the journal's lines.
  int actions = 2;
  // The time each action waits between its "started" line and its look at the table.
  std::chrono::milliseconds action_time{0};
};

// The scope settings as the steps saw them.
struct Scope {
  std::string project_id;
  std::string bypass_rls;
};

struct NoteQuery {
  // Makes the listing attempt an insert first, to show that a read's transaction refuses it.
  bool try_write = false;
};

struct Listing {
  std::vector<std::string> names;
  Scope scope;
};

using CreateNote = ContextService<NoteCreate, Scope, ProvideService<Journal>, TransactionService, ProjectScopeService>;
using CreateSystemNote =
    ContextService<NoteCreate, Scope, ProvideService<Journal>, TransactionService, SystemScopeService>;
using ListNotes = ContextService<NoteQuery, Listing, ProvideService<>, ConnectionService, ProjectScopeService>;
using ListAllNotes = ContextService<NoteQuery, Listing, ProvideService<>, ConnectionService, SystemScopeService>;

// Reads both settings as text. The argument true makes current_setting give NULL for an unknown
// setting instead of an error, and coalesce turns that into empty text. A step in a project's
// scope sees the project's id and "off"; a step in the system scope sees an empty id and "on".
asio::awaitable<Result<Scope>> scope_settings(qx::tower::ApiConnection& connection) {
  auto rows = co_await connection.connection()->query("SELECT coalesce(current_setting('app.project_id', true), ''), "
                                                      "coalesce(current_setting('app.bypass_rls', true), '')");
  if (!rows)
    co_return qx::fail(std::move(rows).error());
  // The values are copied into strings here, before rows goes out of scope with the coroutine.
  co_return Scope{std::string(rows->value(0, 0)), std::string(rows->value(0, 1))};
}

// Names no project: the column's default takes it from app.project_id, so the row belongs to the
// scope in force. Under the system scope the setting is empty, and NULLIF in that default stores
// NULL.
asio::awaitable<Result<void>> insert_note(qx::tower::ApiConnection& connection, const std::string& name) {
  std::vector<qx::database::PgParam> params{name};
  auto inserted = co_await connection.connection()->query("INSERT INTO notes (name) VALUES ($1)", params);
  if (!inserted)
    co_return qx::fail(std::move(inserted).error());
  co_return Result<void>{};
}

// Each action looks, through a connection of its own, whether the note is committed.
void queue_note_actions(qx::tower::PostCommitActions& actions, std::shared_ptr<Journal> journal,
                        const NoteCreate& request) {
  for (int i = 1; i <= request.actions; ++i) {
    // The captures are by value, so an action depends neither on the request nor on the loop
    // variable once it runs. The shared journal is kept alive by each queued action.
    actions.push([journal, i, name = request.name, time = request.action_time]() -> asio::awaitable<void> {
      // Written before the wait, so that overlapping actions would show as two "started" lines in
      // a row.
      journal->add("action " + std::to_string(i) + " started");
      asio::steady_timer wait(co_await asio::this_coro::executor, time);
      co_await wait.async_wait(asio::use_awaitable);
      // A separate transaction cannot see uncommitted rows, so "saw 1" proves that the commit came
      // before the action; an action run too early would write "saw 0". The scope is bypassed
      // next, because the policy would otherwise hide the row and the count would be 0 even after
      // the commit.
      auto tx = co_await qx::database::begin_read(*journal->pool);
      (void)co_await qx::database::bypass_project_scope(tx->connection());
      std::vector<qx::database::PgParam> params{name};
      auto rows = co_await tx->connection().query("SELECT count(*) FROM notes WHERE name = $1", params);
      journal->add("action " + std::to_string(i) + " saw " + std::string(rows->value(0, 0)));
    });
  }
}

// Used by the failing step and by the expected values of the tests, so the two cannot drift apart.
InlineError refusal() { return InlineError::at(ApiError::InputError, "note refused", {"test::note_refused", "test"}); }

// The steps of both writing services, templated on the context because the project and system
// services have different ones. The scope is read first and handed back as the answer, so a test
// can see which settings were in force during the write. Inserting and queueing come before the
// twist, so that every twist meets an open transaction with work in it.
template <class Ctx> asio::awaitable<Result<Scope>> create_note(Ctx& ctx) {
  ctx.template provided<Journal>().step_ran();
  auto scope = co_await scope_settings(*ctx.connection);
  // On failure scope already holds the error in the right result type, so it is returned as it is.
  if (!scope)
    co_return scope;
  QX_CO_CHECK(co_await insert_note(*ctx.connection, ctx.request.name));
  // The actions need the shared handle and not a reference, since they run after these steps have
  // ended.
  queue_note_actions(ctx.post_commit, ctx.template provided_handle<Journal>(), ctx.request);
  switch (ctx.request.twist) {
  case Twist::None: break;
  case Twist::FailAfterInsert: co_return qx::fail(refusal());
  // Ten seconds is far longer than the 200 ms deadline of the test that uses this twist, so its
  // cancellation arrives while the row is inserted and not yet committed.
  case Twist::WaitAfterInsert: {
    asio::steady_timer wait(co_await asio::this_coro::executor, 10s);
    co_await wait.async_wait(asio::use_awaitable);
    break;
  }
  // The taken connection is dropped at once, and its transaction with it. The steps still answer
  // success, so it is left to the envelope to find that there is nothing to commit and to fail the
  // call.
  case Twist::TakeConnection: (void)ctx.connection.take(); break;
  }
  co_return scope;
}

// Runs the same SQL for a project and for the system; the table's policy decides which rows come
// back. It is templated on the context for the same reason as create_note.
template <class Ctx> asio::awaitable<Result<Listing>> list_notes(Ctx& ctx) {
  QX_CO_TRY(auto scope, co_await scope_settings(*ctx.connection));
  if (ctx.request.try_write) {
    QX_CO_CHECK(co_await insert_note(*ctx.connection, "from a read"));
  }
  // One string per row keeps the expected lists short: a project's note reads as its id, a colon
  // and the name, and a note of no project reads "-:sys". Sorting by name makes the order
  // independent of when the rows were written.
  auto rows = co_await ctx.connection->connection()->query(
      "SELECT coalesce(project_id, '-') || ':' || name FROM notes ORDER BY name");
  if (!rows)
    co_return qx::fail(std::move(rows).error());
  Listing listing{{}, std::move(scope)};
  for (int r = 0; r < rows->rows(); ++r)
    listing.names.emplace_back(rows->value(r, 0));
  co_return listing;
}

// ---- fixture -----------------------------------------------------------------------------------

class Envelope : public ::testing::Test {
protected:
  // Builds one table for the whole suite, in a schema named after the process id so that two runs
  // against one cluster stay apart. The leading DROP clears what an earlier process with the same
  // id may have left.
  static void SetUpTestSuite() {
    schema_ = "envelope_" + std::to_string(::getpid());
    const std::string app = qx::testing::postgres().app_role;
    // The deferred unique constraint is checked at the commit, which lets a commit fail after
    // every step has succeeded. The policy has no WITH CHECK, so PostgreSQL applies its USING
    // condition to inserted rows too: a row without a project is accepted just because the system
    // scope has switched the bypass on.
    script("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_ + "; GRANT USAGE ON SCHEMA " +
           schema_ + " TO " + app + "; CREATE TABLE " + schema_ +
           ".notes (project_id text DEFAULT NULLIF(current_setting('app.project_id', true), ''), name text NOT "
           "NULL, CONSTRAINT notes_name_key UNIQUE (name) DEFERRABLE INITIALLY DEFERRED); ALTER TABLE " +
           schema_ + ".notes ENABLE ROW LEVEL SECURITY; CREATE POLICY project_isolation ON " + schema_ +
           ".notes USING (current_setting('app.bypass_rls', true) = 'on' OR project_id = "
           "current_setting('app.project_id', true)); GRANT SELECT, INSERT ON " +
           schema_ + ".notes TO " + app);
  }
  static void TearDownTestSuite() { script("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE"); }

  // The table is shared by the suite, so each test empties it first. This runs as the owner, since
  // the app role is granted no more than SELECT and INSERT.
  void SetUp() override { script("TRUNCATE " + schema_ + ".notes"); }

  // Runs as the owner on a connection of its own, outside the serving pool and on its own
  // run_async. A failure throws, so a broken set-up shows as itself and not as odd results in a
  // test.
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

  // The first argument sets the pool's max_connections, and the timeout says how long a call may
  // wait for a connection. The read-write side has one connection in every test, whatever number
  // is passed.
  static asio::awaitable<std::shared_ptr<ServingPool>> open(std::uint32_t read_connections,
                                                            std::chrono::milliseconds timeout) {
    const auto& pg = qx::testing::postgres();
    qx::database::ServingPoolSettings s;
    s.connection = pg.settings(pg.owner_role, pg.owner_password);
    s.pool.max_connections = read_connections;
    s.pool.acquire_timeout = timeout;
    s.schema = schema_;
    s.app_role = pg.app_role;
    auto p = co_await qx::database::open_serving_pool(std::move(s));
    if (!p)
      throw std::runtime_error(p.error().message());
    co_return *p;
  }

  // Runs a test's body on a fresh runtime, with the pools opened on it and closed after it.
  template <class T> T run(std::function<asio::awaitable<T>()> body) {
    return run_async([&]() -> asio::awaitable<T> {
      // More than one read connection is needed, because two listings overlap in one of the tests.
      pool_ = co_await open(3, 5s);
      journal_ = std::make_shared<Journal>();
      journal_->pool = pool_;
      T result = co_await body();
      // Both handles to the pool have to go while the runtime is still there, as the pool was
      // opened on it. The journal's handle counts as much as the fixture's own.
      journal_->pool.reset();
      pool_.reset();
      co_return result;
    });
  }

  // The pools and the journal of a test that runs its own runtime.
  asio::awaitable<void> open_journal(std::chrono::milliseconds timeout) {
    pool_ = co_await open(3, timeout);
    journal_ = std::make_shared<Journal>();
    journal_->pool = pool_;
  }
  // To be called inside the test's coroutine, after its last use of the pool, for the reason given
  // in run().
  void close_journal() {
    journal_->pool.reset();
    pool_.reset();
  }

  // Runs one(i) for every i below `count`, each on a strand of its own, and waits for them all.
  template <class One> static asio::awaitable<void> on_strands(int count, One& one) {
    // The calls share `one` by reference, and a lambda's coroutine reads its captures through the
    // lambda, so `one` must outlive the wait; awaiting this function to its end ensures that. The
    // one(0) in the decltype below is not evaluated and just names the type.
    const auto executor = co_await asio::this_coro::executor;
    using Spawned = decltype(asio::co_spawn(executor, one(0), asio::deferred));
    // A deferred co_spawn starts nothing by itself. The calls are collected first and begin
    // together when the group is awaited, which makes a real burst out of them.
    std::vector<Spawned> calls;
    for (int i = 0; i < count; ++i)
      calls.push_back(asio::co_spawn(qx::common::fresh_strand(executor), one(i), asio::deferred));
    (void)co_await asio::experimental::make_parallel_group(std::move(calls))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

  // Every note of every project, as "project:name", through a system service.
  asio::awaitable<std::vector<std::string>> all_notes() {
    // value() throws if the listing failed. That matters to the tests that expect no notes, since
    // a broken listing cannot pass for an empty table.
    ListAllNotes list(pool_, list_notes<ListAllNotes::Ctx>);
    auto listing = co_await list.call(NoteQuery{});
    co_return std::move(listing).value().data.names;
  }

  CreateNote create() { return CreateNote(pool_, journal_, create_note<CreateNote::Ctx>); }

  // Static because SetUpTestSuite and script() use it without a fixture object.
  static inline std::string schema_;
  std::shared_ptr<ServingPool> pool_;
  std::shared_ptr<Journal> journal_;
  const ProjectId project_a_ = ProjectId::parse("0123456789abcdefghijklmno0").value();
  const ProjectId project_b_ = ProjectId::parse("vutsrqponmlkjihgfedcba9870").value();
  const std::string a_ = project_a_.to_text();
  const std::string b_ = project_b_.to_text();
};

using Lines = std::vector<std::string>;

// What a write left behind: its error (empty on success), the notes and the actions' journal.
struct Aftermath {
  // Tests that expect a code compare it in full; one test stores the error's domain here instead.
  std::string code;
  std::string message;
  Lines notes;
  Lines journal;
};

// ---- commit, rollback and the post-commit actions ------------------------------------------------

TEST_F(Envelope, WriteCommitsWhenEveryStepSucceededThenRunsItsActionsInOrder) {
  auto after = run<Aftermath>([&]() -> asio::awaitable<Aftermath> {
    CreateNote service = create();
    // Three actions of 20 ms each: if they were started together, their "started" lines would
    // stand next to each other in the journal instead of alternating with "saw 1".
    CreateNote::Request request{NoteCreate{"first", Twist::None, 3, 20ms}, project_a_};
    auto response = co_await service.call(request);
    EXPECT_TRUE(response.has_value());
    EXPECT_EQ(response->version, "1"s);
    auto notes = co_await all_notes();
    co_return Aftermath{"", "", std::move(notes), journal_->read()};
  });
  EXPECT_EQ(after.notes, Lines{a_ + ":first"});
  // Each action saw the committed row, and each ran to its end before the next started.
  EXPECT_EQ(after.journal, (Lines{"action 1 started", "action 1 saw 1", "action 2 started", "action 2 saw 1",
                                  "action 3 started", "action 3 saw 1"}));
}

TEST_F(Envelope, NothingIsCommittedAndNoActionRunsWhenTheWriteFails) {
  struct Case {
    Twist twist;
    std::string code;
    std::string message;
  };
  // The first code is computed from refusal() itself, since it depends on that error. The second
  // belongs to the envelope, which finds the connection gone after steps that reported success.
  const Case cases[] = {
      {Twist::FailAfterInsert, qx::QxError::from_located_error(refusal()).code(), "note refused"},
      {Twist::TakeConnection, "ConnectionError::5003", "Broken connection while processing Service request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    qx::tower::testing::TargetLog log("qx_tower::default_services");
    std::string logged;
    auto after = run<Aftermath>([&]() -> asio::awaitable<Aftermath> {
      CreateNote service = create();
      CreateNote::Request request{NoteCreate{"doomed", c.twist}, project_a_};
      auto response = co_await service.call(request);
      EXPECT_FALSE(response.has_value());
      // Kept for the check outside the coroutine: the service logs an error in its debug(true)
      // form.
      logged = response.error().debug(true);
      auto notes = co_await all_notes();
      co_return Aftermath{response.error().code(), response.error().message(), std::move(notes), journal_->read()};
    });
    EXPECT_EQ(after.code, c.code);
    EXPECT_EQ(after.message, c.message);
    EXPECT_TRUE(after.notes.empty());
    // The request keeps the default of two actions, so an empty journal means that queued actions
    // were dropped, not that there were none.
    EXPECT_TRUE(after.journal.empty());
    EXPECT_TRUE(log.contains(logged)); // once, by the context service
  }
}

TEST_F(Envelope, CancellingBeforeTheCommitRollsBackAndRunsNoAction) {
  auto after = run<Aftermath>([&]() -> asio::awaitable<Aftermath> {
    CreateNote service = create();
    CreateNote::Request request{NoteCreate{"cancelled", Twist::WaitAfterInsert}, project_a_};
    asio::steady_timer deadline(co_await asio::this_coro::executor, 200ms);
    // The || operator cancels the side that has not finished. After 200 ms the timer wins, and the
    // request is stopped in the ten-second wait of WaitAfterInsert, with its transaction still
    // open.
    auto winner = co_await (service.call(request) || deadline.async_wait(asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u); // the deadline ended the request
    // Listing as the system rules out that the row is there and merely hidden by the project
    // policy.
    auto notes = co_await all_notes();
    co_return Aftermath{"", "", std::move(notes), journal_->read()};
  });
  EXPECT_TRUE(after.notes.empty());
  EXPECT_TRUE(after.journal.empty());
}

TEST_F(Envelope, CancellingAfterTheCommitLosesNoAction) {
  auto after = run<Aftermath>([&]() -> asio::awaitable<Aftermath> {
    CreateNote service = create();
    // Two actions of 150 ms each leave plenty of work after the commit, so the cancellation comes
    // while the first action is still waiting.
    CreateNote::Request request{NoteCreate{"kept", Twist::None, 2, 150ms}, project_a_};
    // The request is cancelled once the first action has started, whatever the machine's speed.
    auto first_action_started = [&]() -> asio::awaitable<void> {
      asio::steady_timer poll(co_await asio::this_coro::executor);
      // The first line of the journal is written by action 1, and actions run after the commit. A
      // journal that is no longer empty therefore tells that the commit is over.
      while (journal_->read().empty()) {
        poll.expires_after(2ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
    };
    auto call = service.call(request);
    auto started = first_action_started();
    // The poll ends first, which cancels the call. The operator returns when both sides have
    // ended, so the call is no longer running when the notes are listed.
    co_await (std::move(call) || std::move(started));
    auto notes = co_await all_notes();
    co_return Aftermath{"", "", std::move(notes), journal_->read()};
  });
  EXPECT_EQ(after.notes, Lines{a_ + ":kept"});
  // Four lines for two actions: the one caught in its wait finished, and the one that had not
  // begun still ran.
  EXPECT_EQ(after.journal, (Lines{"action 1 started", "action 1 saw 1", "action 2 started", "action 2 saw 1"}));
}

TEST_F(Envelope, AFailedCommitIsReportedAndRunsNoAction) {
  auto after = run<Aftermath>([&]() -> asio::awaitable<Aftermath> {
    CreateNote service = create();
    // No actions for the first write, so that any line in the journal would have to come from the
    // second one, which has two queued.
    CreateNote::Request first{NoteCreate{"twice", Twist::None, 0}, project_a_};
    EXPECT_TRUE((co_await service.call(first)).has_value());
    // The unique check waits for the commit; project B cannot see project A's row before it.
    CreateNote::Request second{NoteCreate{"twice"}, project_b_};
    // The unique constraint ignores the row policy, so project B's "twice" collides with project
    // A's although B cannot see it. The steps have all succeeded by then, and the error is the
    // commit's.
    auto response = co_await service.call(second);
    EXPECT_NE(response.error().qx_error().source(), nullptr); // the driver's error
    auto notes = co_await all_notes();
    co_return Aftermath{response.error().code(), response.error().message(), std::move(notes), journal_->read()};
  });
  EXPECT_EQ(after.code, "ConnectionError::5002");
  EXPECT_TRUE(after.message.starts_with("Cannot commit transaction to the database: ")) << after.message;
  // The constraint's name in the message shows that the commit failed on the duplicate and not for
  // some other reason.
  EXPECT_NE(after.message.find("notes_name_key"), std::string::npos) << after.message;
  EXPECT_EQ(after.notes, Lines{a_ + ":twice"});
  EXPECT_TRUE(after.journal.empty());
}

TEST_F(Envelope, ReadsRunInOneReadOnlyTransactionThatIsNeverCommitted) {
  auto after = run<Aftermath>([&]() -> asio::awaitable<Aftermath> {
    ListNotes list(pool_, list_notes<ListNotes::Ctx>);
    // The true is try_write, so the steps attempt an insert through the read's connection.
    ListNotes::Request request{NoteQuery{true}, project_a_};
    auto response = co_await list.call(request);
    auto notes = co_await all_notes();
    // The code field carries the domain here: the refusal is a driver error from a step and keeps
    // its own domain, PgError, on its way through the envelope.
    co_return Aftermath{response.error().domain(), response.error().message(), std::move(notes), {}};
  });
  EXPECT_EQ(after.code, "PgError");
  EXPECT_NE(after.message.find("read-only transaction"), std::string::npos) << after.message;
  EXPECT_TRUE(after.notes.empty());
}

// ---- pools that give nothing -----------------------------------------------------------------------

TEST_F(Envelope, ExhaustedPoolsFailBeforeAnyStep) {
  // Set by the steps of both services, so one flag shows that neither of them ran.
  bool stepped = false;
  auto outcome = run<Lines>([&]() -> asio::awaitable<Lines> {
    auto pool = co_await open(1, 1s); // long enough to connect on a loaded machine
    ListNotes list(pool, [&](ListNotes::Ctx&) -> asio::awaitable<Result<Listing>> {
      stepped = true;
      co_return Listing{};
    });
    CreateNote write(pool, journal_, [&](CreateNote::Ctx&) -> asio::awaitable<Result<Scope>> {
      stepped = true;
      co_return Scope{};
    });
    // These two handles live until the body ends. They take the single read connection and the
    // single writer, so both calls below find nothing free until their 1 s limit runs out.
    auto held_read = co_await qx::database::begin_read(*pool);
    auto held_write = co_await qx::database::begin_write(*pool);
    ListNotes::Request read_request{NoteQuery{}, project_a_};
    CreateNote::Request write_request{NoteCreate{"never"}, project_a_};
    auto read = co_await list.call(read_request);
    auto written = co_await write.call(write_request);
    // Code and message of the read come first, then those of the write. The two must differ: 5000
    // is for a connection and 5001 for a transaction that could not be had.
    co_return Lines{read.error().code(), read.error().message(), written.error().code(), written.error().message()};
  });
  EXPECT_FALSE(stepped);
  EXPECT_EQ(outcome[0], "ConnectionError::5000");
  EXPECT_TRUE(outcome[1].starts_with("Cannot get a connection to the database: ")) << outcome[1];
  EXPECT_EQ(outcome[2], "ConnectionError::5001");
  EXPECT_TRUE(outcome[3].starts_with("Cannot get begin a transaction to the database: ")) << outcome[3];
}

TEST_F(Envelope, ASlowWriteStartIsWarnedAndTheRequestGoesOn) {
  // Listens to the pool's own log target and not to the service's, because the warning comes from
  // the pool.
  qx::testing::LogCapture log({&qx::common::log_target("qx_database::pool::serving")});
  auto ok = run<bool>([&]() -> asio::awaitable<bool> {
    CreateNote service = create();
    auto ex = co_await asio::this_coro::executor;
    auto held = (co_await qx::database::begin_write(*pool_)).value(); // the one read-write connection
    // co_spawn keeps the lambda, and with it the transaction, alive until the coroutine ends. The
    // commit after 150 ms frees the writer for the request below, well inside the 5 s that a call
    // may wait.
    asio::co_spawn(
        ex,
        [tx = std::move(held)]() mutable -> asio::awaitable<void> {
          asio::steady_timer hold(co_await asio::this_coro::executor, 150ms);
          co_await hold.async_wait(asio::use_awaitable);
          (void)co_await tx.commit();
        },
        asio::detached);
    CreateNote::Request request{NoteCreate{"late", Twist::None, 0}, project_a_};
    co_return (co_await service.call(request)).has_value();
  });
  EXPECT_TRUE(ok);
  // The text stops before the number, since the measured time differs from run to run.
  EXPECT_TRUE(log.contains("db.pool.begin: slow transaction start elapsed_ms=")) << log.text();
}

// ---- project and system scope -----------------------------------------------------------------------

TEST_F(Envelope, ProjectScopeShowsAndWritesOnlyTheProjectsRows) {
  struct Write {
    // No project means that the write goes through the system service.
    std::optional<ProjectId> project;
    std::string name;
  };
  // The writes change project each time on the one read-write connection: A, B, A, then the
  // system. A scope left behind by the write before would show in the next one.
  const Write writes[] = {{project_a_, "a1"}, {project_b_, "b1"}, {project_a_, "a2"}, {std::nullopt, "sys"}};
  struct Seen {
    Lines during_writes; // the scope each write's steps saw
    Lines of_a, of_b, of_all;
  };
  auto seen = run<Seen>([&]() -> asio::awaitable<Seen> {
    Seen out;
    CreateNote service = create();
    CreateSystemNote system(pool_, journal_, create_note<CreateSystemNote::Ctx>);
    for (const auto& w : writes) {
      NoteCreate note{w.name, Twist::None, 0};
      // Starts as a failure, so that a call that fails is recorded as "failed" and not as an empty
      // scope.
      Result<Scope> scope = std::unexpected(qx::QxError::from_located_error(refusal()));
      if (w.project) {
        CreateNote::Request request{std::move(note), *w.project};
        auto r = co_await service.call(request);
        if (r)
          scope = r->data;
      } else {
        auto r = co_await system.call(note);
        if (r)
          scope = r->data;
      }
      // Gives the project's id, a slash and the bypass setting. A project's write ends in "/off",
      // and the system's write is just "/on" because its id is empty.
      out.during_writes.push_back(scope ? scope->project_id + "/" + scope->bypass_rls : "failed");
    }
    ListNotes list(pool_, list_notes<ListNotes::Ctx>);
    ListNotes::Request of_a{NoteQuery{}, project_a_};
    ListNotes::Request of_b{NoteQuery{}, project_b_};
    auto a = co_await list.call(of_a);
    auto b = co_await list.call(of_b);
    out.of_a = a->data.names;
    // The scope goes in as one more line after the names, which is why the expected list for
    // project A has three entries for two notes.
    out.of_a.push_back(a->data.scope.project_id + "/" + a->data.scope.bypass_rls);
    out.of_b = b->data.names;
    out.of_all = co_await all_notes();
    co_return out;
  });
  EXPECT_EQ(seen.during_writes, (Lines{a_ + "/off", b_ + "/off", a_ + "/off", "/on"}));
  EXPECT_EQ(seen.of_a, (Lines{a_ + ":a1", a_ + ":a2", a_ + "/off"}));
  EXPECT_EQ(seen.of_b, Lines{b_ + ":b1"});
  // A system service sees every project's rows; its own insert belongs to no project.
  EXPECT_EQ(seen.of_all, (Lines{a_ + ":a1", a_ + ":a2", b_ + ":b1", "-:sys"}));
}

TEST_F(Envelope, ConcurrentCallsOfOneServiceKeepTheirOwnScope) {
  auto seen = run<Lines>([&]() -> asio::awaitable<Lines> {
    CreateNote service = create();
    CreateNote::Request in_a{NoteCreate{"a1", Twist::None, 0}, project_a_};
    CreateNote::Request in_b{NoteCreate{"b1", Twist::None, 0}, project_b_};
    (void)co_await service.call(in_a);
    (void)co_await service.call(in_b);
    // One read service, two requests in flight at once on two read connections.
    ListNotes list(pool_, [](ListNotes::Ctx& ctx) -> asio::awaitable<Result<Listing>> {
      // The wait holds both requests inside their transactions at the same time. If the service
      // kept the scope in a place that its calls share, the later request would change what the
      // earlier one lists.
      asio::steady_timer overlap(co_await asio::this_coro::executor, 50ms);
      co_await overlap.async_wait(asio::use_awaitable);
      co_return co_await list_notes(ctx);
    });
    ListNotes::Request of_a{NoteQuery{}, project_a_};
    ListNotes::Request of_b{NoteQuery{}, project_b_};
    auto both = co_await (list.call(of_a) && list.call(of_b)); // no structured binding in a coroutine (g++ 12)
    auto& a = std::get<0>(both);
    auto& b = std::get<1>(both);
    // Always project A's names before project B's, whichever call ended first.
    Lines out = a->data.names;
    out.insert(out.end(), b->data.names.begin(), b->data.names.end());
    co_return out;
  });
  EXPECT_EQ(seen, (Lines{a_ + ":a1", b_ + ":b1"}));
}

TEST_F(Envelope, TheScopeEndsWithTheRequestsTransaction) {
  auto after = run<Scope>([&]() -> asio::awaitable<Scope> {
    CreateNote service = create();
    CreateNote::Request request{NoteCreate{"scoped", Twist::None, 0}, project_a_};
    EXPECT_TRUE((co_await service.call(request)).has_value());
    // The read-write pool has one connection: the next transaction runs where the request ran.
    auto tx = (co_await qx::database::begin_write(*pool_)).value();
    // No scope is applied to this transaction, so any text in the settings would be left over from
    // the request before it.
    qx::tower::ApiConnection connection(std::move(tx));
    co_return (co_await scope_settings(connection)).value();
  });
  EXPECT_EQ(after.project_id, "");
  EXPECT_EQ(after.bypass_rls, "");
}

TEST_F(Envelope, ScopeFailuresNameTheirCause) {
  auto outcome = run<Lines>([&]() -> asio::awaitable<Lines> {
    Lines out;
    // Adds two entries for each result, a code and a message, so the four calls below fill places
    // 0 to 7; the second call, for example, is at 2 and 3.
    auto note = [&](const Result<void>& r) {
      out.push_back(r ? "ok" : r.error().code());
      out.push_back(r ? "" : r.error().message());
    };
    // A transaction in which the database refuses every further statement.
    auto tx = (co_await qx::database::begin_write(*pool_)).value();
    (void)co_await tx.connection().query("SELECT 1/0");
    qx::tower::ConnectionHolder aborted{qx::tower::ApiConnection(std::move(tx))};
    note(co_await qx::tower::apply_project_scope(aborted, project_a_));
    note(co_await qx::tower::apply_system_scope(aborted));
    // A holder whose connection was taken out, and one holding only the pool.
    (void)aborted.take();
    // This call and the last one end before any statement is sent: an emptied holder and one with
    // just a pool both have no live connection, and both answer 5003.
    note(co_await qx::tower::apply_project_scope(aborted, project_a_));
    qx::tower::ConnectionHolder pool_only{qx::tower::ApiConnection(pool_)};
    note(co_await qx::tower::apply_system_scope(pool_only));
    co_return out;
  });
  ASSERT_EQ(outcome.size(), 8u);
  EXPECT_EQ(outcome[0], "ConnectionError::5004");
  EXPECT_TRUE(outcome[1].starts_with("Cannot set the project scope on the connection: ")) << outcome[1];
  EXPECT_EQ(outcome[2], "ConnectionError::5006");
  EXPECT_TRUE(outcome[3].starts_with("Cannot bypass the project scope on the connection: ")) << outcome[3];
  // The envelope's own words come first and PostgreSQL's last, so the cause can still be read from
  // the message.
  for (const std::string& message : {outcome[1], outcome[3]}) // the driver's text follows
    EXPECT_TRUE(message.ends_with("current transaction is aborted, commands ignored until end of transaction block"))
        << message;
  EXPECT_EQ(outcome[4], "ConnectionError::5003");
  EXPECT_EQ(outcome[5], "Broken connection while processing Service request");
  EXPECT_EQ(outcome[6], "ConnectionError::5003");
}

// ---- the request time of a write -----------------------------------------------------------------
namespace records = qx::records;

using Stamped = records::UpdateRequest<>;
using StampWrite =
    ContextService<Stamped, qx::objects::UtcDateTime, ProvideService<>, TransactionService, SystemScopeService>;
using StampRead =
    ContextService<Stamped, qx::objects::UtcDateTime, ProvideService<>, ConnectionService, SystemScopeService>;

// Reports the time it was given and nothing more, so a difference from the admitted time must have
// been made by the envelope.
template <class Ctx> asio::awaitable<Result<qx::objects::UtcDateTime>> time_seen(Ctx& ctx) {
  co_return ctx.request.context.time;
}

// Requests admitted in one order reach the writer in the other: the later one to reach it reads and
// stamps after what the earlier one stamped. A write admitted after the last write ended, and every
// read, keep the time they were admitted at.
TEST_F(Envelope, AWriteAdmittedBeforeTheLastWriteEndedTakesItsTimeOnceItHoldsTheWriter) {
  struct Seen {
    qx::objects::UtcDateTime first_admitted, second_admitted, first_at, second_at, read_admitted, read_at,
        third_admitted, third_at;
  };
  const auto seen = run<Seen>([&]() -> asio::awaitable<Seen> {
    StampWrite write(pool_, time_seen<StampWrite::Ctx>);
    StampRead read(pool_, time_seen<StampRead::Ctx>);
    // Requests are admitted at wall-clock times: a millisecond apart, each is admitted after the last.
    auto admit = [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Stamped{
          records::RequestContext::for_session(qx::objects::AccessTokenId::new_id(), qx::objects::UserId()), {}, {}};
    };
    auto seen_in = [](const Result<StampWrite::Response>& answer) {
      EXPECT_TRUE(answer.has_value());
      return answer ? answer->data : qx::objects::UtcDateTime{};
    };
    // The declarators are initialised from left to right, so `first` has the earlier time. The
    // assertion on the two after the run makes sure of it.
    const Stamped first = admit(), second = admit();
    Seen out;
    out.first_admitted = first.context.time;
    out.second_admitted = second.context.time;
    // The later request is written first. When `first` then reaches the writer, its admitted time
    // lies before a write that has already ended, and it has to be given a newer one.
    auto second_answer = co_await write.call(second);
    out.second_at = seen_in(second_answer);
    auto first_answer = co_await write.call(first);
    out.first_at = seen_in(first_answer);
    // A read admitted before a write ended keeps its time.
    const Stamped looking = admit(), between = admit();
    // `looking` is admitted before `between` is written and runs after it. That is the order in
    // which a write would get a new time, and the read must keep its own.
    out.read_admitted = looking.context.time;
    (void)co_await write.call(between);
    auto read_answer = co_await read.call(looking);
    out.read_at = seen_in(read_answer);
    // Admitted after the last write ended, so its time is already later than anything stamped and
    // stays as it is.
    const Stamped third = admit();
    out.third_admitted = third.context.time;
    auto third_answer = co_await write.call(third);
    out.third_at = seen_in(third_answer);
    co_return out;
  });
  ASSERT_LT(seen.first_admitted, seen.second_admitted);
  EXPECT_EQ(seen.second_at, seen.second_admitted);
  // Strictly greater: an equal time would leave the order of the two writes open.
  EXPECT_GT(seen.first_at, seen.second_at);
  EXPECT_EQ(seen.read_at, seen.read_admitted);
  EXPECT_EQ(seen.third_at, seen.third_admitted);
}

// The writes' steps run on one thread of their own, whichever thread called, and their events carry
// the caller's span: the writer's connection stays on one event loop.
TEST_F(Envelope, WritesFromEveryThreadRunOnOneLoopInTheirCallersSpan) {
  constexpr int writes = 12;
  struct Seen {
    std::vector<std::thread::id> callers;
    std::vector<std::pair<std::thread::id, std::string>> steps;
    Lines notes;
  };
  const auto seen = qx::testing::run_async(
      [&]() -> asio::awaitable<Seen> {
        co_await open_journal(30s);
        CreateNote service = create();
        std::mutex mutex;
        // Filled from several threads at once, hence the mutex of its own beside it; the journal's
        // mutex guards the steps' side.
        std::vector<std::thread::id> callers;
        auto one = [&](int i) -> asio::awaitable<void> {
          {
            std::lock_guard lock(mutex);
            callers.push_back(std::this_thread::get_id());
          }
          CreateNote::Request request{NoteCreate{"note-" + std::to_string(i), Twist::None, 1}, project_a_};
          // Each call gets a span of its own, such as caller{i=3}, so that the steps can be
          // matched to their callers one by one.
          auto span = qx::common::LogSpan::child("caller", "i=" + std::to_string(i));
          auto response = co_await qx::common::in_log_span(std::move(span), service.call(request));
          EXPECT_TRUE(response.has_value());
        };
        co_await on_strands(writes, one);
        Seen out;
        out.callers = std::move(callers);
        out.notes = co_await all_notes();
        {
          std::lock_guard lock(journal_->mutex);
          out.steps = journal_->steps_ran;
        }
        // Closed here and not after run_async, because the pool needs the runtime that it was
        // opened on.
        close_journal();
        co_return out;
      },
      4);
  EXPECT_EQ(seen.notes.size(), static_cast<std::size_t>(writes));
  ASSERT_EQ(seen.steps.size(), static_cast<std::size_t>(writes));
  Lines spans;
  for (const auto& [thread, span] : seen.steps) {
    // Every step must have run on the same thread as the first one recorded, and that thread must
    // not be among those that made the calls.
    EXPECT_EQ(thread, seen.steps.front().first);
    EXPECT_EQ(std::count(seen.callers.begin(), seen.callers.end(), thread), 0);
    spans.push_back(span);
  }
  // The order in which concurrent writes reach the writer is not fixed, so the spans are compared
  // as sorted lists.
  std::sort(spans.begin(), spans.end());
  Lines expected;
  for (int i = 0; i < writes; ++i)
    expected.push_back("caller{i=" + std::to_string(i) + "}");
  // Sorted as text and not by number: caller{i=10} comes before caller{i=2}. Both lists must go
  // through the same sort.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(spans, expected);
}

// Writes from several threads, half of them cancelled at times spread over the whole burst (waiting for
// the writer, in their steps, in the commit, in the actions): each either committed with all its
// actions, or left nothing.
TEST_F(Envelope, WritesCancelledAtAnyPointFromManyThreadsCommitWholeOrLeaveNothing) {
  constexpr int writes = 200;
  struct Outcome {
    int succeeded = 0;
    Lines kept; // the notes of the writes that nothing cancelled
    Lines notes;
    Lines journal;
  };
  const auto outcome = qx::testing::run_async(
      [&]() -> asio::awaitable<Outcome> {
        // All 200 writes share one writer, so the last one may wait for every write before it. The
        // time limit has to cover the whole burst, or uncancelled writes would fail.
        co_await open_journal(30s);
        CreateNote service = create();
        std::atomic<int> succeeded{0};
        auto one = [&](int i) -> asio::awaitable<void> {
          CreateNote::Request request{NoteCreate{"note-" + std::to_string(i), Twist::None, 1}, project_a_};
          // Even writes get an hour, which is as good as no deadline. Odd ones get between 0 and
          // 399 ms: write 1 gets 37 ms, write 3 gets 111 ms, and write 11 gets 407 % 400 = 7 ms.
          const auto patience = i % 2 == 0 ? std::chrono::milliseconds(1h) : std::chrono::milliseconds(i * 37 % 400);
          asio::steady_timer deadline(co_await asio::this_coro::executor, patience);
          auto winner = co_await (service.call(request) || deadline.async_wait(asio::use_awaitable));
          // Index 0 means that the call won against its deadline. The index is tested first,
          // because std::get throws for the alternative that is not held.
          if (winner.index() == 0 && std::get<0>(winner).has_value())
            ++succeeded;
        };
        co_await on_strands(writes, one);
        Outcome out;
        out.succeeded = succeeded.load();
        // The even numbers, which are the writes without a real deadline, 100 in all.
        for (int i = 0; i < writes; i += 2)
          out.kept.push_back(a_ + ":note-" + std::to_string(i));
        out.notes = co_await all_notes();
        out.journal = journal_->read();
        close_journal();
        co_return out;
      },
      4);
  const auto committed = static_cast<std::ptrdiff_t>(outcome.notes.size());
  // Each write queues one action, so there must be one "started" and one "saw 1" for every
  // committed note. Fewer would mean a lost action, more an action whose write was not committed.
  EXPECT_EQ(std::count(outcome.journal.begin(), outcome.journal.end(), "action 1 started"), committed);
  EXPECT_EQ(std::count(outcome.journal.begin(), outcome.journal.end(), "action 1 saw 1"), committed);
  // Two lines for each note and no others, which also rules out a "saw 0".
  EXPECT_EQ(outcome.journal.size(), 2 * outcome.notes.size());
  // A lower bound, since odd writes may finish before their deadlines and add to the 100 even
  // ones.
  EXPECT_GE(outcome.succeeded, writes / 2);
  // Looks for each kept note instead of comparing the lists, because the table may also hold odd
  // writes that committed in time.
  for (const auto& note : outcome.kept)
    EXPECT_NE(std::find(outcome.notes.begin(), outcome.notes.end(), note), outcome.notes.end()) << note;
}

} // namespace envelope_test
