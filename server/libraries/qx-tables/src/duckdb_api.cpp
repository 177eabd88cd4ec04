#include "duckdb_api.hpp"
#include "qx/tables/error_codes.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace qx::tables {

namespace {

struct Loaded {
  DuckDbApi api;
  std::string error; // empty when loaded
};

Loaded load() {
  Loaded out;
  // Found on the program's run path; the library stays mapped until the process ends.
  void* library = ::dlopen("libduckdb.so", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    out.error = fmt::format("cannot load the table engine: {}", why != nullptr ? why : "unknown error");
    return out;
  }
#define QX_DUCKDB_RESOLVE(name)                                                                                        \
  out.api.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));                                         \
  if (out.api.name == nullptr && out.error.empty())                                                                    \
    out.error = "the table engine has no function " #name;
  QX_DUCKDB_FUNCTIONS(QX_DUCKDB_RESOLVE)
#undef QX_DUCKDB_RESOLVE
  return out;
}

struct SharedDatabase {
  duckdb_database database = nullptr;
  std::string error; // empty when open
};

SharedDatabase open_shared_database(const DuckDbApi& api) {
  SharedDatabase out;
  duckdb_config config = nullptr;
  if (api.duckdb_create_config(&config) == DuckDBError) {
    out.error = "cannot configure the engine";
    return out;
  }
  api.duckdb_set_config(config, "threads", "2");
  // Shared by every read of local data: none of them may take the process's memory.
  api.duckdb_set_config(config, "memory_limit", "512MiB");
  // Only extensions installed with the server are used: nothing is downloaded and run on demand.
  api.duckdb_set_config(config, "autoinstall_known_extensions", "false");
  api.duckdb_set_config(config, "autoload_known_extensions", "false");
  api.duckdb_set_config(config, "allow_community_extensions", "false");
  // Kept for the process: it keeps no file's contents between reads.
  api.duckdb_set_config(config, "enable_external_file_cache", "false");
  // Its reads never need temporary files, which would go into the server's working folder.
  api.duckdb_set_config(config, "temp_directory", "");
  char* error = nullptr;
  if (api.duckdb_open_ext(nullptr, &out.database, config, &error) == DuckDBError) {
    out.error = error != nullptr ? error : "cannot open the engine";
    out.database = nullptr;
  }
  api.duckdb_free(error);
  api.duckdb_destroy_config(&config);
  return out;
}

} // namespace

Result<duckdb_database> shared_duckdb_database() {
  const DuckDbApi* api = QX_TRY(duckdb_api());
  // Never closed: it lives as long as the process, like the library it comes from.
  static const SharedDatabase shared = open_shared_database(*api);
  if (!shared.error.empty())
    return fail(InlineError::at(ApiError::InternalError, shared.error, codes::duckdb_database_unavailable));
  return shared.database;
}

Result<const DuckDbApi*> duckdb_api() {
  static const Loaded loaded = load();
  if (!loaded.error.empty())
    return fail(InlineError::at(ApiError::InternalError, loaded.error, codes::duckdb_library_unavailable));
  return &loaded.api;
}

} // namespace qx::tables
