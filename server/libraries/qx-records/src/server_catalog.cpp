/*
 * Reads server catalog entries from YAML; both readers share one template that reduces any parse
 * failure to a CatalogEntryError holding its detail text.
 */
#include "qx/records/server_catalog.hpp"

namespace qx::records {

namespace {
template <class T> Result<T> read_entry(std::string_view yaml) {
  auto value = from_yaml_text<T>(yaml);
  if (!value)
    return fail(CatalogEntryError{value.error().detail()});
  return std::move(*value);
}
} // namespace

Result<ServerVersion> read_server_version(std::string_view yaml) { return read_entry<ServerVersion>(yaml); }
Result<PythonVersions> read_python_versions(std::string_view yaml) { return read_entry<PythonVersions>(yaml); }

} // namespace qx::records
