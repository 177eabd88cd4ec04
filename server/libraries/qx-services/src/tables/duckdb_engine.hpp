#pragma once
// What the table services share of the engine: an instance with one connection, closed with the
// object, and the texts its statements are written with. A failure the engine reports while opening
// is named by the service that opened it.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "duckdb_api.hpp"
#include "qx/storage/storage.hpp"

namespace qx::services {

// The service's error for an engine failure, from the engine's text.
using EngineFailure = QxError (*)(std::string text);

// One setting of an instance of its own: name and value.
using EngineSetting = std::pair<const char*, const char*>;

class DuckDbEngine {
public:
  DuckDbEngine() = default;
  DuckDbEngine(const DuckDbEngine&) = delete;
  DuckDbEngine& operator=(const DuckDbEngine&) = delete;
  ~DuckDbEngine();

  // A connection to the process's shared instance.
  Result<void> open_shared(EngineFailure failure);
  // An instance of its own, with the settings in their order.
  Result<void> open_own(std::initializer_list<EngineSetting> settings, EngineFailure failure);

  // Runs a statement without parameters; the engine's message on failure.
  std::expected<void, std::string> run(const std::string& sql);

protected:
  const DuckDbApi* api() const { return api_; }
  duckdb_connection connection() const { return connection_; }
  std::string text_of(duckdb_string_t& value) const {
    return std::string(api_->duckdb_string_t_data(&value), api_->duckdb_string_t_length(value));
  }
  static std::string error_text(const char* text) { return text != nullptr ? text : "unknown engine error"; }

private:
  Result<void> connect(EngineFailure failure);

  const DuckDbApi* api_ = nullptr; // set by the open functions, before the handles below
  duckdb_database database_ = nullptr;
  bool owned_ = true;
  duckdb_connection connection_ = nullptr;
};

// A text as an SQL string literal.
std::string duckdb_sql_literal(std::string_view text);
// A name as an SQL identifier.
std::string duckdb_identifier(std::string_view name);

// The URI the engine reads: a local file by its decoded path, an object by its URI.
std::string duckdb_engine_uri(const storage::ExternalUri& external);

} // namespace qx::services
