// The runtime information read through the etc folder's catalog at start-up, its defaults, and the
// service that answers it.

#include "qx/access/runtime_info_service.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "qx/bridge/catalog.hpp"
#include "qx/common/logging.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"

namespace system_runtime_info_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qx::bridge::EtcFolderCatalog;
using qx::records::ReadRequest;
using qx::records::RequestContext;
using qx::records::RuntimeInfo;
using qx::testing::run_async;

// An etc folder of its own per test, removed afterwards.
class RuntimeInfoLoading : public ::testing::Test {
protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test processes running side by side apart. Removing
    // the folder first clears what an earlier run with the same process id may have left.
    etc_ = fs::temp_directory_path() / ("qx_runtime_info_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(etc_);
    fs::create_directories(etc_);
  }
  void TearDown() override { fs::remove_all(etc_); }

  void write(const std::string& file, const std::string& bytes) {
    // Binary mode writes the bytes as given, including the lone 0xE9 that one failing case depends
    // on. The stream closes on return, so the file is complete before it is loaded.
    std::ofstream out(etc_ / file, std::ios::binary);
    out << bytes;
  }

  // The catalog is local and the coroutine refers to it, which works because run_async finishes
  // the loading before this function returns.
  auto load(const fs::path& folder) {
    EtcFolderCatalog catalog(folder, blocking_.get_executor());
    return run_async([&] { return qx::access::load_runtime_context(catalog); });
  }
  auto load() { return load(etc_); }

  static qx::testing::LogCapture capture() {
    // Returned as a temporary, the capture is constructed directly in the caller's variable, so it
    // lasts as long as the caller's scope.
    return qx::testing::LogCapture({&qx::common::log_target("qx_services::execution::services::runtime_info")});
  }

  fs::path etc_;
  asio::thread_pool blocking_{1};
};

TEST_F(RuntimeInfoLoading, MissingResourcesTakeTheirDefaultsAndAreNamedInOrder) {
  // An empty folder and a folder that does not exist must behave alike: both load with defaults.
  for (const fs::path& folder : {etc_, etc_ / "absent"}) {
    // Listens to the catalog's target and the loader's target together, so that the order between
    // their lines can be checked too.
    qx::testing::LogCapture log({&qx::common::log_target("qx_bridge::etc::file_catalog"),
                                 &qx::common::log_target("qx_services::execution::services::runtime_info")});
    auto context = load(folder);
    ASSERT_TRUE(context.has_value()) << context.error().display();
    EXPECT_EQ((*context)->info, (RuntimeInfo{"-unknown-", "", {}}));
    auto not_found = [&](const std::string& file, const std::string& name) {
      return std::vector<std::string>{"warning File " + file +
                                          " not found as an etc resource location: " + (folder / file).string(),
                                      "error etc resource '" + name + "' not found, using default value"};
    };
    // Each missing resource gives two lines, the catalog's warning and then the loader's error, so
    // three resources make six lines in the order version, manifest, Python versions.
    std::vector<std::string> expected;
    for (const auto& [file, name] : {std::pair{"server-version.yaml", "Server Version"},
                                     {"server-build-manifest.yaml", "Server Build Manifest"},
                                     {"valid-python-versions.yaml", "Valid Python Versions"}})
      std::ranges::copy(not_found(file, name), std::back_inserter(expected));
    EXPECT_EQ(log.lines(), expected);
  }
}

TEST_F(RuntimeInfoLoading, PresentResourcesAreReadAsWritten) {
  // Unquoted, 1.20 is a number to YAML and would shrink to 1.2 if read as one. The expected "1.20"
  // shows that the written text is kept, and 3.10 in the list below is the same case.
  write("server-version.yaml", "version: 1.20\n");
  // The manifest is answered as the file's whole text, final line break included, and not as
  // parsed fields.
  write("server-build-manifest.yaml", "build: 42\ncommit: abc\n");
  write("valid-python-versions.yaml", "versions: [3.10, '3.12']\n");
  auto log = capture();
  auto context = load();
  ASSERT_TRUE(context.has_value()) << context.error().display();
  EXPECT_EQ((*context)->info, (RuntimeInfo{"1.20", "build: 42\ncommit: abc\n", {"3.10", "3.12"}}));
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(RuntimeInfoLoading, AnEmptyPythonListIsNoDefault) {
  write("server-version.yaml", "version: '2.0'\n");
  write("server-build-manifest.yaml", "");
  write("valid-python-versions.yaml", "versions: []\n");
  auto log = capture();
  auto context = load();
  ASSERT_TRUE(context.has_value()) << context.error().display();
  EXPECT_EQ((*context)->info, (RuntimeInfo{"2.0", "", {}}));
  // The empty manifest and the empty list equal the defaults, so the values alone cannot show that
  // the files were used. The absence of "using default value" lines does.
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(RuntimeInfoLoading, ResourcesThatDoNotReadFailTheLoading) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string directory; // a folder where a file is expected
    std::string code;
    std::string message;
  };
  // Messages are compared by their beginning, which lets the third case stop after "error: " and
  // leave the parser's own wording open.
  const Case cases[] = {
      {{{"server-version.yaml", "version: 1\n---\nversion: 2\n"}},
       "",
       "RuntimeInfoError::0000",
       "Failed to Deserialize runtime info Server Version, error: deserializing from YAML containing more than one "
       "document is not supported"},
      {{{"server-build-manifest.yaml", "caf\xe9\n"}},
       "",
       "RuntimeInfoError::0000",
       "Failed to Deserialize runtime info Server Build Manifest, error: stream did not contain valid UTF-8"},
      {{{"valid-python-versions.yaml", "versions: 3.11\n"}},
       "",
       "RuntimeInfoError::0000",
       "Failed to Deserialize runtime info Valid Python Versions, error: "},
      // The catalog's own failure reaches the caller as it is.
      {{{"server-version.yaml", "version: '1'\n"}},
       "server-build-manifest.yaml",
       "EtcError::0002",
       "Error reading a server catalog file '" + (etc_ / "server-build-manifest.yaml").string() + "': Is a directory"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder. The two-document version file of the first case would
    // otherwise remain and fail the later loads before their own file was reached.
    fs::remove_all(etc_);
    fs::create_directories(etc_);
    for (const auto& [file, bytes] : c.files)
      write(file, bytes);
    // A folder under the file's name exists but cannot be read as a file, which separates a read
    // failure from a missing file that takes its default.
    if (!c.directory.empty())
      fs::create_directories(etc_ / c.directory);
    auto context = load();
    ASSERT_FALSE(context.has_value()) << c.message;
    EXPECT_EQ(context.error().code(), c.code);
    // The loader's own errors and the one passed on from the catalog are all of the same API kind.
    EXPECT_EQ(context.error().api_error(), qx::ApiError::InputError);
    EXPECT_TRUE(context.error().message().starts_with(c.message)) << context.error().message();
  }
}

TEST_F(RuntimeInfoLoading, TheServiceAnswersTheSameCopyToEveryRequest) {
  // No manifest is written, so its default, the empty text, is part of the expected answer.
  write("server-version.yaml", "version: 3.1.4\n");
  write("valid-python-versions.yaml", "versions: []\n");
  auto context = load();
  ASSERT_TRUE(context.has_value()) << context.error().display();
  auto service = qx::access::runtime_info_service(*context);
  // Builds a new request for each call, so the two calls share the service and nothing of the
  // request.
  auto request = [] { return ReadRequest<>{RequestContext::for_internal(), {}}; };
  auto first = run_async([&] { return service.call(request()); });
  auto second = run_async([&] { return service.call(request()); });
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(first->data, (RuntimeInfo{"3.1.4", "", {}}));
  EXPECT_EQ(first->data, second->data);
  EXPECT_EQ(qx::objects::dxo::to_json_text(first->data),
            R"({"version":"3.1.4","build_manifest":"","python_versions":[]})");
}

} // namespace system_runtime_info_test
