/*
 * Runs real storage operations with the two storage log targets captured, then searches the text
 * for the expected events and for credentials that must not be there. CapturedLog hooks a string
 * stream into the shared loggers while it lives. The test copies the text out before the capture
 * ends and does its searching afterwards.
 */
#include "qx/storage/storage.hpp"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/testing/object_chunks.hpp"

namespace log_test {

namespace fs = std::filesystem;
using qx::storage::MountDef;
using qx::storage::SPath;
using qx::storage::Storage;

// Captures the events of the storage targets while it lives.
class CapturedLog {
public:
  // The sink keeps a reference to out_, so out_ must stay declared before sink_. This sink type
  // takes no lock, which suits a test that logs from one thread.
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(out_)) {
    // Logger name, level and text, which is the shape of the expected lines further down.
    sink_->set_pattern("%n %l %v");
    for (std::string_view target : targets) {
      spdlog::logger& logger = qx::common::log_target(target);
      logger.sinks().push_back(sink_);
      logger.set_level(spdlog::level::trace);
    }
  }
  // The loggers outlive this object, so the sink has to be taken out before out_ is destroyed, or
  // later events would write to a dead stream. The level ends at off, whatever it was before.
  ~CapturedLog() {
    for (std::string_view target : targets) {
      spdlog::logger& logger = qx::common::log_target(target);
      std::erase(logger.sinks(), sink_);
      logger.set_level(spdlog::level::off);
    }
  }
  std::string text() const { return out_.str(); }

private:
  static constexpr std::array<std::string_view, 2> targets = {"qx_storage::mount", "qx_storage::storage"};
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

TEST(StorageLog, EventsNameOperationsAndPathsButNeverCredentials) {
  // mkdtemp replaces the trailing X characters in place, so folder holds the real name from the
  // next line on.
  std::string folder = (fs::temp_directory_path() / "qx-storage-log-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  // Declared outside the block because the text must survive the capture.
  std::string log;
  {
    CapturedLog capture;
    // The endpoint is a local port where the test expects nothing to listen. The mount can still
    // be created, and only the write further down fails.
    MountDef cloud{.id = "cloud",
                   .path = "/cloud",
                   .uri = "s3://bucket/x/",
                   .options = std::map<std::string, std::string>{
                       {"key_id", "AKIDEXAMPLE"}, {"secret", "hunter2"}, {"endpoint", "http://127.0.0.1:1"}}};
    MountDef root{.id = "root", .path = "/", .uri = "file://" + folder + "/", .options = std::nullopt};
    // Credentials in a URI are refused, and not repeated.
    MountDef in_uri{.id = "cloud", .path = "/cloud", .uri = "s3://AKIDEXAMPLE:hunter2@bucket/x/", .options = {}};
    EXPECT_FALSE(Storage::create(std::vector<MountDef>{root, in_uri}));
    auto storage = Storage::create(std::vector<MountDef>{root, cloud});
    ASSERT_TRUE(storage);

    auto obj = SPath::parse("/c/X/obj").value();
    // The length of 3 leaves out the terminating NUL of the literal.
    ASSERT_TRUE(qx::testing::put_object(*storage, obj, std::as_bytes(std::span("abc", 3))));
    ASSERT_TRUE(storage->read_stream(obj));
    EXPECT_FALSE(storage->read_stream(SPath::parse("/c/X/none").value()));
    auto external = storage->to_external_uri(SPath::parse("/cloud/c/X").value());
    ASSERT_TRUE(external);
    EXPECT_EQ(external->uri, "s3://bucket/x/c/X");
    // This write must fail, which brings the bucket URI and the connection error into the log.
    EXPECT_FALSE(qx::testing::put_object(*storage, SPath::parse("/cloud/c/X").value(), {}));
    log = capture.text();
  }
  fs::remove_all(folder);

  // Each entry is searched for on its own, so order and other events in between do not matter. The
  // closing newline makes sure that nothing, such as a leaked option, follows the text on the same
  // line.
  for (std::string expected :
       {"qx_storage::mount info storage.mount.create: backend=file mount=/\n",
        "qx_storage::mount info storage.mount.create: backend=s3 mount=/cloud\n",
        "qx_storage::mount error storage.mount.create: error=CouldNotCreateObjectStore(\"the authority of an s3 URI "
        "is the bucket's name alone, without user information or port\")\n",
        "qx_storage::mount debug Mount, mount: /cloud uri: s3://bucket/x/\n",
        "qx_storage::storage trace write(/c/X/obj) -> ok\n", "qx_storage::storage trace read_stream(/c/X/obj) -> ok\n",
        "qx_storage::storage warning read_stream(/c/X/none) error: Not found /c/X/none\n",
        "qx_storage::storage trace to_external_uri(/cloud/c/X) -> s3://bucket/x/c/X\n",
        "qx_storage::storage warning write(/cloud/c/X) error: Could not write /cloud/c/X: writing s3://bucket/x/c/X: "
        "cannot connect to 127.0.0.1:1: Connection refused (after 4 tries)\n"})
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin:\n" << log;
  // Both values were given twice, in the refused URI and in the options of the cloud mount, so a
  // leak from either would show here, even at trace level.
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("AKIDEXAMPLE"), std::string::npos) << log;
}

} // namespace log_test
