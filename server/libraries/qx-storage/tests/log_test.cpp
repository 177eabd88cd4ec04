#include "qx/storage/storage.hpp"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace {

namespace fs = std::filesystem;
using qx::storage::MountDef;
using qx::storage::SPath;
using qx::storage::Storage;

// Captures everything logged through the default logger while it lives.
class CapturedLog {
public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_st>(out_));
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(StorageLog, EventsNameOperationsAndPathsButNeverCredentials) {
  std::string folder = (fs::temp_directory_path() / "qx-storage-log-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  std::string log;
  {
    CapturedLog capture;
    MountDef cloud{.id = "cloud",
                   .path = "/cloud",
                   .uri = "s3://AKIDEXAMPLE:hunter2@bucket/x/",
                   .options = std::map<std::string, std::string>{{"secret_access_key", "hunter2"}}};
    MountDef root{.id = "root", .path = "/", .uri = "file://" + folder + "/", .options = std::nullopt};
    auto storage = Storage::create(std::vector<MountDef>{root, cloud});
    ASSERT_TRUE(storage);

    auto obj = SPath::parse("/c/X/obj").value();
    ASSERT_TRUE(storage->write(obj, std::as_bytes(std::span("abc", 3))));
    ASSERT_TRUE(storage->read_stream(obj));
    EXPECT_FALSE(storage->read_stream(SPath::parse("/c/X/none").value()));
    auto external = storage->to_external_uri(SPath::parse("/cloud/c/X").value());
    ASSERT_TRUE(external);
    EXPECT_EQ(external->uri, "s3://AKIDEXAMPLE:hunter2@bucket/x/c/X");
    EXPECT_FALSE(storage->write(SPath::parse("/cloud/c/X").value(), {}));
    log = capture.text();
  }
  fs::remove_all(folder);

  for (std::string expected :
       {"info storage.mount.create: backend=file mount=/\n", "info storage.mount.create: backend=s3 mount=/cloud\n",
        "debug Mount, mount: /cloud uri: s3://AKIDEXAMPLE:****@bucket/x/\n", "trace write(/c/X/obj) -> ok\n",
        "trace read_stream(/c/X/obj) -> ok\n", "warning read_stream(/c/X/none) error: Not found /c/X/none\n",
        "trace to_external_uri(/cloud/c/X) -> s3://AKIDEXAMPLE:****@bucket/x/c/X\n",
        "warning write(/cloud/c/X) error: Could not write /cloud/c/X: The s3 backend is not "
        "available yet\n"})
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin:\n" << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

} // namespace
