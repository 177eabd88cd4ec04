#pragma once
// Uploading a function bundle: the request body is hashed, stored unchanged at the bundle location
// below the collection's base path, and recorded as a new row of `bundles`.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qx/objects/dxo/bundle_payload.hpp"
#include "qx/objects/dxo/envelope.hpp"
#include "qx/objects/dxo/params.hpp"
#include "qx/storage/error.hpp"
#include "qx/tower/default_services.hpp"

namespace boost::asio {
class thread_pool;
}
namespace qx::authz {
class SqlRbacSource;
}
namespace qx::storage {
class Storage;
}

namespace qx::services {

// A bundle that could not be stored; the server's failure, never the caller's.
struct UploadError {
  static constexpr std::string_view type_name = "UploadError";

  enum class Variant : std::uint16_t { Save = 5003 };

  Variant variant;
  storage::StorageError error;

  static UploadError save(storage::StorageError error) { return {Variant::Save, std::move(error)}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
  std::string debug() const;
};

// The storage write is file or network work: it runs on the blocking pool.
using BundleUploadService =
    tower::ContextService<objects::dxo::CreateRequest<objects::dxo::CollectionParam, objects::dxo::FunctionUpload>,
                          objects::dxo::Bundle,
                          tower::ProvideService<authz::SqlRbacSource, storage::Storage, boost::asio::thread_pool>,
                          tower::TransactionService, tower::ProjectScopeService>;

BundleUploadService bundle_upload_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<authz::SqlRbacSource> rbac,
                                          std::shared_ptr<storage::Storage> storage,
                                          std::shared_ptr<boost::asio::thread_pool> blocking);

} // namespace qx::services
