/*
 * Checks where an instance's settings come from and which source wins: environment overrides, then
 * settings.yaml in the instance folder, then the defaults of the built-in template. The tests work
 * on temporary folders and point QX_PATH_INSTANCE and HOME at them, so the order is to set the
 * environment, write the files and only then create an InstanceSettings, whose constructor already
 * loads the file and takes over a seed file from the home folder. Later calls of get follow
 * changes of the file by its modification time. The remaining tests cover the helpers for loading,
 * listing and naming, and the reading of the inf document.
 */
#include "qx/common/settings.hpp"

#include <chrono>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace qx::common {
namespace settings_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// An instance folder named "alpha" inside a temporary folder, with a home folder beside it and no
// overrides in the environment.
struct InstanceFixture {
  // Members are built from top to bottom, so root has to come first: the paths derive from it and
  // the environment entries from the paths. They are destroyed in reverse, which ends the
  // environment entries before the folder goes.
  TempDir root;
  fs::path instance = root / "alpha";
  fs::path home = root / "home";
  ScopedEnv path_instance{"QX_PATH_INSTANCE", instance.string()};
  // Keeps the tests away from the seed files in the user's real home folder.
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv no_override{"QX_log_with_ansi", std::nullopt};
  // The override for one instance has two underscores and the instance's name in front of the key.
  ScopedEnv no_instance_override{"QX__alpha_log_with_ansi", std::nullopt};

  fs::path settings_file() const { return instance / "settings.yaml"; }
  // The seed's file name carries the instance name, which is the last component of the instance
  // path.
  fs::path seed_file() const { return home / ".quorilex" / "settings_alpha.yaml"; }

  // Makes the file look changed after any earlier load.
  void touch_later(const fs::path& file) const {
    // Two writes in quick succession can get the same timestamp, and a file with an unchanged time
    // is not read again. Five seconds ahead makes the difference certain.
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  }
};

TEST(SettingsTemplate, HasTheDocumentedLinesAndDefaults) {
  std::string_view text = SETTINGS_TEMPLATE;
  EXPECT_FALSE(text.ends_with("\n"));
  std::vector<std::string> lines;
  // Splits at CRLF. The last line has no line end, so find returns npos there; substr then cuts
  // the oversized count at the end of the text, and the loop stops. For "a\r\nb" the first end is
  // 1, the next start is 3, and the lines are "a" and "b".
  for (std::size_t start = 0;;) {
    auto end = text.find("\r\n", start);
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos)
      break;
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[0], "#");
  EXPECT_EQ(lines[2], "#");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "# Note: values are always treated as strings; therefore, you need to quote values that would be "
                      "treated as scalars.");
  EXPECT_EQ(lines[10], "# -     true: use them");
  EXPECT_EQ(lines[14], "log_with_ansi: \"false\"");
  EXPECT_EQ(lines[21], "env_log_mode: name");
  EXPECT_EQ(text.find('\n') - 1, text.find("\r\n")); // no bare line feeds

  // The quotes around false in the template belong to YAML and are not part of the value.
  EXPECT_EQ(default_settings(), (Settings{{"log_with_ansi", "false"}, {"env_log_mode", "name"}}));
}

TEST(InstanceSettings, WithoutInstanceOrOverridesGiveTheDefaults) {
  // Clears what the surrounding shell may have set, so that only the template can answer.
  ScopedEnv no_instance("QX_PATH_INSTANCE", std::nullopt);
  ScopedEnv no_override("QX_log_with_ansi", std::nullopt);
  ScopedEnv no_mode("QX_env_log_mode", std::nullopt);
  InstanceSettings settings;
  EXPECT_EQ(settings.get("log_with_ansi"), "false");
  EXPECT_EQ(settings.get("env_log_mode"), "name");
  EXPECT_EQ(settings.get("no_such_key"), std::nullopt);
  EXPECT_EQ(instance_setting("env_log_mode"), "name");
}

TEST(InstanceSettings, EnvironmentOverridesWinInOrder) {
  InstanceFixture f;
  // extra exists in the file alone, which shows that keys unknown to the template are kept too.
  write_file(f.settings_file(), "log_with_ansi: \"false\"\nextra: \"from file\"\n");
  InstanceSettings settings;

  struct Case {
    std::optional<std::string> global, per_instance;
    std::string expected;
  };
  // The rows are: no override, so the file's value; the global one alone; the instance's alone;
  // and both, where the global "yes" beats the instance's "no".
  for (const Case& c : {Case{std::nullopt, std::nullopt, "false"}, Case{"true", std::nullopt, "true"},
                        Case{std::nullopt, "true", "true"}, Case{"yes", "no", "yes"}}) {
    // Set after settings was created, so get has to look at the environment on each call.
    ScopedEnv global("QX_log_with_ansi", c.global);
    ScopedEnv per_instance("QX__alpha_log_with_ansi", c.per_instance);
    EXPECT_EQ(settings.get("log_with_ansi"), c.expected);
  }
  EXPECT_EQ(settings.get("extra"), "from file");
  // Neither overridden nor in the file, so the template's default answers.
  EXPECT_EQ(settings.get("env_log_mode"), "name");
}

TEST(InstanceSettings, ReloadsAChangedFileAndKeepsTheOldOnesWhenItBreaks) {
  InstanceFixture f;
  write_file(f.settings_file(), "log_with_ansi: \"false\"\n");
  InstanceSettings settings;
  EXPECT_EQ(settings.get("log_with_ansi"), "false");

  write_file(f.settings_file(), "log_with_ansi: \"true\"\n");
  f.touch_later(f.settings_file());
  EXPECT_EQ(settings.get("log_with_ansi"), "true");

  // The bracket is never closed, so the file cannot be parsed and the values loaded before must
  // stay.
  write_file(f.settings_file(), "log_with_ansi: [broken\n");
  // Later than the 5 seconds used above, so the time counts as changed whether it is compared for
  // being newer or just different.
  fs::last_write_time(f.settings_file(), fs::file_time_type::clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(settings.get("log_with_ansi"), "true");
  // Asked twice, because a failed reload must not lose the old values on the following call
  // either.
  EXPECT_EQ(settings.get("log_with_ansi"), "true");

  // Deleting the file empties the settings: the default shows again.
  fs::remove(f.settings_file());
  // A missing file is a valid state with no entries, unlike a broken one, so the old "true" must
  // not survive.
  EXPECT_EQ(settings.get("log_with_ansi"), "false");
  // current holds the file's entries alone; the defaults are added by get.
  EXPECT_TRUE(settings.current().empty());
}

TEST(InstanceSettings, AnUnchangedFileIsNotReadAgain) {
  InstanceFixture f;
  write_file(f.settings_file(), "log_with_ansi: \"true\"\n");
  InstanceSettings settings;
  auto loaded = fs::last_write_time(f.settings_file());
  write_file(f.settings_file(), "log_with_ansi: \"false\"\n");
  fs::last_write_time(f.settings_file(), loaded); // same time: not a change
  // The file now says "false", so "true" can only come from the load in the constructor.
  EXPECT_EQ(settings.get("log_with_ansi"), "true");
}

TEST(InstanceSettings, MovesTheSeedWhenThereIsNoSettingsFile) {
  InstanceFixture f;
  write_file(f.seed_file(), "log_with_ansi: \"true\"\n");
  InstanceSettings settings;
  // Checked before any get: the constructor itself moves the seed.
  EXPECT_FALSE(fs::exists(f.seed_file()));
  EXPECT_EQ(read_file(f.settings_file()), "log_with_ansi: \"true\"\n");
  EXPECT_EQ(settings.get("log_with_ansi"), "true");
}

TEST(InstanceSettings, LeavesTheSeedAloneWhenASettingsFileExists) {
  InstanceFixture f;
  write_file(f.seed_file(), "log_with_ansi: \"true\"\n");
  write_file(f.settings_file(), "log_with_ansi: \"false\"\n");
  InstanceSettings settings;
  EXPECT_EQ(read_file(f.seed_file()), "log_with_ansi: \"true\"\n");
  EXPECT_EQ(read_file(f.settings_file()), "log_with_ansi: \"false\"\n");
  EXPECT_EQ(settings.get("log_with_ansi"), "false");
}

TEST(InstanceSettings, KeepsTheFirstInstanceFolder) {
  InstanceFixture f;
  write_file(f.settings_file(), "log_with_ansi: \"true\"\n");
  InstanceSettings settings;
  TempDir elsewhere;
  // The new folder has no settings file, so following the variable would give the default "false".
  ScopedEnv moved("QX_PATH_INSTANCE", (elsewhere / "beta").string());
  EXPECT_EQ(settings.get("log_with_ansi"), "true");
}

TEST(InstanceSettings, RemembersAFolderThatAppearsLater) {
  InstanceFixture f;
  // Hides the fixture's value, so the object is created without knowing any instance folder.
  ScopedEnv none("QX_PATH_INSTANCE", std::nullopt);
  InstanceSettings settings;
  EXPECT_EQ(settings.get("log_with_ansi"), "false");
  write_file(f.settings_file(), "log_with_ansi: \"true\"\n");
  f.touch_later(f.settings_file());
  {
    ScopedEnv now_set("QX_PATH_INSTANCE", f.instance.string());
    // While no folder is known, get looks at the variable again, and the first folder it finds is
    // kept.
    EXPECT_EQ(settings.get("log_with_ansi"), "true");
  }
  EXPECT_EQ(settings.get("log_with_ansi"), "true"); // the folder stays remembered
}

// A rename cannot cross file systems, so here the seed has to be copied and then deleted. The test
// needs a home folder on another device than the temporary one; /dev/shm is usually a file system
// of its own in memory.
TEST(InstanceSettings, CopiesTheSeedAcrossDevices) {
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm, ec))
    GTEST_SKIP() << "no /dev/shm";
  InstanceFixture f;
  TempDir probe;
  struct stat a {
  }, b{};
  // Borrows the unique name of a temporary folder, so that parallel runs do not share a home
  // folder.
  fs::path home = shm / ("qx-common-test-home-" + probe.path().filename().string());
  fs::create_directories(home);
  // On the same device a plain rename would succeed and the copy would go untested, so the test is
  // skipped.
  if (::stat(home.c_str(), &a) != 0 || ::stat(f.root.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    // GTEST_SKIP returns from the test, so the cleanup has to come first.
    fs::remove_all(home, ec);
    GTEST_SKIP() << "/dev/shm and the temporary folder share a device";
  }
  ScopedEnv home_env("HOME", home.string());
  write_file(home / ".quorilex" / "settings_alpha.yaml", "log_with_ansi: \"true\"\n");
  InstanceSettings settings;
  EXPECT_FALSE(fs::exists(home / ".quorilex" / "settings_alpha.yaml"));
  EXPECT_EQ(read_file(f.settings_file()), "log_with_ansi: \"true\"\n");
  EXPECT_EQ(settings.get("log_with_ansi"), "true");
  // No TempDir owns this folder. The checks above are EXPECTs, which do not return on failure, so
  // this line is still reached.
  fs::remove_all(home, ec);
}

TEST(LoadInstanceSettings, ReadsFlatMappingsOnly) {
  TempDir dir;
  // A missing file gives empty settings; nullopt is kept for a file that exists but cannot be
  // used.
  EXPECT_EQ(load_instance_settings(dir.path()), Settings{}); // no file

  struct Case {
    std::string text;
    std::optional<Settings> expected;
  };
  // Scalars keep their written text, so 1 becomes "1" and true becomes "true". A nested mapping, a
  // list, broken syntax, a document that is no mapping and a repeated key each reject the whole
  // file.
  for (const Case& c : {
           Case{"", Settings{}},
           Case{"a: \"1\"\nb: two\n", Settings{{"a", "1"}, {"b", "two"}}},
           Case{"a: 1\nb: true\n", Settings{{"a", "1"}, {"b", "true"}}},
           Case{"a:\n  nested: x\n", std::nullopt},
           Case{"a: [1, 2]\n", std::nullopt},
           Case{"a: [unclosed\n", std::nullopt},
           Case{"just text\n", std::nullopt},
           Case{"a: x\na: y\n", std::nullopt},
       }) {
    write_file(dir / "settings.yaml", c.text);
    EXPECT_EQ(load_instance_settings(dir.path()), c.expected) << c.text;
  }
}

TEST(SettingsListing, OneLinePerEntryOrANotice) {
  EXPECT_EQ(settings_listing({}), "No instance settings specified.");
  // Entries are joined by line feeds, with none after the last.
  EXPECT_EQ(settings_listing({{"a", "1"}, {"b", "x y"}}), "- 'a': '1'\n- 'b': 'x y'");
}

TEST(InstanceName, IsTheLastNormalComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  // A trailing slash and a "." are passed over, so "/work/alpha/." still gives alpha. A ".." at
  // the end gives no name rather than the folder above it, and a root or empty path has no name to
  // give.
  for (const Case& c : {Case{"/work/alpha", "alpha"}, Case{"/work/alpha/", "alpha"}, Case{"alpha", "alpha"},
                        Case{"/work/alpha/.", "alpha"}, Case{"/", std::nullopt}, Case{"/work/..", std::nullopt},
                        Case{"", std::nullopt}}) {
    EXPECT_EQ(instance_name_of(c.path), c.name) << c.path;
  }
}

TEST(Inf, ReadsTheFiveFieldsAndRejectsBadDocuments) {
  auto parse = [](const std::string& text) {
    std::istringstream in(text);
    return inf_from_yaml_reader(in);
  };
  // The sixth field, other, is unknown and must be ignored rather than rejected.
  auto inf = parse("name: w1\nconfig: /i/config\nwork: /i/work\nqueue: /i/queue\netc: /i/etc\nother: 1\n");
  ASSERT_TRUE(inf.has_value()) << inf.error().text;
  EXPECT_EQ(inf->name, "w1");
  EXPECT_EQ(inf->config, fs::path("/i/config"));
  EXPECT_EQ(inf->work, fs::path("/i/work"));
  EXPECT_EQ(inf->queue, fs::path("/i/queue"));
  EXPECT_EQ(inf->etc, fs::path("/i/etc"));

  struct Case {
    std::string text, error;
  };
  for (const Case& c : {
           Case{"", "EOF while parsing a value"},
           Case{"name: a\nconfig: b\nwork: c\nqueue: d\netc: e\n---\nname: x\n", "more than one document"},
           Case{"name: a\nconfig: b\nwork: c\nqueue: d\n", "missing field `etc`"},
           Case{"name: a\nname: b\nconfig: b\nwork: c\nqueue: d\netc: e\n", "duplicate field `name`"},
       }) {
    auto result = parse(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    // Searched for as a part, so the message may say more around it, such as a position.
    EXPECT_NE(result.error().text.find(c.error), std::string::npos) << result.error().text;
  }
}

TEST(Inf, IsReadFromTheCurrentFolderOnlyWhenValid) {
  TempDir dir;
  // Declared after dir, so the working directory is left before the folder is removed.
  testing::ScopedCwd cwd(dir.path());
  EXPECT_FALSE(read_inf().has_value());
  write_file(dir / "inf", "name: w1\nconfig: c\nwork: w\nqueue: q\n");
  // The etc field is missing, so the file is there but gives no value. The next write completes
  // it, and read_inf sees that because it reads the file on each call.
  EXPECT_FALSE(read_inf().has_value());
  write_file(dir / "inf", "name: w1\nconfig: c\nwork: w\nqueue: q\netc: e\n");
  ASSERT_TRUE(read_inf().has_value());
  EXPECT_EQ(read_inf()->name, "w1");
}

} // namespace settings_test
} // namespace qx::common
