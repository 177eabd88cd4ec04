#pragma once
// Uploading a function bundle: the request body is buffered in a temporary file as it arrives and
// hashed on the way, then stored unchanged at the bundle location below the collection's base path,
// and recorded as a new row of `bundles`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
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

  enum class Variant : std::uint16_t {
    NotRawBundle = 1,
    TooLarge = 2,
    MissingBody = 5001,
    Buffering = 5002,
    Save = 5003
  };

  Variant variant;
  // NotRawBundle: what the body is; TooLarge: the limit in bytes; Buffering: the read or write failure
  std::string cause;
  std::optional<storage::StorageError> error; // Save

  // An empty body, or a form wrapping the file: the body must be the archive's bytes themselves.
  static UploadError not_raw_bundle(std::string what) { return {Variant::NotRawBundle, std::move(what), std::nullopt}; }
  // A body longer than the setting allows.
  static UploadError too_large(std::uint64_t limit) { return {Variant::TooLarge, std::to_string(limit), std::nullopt}; }
  static UploadError missing_body() { return {Variant::MissingBody, {}, std::nullopt}; }
  static UploadError buffering(std::string cause) { return {Variant::Buffering, std::move(cause), std::nullopt}; }
  static UploadError save(storage::StorageError error) { return {Variant::Save, {}, std::move(error)}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
  std::string debug() const;
};

// What an upload stored: the new bundle's id, its collection, the hash of its bytes and the base path
// it lies below.
struct StoredBundle {
  objects::BundleId id;
  objects::CollectionId collection_id;
  objects::BundleHash hash;
  objects::BasePath base_path;
};

// The body is read and stored before the write that records it: an upload lasts as long as its client
// takes to send it, and while a write runs every other write of the catalog waits for it. The
// collection and the caller's right are read first, on a read-only connection given back before the
// body is read; buffering and the storage write are file or network work, on the blocking pool.
using BundleStoreService =
    tower::ContextService<records::CreateRequest<records::CollectionParam, records::FunctionUpload>, StoredBundle,
                          tower::ProvideService<authz::SqlRbacSource, storage::Storage, boost::asio::thread_pool>,
                          tower::ConnectionService, tower::ProjectScopeService>;
// The row of the stored bundle. The collection and the right are checked again in the write, so that
// the row is written only as the whole request in one write would have written it.
using BundleRecordService = tower::ContextService<records::CreateRequest<records::CollectionParam, StoredBundle>,
                                                  records::Bundle, tower::ProvideService<authz::SqlRbacSource>,
                                                  tower::TransactionService, tower::ProjectScopeService>;

// An upload: the store, then, when it succeeded, the record.
class BundleUploadService {
public:
  using Request = BundleStoreService::Request;
  using Response = BundleRecordService::Response;

  BundleUploadService(BundleStoreService store, BundleRecordService record)
      : store_(std::move(store)), record_(std::move(record)) {}
  boost::asio::awaitable<Result<Response>> call(Request request) const;

private:
  BundleStoreService store_;
  BundleRecordService record_;
};

// A body of more than `max_bytes` is refused, as soon as its length is announced or read past that.
BundleUploadService bundle_upload_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<authz::SqlRbacSource> rbac,
                                          std::shared_ptr<storage::Storage> storage,
                                          std::shared_ptr<boost::asio::thread_pool> blocking, std::uint64_t max_bytes);

} // namespace qx::functions
