#pragma once
// What the table services share of the engine: an instance with one connection, closed with the
// object, and the texts its statements are written with. A failure the engine reports while opening
// is named by the service that opened it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "duckdb_api.hpp"
#include "qx/storage/storage.hpp"

namespace qx::tables {

// Bounds one piece of engine work (a sample, say) in time and lets its requester give it up: its
// statements are interrupted once the deadline passed or the work was given up. Shared by the
// requester and the work; the work asks `stopped` between statements.
class StatementWatch {
public:
  enum class Stop : std::uint8_t { None, TimeLimit, GivenUp };

  explicit StatementWatch(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  // From any thread: the statement running now, and every later one, is stopped.
  void give_up();
  // Why the work must stop, if it must.
  Stop stopped() const;

private:
  friend class StatementWatchdog;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> given_up_{false};
};

// The service's error for an engine failure, from the engine's text.
using EngineFailure = QxError (*)(std::string text);

// One setting of an instance of its own: name and value.
using EngineSetting = std::pair<const char*, const char*>;

// Instances of the engine with one set of settings, opened ahead of need (open_now). Each is handed out
// once, fresh, so that nothing one user of an instance did reaches the next; starting one registers all
// of the engine's functions anew (about 12 ms), which its user then does not wait for. A user past the
// spares opens its own. An instance given back is closed (a few ms more) after its user is done, on a
// thread of its own, so that it does not wait behind the users' work.
class SpareInstances {
public:
  // The warm-up, a statement that reads nothing of anyone's, runs once on each spare before it is
  // handed out: an instance builds the entries of its catalog the first time they are listed (10 to
  // 18 ms), so a user that lists them does not wait for that either.
  SpareInstances(std::vector<EngineSetting> settings, std::string warm_up, std::size_t count);
  // Waits for the instances on their way to be closed.
  ~SpareInstances();
  SpareInstances(const SpareInstances&) = delete;
  SpareInstances& operator=(const SpareInstances&) = delete;

  // A fresh instance, its user's to give back: a spare if one is ready, else one opened now.
  Result<duckdb_database> take(EngineFailure failure);
  // The instance and its connection, if any, closed on the spares' thread.
  void give_back(duckdb_database database, duckdb_connection connection);

  // Opens the missing spares now, and waits for them.
  void open_now();

private:
  void open_spare();
  // Whether the warm-up ran on the instance (none to run: true).
  bool warmed_up(const DuckDbApi& api, duckdb_database database) const;

  const std::vector<EngineSetting> settings_;
  const std::string warm_up_;
  const std::size_t count_;
  mutable std::mutex mutex_;
  std::vector<duckdb_database> ready_;
  boost::asio::thread_pool work_{1}; // last: its work, which may use the members above, ends first
};

class DuckDbEngine {
public:
  DuckDbEngine() = default;
  DuckDbEngine(const DuckDbEngine&) = delete;
  DuckDbEngine& operator=(const DuckDbEngine&) = delete;
  ~DuckDbEngine();

  // A connection to the process's shared instance.
  Result<void> open_shared(EngineFailure failure);
  // An instance of its own, with the settings in their order.
  Result<void> open_own(const std::vector<EngineSetting>& settings, EngineFailure failure);
  // An instance of its own taken from the spares, given back to them with the object.
  Result<void> open_spare(const std::shared_ptr<SpareInstances>& spares, EngineFailure failure);

  // Runs a statement without parameters; the engine's message on failure.
  std::expected<void, std::string> run(const std::string& sql);
  // The first column, text, of every row of the statement's answer; the engine's message on failure.
  std::expected<std::vector<std::string>, std::string> texts(const std::string& sql);

  // The statements run from now on are interrupted when the watch stops (it must outlive the engine).
  void watch_with(const std::shared_ptr<StatementWatch>& watch) { watch_ = watch; }

protected:
  // While it lives, the connection's statement is interrupted when the engine's watch stops; an
  // interrupt is repeated until the statement ends, since one that comes just before the statement
  // begins is lost.
  class Watched {
  public:
    explicit Watched(const DuckDbEngine& engine);
    ~Watched();
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

  private:
    const DuckDbEngine& engine_;
  };

  const DuckDbApi* api() const { return api_; }
  duckdb_connection connection() const { return connection_; }
  std::string text_of(duckdb_string_t& value) const {
    return std::string(api_->duckdb_string_t_data(&value), api_->duckdb_string_t_length(value));
  }
  static std::string error_text(const char* text) { return text != nullptr ? text : "unknown engine error"; }

private:
  Result<void> connect(EngineFailure failure);

  const DuckDbApi* api_ = nullptr; // set by the open functions, before the handles below
  std::shared_ptr<StatementWatch> watch_;
  duckdb_database database_ = nullptr;
  bool owned_ = true;
  std::shared_ptr<SpareInstances> spares_; // where an instance taken from them goes back
  duckdb_connection connection_ = nullptr;
};

// A text as an SQL string literal.
std::string duckdb_sql_literal(std::string_view text);
// A name as an SQL identifier.
std::string duckdb_identifier(std::string_view name);

// The URI the engine reads: a local file by its decoded path, an object by its URI.
std::string duckdb_engine_uri(const storage::ExternalUri& external);

} // namespace qx::tables
