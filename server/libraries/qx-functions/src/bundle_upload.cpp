#include "qx/functions/bundle_upload.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/common/blocking.hpp"
#include "qx/projects/active_collection.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/storage/location.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::functions {

std::string UploadError::message() const {
  switch (variant) {
  case Variant::NotRawBundle:
    return fmt::format("Function bundle request body is {}: the body must be the raw bundle archive", cause);
  case Variant::TooLarge:
    return fmt::format("Function bundle is larger than its limit of {} bytes (the setting bundle_max_bytes)", cause);
  case Variant::MissingBody: return "Function bundle request has no body";
  case Variant::Buffering: return fmt::format("Function bundle buffering failed: {}", cause);
  case Variant::Save: return fmt::format("Function bundle save failed: {}", error ? error->message() : std::string());
  }
  return {};
}

std::string UploadError::debug() const {
  switch (variant) {
  case Variant::NotRawBundle: return fmt::format("NotRawBundle({:?})", cause);
  case Variant::TooLarge: return fmt::format("TooLarge({})", cause);
  case Variant::MissingBody: return "MissingBody";
  case Variant::Buffering: return fmt::format("Buffering({:?})", cause);
  case Variant::Save: return fmt::format("Save({})", error ? error->debug() : std::string());
  }
  return {};
}

namespace {

namespace asio = boost::asio;
using Ctx = BundleStoreService::Ctx;

// How much of the body is read before it is handed to the blocking pool: the most an upload holds
// in memory.
constexpr std::size_t upload_batch = 1024 * 1024;

// A batch's memory, left as it is given: only what a body fills is written (and, fresh from the
// system, mapped), where a zeroed megabyte cost every upload of a few bytes a page fault per page.
std::unique_ptr<char[]> upload_batch_buffer() { return std::make_unique_for_overwrite<char[]>(upload_batch); }

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// The upload's bytes on their way to storage: a temporary file, gone once closed, and the SHA-256
// digest of everything appended to it. Its calls block: they run on the blocking pool, one at a time.
class BundleBuffer {
public:
  Result<void> open() {
    file_.reset(std::tmpfile());
    if (!file_)
      return fail(UploadError::buffering(errno_text("cannot create a temporary file")));
    digest_.reset(EVP_MD_CTX_new());
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
      return fail(UploadError::buffering("the bundle digest could not be started"));
    return {};
  }

  Result<void> append(std::span<const char> bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size())
      return fail(UploadError::buffering(errno_text("cannot write the temporary file")));
    if (EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size()) != 1)
      return fail(UploadError::buffering("the bundle digest could not be computed"));
    return {};
  }

  // The digest of the bytes appended, as 64 lower-case hexadecimal characters.
  Result<std::string> digest_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest_.get(), digest.data(), &length) != 1)
      return fail(UploadError::buffering("the bundle digest could not be computed"));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(hex[digest[i] >> 4]);
      out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
  }

  // Writes the buffered bytes, unchanged, as the object at the location.
  Result<void> store(const storage::Storage& storage, const storage::SPath& location) {
    if (std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0)
      return fail(UploadError::buffering(errno_text("cannot read the temporary file")));
    auto writer = storage.open_write(location);
    if (!writer)
      return fail(UploadError::save(std::move(writer).error()));
    const std::unique_ptr<char[]> chunk = upload_batch_buffer();
    while (true) {
      std::size_t n = std::fread(chunk.get(), 1, upload_batch, file_.get());
      if (n == 0 && std::ferror(file_.get()))
        return fail(UploadError::buffering(errno_text("cannot read the temporary file")));
      if (n == 0)
        break;
      if (auto written = writer->write(std::as_bytes(std::span(chunk.get(), n))); !written)
        return fail(UploadError::save(std::move(written).error()));
    }
    if (auto committed = writer->commit(); !committed)
      return fail(UploadError::save(std::move(committed).error()));
    return {};
  }

private:
  struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  struct FreeDigest {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<std::FILE, CloseFile> file_;
  std::unique_ptr<EVP_MD_CTX, FreeDigest> digest_;
};

// Where a bundle is stored: below the base path, in the layout of the default storage version.
storage::StorageResult<storage::SPath> bundle_location(const objects::BasePath& base_path,
                                                       const objects::CollectionId& collection,
                                                       const objects::BundleId& bundle) {
  return storage::V1LocationBuilder({.base_path = base_path.str(), .collection = collection, .bundle = bundle})
      .build(std::nullopt);
}

// Reads the body into the buffer batch by batch as it arrives, so that a large upload never sits in
// memory whole; the digest is taken over exactly the bytes buffered. Gives the number of bytes; a body
// that passes `max_bytes` is refused there, its rest left unread.
// Each batch is handed to the pool with the buffer: a request given up mid-way leaves the pool
// nothing of its own to touch.
asio::awaitable<Result<std::uint64_t>> buffer_body(asio::thread_pool& pool, objects::ByteStream& body,
                                                   const std::shared_ptr<BundleBuffer>& buffer,
                                                   std::uint64_t max_bytes) {
  std::unique_ptr<char[]> batch = upload_batch_buffer();
  std::uint64_t total = 0;
  bool ended = false;
  while (!ended) {
    std::size_t filled = 0;
    while (filled < upload_batch) {
      auto n = co_await body.read_some(std::span(batch.get() + filled, upload_batch - filled));
      if (!n)
        co_return fail(UploadError::buffering(std::move(n.error().message)));
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0)
      break;
    total += filled;
    if (total > max_bytes)
      co_return fail(UploadError::too_large(max_bytes));
    auto append = [buffer, batch = std::move(batch), filled]() mutable -> Result<std::unique_ptr<char[]>> {
      QX_TRY(buffer->append(std::span<const char>(batch.get(), filled)));
      return std::move(batch);
    };
    auto appending = common::run_blocking(pool, std::move(append));
    QX_CO_TRY(auto returned, co_await std::move(appending));
    batch = std::move(returned);
  }
  co_return total;
}

// Takes the body out of the upload, buffers and hashes it, then writes the bytes unchanged at the
// bundle's location: the object exists before the row that names it.
asio::awaitable<Result<objects::BundleHash>> store_bundle(Ctx& ctx, const records::FunctionUpload& upload,
                                                          const objects::BasePath& base_path,
                                                          const objects::CollectionId& collection,
                                                          const objects::BundleId& bundle, std::uint64_t max_bytes) {
  if (upload.form())
    co_return fail(UploadError::not_raw_bundle("a multipart/form-data form"));
  std::shared_ptr<objects::ByteStream> body = upload.take();
  if (!body)
    co_return fail(UploadError::missing_body());
  if (const auto announced = body->announced_length(); announced && *announced > max_bytes)
    co_return fail(UploadError::too_large(max_bytes));
  asio::thread_pool& pool = ctx.template provided<asio::thread_pool>();
  auto buffer = std::make_shared<BundleBuffer>();
  auto open = [buffer] { return buffer->open(); };
  auto opening = common::run_blocking(pool, std::move(open));
  QX_CO_CHECK(co_await std::move(opening));
  QX_CO_TRY(const std::uint64_t size, co_await buffer_body(pool, *body, buffer, max_bytes));
  if (size == 0)
    co_return fail(UploadError::not_raw_bundle("empty"));
  QX_CO_TRY(auto location, bundle_location(base_path, collection, bundle));
  auto store = [buffer, storage = ctx.template provided_handle<storage::Storage>(),
                location = std::move(location)]() -> Result<std::string> {
    auto hash = QX_TRY(buffer->digest_hex());
    QX_TRY(buffer->store(*storage, location));
    return hash;
  };
  // The work holds the buffer last: the temporary file is closed on the pool, closing is file work too.
  buffer.reset();
  auto storing = common::run_blocking(pool, std::move(store));
  QX_CO_TRY(auto hash, co_await std::move(storing));
  co_return objects::BundleHash::try_from(std::move(hash));
}

// The active collection the request names, once the caller may develop in its project: what the store
// and the record both check.
template <class C> asio::awaitable<Result<records::ActiveCollectionDB>> developed_collection(C& ctx) {
  QX_CO_TRY(auto collection, co_await projects::find_active_collection(*ctx.connection, ctx.request.params.collection));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(ctx.project_id)));
  co_return std::move(collection);
}

// The collection and the caller's right, then the body stored. The read's connection goes back to its
// pool before the body is read: it waits on the client, not on the database.
asio::awaitable<Result<StoredBundle>> store_upload(Ctx& ctx, std::uint64_t max_bytes) {
  QX_CO_TRY(auto collection, co_await developed_collection(ctx));
  ctx.connection.take();

  // The base path in force for the collection: its own, else its project's.
  const objects::BasePath base_path = collection.effective_base_path;
  const objects::BundleId id = objects::BundleId::new_id();
  QX_CO_TRY(auto hash, co_await store_bundle(ctx, ctx.request.body, base_path, collection.id, id, max_bytes));
  co_return StoredBundle{id, collection.id, std::move(hash), base_path};
}

// The row, in a write that finds the collection (by the id the bundle was stored under) and the right
// as the store found them.
asio::awaitable<Result<records::Bundle>> record_upload(BundleRecordService::Ctx& ctx) {
  QX_CO_TRY(auto collection, co_await developed_collection(ctx));
  StoredBundle& stored = ctx.request.body;
  const records::BundleDB row{stored.id,
                              collection.id,
                              std::move(stored.hash),
                              std::move(stored.base_path),
                              objects::BundleStatus::Pending,
                              objects::AtTime(ctx.request.context.time),
                              ctx.request.context.user_id};
  QX_CO_CHECK(co_await queries::insert_bundle_row(*ctx.connection, row));
  co_return records::Bundle{row.id};
}

} // namespace

asio::awaitable<Result<BundleUploadService::Response>> BundleUploadService::call(Request request) const {
  records::RequestContext context = request.request.context;
  records::CollectionParam params = request.request.params;
  const objects::ProjectId project = request.project_id;
  auto storing = store_.call(std::move(request));
  QX_CO_TRY(auto stored, co_await std::move(storing));
  params.collection = objects::CollectionIdName(stored.data.collection_id);
  BundleRecordService::Request record{{std::move(context), std::move(params), std::move(stored.data)}, project};
  auto recording = record_.call(std::move(record));
  co_return co_await std::move(recording);
}

BundleUploadService bundle_upload_service(std::shared_ptr<database::ServingPool> pool,
                                          std::shared_ptr<authz::SqlRbacSource> rbac,
                                          std::shared_ptr<storage::Storage> storage,
                                          std::shared_ptr<boost::asio::thread_pool> blocking, std::uint64_t max_bytes) {
  auto steps = [max_bytes](Ctx& ctx) { return store_upload(ctx, max_bytes); };
  BundleStoreService store(pool, rbac, std::move(storage), std::move(blocking), std::move(steps));
  return BundleUploadService(std::move(store), BundleRecordService(std::move(pool), std::move(rbac), record_upload));
}

} // namespace qx::functions

QX_SERVICE_ENVELOPE(qx::functions::BundleStoreService);
QX_SERVICE_ENVELOPE(qx::functions::BundleRecordService);
