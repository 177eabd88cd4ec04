// The Python probes against interpreters put on the search path for the test: none, one too old for
// the package lookup, a failing one, a good one, and the machine's own.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qx/python/python.hpp"

namespace python_probes_test {

namespace fs = std::filesystem;
using qx::python::python_quorilex_version;
using qx::python::python_scripts_folder;

class PythonProbes : public ::testing::Test {
protected:
  void SetUp() override {
    bin_ = fs::temp_directory_path() / ("qx-python-probes-" + std::to_string(::getpid()));
    fs::remove_all(bin_);
    fs::create_directories(bin_ / "scripts");
    if (const char* path = std::getenv("PATH"))
      saved_path_ = path;
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_path_)
      ::setenv("PATH", saved_path_->c_str(), 1);
    fs::remove_all(bin_);
  }

  // A "python" that answers the two one-line programs with the given shell lines.
  void interpreter(const std::string& on_scripts, const std::string& on_version) {
    const fs::path script = bin_ / "python";
    std::ofstream out(script);
    out << "#!/bin/sh\ncase \"$2\" in\n  *sysconfig*) " << on_scripts << " ;;\n  *importlib*) " << on_version
        << " ;;\nesac\n";
    out.close();
    ::chmod(script.c_str(), 0755);
  }

  fs::path bin_;
  std::optional<std::string> saved_path_;
};

TEST_F(PythonProbes, AMissingInterpreterIsTheProbesStartFailure) {
  auto folder = python_scripts_folder();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code(), "PythonError::5016");
  EXPECT_EQ(folder.error().api_error(), qx::ApiError::InternalError);
  EXPECT_TRUE(folder.error().message().starts_with("Getting Python scripts folder failed: No such file or directory"))
      << folder.error().message();
  auto version = python_quorilex_version();
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().code(), "PythonError::5020");
}

TEST_F(PythonProbes, AGoodInterpreterAnswersTrimmedText) {
  interpreter("echo '  " + (bin_ / "scripts").string() + "'", "printf '1.4.0\\n'");
  auto folder = python_scripts_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error().display();
  EXPECT_EQ(*folder, bin_ / "scripts");
  auto version = python_quorilex_version();
  ASSERT_TRUE(version.has_value()) << version.error().display();
  EXPECT_EQ(*version, "1.4.0");
}

TEST_F(PythonProbes, TooOldOrFailingInterpretersGiveTheErrorVariants) {
  // An interpreter without importlib.metadata fails the version program with a traceback.
  interpreter("echo " + (bin_ / "nowhere").string(),
              "echo 'ModuleNotFoundError: No module named importlib.metadata' >&2; exit 1");
  auto folder = python_scripts_folder();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code(), "PythonError::5018");
  EXPECT_EQ(folder.error().message(), "Python scripts folder does not exist: " + (bin_ / "nowhere").string());
  auto version = python_quorilex_version();
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().code(), "PythonError::5021");
  EXPECT_EQ(version.error().message(), "Resolving the quorilex package version finished with errors: exit status: 1");

  interpreter("exit 1", "printf '\\377\\n'");
  auto failing = python_scripts_folder();
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "Getting Python scripts folder finished with errors: exit status: 1");
  auto not_utf8 = python_quorilex_version();
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().code(), "PythonError::5001");
}

TEST_F(PythonProbes, TheMachinesInterpreterHasAScriptsFolder) {
  const fs::path real = "/usr/bin/python3";
  if (!fs::exists(real))
    GTEST_SKIP() << "no python3 on this machine";
  fs::create_symlink(real, bin_ / "python");
  auto folder = python_scripts_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error().display();
  EXPECT_TRUE(fs::exists(*folder));
}

} // namespace python_probes_test
