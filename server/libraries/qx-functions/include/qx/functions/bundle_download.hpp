#pragma once
// Downloading the bundle of a function version: the version is found first, the caller's right to
// develop in its project is checked, and the stored bytes are handed out as a stream, never read
// whole.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/byte_stream.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace boost::asio {
class thread_pool;
}
namespace qx::storage {

namespace asio = boost::asio;
class Storage;
} // namespace qx::storage

namespace qx::functions {

// A version that is not there to download.
struct DownloadBundleError {
  static constexpr std::string_view type_name = "DownloadBundleError";

  enum class Variant : std::uint16_t { FunctionVersionNotFound = 1000 };

  Variant variant;
  objects::FunctionVersionId version;

  static DownloadBundleError function_version_not_found(objects::FunctionVersionId version) {
    return {Variant::FunctionVersionNotFound, std::move(version)};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
  std::string debug() const;
};

// What the answer needs: the bytes as a stream read once, the file name's parts and the entity tag.
struct BundleDownload {
  objects::FunctionVersionId function_version_id;
  std::string hash;
  std::string name;
  std::shared_ptr<objects::ByteStream> stream;
};

// The route names no project: the service reads the version across projects, then scopes the
// transaction to the version's project before the check. Storage reads run on the blocking pool.
using BundleDownloadService =
    tower::ContextService<records::ReadRequest<records::FunctionVersionIdParam>, BundleDownload,
                          tower::ProvideService<authz::SqlRbacSource, storage::Storage, boost::asio::thread_pool>,
                          tower::ConnectionService, tower::SystemScopeService>;

BundleDownloadService bundle_download_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac,
                                              std::shared_ptr<storage::Storage> storage,
                                              std::shared_ptr<boost::asio::thread_pool> blocking);

} // namespace qx::functions
