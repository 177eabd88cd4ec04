// The bundle upload service through its envelope, on the application role's pools and a local
// storage folder: the bytes land unchanged at the bundle location below the collection's base path,
// the row records their digest, the answer names only the new bundle; without the develop right,
// or for an unknown collection, nothing is stored.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/functions/bundle_upload.hpp"
#include "qx/storage/storage.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/object_chunks.hpp"
#include "qx/testing/service_catalog.hpp"

namespace functions_bundle_upload_test {

namespace records = qx::records;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qx::objects;
using namespace qx::testing;
using qx::Result;
using qx::storage::Storage;
using qx::testing::run_async;
using Request = qx::functions::BundleUploadService::Request;
using Response = qx::functions::BundleUploadService::Response;

// Runs real uploads against an installed catalog and a temporary folder, then compares the answer,
// the files on disk and the rows in bundles. The catalog, both projects, the collections and the
// developer are seeded once and shared by the tests, while the storage folder is new for each
// test, so files can be checked absolutely but row counts only before against after. Both forms of
// upload() end in one service call under project_, whoever the caller is. stored() and files()
// then look at the result through storage and through the file system, and sha256_of() gives the
// lowercase hex digest expected in the row.
std::string sha256_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest)
    out += fmt::format("{:02x}", b);
  return out;
}

class BundleUpload : public ::testing::Test {
protected:
  // The order matters: seed_project returns the group that seed_collection needs. "feed" is given
  // the base path "/own", while "sales" has none and is expected under its project's "/p1", so the
  // two cover both sources of a base path.
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("bundle_upload");
    project_ = new_id();
    other_project_ = new_id();
    const std::string group = seed_project(catalog_, project_, "one", "/p1");
    const std::string other_group = seed_project(catalog_, other_project_, "two", "/p2");
    sales_ = seed_collection(catalog_, project_, group, "sales");
    feed_ = seed_collection(catalog_, project_, group, "feed", "/own");
    seed_collection(catalog_, other_project_, other_group, "elsewhere");
    developer_ = seed_user(catalog_, "develop_project", project_);
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qx-bundles-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real folder
    // name only after the call; root_ is therefore set afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The mount puts the storage root "/" on the temporary folder, so the storage path /p1/x is
    // the file root_/p1/x. The tests rely on this when they look at or prepare files directly.
    std::vector<qx::storage::MountDef> mounts{
        {.id = "root", .path = "/", .uri = "file://" + root_.string() + "/", .options = std::nullopt}};
    auto storage = Storage::create(mounts);
    ASSERT_TRUE(storage) << storage.error().message();
    storage_ = std::make_shared<Storage>(std::move(*storage));
  }
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Uploads the bytes to the reference in the project as the caller, through a service built for
  // the call.
  Result<Response> upload(const records::RequestContext& caller, const std::string& reference, std::string bytes) {
    // Wraps the bytes in a memory stream and passes them to the overload below, which the tests of
    // unusual bodies call directly.
    return upload(caller, reference, records::FunctionUpload(memory_stream(std::move(bytes))));
  }
  Result<Response> upload(const records::RequestContext& caller, const std::string& reference,
                          records::FunctionUpload body) {
    auto collection = CollectionIdName::parse(reference);
    // A non-fatal check, because the ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(collection) << reference;
    // The project is project_ even when the caller belongs to the other one. That makes a foreign
    // developer a question of rights, and a foreign collection a question of lookup.
    Request request{{caller, {*collection}, std::move(body)}, ProjectId::parse(project_).value()};
    return run_async([&]() -> asio::awaitable<Result<Response>> {
      auto pool = co_await catalog_.open_serving();
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      // The pool, the rights source and the worker threads are made anew inside the coroutine, so
      // uploads share only the catalog and storage_.
      auto blocking = std::make_shared<asio::thread_pool>(2);
      auto service = qx::functions::bundle_upload_service(pool, rbac, storage_, blocking, 256 * 1024 * 1024);
      co_return co_await service.call(std::move(request));
    });
  }

  // The object at the storage path, read back through storage.
  std::optional<std::string> stored(const std::string& path) const {
    // An object that cannot be opened gives nullopt without failing the test by itself; the
    // comparison with the expected bytes then fails.
    auto reader = storage_->read_stream(qx::storage::SPath::parse(path).value());
    if (!reader)
      return std::nullopt;
    std::string out;
    // Two levels of emptiness: an empty outer value is a read error and leaves the loop, an empty
    // inner one is the end of the object and returns what was gathered. A read that breaks midway
    // thus never passes for a shorter object.
    while (auto chunk = qx::testing::next_chunk(*reader)) {
      if (!*chunk)
        return out;
      out.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    }
    ADD_FAILURE() << "reading " << path << " failed";
    return std::nullopt;
  }

  // Paths relative to root_, without directories, so folders left behind do not count as stored
  // files. The iteration order is unspecified; callers compare only the size or a list of at most
  // one name.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (!e.is_directory())
        out.push_back(fs::relative(e.path(), root_).string());
    return out;
  }

  // The count stays text, as it is only compared with an earlier count. The rows of the other
  // tests remain in the shared catalog, so no fixed number could be expected.
  static std::string bundle_count() { return catalog_.column("SELECT count(*) FROM bundles").at(0); }

  static inline qx::testing::TestCatalog catalog_;
  static inline std::string project_, other_project_, sales_, feed_;
  static inline UserId developer_;
  fs::path root_;
  std::shared_ptr<Storage> storage_;
};

TEST_F(BundleUpload, StoresTheBytesAtTheBundleLocationAndRecordsTheirDigest) {
  std::string large;
  // Grows to 3 MiB + 17 = 3145745 bytes, so the body does not end on a round boundary. The values
  // run 0, 138, 25 and so on and repeat only after 251 bytes, so pieces lost or swapped would show
  // up in the comparison.
  for (std::size_t i = 0; large.size() < 3 * 1024 * 1024 + 17; ++i)
    large.push_back(static_cast<char>((i * 7919) % 251)); // zero bytes included
  struct Case {
    std::string collection;
    std::string id;
    std::string bytes;
    std::string base_path;
  };
  // The same bytes twice make two bundles.
  const std::vector<Case> cases{{"sales", sales_, "abc", "/p1"},
                                {"sales", sales_, "abc", "/p1"},
                                {"~" + feed_, feed_, large, "/own"},
                                {"feed", feed_, std::string(1, '\0'), "/own"}};
  // Checks the helper against the published SHA-256 example first; otherwise a mistake in it would
  // distort the expected hashes below.
  ASSERT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection + " with " + std::to_string(c.bytes.size()) + " bytes");
    // Kept in a variable because the row's created_on is compared with this context's time further
    // down.
    const auto caller = session_of(developer_);
    auto answer = upload(caller, c.collection, c.bytes);
    ASSERT_TRUE(answer) << answer.error().message();
    const std::string id = answer->data.id.to_text();
    // Compares the whole JSON text, so any further field in the answer fails the test.
    EXPECT_EQ(dxo::to_json_text(answer->data), R"({"id":")" + id + R"("})");
    ids.push_back(id);

    // For "sales" this is /p1/bundles/c/<collection id>/f/<bundle id>.tar.zst; the id in the path
    // is the one just answered. The "~" reference and the name of "feed" must lead to the same
    // collection folder.
    EXPECT_EQ(stored(c.base_path + "/bundles/c/" + c.id + "/f/" + id + ".tar.zst"), c.bytes);
    // The timestamp is cut down to whole milliseconds, the precision of the context's time: 1.2345
    // s becomes 1234.
    const auto row = catalog_.texts("SELECT project_id, collection_id, hash, base_path, status, created_by_id, "
                                    "floor(extract(epoch FROM created_on) * 1000)::bigint FROM bundles WHERE id = '" +
                                    id + "'");
    const std::vector<std::vector<std::string>> expected{{project_, c.id, sha256_of(c.bytes), c.base_path, "P",
                                                          developer_.to_text(),
                                                          std::to_string(AtTime(caller.time).millis())}};
    EXPECT_EQ(row, expected);
  }
  EXPECT_NE(ids[0], ids[1]);
  // One file for each upload: equal bytes are not merged, and no temporary file is left beside the
  // bundles.
  EXPECT_EQ(files().size(), cases.size());
}

TEST_F(BundleUpload, WithoutTheDevelopRightOrForAnUnknownCollectionNothingIsStored) {
  const std::string before = bundle_count();
  struct Case {
    std::string caller;
    records::RequestContext context;
    std::string collection;
    std::string code;
    std::string message;
  };
  // The message names project_ for the foreign developer too, since the right is asked for on the
  // project of the request, not on the one where the caller holds a grant.
  const std::string forbidden =
      "Forbidden: requester does not satisfy qx_authz::rbac::layers::DevelopProject on project:" + project_;
  const std::string not_found = "[Active Collection] The requested entity was not found";
  // The first three callers reach an existing collection and fail on the right; the last three
  // fail on the lookup. "elsewhere" does exist, but in the other project, so its case shows that
  // names are resolved within the request's project only.
  const std::vector<Case> cases{
      {"viewer", session_of(seed_user(catalog_, "view_project", project_)), "sales", "RbacError::3000", forbidden},
      {"developer of another project", session_of(seed_user(catalog_, "develop_project", other_project_)), "sales",
       "RbacError::3000", forbidden},
      {"user without grants", session_of(seed_user(catalog_)), "sales", "RbacError::3000", forbidden},
      // The collection is looked up first.
      {"user without grants, unknown collection", session_of(seed_user(catalog_)), "nope", "SqlError::1001", not_found},
      {"developer, unknown collection", session_of(developer_), "nope", "SqlError::1001", not_found},
      {"developer, collection of another project", session_of(developer_), "elsewhere", "SqlError::1001", not_found},
  };
  for (const Case& c : cases) {
    auto outcome = upload(c.context, c.collection, "bundle bytes");
    ASSERT_FALSE(outcome) << c.caller;
    EXPECT_EQ(outcome.error().code(), c.code) << c.caller;
    EXPECT_EQ(outcome.error().message(), c.message) << c.caller;
  }
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(bundle_count(), before);
}

TEST_F(BundleUpload, AFailedWriteIsTheServersFailureAndRecordsNothing) {
  const std::string before = bundle_count();
  // A file where the project's base folder would be: nothing can be written below it.
  std::ofstream(root_ / "p1") << "in the way";
  // "sales" resolves to the base path /p1, which is the file just created, so the caller and the
  // request are valid and only the write can fail.
  auto outcome = upload(session_of(developer_), "sales", "bundle bytes");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "UploadError::5003");
  EXPECT_EQ(outcome.error().api_error(), qx::ApiError::InternalError);
  // Only the start is compared, as the rest is the text of the underlying failure.
  EXPECT_TRUE(outcome.error().message().starts_with("Function bundle save failed: ")) << outcome.error().message();
  EXPECT_EQ(files(), std::vector<std::string>{"p1"});
  EXPECT_EQ(bundle_count(), before);
}

// Gives the bytes, then fails as a client that went away mid-body does.
class BreakingStream final : public ByteStream {
public:
  explicit BreakingStream(std::size_t before) : before_(before) {}
  asio::awaitable<std::expected<std::size_t, StreamError>> read_some(std::span<char> buffer) override {
    // given_ never exceeds before_, so the unsigned difference cannot wrap. With before_ = 2097157
    // and a buffer of 1 MiB the reads give 1048576, 1048576 and 5 bytes, and the fourth fails.
    const std::size_t n = std::min(buffer.size(), before_ - given_);
    // Once the bytes are used up the stream reports an error, never a regular end; with before_ =
    // 0 the first read already fails.
    if (n == 0)
      co_return std::unexpected(StreamError{"Connection reset by peer"});
    std::fill_n(buffer.data(), n, 'b');
    given_ += n;
    co_return n;
  }

private:
  std::size_t before_;
  std::size_t given_ = 0;
};

TEST_F(BundleUpload, ABodyThatBreaksOffIsAlreadyTakenOrIsEmptyStoresNothing) {
  const std::string before = bundle_count();
  struct Case {
    std::string name;
    records::FunctionUpload body;
    std::string code;
    std::string message;
  };
  // Takes the body beforehand; the copy placed in the table below must still count as taken.
  records::FunctionUpload taken(memory_stream("bundle bytes"));
  ASSERT_TRUE(taken.take());
  const std::vector<Case> cases{
      {"broken off after two batches", records::FunctionUpload(std::make_shared<BreakingStream>(2 * 1024 * 1024 + 5)),
       "UploadError::5002", "Function bundle buffering failed: Connection reset by peer"},
      {"broken off at once", records::FunctionUpload(std::make_shared<BreakingStream>(0)), "UploadError::5002",
       "Function bundle buffering failed: Connection reset by peer"},
      {"taken before", taken, "UploadError::5001", "Function bundle request has no body"},
      // Nothing to store is the caller's fault.
      {"empty", records::FunctionUpload(memory_stream("")), "UploadError::0001",
       "Function bundle request body is empty: the body must be the raw bundle archive"},
      {"a form", records::FunctionUpload(memory_stream("--x\r\n\r\nbytes\r\n--x--\r\n"), true), "UploadError::0001",
       "Function bundle request body is a multipart/form-data form: the body must be the raw bundle archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = upload(session_of(developer_), "sales", c.body);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), c.code);
    // Only UploadError::0001 is blamed on the caller; 5001 and 5002 must come out as internal
    // errors.
    EXPECT_EQ(outcome.error().api_error(),
              c.code == "UploadError::0001" ? qx::ApiError::InputError : qx::ApiError::InternalError);
    EXPECT_EQ(outcome.error().message(), c.message);
  }
  // Holds also for the body that delivered more than 2 MiB before breaking: no partial file may
  // remain.
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(bundle_count(), before);
}

} // namespace functions_bundle_upload_test
