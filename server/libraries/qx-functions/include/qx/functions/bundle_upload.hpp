#pragma once
// Uploading a function bundle: the request body is buffered in a temporary file as it arrives and
// hashed on the way, then stored unchanged at the bundle location below the collection's base path,
// and recorded as a new row of `bundles`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qx/records/bundle_payload.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/storage/error.hpp"
#include "qx/tower/default_services.hpp"

namespace boost::asio {
class thread_pool;
}
namespace qx::authz {

namespace asio = boost::asio;
class SqlRbacSource;
} // namespace qx::authz
namespace qx::storage {
class Storage;
}

namespace qx::functions {

// A bundle that could not be stored: a body that is no bundle (the caller's), else the server's failure.
struct UploadError {
  static constexpr std::string_view type_name = "UploadError";

  enum class Variant : std::uint16_t { NotRawBundle = 1, MissingBody = 5001, Buffering = 5002, Save = 5003 };

  Variant variant;
  std::string cause;                          // NotRawBundle: what the body is; Buffering: the read or write failure
  std::optional<storage::StorageError> error; // Save

  // An empty body, or a form wrapping the file: the body must be the archive's bytes themselves.
  static UploadError not_raw_bundle(std::string what) { return {Variant::NotRawBundle, std::move(what), std::nullopt}; }
  static UploadError missing_body() { return {Variant::MissingBody, {}, std::nullopt}; }
  static UploadError buffering(std::string cause) { return {Variant::Buffering, std::move(cause), std::nullopt}; }
  static UploadError save(storage::StorageError error) { return {Variant::Save, {}, std::move(error)}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
  std::string debug() const;
};

// Buffering and the storage write are file or network work: they run on the blocking pool.
using BundleUploadService =
    tower::ContextService<records::CreateRequest<records::CollectionParam, records::FunctionUpload>, records::Bundle,
                          tower::ProvideService<authz::SqlRbacSource, storage::Storage, boost::asio::thread_pool>,
                          tower::TransactionService, tower::ProjectScopeService>;

BundleUploadService bundle_upload_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<authz::SqlRbacSource> rbac,
                                          std::shared_ptr<storage::Storage> storage,
                                          std::shared_ptr<boost::asio::thread_pool> blocking);

} // namespace qx::functions
