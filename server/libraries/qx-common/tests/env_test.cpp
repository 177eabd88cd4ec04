/*
 * Covers the helpers for paths, the home folder and environment text. The process's working folder
 * and environment are the shared state here: the tests change them through `ScopedCwd` and
 * `ScopedEnv` and then call the helpers, which read them. Expected values come from the system
 * itself where they differ between machines, such as the passwd entry.
 */
#include "qx/common/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "qx/error.hpp"

namespace qx::common {
namespace env_test {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

TEST(AbsolutePath, JoinsRelativePathsToTheCurrentFolderWithoutNormalising) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto relative = absolute_path("a/b");
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(*relative, fs::current_path() / "a/b");

  auto dotted = absolute_path("./x/../y");
  ASSERT_TRUE(dotted.has_value());
  // Compared as strings, since path equality goes by elements and would overlook a doubled
  // separator.
  EXPECT_EQ(dotted->string(), (fs::current_path() / "./x/../y").string());

  auto absolute = absolute_path("/srv/./data/../logs");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->string(), "/srv/./data/../logs");
}

TEST(AbsolutePath, ReportsAnUnreadableCurrentFolderAsAFileSystemError) {
  TempDir dir;
  fs::path doomed = dir / "gone";
  fs::create_directories(doomed);
  ScopedCwd cwd(doomed);
  // On Linux a process may stay in a folder that has been removed, but asking for its path then
  // fails, which is the error wanted here.
  fs::remove(doomed);

  auto result = absolute_path("relative");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), 5);
  EXPECT_TRUE(result.error().message().starts_with("An error occurred running file system operations: "))
      << result.error().message();

  // An absolute path needs no current folder.
  EXPECT_TRUE(absolute_path("/tmp").has_value());

  // The wrapped error's number 5 appears padded to four digits behind the name of its type.
  QxError error(result.error());
  EXPECT_EQ(error.code(), "AbsolutePathError::0005");
  EXPECT_EQ(error.api_error(), ApiError::InputError);
}

TEST(AbsolutePathError, MessagesFollowTheVariant) {
  using V = AbsolutePathError::Variant;
  struct Case {
    V variant;
    std::string_view message;
  };
  // Every case carries the text `boom`, but the two `Unidentified` variants must leave it out:
  // they have no cause to report.
  for (const Case& c : {
           Case{V::ProgramPath, "Path of the executing program cannot be determined: boom"},
           Case{V::ProgramDirectory, "Directory of the executing program cannot be determined: boom"},
           Case{V::ProgramDirectoryUnidentified, "Directory of the executing program cannot be identified"},
           Case{V::ProgramFile, "File of the executing program cannot be determined: boom"},
           Case{V::ProgramFileUnidentified, "File of the executing program cannot be identified"},
           Case{V::FileSystem, "An error occurred running file system operations: boom"},
       }) {
    EXPECT_EQ(AbsolutePathError({c.variant, "boom"}).message(), c.message);
  }
}

TEST(ExecutablePath, KeepsTheNameAsItStands) {
  for (std::string_view name : {"uv", "python3.12", ".hidden", "bin/tool"})
    EXPECT_EQ(executable_path(name), fs::path(name)) << name;
}

TEST(UserHomeDir, ComesFromHomeOrElseThePasswdEntry) {
  {
    ScopedEnv home("HOME", "/home/somebody");
    EXPECT_EQ(user_home_dir(), fs::path("/home/somebody"));
  }
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // An unset `HOME` and an empty one must both lead to the passwd entry; an empty path would be no
  // usable folder.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(user_home_dir(), fs::path(entry->pw_dir));
  }
}

TEST(CurrentDir, IsTheWorkingFolder) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // The system reports the working folder with symbolic links resolved, so the temporary path is
  // resolved as well before comparing.
  EXPECT_EQ(current_dir_or_panic(), fs::canonical(dir.path()));
}

TEST(EnvText, TreatsInvalidUtf8AsUnset) {
  ScopedEnv good("QX_TEST_ENV_TEXT", "caf\xC3\xA9");
  EXPECT_EQ(env_text("QX_TEST_ENV_TEXT"), "caf\xC3\xA9");
  // In UTF-8 the byte E9 opens a sequence of three bytes, and nothing follows it here, so the text
  // is invalid; the form above, C3 A9, is the valid one.
  ScopedEnv bad("QX_TEST_ENV_TEXT", "caf\xE9");
  EXPECT_EQ(env_text("QX_TEST_ENV_TEXT"), std::nullopt);
  ScopedEnv unset("QX_TEST_ENV_TEXT", std::nullopt);
  EXPECT_EQ(env_text("QX_TEST_ENV_TEXT"), std::nullopt);
}

TEST(LossyUtf8, ReplacesInvalidBytes) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  // The literal is split because a hex escape takes every hex digit that follows, and `b` is one.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // ED A0 80 would encode U+D800. Each of the three bytes is replaced on its own, which gives
  // three replacement characters, not one.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate is not UTF-8
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80")); // overlong
}

} // namespace env_test
} // namespace qx::common
