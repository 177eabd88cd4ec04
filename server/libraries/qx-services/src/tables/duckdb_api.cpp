/*
 * Loads the DuckDB library at run time and fills a table of its function pointers, which the first
 * call builds and later calls share.
 */
#include "duckdb_api.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace qx::services {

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
// Resolves one function by its name. Just the first missing name is kept as the error, though the
// remaining ones are still looked up.
#define QX_DUCKDB_RESOLVE(name)                                                                                        \
  out.api.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));                                         \
  if (out.api.name == nullptr && out.error.empty())                                                                    \
    out.error = "the table engine has no function " #name;
  QX_DUCKDB_FUNCTIONS(QX_DUCKDB_RESOLVE)
#undef QX_DUCKDB_RESOLVE
  return out;
}

} // namespace

Result<const DuckDbApi*> duckdb_api() {
  // Initialised once, even with concurrent first calls. A failed load is remembered too and is not
  // tried again in this process.
  static const Loaded loaded = load();
  if (!loaded.error.empty())
    return fail(InlineError::at(ApiError::InternalError, loaded.error));
  return &loaded.api;
}

} // namespace qx::services
