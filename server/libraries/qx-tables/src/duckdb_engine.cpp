/*
 * Runs SQL on DuckDB instances and bounds how long each statement may take. An engine takes its
 * instance from the process-wide shared one, from settings of its own or from a stock of spares
 * opened ahead, and its destructor releases it accordingly. While a statement runs, a scoped
 * registration lets one background thread interrupt it once its deadline passes or its caller
 * gives up. Connections are closed before their instance, and a spare that was handed out is
 * closed after use, not put back in stock.
 */
#include "duckdb_engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::tables {

// One thread for the process interrupts the watched statements that must stop, again and again
// until each ends; it sleeps until the next deadline otherwise.
class StatementWatchdog {
public:
  static StatementWatchdog& instance() {
    // Never destroyed: its thread lives as long as the process.
    static StatementWatchdog* const dog = new StatementWatchdog();
    return *dog;
  }

  // Wakes the thread after the entry is in, since its present sleep was computed without this
  // deadline and may have no end at all.
  void add(const DuckDbApi* api, duckdb_connection connection, const StatementWatch* watch) {
    {
      std::lock_guard lock(mutex_);
      running_.push_back({api, connection, watch});
    }
    wake_.notify_one();
  }
  // Waits for the lock, so once this returns the thread is neither interrupting this connection
  // nor able to reach its watch, and both may be destroyed.
  void remove(duckdb_connection connection) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [connection](const Entry& e) { return e.connection == connection; });
  }
  void poke() { wake_.notify_one(); }

private:
  struct Entry {
    const DuckDbApi* api;
    duckdb_connection connection;
    const StatementWatch* watch;
  };
  static constexpr std::chrono::milliseconds repeat{50};

  StatementWatchdog() : thread_([this] { watch_over(); }) { thread_.detach(); }

  // Holds the lock except while it sleeps, which is when entries can be added or removed. Each
  // round recomputes the earliest wake-up: with one statement due in 30 seconds and another
  // already overdue, it interrupts the second and wakes again after 50 milliseconds.
  void watch_over() {
    std::unique_lock lock(mutex_);
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      auto wake = std::chrono::steady_clock::time_point::max();
      for (const Entry& e : running_) {
        if (e.watch->given_up_ || now >= e.watch->deadline_) {
          // Under the lock: the statement's engine cannot close the connection meanwhile.
          e.api->duckdb_interrupt(e.connection);
          wake = std::min(wake, now + repeat);
        } else {
          wake = std::min(wake, e.watch->deadline_);
        }
      }
      // No entry asked for a wake-up, so the thread sleeps until it is notified.
      if (wake == std::chrono::steady_clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, wake);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> running_;
  // Declared last because members are initialised in this order: the thread starts at once and
  // uses the lock, the condition and the list.
  std::thread thread_;
};

void StatementWatch::give_up() {
  given_up_ = true;
  StatementWatchdog::instance().poke();
}

// Giving up takes precedence: a statement that was given up and is also past its deadline reports
// GivenUp.
StatementWatch::Stop StatementWatch::stopped() const {
  if (given_up_)
    return Stop::GivenUp;
  if (std::chrono::steady_clock::now() >= deadline_)
    return Stop::TimeLimit;
  return Stop::None;
}

// Registers only when there is both a watch and an open connection; the destructor tests the same
// condition, so the two stay paired.
DuckDbEngine::Watched::Watched(const DuckDbEngine& engine) : engine_(engine) {
  if (engine_.watch_ && engine_.connection_ != nullptr)
    StatementWatchdog::instance().add(engine_.api_, engine_.connection_, engine_.watch_.get());
}

DuckDbEngine::Watched::~Watched() {
  if (engine_.watch_ && engine_.connection_ != nullptr)
    StatementWatchdog::instance().remove(engine_.connection_);
}

namespace {

// A new instance with the settings in their order; the engine's words if it cannot start.
std::expected<duckdb_database, std::string> open_instance(const DuckDbApi& api,
                                                          const std::vector<EngineSetting>& settings) {
  duckdb_config config = nullptr;
  if (api.duckdb_create_config(&config) == DuckDBError)
    return std::unexpected(std::string("cannot configure the engine"));
  for (const auto& [name, value] : settings)
    api.duckdb_set_config(config, name, value);
  duckdb_database database = nullptr;
  char* error = nullptr;
  const bool failed = api.duckdb_open_ext(nullptr, &database, config, &error) == DuckDBError;
  api.duckdb_destroy_config(&config);
  // The message belongs to the engine, so it is copied before it is freed.
  if (failed) {
    std::string text = error != nullptr ? error : "cannot open the engine";
    api.duckdb_free(error);
    return std::unexpected(std::move(text));
  }
  return database;
}

// An instance on its way to be closed: closed with the object, whether or not the work that holds it
// ever runs.
struct Closing {
  const DuckDbApi* api;
  duckdb_database database;
  duckdb_connection connection;
  Closing(const DuckDbApi* a, duckdb_database d, duckdb_connection c) : api(a), database(d), connection(c) {}
  // The source is left with null handles, so moving the object into a queued task still closes
  // each handle once.
  Closing(Closing&& other) noexcept
      : api(other.api), database(std::exchange(other.database, nullptr)),
        connection(std::exchange(other.connection, nullptr)) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  Closing& operator=(Closing&&) = delete;
  // The connection goes first, as it belongs to the instance. Either handle may be null, which
  // lets callers close just one of them.
  ~Closing() {
    if (connection != nullptr)
      api->duckdb_disconnect(&connection);
    if (database != nullptr)
      api->duckdb_close(&database);
  }
};

} // namespace

SpareInstances::SpareInstances(std::vector<EngineSetting> settings, std::string warm_up, std::size_t count)
    : settings_(std::move(settings)), warm_up_(std::move(warm_up)), count_(count) {}

SpareInstances::~SpareInstances() {
  // Waits for the closings already queued by give_back, so no handed-back instance is still open
  // afterwards.
  work_.join();
  // Only spares are left here: the instances handed out are their users'. The library is loaded,
  // since a spare came from it.
  if (ready_.empty())
    return;
  const DuckDbApi* api = *duckdb_api();
  for (duckdb_database& database : ready_)
    api->duckdb_close(&database);
}

// Hands over ownership of an instance. With the stock empty, the caller opens one itself and waits
// for it; this happens outside the lock so that others can still take or add spares. Nothing here
// refills the stock.
Result<duckdb_database> SpareInstances::take(EngineFailure failure) {
  const DuckDbApi* api = QX_TRY(duckdb_api());
  duckdb_database spare = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) {
      spare = ready_.back();
      ready_.pop_back();
    }
  }
  if (spare != nullptr)
    return spare;
  auto opened = open_instance(*api, settings_);
  if (!opened)
    return fail(failure(std::move(opened).error()));
  return *opened;
}

// Closing is left to the work queue so that the caller does not wait for it. The task body is
// empty because destroying its captured object does the closing, even if the task is dropped
// unrun.
void SpareInstances::give_back(duckdb_database database, duckdb_connection connection) {
  const DuckDbApi* api = *duckdb_api();
  boost::asio::post(work_, [closing = Closing(api, database, connection)] {});
}

// Tops the stock up to its count and returns when every opening has ended: with a count of 3 and 1
// ready, two threads are started. Fewer may be added, since an instance that fails is dropped.
void SpareInstances::open_now() {
  std::size_t missing = 0;
  {
    std::lock_guard lock(mutex_);
    missing = count_ > ready_.size() ? count_ - ready_.size() : 0;
  }
  // Each on a thread of its own: opening one is mostly single-threaded work.
  std::vector<std::thread> opening;
  opening.reserve(missing);
  for (std::size_t i = 0; i < missing; ++i)
    opening.emplace_back([this] { open_spare(); });
  for (std::thread& thread : opening)
    thread.join();
}

bool SpareInstances::warmed_up(const DuckDbApi& api, duckdb_database database) const {
  if (warm_up_.empty())
    return true;
  // Holds the connection alone, so each return disconnects it while the instance stays open for
  // the caller.
  Closing connected(&api, nullptr, nullptr);
  if (api.duckdb_connect(database, &connected.connection) == DuckDBError)
    return false;
  duckdb_result result;
  const bool ran = api.duckdb_query(connected.connection, warm_up_.c_str(), &result) != DuckDBError;
  api.duckdb_destroy_result(&result);
  return ran;
}

void SpareInstances::open_spare() {
  // An instance that cannot start or warm up is not kept: the next user opens its own, and says why.
  const DuckDbApi* api = *duckdb_api();
  auto opened = open_instance(*api, settings_);
  if (opened && !warmed_up(*api, *opened)) {
    // Closes the rejected instance at the end of this block; replacing the value below keeps its
    // handle out of the stock.
    Closing failed(api, *opened, nullptr);
    opened = std::unexpected(std::string());
  }
  std::lock_guard lock(mutex_);
  if (opened)
    ready_.push_back(*opened);
}

// Three ways to let go: a spare goes back to its stock to be closed there, an own instance is
// closed here with its connection, and a shared one only loses the connection. An engine that was
// never opened has nothing to release.
DuckDbEngine::~DuckDbEngine() {
  if (spares_ != nullptr)
    spares_->give_back(database_, connection_);
  else if (api_ != nullptr)
    Closing closed(api_, owned_ ? database_ : nullptr, connection_);
}

Result<void> DuckDbEngine::connect(EngineFailure failure) {
  if (api_->duckdb_connect(database_, &connection_) == DuckDBError)
    return fail(failure("cannot connect to the engine"));
  return {};
}

Result<void> DuckDbEngine::open_shared(EngineFailure failure) {
  api_ = QX_TRY(duckdb_api());
  auto shared = shared_duckdb_database();
  if (!shared)
    return fail(failure(std::string(shared.error().message())));
  database_ = *shared;
  // Set before connecting, so that a failed connection does not make the destructor close the
  // instance other readers use.
  owned_ = false;
  return connect(failure);
}

Result<void> DuckDbEngine::open_own(const std::vector<EngineSetting>& settings, EngineFailure failure) {
  api_ = QX_TRY(duckdb_api());
  auto opened = open_instance(*api_, settings);
  if (!opened)
    return fail(failure(std::move(opened).error()));
  database_ = *opened;
  return connect(failure);
}

Result<void> DuckDbEngine::open_spare(const std::shared_ptr<SpareInstances>& spares, EngineFailure failure) {
  api_ = QX_TRY(duckdb_api());
  database_ = QX_TRY(spares->take(failure));
  // Set only once an instance was obtained, so the destructor gives back nothing when take fails.
  // The share also keeps the stock alive as long as this engine.
  spares_ = spares;
  return connect(failure);
}

std::expected<void, std::string> DuckDbEngine::run(const std::string& sql) {
  const Watched watched(*this);
  duckdb_result result;
  const bool failed = api_->duckdb_query(connection_, sql.c_str(), &result) == DuckDBError;
  // Read before the result is destroyed, because the message lives in it. The result is destroyed
  // after a failure too.
  std::string text = failed ? error_text(api_->duckdb_result_error(&result)) : std::string();
  api_->duckdb_destroy_result(&result);
  if (failed)
    return std::unexpected(std::move(text));
  return {};
}

// Collects the first column of the answer, which must be text; further columns are ignored. The
// watch covers fetching the rows as well as the query, as it lasts until the function returns.
std::expected<std::vector<std::string>, std::string> DuckDbEngine::texts(const std::string& sql) {
  const Watched watched(*this);
  duckdb_result result;
  if (api_->duckdb_query(connection_, sql.c_str(), &result) == DuckDBError) {
    std::string text = error_text(api_->duckdb_result_error(&result));
    api_->duckdb_destroy_result(&result);
    return std::unexpected(std::move(text));
  }
  std::vector<std::string> out;
  if (api_->duckdb_column_count(&result) < 1 || api_->duckdb_column_type(&result, 0) != DUCKDB_TYPE_VARCHAR) {
    api_->duckdb_destroy_result(&result);
    return std::unexpected(std::string("unexpected answer of the engine"));
  }
  while (duckdb_data_chunk chunk = api_->duckdb_fetch_chunk(result)) {
    const idx_t rows = api_->duckdb_data_chunk_get_size(chunk);
    auto* values =
        static_cast<duckdb_string_t*>(api_->duckdb_vector_get_data(api_->duckdb_data_chunk_get_vector(chunk, 0)));
    for (idx_t i = 0; i < rows; ++i)
      out.push_back(text_of(values[i]));
    api_->duckdb_destroy_data_chunk(&chunk);
  }
  api_->duckdb_destroy_result(&result);
  return out;
}

std::string duckdb_sql_literal(std::string_view text) { return objects::quote_sql(text, '\''); }

std::string duckdb_identifier(std::string_view name) { return objects::quote_sql(name, '"'); }

std::string duckdb_engine_uri(const storage::ExternalUri& external) {
  if (external.mount.get().scheme() == "file") {
    auto parsed = boost::urls::parse_uri(external.uri);
    if (parsed)
      return std::string(parsed->path());
  }
  return external.uri;
}

} // namespace qx::tables
