#include "qx/tower/default_services.hpp"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/memory.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/record_clock.hpp"

namespace qx::tower {

namespace {
using V = ConnectionError::Variant;

spdlog::logger& services_log() {
  static spdlog::logger& logger = common::log_target("qx_tower::default_services");
  return logger;
}

asio::awaitable<Result<void>> finish_write(database::PgTransaction transaction, PostCommitActions actions) {
  auto committed = co_await transaction.commit();
  if (!committed)
    co_return fail(ConnectionError::with_driver(V::CannotCommitTransaction, std::move(committed).error()));
  co_await std::move(actions).run();
  co_return Result<void>{};
}
} // namespace

namespace detail {

void log_service_failure(const QxError& error) {
  const auto level = api_error_is_server_error(error.api_error()) ? spdlog::level::err : spdlog::level::warn;
  if (services_log().should_log(level))
    services_log().log(level, "{}", error.debug(true));
}

void log_service_success() { services_log().trace("Service completed successfully"); }

asio::awaitable<Result<database::PgTransaction>> begin_request_read(const database::ServingPool& pool) {
  auto tx = co_await database::begin_read(pool);
  if (!tx)
    co_return fail(ConnectionError::with_driver(V::CannotGetConnection, std::move(tx).error()));
  co_return std::move(*tx);
}

asio::awaitable<Result<database::PgTransaction>> begin_request_scoped(const database::ServingPool& pool, bool write,
                                                                      const objects::ProjectId* project) {
  std::optional<std::string> project_text;
  if (project != nullptr)
    project_text = project->to_text();
  auto tx = co_await database::begin_scoped(pool, write, project_text ? &*project_text : nullptr);
  if (tx)
    co_return std::move(*tx);
  database::ScopedBeginError failure = std::move(tx).error();
  V variant = write ? V::CannotBeginTransaction : V::CannotGetConnection;
  if (failure.scoping)
    variant = project != nullptr ? V::CannotSetProjectScope : V::CannotBypassProjectScope;
  co_return fail(ConnectionError::with_driver(variant, std::move(failure.error)));
}

asio::awaitable<Result<database::PgTransaction>> begin_request_write(const database::ServingPool& pool) {
  auto tx = co_await database::begin_write(pool);
  if (!tx)
    co_return fail(ConnectionError::with_driver(V::CannotBeginTransaction, std::move(tx).error()));
  co_return std::move(*tx);
}

namespace {
// The latest time noted by a finished write's steps, in microseconds since the epoch.
std::atomic<std::int64_t> last_write_done{std::numeric_limits<std::int64_t>::min()};
} // namespace

// The admission time is a wall-clock time: kept, it is still taken on the record clock, so that no two
// writes store one time.
objects::UtcDateTime write_time(objects::UtcDateTime admitted) {
  if (admitted.time_since_epoch().count() > last_write_done.load(std::memory_order_acquire))
    return objects::unique_utc_at_least(admitted);
  return objects::unique_utc_now();
}

void note_write_done() {
  const std::int64_t now = objects::unique_utc_now().time_since_epoch().count();
  std::int64_t seen = last_write_done.load(std::memory_order_relaxed);
  while (seen < now && !last_write_done.compare_exchange_weak(seen, now, std::memory_order_acq_rel))
    ;
}

asio::awaitable<Result<void>> commit_then_run_actions(database::PgTransaction transaction, PostCommitActions actions) {
  // A task of its own, deaf to the request's cancellation: the request waits for it, but nothing
  // that ends the request ends it.
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(executor, finish_write(std::move(transaction), std::move(actions)),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

namespace {

// Puts the request's connection or transaction into the context, where the steps find it.
void ctx_insert_connection(ConnectionHolder& connection, ApiConnection opened) {
  connection = ConnectionHolder(std::move(opened));
}

// The envelope's layers, run on the calling thread.
asio::awaitable<Result<void>> run_envelope_here(EnvelopeRun run) {
  switch (run.database) {
  case EnvelopeDatabase::None: co_return co_await run.steps(run.steps_state);
  case EnvelopeDatabase::Read:
  case EnvelopeDatabase::Write: break;
  }
  const bool writes = run.database == EnvelopeDatabase::Write;
  QX_CO_TRY(auto begun, co_await begin_request_scoped(*run.pool, writes, run.project));
  ctx_insert_connection(*run.connection, ApiConnection(std::move(begun)));
  if (run.request_time != nullptr)
    *run.request_time = write_time(*run.request_time);
  auto outcome = co_await run.steps(run.steps_state);
  if (!writes || !outcome)
    co_return outcome;
  note_write_done();
  // The transaction back out of the context (ctx_take_transaction): a step that took it out, or
  // ended it, leaves nothing to commit.
  database::PgTransaction* tx = run.connection->open_transaction();
  if (tx == nullptr)
    co_return fail(ConnectionError::of(ConnectionError::Variant::ConnectionLost));
  // The actions the steps queued go with it (ctx_take_tx_value).
  co_return co_await commit_then_run_actions(std::move(*tx), std::move(*run.post_commit));
}

// The event loop every writing envelope runs on: one thread of its own, for the life of the process.
// The writer's turns then follow one another on one thread: the writer's connection stays watched
// from one loop, and a turn that ends hands the writer to the next without waking another thread.
// The requests' own loops only wait for their write's outcome.
class WriterLoop {
public:
  static WriterLoop& get() {
    static WriterLoop loop;
    return loop;
  }
  WriterLoop(const WriterLoop&) = delete;
  WriterLoop& operator=(const WriterLoop&) = delete;
  ~WriterLoop() {
    work_.reset();
    context_.stop();
    // A process that ends from this thread cannot wait for it.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }

  asio::io_context::executor_type executor() { return context_.get_executor(); }
  // Counts an envelope run here, for the release of memory after a burst.
  void ran() { runs_.fetch_add(1, std::memory_order_relaxed); }

private:
  WriterLoop() : work_(asio::make_work_guard(context_)) {
    asio::co_spawn(context_, common::release_after_bursts([this] { return runs_.load(std::memory_order_relaxed); }),
                   asio::detached);
    thread_ = std::thread([this] {
      // Named, so that a thread listing shows the writer's share of the process.
      ::pthread_setname_np(::pthread_self(), "qx-writer");
      while (true) {
        try {
          context_.run();
          return;
        } catch (...) {
          // The envelopes keep their failures; nothing else may end the thread.
        }
      }
    });
  }

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<std::uint64_t> runs_{0};
  std::thread thread_;
};

// A request's cancellation, carried to its write on the writer loop. The request's loop only posts
// there; the write's own signal is emitted on the writer loop, and not at all once the write is over,
// so a late cancellation can reach nothing that has ended.
struct WriteCancellation {
  asio::cancellation_signal signal; // used on the writer loop only
  bool over = false;                // likewise
};

asio::awaitable<Result<void>> run_write_there(EnvelopeRun run, std::shared_ptr<WriteCancellation> cancellation) {
  // Over however it ends: a cancelled wait for the writer, say, throws.
  struct Over {
    WriteCancellation& cancellation;
    ~Over() {
      cancellation.over = true;
      WriterLoop::get().ran();
    }
  } over{*cancellation};
  co_return co_await run_envelope_here(run);
}

// Runs the writing envelope on the writer loop, in the span the request is in, and waits for it.
asio::awaitable<Result<void>> run_on_writer_loop(EnvelopeRun run) {
  auto scope = std::make_shared<common::TaskScope>();
  if (const common::LogSpan* span = common::current_log_span())
    scope->span = span->shared_from_this();
  const common::ScopedExecutor<asio::io_context::executor_type> there(WriterLoop::get().executor(), std::move(scope));

  auto cancellation = std::make_shared<WriteCancellation>();
  // The request's cancellation goes to the writer loop for as long as this waits, and no longer.
  struct Relay {
    asio::cancellation_slot slot;
    ~Relay() {
      if (slot.is_connected())
        slot.clear();
    }
  };
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  Relay relay{state.slot()};
  if (relay.slot.is_connected())
    relay.slot.assign([cancellation, there](asio::cancellation_type type) {
      asio::post(there, [cancellation, type] {
        if (!cancellation->over)
          cancellation->signal.emit(type);
      });
    });
  auto write = run_write_there(run, cancellation);
  co_return co_await asio::co_spawn(there, std::move(write),
                                    asio::bind_cancellation_slot(cancellation->signal.slot(), asio::use_awaitable));
}

} // namespace

asio::awaitable<Result<void>> run_envelope(EnvelopeRun run) {
  if (run.database == EnvelopeDatabase::Write && !WriterLoop::get().executor().running_in_this_thread())
    co_return co_await run_on_writer_loop(run);
  co_return co_await run_envelope_here(run);
}

} // namespace detail
} // namespace qx::tower
