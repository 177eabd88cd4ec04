/*
 * Reads the column names and types of a table's Parquet data and returns them as its schema,
 * without the system columns. The service's steps check the permission and locate the data through
 * the catalog, then hand the file work to a thread pool for blocking calls. There parquet_schema
 * finds or fetches a local file, and Engine describes it with one statement.
 */
#include "qx/tables/table_schema.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "duckdb_engine.hpp"
#include "parquet_fetch.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/common/blocking.hpp"
#include "qx/records/assemblies.hpp"
#include "qx/tables/data_location.hpp"
#include "qx/tables/errors.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::tables {

namespace asio = boost::asio;

namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

StorageServiceError service_error(StorageServiceError::Variant variant, std::string text) {
  return {variant, std::move(text)};
}

// Also the error maker given to open_shared. A failed open, scratch folder, fetch or statement
// gives the same variant, and only the text tells them apart.
QxError schema_engine_failure(std::string text) {
  return QxError(service_error(StorageServiceError::Variant::CouldNoCreateLazyFrameToGetSchema, std::move(text)));
}

// The server's own statement over a local file: the shared engine instance runs it.
class Engine : public DuckDbEngine {
public:
  // Must succeed before describe, which uses the connection.
  Result<void> open() { return open_shared(schema_engine_failure); }

  // The name and type text of each column of the Parquet data at the URI; only its metadata is read.
  Result<Columns> describe(const std::string& uri) {
    duckdb_prepared_statement prepared = nullptr;
    // The URI is bound as a parameter and not written into the statement, so a quote in a path
    // cannot change the SQL.
    if (api()->duckdb_prepare(connection(), "DESCRIBE SELECT * FROM read_parquet($1)", &prepared) == DuckDBError) {
      // The message belongs to the prepared statement, so it is copied before the destroy. A
      // statement that failed to prepare must be destroyed too.
      std::string text = error_text(api()->duckdb_prepare_error(prepared));
      api()->duckdb_destroy_prepare(&prepared);
      return fail(service_error(StorageServiceError::Variant::CouldNoCreateLazyFrameToGetSchema, std::move(text)));
    }
    api()->duckdb_bind_varchar(prepared, 1, uri.c_str());
    duckdb_result result;
    const bool failed = api()->duckdb_execute_prepared(prepared, &result) == DuckDBError;
    api()->duckdb_destroy_prepare(&prepared);
    if (failed) {
      // A failed result owns its message and needs its destroy as well, in this order.
      std::string text = error_text(api()->duckdb_result_error(&result));
      api()->duckdb_destroy_result(&result);
      return fail(service_error(StorageServiceError::Variant::CouldNoCreateLazyFrameToGetSchema, std::move(text)));
    }
    // Held in a variable so that the result is destroyed whether or not its reading succeeded.
    auto columns = described_columns(result);
    api()->duckdb_destroy_result(&result);
    return columns;
  }

private:
  // DESCRIBE answers column_name and column_type first, both text.
  Result<Columns> described_columns(duckdb_result& result) const {
    // The casts below hold only for VARCHAR vectors, so the types are checked first. Columns after
    // the second are ignored.
    if (api()->duckdb_column_count(&result) < 2 || api()->duckdb_column_type(&result, 0) != DUCKDB_TYPE_VARCHAR ||
        api()->duckdb_column_type(&result, 1) != DUCKDB_TYPE_VARCHAR)
      return fail(SchemaError{SchemaError::Variant::CouldNotGetSchema, "unexpected answer of the schema query"});
    Columns columns;
    // A null chunk marks the end of the answer.
    while (duckdb_data_chunk chunk = api()->duckdb_fetch_chunk(result)) {
      const idx_t rows = api()->duckdb_data_chunk_get_size(chunk);
      auto* names =
          static_cast<duckdb_string_t*>(api()->duckdb_vector_get_data(api()->duckdb_data_chunk_get_vector(chunk, 0)));
      auto* types =
          static_cast<duckdb_string_t*>(api()->duckdb_vector_get_data(api()->duckdb_data_chunk_get_vector(chunk, 1)));
      for (idx_t i = 0; i < rows; ++i)
        columns.emplace_back(text_of(names[i]), text_of(types[i]));
      // Longer strings point into the chunk's memory, so their texts must be copied into columns
      // before this.
      api()->duckdb_destroy_data_chunk(&chunk);
    }
    return columns;
  }
};

// The dot counts: "$qx.id" is a system column, "$qx" and "qx.id" are not.
bool is_system_column(std::string_view name) { return name.starts_with("$qx."); }

// Blocking: resolves the location, then reads the Parquet metadata. The metadata of an object in an
// object store is fetched into a local file of no row, which the engine describes as it does a local
// table's data.
Result<records::TableSchema> parquet_schema(const storage::Storage& storage, const storage::SPath& location) {
  auto external = QX_TRY(storage.to_external_uri(location));
  std::string data = duckdb_engine_uri(external);
  // Declared before the engine and so destroyed after it: the fetched file stays until the engine
  // is gone. For local data no folder is created.
  ScratchFolder folder;
  if (external.mount.get().scheme() != "file") {
    if (auto created = folder.create("qx-schema-"); !created)
      return fail(schema_engine_failure(std::move(created).error()));
    data = (folder.path() / "data.parquet").string();
    auto fetched = fetch_parquet(storage, location, data, RowWindow{.offset = 0, .rows = 0}, FetchBounds{});
    if (!fetched)
      return fail(schema_engine_failure(std::move(fetched).error().text));
  }
  Engine engine;
  QX_TRY(engine.open());
  auto columns = QX_TRY(engine.describe(data));
  // Done before schema_fields, so the conversion of types never meets a system column.
  std::erase_if(columns, [](const auto& column) { return is_system_column(column.first); });
  auto fields = QX_TRY(records::schema_fields(columns));
  return records::TableSchema{std::move(fields)};
}

} // namespace

asio::awaitable<Result<records::TableSchema>> read_table_schema(std::shared_ptr<const storage::Storage> storage,
                                                                const std::optional<storage::SPath>& location,
                                                                asio::thread_pool& blocking) {
  // A table without data has an empty schema, not an error, and takes no thread.
  if (!location)
    co_return records::TableSchema{};
  // The work owns its storage handle and a copy of the path, so it does not depend on the caller's
  // objects while it runs on the pool.
  auto work = [storage = std::move(storage), path = *location] { return parquet_schema(*storage, path); };
  auto reading = common::run_blocking(blocking, std::move(work));
  co_return co_await std::move(reading);
}

TableSchemaService table_schema_service(std::shared_ptr<database::ServingPool> pool,
                                        std::shared_ptr<authz::SqlRbacSource> rbac,
                                        std::shared_ptr<storage::Storage> storage, asio::thread_pool& blocking) {
  // The pool is captured by reference and must outlive the service. A coroutine lambda reads its
  // captures through the closure, so the closure must also last until the call ends.
  auto steps = [&blocking](TableSchemaService::Ctx& ctx) -> asio::awaitable<Result<records::TableSchema>> {
    QX_CO_CHECK(
        co_await authz::require_step(ctx, authz::requirements::ViewProject, authz::project_scope(ctx.project_id)));
    QX_CO_TRY(auto location, co_await locate_table_data(*ctx.connection, ctx.request.params));
    co_return co_await read_table_schema(ctx.provided_handle<storage::Storage>(), location, blocking);
  };
  return TableSchemaService(std::move(pool), std::move(rbac), std::move(storage), std::move(steps));
}

} // namespace qx::tables

QX_SERVICE_ENVELOPE(qx::tables::TableSchemaService);
