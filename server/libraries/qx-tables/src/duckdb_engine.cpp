#include "duckdb_engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>

#include "qx/database/pg.hpp"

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

  void add(const DuckDbApi* api, duckdb_connection connection, const StatementWatch* watch) {
    {
      std::lock_guard lock(mutex_);
      running_.push_back({api, connection, watch});
    }
    wake_.notify_one();
  }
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
      if (wake == std::chrono::steady_clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, wake);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> running_;
  std::thread thread_;
};

void StatementWatch::give_up() {
  given_up_ = true;
  StatementWatchdog::instance().poke();
}

StatementWatch::Stop StatementWatch::stopped() const {
  if (given_up_)
    return Stop::GivenUp;
  if (std::chrono::steady_clock::now() >= deadline_)
    return Stop::TimeLimit;
  return Stop::None;
}

DuckDbEngine::Watched::Watched(const DuckDbEngine& engine) : engine_(engine) {
  if (engine_.watch_ && engine_.connection_ != nullptr)
    StatementWatchdog::instance().add(engine_.api_, engine_.connection_, engine_.watch_.get());
}

DuckDbEngine::Watched::~Watched() {
  if (engine_.watch_ && engine_.connection_ != nullptr)
    StatementWatchdog::instance().remove(engine_.connection_);
}

DuckDbEngine::~DuckDbEngine() {
  if (connection_ != nullptr)
    api_->duckdb_disconnect(&connection_);
  if (database_ != nullptr && owned_)
    api_->duckdb_close(&database_);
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
  owned_ = false;
  return connect(failure);
}

Result<void> DuckDbEngine::open_own(std::initializer_list<EngineSetting> settings, EngineFailure failure) {
  api_ = QX_TRY(duckdb_api());
  duckdb_config config = nullptr;
  if (api_->duckdb_create_config(&config) == DuckDBError)
    return fail(failure("cannot configure the engine"));
  for (const auto& [name, value] : settings)
    api_->duckdb_set_config(config, name, value);
  char* error = nullptr;
  const bool failed = api_->duckdb_open_ext(nullptr, &database_, config, &error) == DuckDBError;
  api_->duckdb_destroy_config(&config);
  if (failed) {
    std::string text = error != nullptr ? error : "cannot open the engine";
    api_->duckdb_free(error);
    return fail(failure(std::move(text)));
  }
  return connect(failure);
}

std::expected<void, std::string> DuckDbEngine::run(const std::string& sql) {
  const Watched watched(*this);
  duckdb_result result;
  const bool failed = api_->duckdb_query(connection_, sql.c_str(), &result) == DuckDBError;
  std::string text = failed ? error_text(api_->duckdb_result_error(&result)) : std::string();
  api_->duckdb_destroy_result(&result);
  if (failed)
    return std::unexpected(std::move(text));
  return {};
}

// The engine quotes like PostgreSQL: the quote doubled inside.
std::string duckdb_sql_literal(std::string_view text) { return database::quote_literal(text); }

std::string duckdb_identifier(std::string_view name) { return database::quote_identifier(name); }

std::string duckdb_engine_uri(const storage::ExternalUri& external) {
  if (external.mount.get().scheme() == "file") {
    auto parsed = boost::urls::parse_uri(external.uri);
    if (parsed)
      return std::string(parsed->path());
  }
  return external.uri;
}

} // namespace qx::tables
