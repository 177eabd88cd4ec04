#pragma once
// Records of the server catalog that the bridge keeps for the workers: the server's version and
// lists of Python versions, read from their YAML texts.

#include <string>
#include <string_view>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// Scalars are taken as written: an unquoted 3.10 stays "3.10".
struct ServerVersion {
  std::string version;
};
QX_RECORD(ServerVersion, (version))

struct PythonVersions {
  std::vector<std::string> versions;
};
QX_RECORD(PythonVersions, (versions))

// A catalog entry that does not read: the YAML reader's message and position.
struct CatalogEntryError {
  static constexpr std::string_view type_name = "CatalogEntryError";
  std::string text;
  std::uint16_t code() const { return 0; }
  std::string message() const { return text; }
  ApiError api_error() const { return ApiError::InternalError; }
};

Result<ServerVersion> read_server_version(std::string_view yaml);
Result<PythonVersions> read_python_versions(std::string_view yaml);

} // namespace qx::records
