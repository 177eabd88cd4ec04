/*
 * Stores an uploaded function bundle and records it in the database. The handler finds the active
 * collection, checks the permission on the project, then hashes and writes the bytes on the
 * blocking pool, and inserts the bundle row last. That order means a row is inserted only after
 * its bytes were written. The new id and the base path go into both the storage location and the
 * row, which is what lets a later download find the object again.
 */
#include "qx/services/functions/bundle_upload.hpp"

#include <array>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/database/access.hpp"
#include "qx/objects/dxo/rows/functions.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/services/collections/shared_steps.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"

namespace qx::services {

// Wraps a failed write; a location that cannot be built is passed on without this prefix. The
// debug text nests in the same way: a storage error shown as NotFound("/c/x") becomes
// Save(NotFound("/c/x")).
std::string UploadError::message() const { return fmt::format("Function bundle save failed: {}", error.message()); }
std::string UploadError::debug() const { return fmt::format("Save({})", error.debug()); }

namespace {

namespace asio = boost::asio;
namespace dxo = objects::dxo;
using Ctx = BundleUploadService::Ctx;

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal characters; none only when OpenSSL
// cannot allocate.
std::optional<std::string> sha256_hex(std::string_view bytes) {
  // Sized for the largest digest OpenSSL produces; length tells how many of the bytes are filled,
  // 32 for SHA-256.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  // Each byte gives two characters, high half first: 0xa7 becomes "a7" and 0x05 becomes "05", so
  // leading zeros are kept and 32 bytes always make 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

// Where a bundle is stored: below the base path, in the layout of the default storage version.
storage::StorageResult<storage::SPath> bundle_location(const objects::BasePath& base_path,
                                                       const objects::CollectionId& collection,
                                                       const objects::BundleId& bundle) {
  // The download builds its location with the same builder and the same three parts. A change to
  // one side alone would leave stored bundles unreachable.
  return storage::V1LocationBuilder({.base_path = base_path.str(), .collection = collection, .bundle = bundle})
      .build(std::nullopt);
}

// Hashes the bytes and writes them unchanged at the bundle's location; the digest is taken over
// exactly the bytes written. Runs on the blocking pool: hashing and the write are long for large
// bundles, and the storage calls block.
asio::awaitable<Result<objects::BundleHash>> store_bundle(Ctx& ctx, std::string bytes,
                                                          const objects::BasePath& base_path,
                                                          const objects::CollectionId& collection,
                                                          const objects::BundleId& bundle) {
  // The closure owns what the work needs: a shared handle to the storage, the moved bytes and
  // copies of the path and ids. The pool thread therefore never touches ctx. The coroutine reads
  // these captures from the closure, which co_spawn keeps until the work ends.
  auto work = [storage = ctx.provided_handle<storage::Storage>(), bytes = std::move(bytes), base_path, collection,
               bundle]() -> asio::awaitable<Result<std::string>> {
    // Hashing comes before the write, so a failed digest leaves nothing in the storage.
    std::optional<std::string> hash = sha256_hex(bytes);
    if (!hash)
      co_return fail(InlineError::at(ApiError::InternalError, "The bundle digest could not be computed"));
    auto location = bundle_location(base_path, collection, bundle);
    if (!location)
      co_return fail(std::move(location).error());
    // Hands over a byte view of the captured string without copying it, so the hash and the stored
    // object come from the same memory.
    auto written = storage->write(*location, std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!written)
      co_return fail(UploadError::save(std::move(written).error()));
    co_return std::move(*hash);
  };
  // The work's answer must be default-constructible: the hash travels back as text.
  auto hash = co_await asio::co_spawn(ctx.template provided<asio::thread_pool>(), std::move(work), asio::use_awaitable);
  if (!hash)
    co_return std::unexpected(std::move(hash).error());
  // The text is turned into the checked hash type back in the calling coroutine; a rejected text
  // is returned as an error.
  co_return objects::BundleHash::try_from(std::move(*hash));
}

// Building the statement and running it can fail separately. A database failure is translated with
// the relation's entity name, so the caller sees which kind of record was concerned.
asio::awaitable<Result<void>> insert_bundle(tower::ApiConnection& db, const dxo::BundleDB& row) {
  const auto& relation = queries::relations::bundles;
  auto statement = queries::insert_record(relation, row);
  if (!statement)
    co_return std::unexpected(std::move(statement).error());
  auto inserted = co_await database::execute(db, *statement);
  if (!inserted)
    co_return std::unexpected(queries::statement_failure(relation.entity, std::move(inserted).error()));
  co_return Result<void>{};
}

asio::awaitable<Result<dxo::Bundle>> upload_bundle(Ctx& ctx) {
  // The permission check follows the lookup, so a collection that is not found is reported first.
  auto collection = co_await find_active_collection(*ctx.connection, ctx.request.params.collection);
  if (!collection)
    co_return std::unexpected(std::move(collection).error());
  auto allowed =
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id));
  if (!allowed)
    co_return std::unexpected(std::move(allowed).error());

  // The base path in force for the collection: its own, else its project's.
  const objects::BasePath base_path = collection->effective_base_path;
  // Made before anything is stored, because the id is part of the object's location as well as the
  // row's key.
  const objects::BundleId id = objects::BundleId::new_id();
  // The bytes are moved out to avoid copying a large bundle; the request body must not be read
  // after this call.
  auto hash = co_await store_bundle(ctx, std::move(ctx.request.body.bytes), base_path, collection->id, id);
  if (!hash)
    co_return std::unexpected(std::move(hash).error());

  // Records the base path used for the write, so the bundle stays reachable if the collection's
  // path changes later. The bundle starts as Pending, with the request's time and user.
  const dxo::BundleDB row{id,
                          collection->id,
                          std::move(*hash),
                          base_path,
                          objects::BundleStatus::Pending,
                          objects::AtTime(ctx.request.context.time),
                          ctx.request.context.user_id};
  auto inserted = co_await insert_bundle(*ctx.connection, row);
  if (!inserted)
    co_return std::unexpected(std::move(inserted).error());
  // The answer carries the id alone; hash and status stay in the row.
  co_return dxo::Bundle{row.id};
}

} // namespace

BundleUploadService bundle_upload_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<authz::SqlRbacSource> rbac,
                                          std::shared_ptr<storage::Storage> storage,
                                          std::shared_ptr<boost::asio::thread_pool> blocking) {
  return BundleUploadService(std::move(pool), std::move(rbac), std::move(storage), std::move(blocking), upload_bundle);
}

} // namespace qx::services
