#pragma once
// The DuckDB engine, mapped into the process the first time a table's data is read: a server that
// never reads table data does not carry the engine's memory.

#include <string>

#include <duckdb.h>

#include "qx/error.hpp"

namespace qx::tables {

#define QX_DUCKDB_FUNCTIONS(X)                                                                                         \
  X(duckdb_bind_varchar)                                                                                               \
  X(duckdb_close)                                                                                                      \
  X(duckdb_column_count)                                                                                               \
  X(duckdb_column_type)                                                                                                \
  X(duckdb_connect)                                                                                                    \
  X(duckdb_create_config)                                                                                              \
  X(duckdb_data_chunk_get_size)                                                                                        \
  X(duckdb_data_chunk_get_vector)                                                                                      \
  X(duckdb_destroy_config)                                                                                             \
  X(duckdb_destroy_data_chunk)                                                                                         \
  X(duckdb_destroy_extracted)                                                                                          \
  X(duckdb_destroy_prepare)                                                                                            \
  X(duckdb_destroy_result)                                                                                             \
  X(duckdb_disconnect)                                                                                                 \
  X(duckdb_execute_prepared)                                                                                           \
  X(duckdb_extract_statements)                                                                                         \
  X(duckdb_extract_statements_error)                                                                                   \
  X(duckdb_fetch_chunk)                                                                                                \
  X(duckdb_free)                                                                                                       \
  X(duckdb_interrupt)                                                                                                  \
  X(duckdb_open_ext)                                                                                                   \
  X(duckdb_prepare)                                                                                                    \
  X(duckdb_prepare_error)                                                                                              \
  X(duckdb_prepare_extracted_statement)                                                                                \
  X(duckdb_prepared_statement_type)                                                                                    \
  X(duckdb_query)                                                                                                      \
  X(duckdb_result_error)                                                                                               \
  X(duckdb_set_config)                                                                                                 \
  X(duckdb_string_t_data)                                                                                              \
  X(duckdb_string_t_length)                                                                                            \
  X(duckdb_vector_get_data)

// The engine's functions that the server calls.
struct DuckDbApi {
#define QX_DUCKDB_POINTER(name) decltype(&::name) name = nullptr;
  QX_DUCKDB_FUNCTIONS(QX_DUCKDB_POINTER)
#undef QX_DUCKDB_POINTER
};

// The engine's library loaded and its functions found, once per process; the failure, if any, is
// the same for every caller.
Result<const DuckDbApi*> duckdb_api();

// One engine instance kept for the process, for the server's own statements over local files:
// opening an instance costs more than the reads it serves. No caller's SQL, setting or secret ever
// reaches it. Opened on first use; the failure, if any, is the same for every caller.
Result<duckdb_database> shared_duckdb_database();

} // namespace qx::tables
