/*
 * Manages an engine instance and its one connection, either on the shared database or on an
 * in-memory one of its own. An open function must succeed before run is called, since it sets the
 * function table and the connection.
 */
#include "duckdb_engine.hpp"

#include <boost/url/parse.hpp>

#include "qx/database/pg.hpp"

namespace qx::services {

// The connection goes before its database. A shared database is left open for its other users.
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
  // The configuration is released whether or not the opening succeeded.
  api_->duckdb_destroy_config(&config);
  if (failed) {
    std::string text = error != nullptr ? error : "cannot open the engine";
    api_->duckdb_free(error);
    return fail(failure(std::move(text)));
  }
  return connect(failure);
}

std::expected<void, std::string> DuckDbEngine::run(const std::string& sql) {
  duckdb_result result;
  const bool failed = api_->duckdb_query(connection_, sql.c_str(), &result) == DuckDBError;
  // The message belongs to the result, so it is copied before the result is destroyed; a failed
  // query's result needs destroying too.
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

} // namespace qx::services
