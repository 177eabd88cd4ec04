/*
 * Exercises configuration loading against real files, environment variables and an input stream,
 * then the launcher's printing and start-up paths on top of it. The fixture gives each test a
 * scratch tree and records each variable before changing it, so that the process state can be
 * rolled back. Tests write their sources, call the loader and compare either the resulting record
 * or the failure texts. The working folder and the environment belong to the whole process, so
 * these tests must not run concurrently in threads of one process.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qx/process/launcher.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace qx::process {
namespace config_loading_test {

// Each test runs in a folder of its own, with a home folder of its own and without any variable of
// the configuration prefix; everything is restored afterwards.
class ConfigLoading : public ::testing::Test {
protected:
  void SetUp() override {
    start_ = std::filesystem::current_path();
    // The process id and the test name keep parallel test processes from sharing a folder.
    root_ =
        std::filesystem::temp_directory_path() /
        fmt::format("qx-launcher-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an interrupted run could otherwise feed stale
    // files into this one.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "home" / ".quorilex");
    std::filesystem::current_path(root_ / "work");
    set_env("HOME", (root_ / "home").string());
    unset_env("CONTAINER_ROOT");
    // Names are gathered first and unset afterwards, because unsetenv changes the very array that
    // this loop walks.
    std::vector<std::string> prefixed;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string name(*entry);
      name = name.substr(0, name.find('='));
      // The loader accepts the prefix in any letter case, so the comparison is made on a
      // lower-cased copy. The original spelling is kept, since unsetenv needs the exact name.
      std::string lower = name;
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("apiserver_"))
        prefixed.push_back(name);
    }
    for (const std::string& name : prefixed)
      unset_env(name);
  }

  void TearDown() override {
    // Reverse order matters when a variable was changed several times. If it was unset, then "6",
    // then "6" again, undoing from the end finishes with the oldest entry and leaves it unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
    // The scratch tree can be removed only after leaving it, as the working folder lies inside.
    std::filesystem::current_path(start_);
    std::filesystem::remove_all(root_);
  }

  // Must run before the change it protects. The value is copied because the pointer from getenv
  // may become invalid at the next setenv or unsetenv.
  void remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  void set_env(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  // Parent folders are made on demand. The temporary stream is destroyed at the end of its
  // statement, so the text is flushed and the file closed before the caller goes on.
  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Builds the name from the account of the effective user id, as the per-user file differs from
  // machine to machine. An id without an account entry falls back to "unknown".
  static std::string user_file() {
    passwd* entry = ::getpwuid(::geteuid());
    return user_config_file_name(entry != nullptr ? entry->pw_name : "unknown");
  }

  // Standard input counts as a source only when a text is given, even an empty one. The stream
  // lives on this stack frame, which is enough because the loading finishes before the return.
  std::expected<storage::Config, LoadFailure> load(std::vector<std::filesystem::path> files = {},
                                                   std::optional<std::string> input = std::nullopt) {
    std::istringstream in(input.value_or(""));
    LoadRequest request{std::move(files), input.has_value(), &in, {}};
    return load_config(request);
  }

  std::filesystem::path start_;
  std::filesystem::path root_;
  // Changes in the order they were made; an empty optional means that the variable did not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConfigLoading, WithoutSourcesTheDefaultsLoad) {
  auto config = load();
  ASSERT_TRUE(config) << config.error().logged;
  storage::Config defaults = default_config();
  ASSERT_TRUE(config->jwt.secret);
  EXPECT_EQ(config->jwt.secret->expose().size(), 26u);
  // With no secret configured, the loaded one is checked for its length of 26 and then copied
  // over, so that the comparison covers the remaining fields.
  defaults.jwt.secret = config->jwt.secret;
  EXPECT_EQ(*config, defaults);
  EXPECT_EQ(std::filesystem::current_path(), root_ / "work");
}

// From lowest to highest the layers are config.yaml, the per-user file, the file in the home
// folder, the explicit files in the given order, the environment and standard input. Each sets
// request_timeout to its own number, so the result tells which layer won.
TEST_F(ConfigLoading, EachLayerOverridesTheOneBelow) {
  write(root_ / "work" / "config.yaml", "request_timeout: 1\ncheck_frequency: 11\n");
  write(root_ / "work" / user_file(), "request_timeout: 2\n");
  write(root_ / "home" / ".quorilex" / "apiserver.yaml", "request_timeout: 3\ntick_timeout: 33\n");
  write(root_ / "work" / "a.yaml", "request_timeout: 4\n");
  write(root_ / "work" / "b.yaml", "request_timeout: 5\n");

  struct Case {
    std::vector<std::filesystem::path> files;
    std::optional<std::string> env;
    std::optional<std::string> input;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {{"a.yaml", "b.yaml"}, "6", "request_timeout: 7", 7},
      {{"a.yaml", "b.yaml"}, "6", std::nullopt, 6},
      {{"a.yaml", "b.yaml"}, std::nullopt, std::nullopt, 5},
      {{"b.yaml", "a.yaml"}, std::nullopt, std::nullopt, 4},
      {{}, std::nullopt, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    // The variable outlives a loop pass, so a case without it has to unset what an earlier case
    // left behind.
    if (c.env)
      set_env("APISERVER_REQUEST_TIMEOUT", *c.env);
    else
      unset_env("APISERVER_REQUEST_TIMEOUT");
    auto config = load(c.files, c.input);
    ASSERT_TRUE(config) << config.error().logged;
    EXPECT_EQ(config->request_timeout, c.expected);
    // These two keys appear in one lower layer each, which shows that a higher layer replaces
    // single keys and not the whole record.
    EXPECT_EQ(config->check_frequency, 11);
    EXPECT_EQ(config->tick_timeout, 33);
  }
  // Removing the layers from the top down uncovers the next one: 3 gives way to 2, then to 1.
  std::filesystem::remove(root_ / "home" / ".quorilex" / "apiserver.yaml");
  EXPECT_EQ(load()->request_timeout, 2);
  std::filesystem::remove(root_ / "work" / user_file());
  EXPECT_EQ(load()->request_timeout, 1);
}

// Names match in any letter case, and an empty value still overrides the default.
// APISERVER_JWT_SECRET does not reach the secret inside the jwt section, because the environment
// sets top-level keys only.
TEST_F(ConfigLoading, EnvironmentReachesTopLevelKeysOnly) {
  set_env("apiserver_Request_Timeout", "30");
  set_env("APISERVER_JWT_SECRET", "not-the-secret");
  set_env("APISERVER_SSL_FOLDER", "");
  set_env("APISERVER_SECURITY_MODE", "rbac");
  auto config = load();
  ASSERT_TRUE(config) << config.error().logged;
  EXPECT_EQ(config->request_timeout, 30);
  EXPECT_NE(config->jwt.secret->expose(), "not-the-secret");
  EXPECT_EQ(config->ssl_folder, "");
  EXPECT_EQ(config->security_mode, objects::SecurityMode::Rbac);
}

// Standard input brings a jwt section without a secret, and the secret from the file must survive.
// Likewise the file sets only time_cost, so the algorithm keeps its default.
TEST_F(ConfigLoading, NestedSectionsMergeKeyByKey) {
  write(root_ / "work" / "config.yaml", "jwt: {secret: file-secret}\npassword: {time_cost: 9}\n");
  auto config = load({}, "jwt: {access_token_expiration: 5}\n");
  ASSERT_TRUE(config) << config.error().logged;
  EXPECT_EQ(config->jwt.secret->expose(), "file-secret");
  EXPECT_EQ(config->jwt.access_token_expiration, 5);
  EXPECT_EQ(config->password.time_cost, 9u);
  EXPECT_EQ(config->password.algorithm, "argon2id");
}

// Only files named explicitly get the replacement; config.yaml and standard input keep the
// placeholder as literal text. An unset variable leaves its placeholder standing rather than
// turning it into an empty string.
TEST_F(ConfigLoading, ExplicitFilesReplaceEnvironmentPlaceholders) {
  set_env("QX_TEST_PORT_VALUE", "2600");
  unset_env("QX_TEST_UNSET_VALUE");
  write(root_ / "work" / "a.yaml", "addresses: [\"127.0.0.1:${env:QX_TEST_PORT_VALUE}\"]\n"
                                   "advertised_internal_host: \"${env:QX_TEST_UNSET_VALUE}\"\n");
  auto config = load({"a.yaml"});
  ASSERT_TRUE(config) << config.error().logged;
  // The port can be read as a number only if the replacement happens before the address is parsed.
  EXPECT_EQ(config->addresses.addresses().front().port(), 2600);
  EXPECT_EQ(config->advertised_internal_host, "${env:QX_TEST_UNSET_VALUE}");

  write(root_ / "work" / "config.yaml", "advertised_internal_host: \"${env:QX_TEST_PORT_VALUE}\"\n");
  config = load({}, "resources_folder: \"${env:QX_TEST_PORT_VALUE}\"\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->advertised_internal_host, "${env:QX_TEST_PORT_VALUE}");
  EXPECT_EQ(config->resources_folder, "${env:QX_TEST_PORT_VALUE}");
}

// The replacement is a single pass: QX_TEST_B yields the text "${env:QX_TEST_A}", which is not
// expanded again. A placeholder without its closing brace, or with a name that cannot be looked
// up, stays unchanged.
TEST_F(ConfigLoading, PlaceholderTexts) {
  set_env("QX_TEST_A", "alpha");
  set_env("QX_TEST_B", "${env:QX_TEST_A}");
  unset_env("QX_TEST_NONE");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x ${env:QX_TEST_A} y", "x alpha y"},
      {"${env:QX_TEST_NONE}", "${env:QX_TEST_NONE}"},
      {"${env:QX_TEST_B}", "${env:QX_TEST_A}"},
      {"${env:QX_TEST_A}${env:QX_TEST_A", "alpha${env:QX_TEST_A"},
      {"a ${env:A with no brace } b", "a ${env:A with no brace } b"},
      {"${env:QX_TEST_A", "${env:QX_TEST_A"},
      {"plain", "plain"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(replace_env_placeholders(text), expected) << text;
}

// The part of the account name from the dot on is dropped, and a space turns into a hyphen.
TEST_F(ConfigLoading, UserFileNames) {
  EXPECT_EQ(user_config_file_name("ann"), "config_ann.yaml");
  EXPECT_EQ(user_config_file_name("ann.lee"), "config_ann.yaml");
  EXPECT_EQ(user_config_file_name("ann lee"), "config_ann-lee.yaml");
}

// Each failure carries a detailed text for the log and a fixed text for the stop. The first is
// compared by its beginning, since its remainder can depend on the parser or the value. An empty
// config_yaml means that no such file is written.
TEST_F(ConfigLoading, FailuresCarryTheirTexts) {
  struct Case {
    std::string config_yaml;
    std::vector<std::filesystem::path> files;
    std::optional<std::string> input;
    std::string logged_prefix;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {"",
       {"missing.yaml"},
       std::nullopt,
       "Failed to read config file 'missing.yaml': No such file or directory",
       "Exiting due to configuration read failure."},
      {"request_timeout: [1\n",
       {},
       std::nullopt,
       "Failed to build config: ",
       "Exiting due to configuration builder failure."},
      {"- 1\n", {}, std::nullopt, "Failed to build config: ", "Exiting due to configuration builder failure."},
      {"",
       {},
       std::string("\xff\xfe"),
       "Failed to read stdin config: stream did not contain valid UTF-8",
       "Exiting due to configuration ingestion failure."},
      {"addresses: []\n",
       {},
       std::nullopt,
       "Failed to deserialize config: the vector provided was empty, NonEmpty needs at least one element",
       "Exiting due to configuration deserialization failure."},
      {"",
       {},
       std::string("agent_addresses: []\n"),
       "Failed to deserialize config: ",
       "Exiting due to configuration deserialization failure."},
      {"jwt: null\n",
       {},
       std::nullopt,
       "Failed to deserialize config: ",
       "Exiting due to configuration deserialization failure."},
  };
  for (const Case& c : cases) {
    // Otherwise the broken file of one case would make the next one fail for the wrong reason.
    std::filesystem::remove(root_ / "work" / "config.yaml");
    if (!c.config_yaml.empty())
      write(root_ / "work" / "config.yaml", c.config_yaml);
    auto config = load(c.files, c.input);
    ASSERT_FALSE(config) << c.config_yaml;
    EXPECT_TRUE(config.error().logged.starts_with(c.logged_prefix)) << config.error().logged;
    EXPECT_EQ(config.error().stop, c.stop);
    // The working folder has to be restored on the failing paths too.
    EXPECT_EQ(std::filesystem::current_path(), root_ / "work");
  }
}

// After merging, the message must still say which layer supplied the bad value. The endings check
// the full key path, with list positions counted from 0 as in "storage.mounts[0].uri", followed by
// the file path, the environment or standard input.
TEST_F(ConfigLoading, ReadFailuresNameTheSourceOfTheValue) {
  const auto file = root_ / "work" / "config.yaml";
  struct Case {
    std::string config_yaml;
    std::optional<std::string> environment; // APISERVER_CHECK_FREQUENCY
    std::optional<std::string> input;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {"request_timeout: soon\n", std::nullopt, std::nullopt, " for key `request_timeout` in " + file.string()},
      {"storage:\n  mounts:\n    - {id: r, path: /, uri: [x]}\n", std::nullopt, std::nullopt,
       " for key `storage.mounts[0].uri` in " + file.string()},
      {"addresses: []\n", std::nullopt, std::nullopt, " for key `addresses` in " + file.string()},
      {"", std::string("often"), std::nullopt, " for key `check_frequency` in the environment"},
      {"", std::nullopt, std::string("security_mode: RBAC\n"), " for key `security_mode` in the standard input"},
  };
  for (const Case& c : cases) {
    // Each case has exactly one faulty source, so whatever the previous case set up is cleared
    // first.
    std::filesystem::remove(file);
    if (!c.config_yaml.empty())
      write(file, c.config_yaml);
    if (c.environment)
      set_env("APISERVER_CHECK_FREQUENCY", *c.environment);
    else
      unset_env("APISERVER_CHECK_FREQUENCY");
    auto config = load({}, c.input);
    ASSERT_FALSE(config) << c.ending;
    EXPECT_TRUE(config.error().logged.starts_with("Failed to deserialize config: ")) << config.error().logged;
    EXPECT_TRUE(config.error().logged.ends_with(c.ending)) << config.error().logged;
  }
  unset_env("APISERVER_CHECK_FREQUENCY");
}

// Neither unknown keys nor these out-of-range numbers are errors: a max_running_time of 0 ends up
// absent, and a check_frequency of -5 becomes 60.
TEST_F(ConfigLoading, KeysTheRecordDoesNotKnowAreIgnored) {
  write(root_ / "work" / "config.yaml", "no_such_key: 1\nmax_running_time: 0\ncheck_frequency: -5\n");
  auto config = load();
  ASSERT_TRUE(config) << config.error().logged;
  EXPECT_EQ(config->max_running_time, std::nullopt);
  EXPECT_EQ(config->check_frequency, 60);
}

// A missing idle_timeout and an explicit null differ: the first gets the default of 60, the second
// stays empty.
TEST_F(ConfigLoading, DatabaseEntryDefaults) {
  auto config = load({}, "database:\n  catalog:\n    postgres: {host: db, database: qx}\n"
                         "  other:\n    postgres: {host: db}\n    pool: {idle_timeout: null}\n");
  ASSERT_TRUE(config) << config.error().logged;
  const common::DbConfig& entry = config->database.at("catalog");
  EXPECT_EQ(entry.postgres.port, 5432);
  EXPECT_EQ(entry.postgres.ssl_mode, objects::PgSslModeConfig::Prefer);
  EXPECT_EQ(entry.pool.min_connections, 1u);
  EXPECT_EQ(entry.pool.max_connections, 10u);
  EXPECT_EQ(entry.pool.acquire_timeout, 30u);
  EXPECT_EQ(entry.pool.max_lifetime, 3600u);
  EXPECT_EQ(entry.pool.idle_timeout, 60u);
  EXPECT_EQ(config->database.at("other").pool.idle_timeout, std::nullopt);
  const std::string printed = printed_config("Current", *config);
  // The empty value must be printed as null; if the line were left out, loading the printed text
  // again would bring back 60.
  EXPECT_NE(printed.find("idle_timeout: null"), std::string::npos) << printed;
}

// The inf file in the starting folder points to the instance folder, and the relative name
// extra.yaml is found there. No config.yaml exists in the starting folder, so 21 can come only
// from the instance.
TEST_F(ConfigLoading, TheInstanceFolderIsTheWorkingFolderWhileLoading) {
  write(root_ / "instance" / "config.yaml", "request_timeout: 21\n");
  write(root_ / "instance" / "extra.yaml", "tick_timeout: 22\n");
  write(root_ / "work" / "inf",
        fmt::format("name: test\nconfig: {}\nwork: {}\nqueue: {}\netc: {}\n", (root_ / "instance").string(),
                    root_.string(), root_.string(), root_.string()));
  auto config = load({"extra.yaml"});
  ASSERT_TRUE(config) << config.error().logged;
  EXPECT_EQ(config->request_timeout, 21);
  EXPECT_EQ(config->tick_timeout, 22);
  // The move to the instance folder must not outlast the call.
  EXPECT_EQ(std::filesystem::current_path(), root_ / "work");
}

TEST_F(ConfigLoading, ServerRuntimeBlocksOnTheStartupAndReturnsItsIndex) {
  write(root_ / "work" / "config.yaml", "request_timeout: 9\n");
  CliParser cli;
  cli.params.etc = "etc-folder";
  Params seen;
  std::int64_t timeout = 0;
  // The coroutine writes to these locals by reference, possibly on another thread. Reading them
  // after the call is sound because the launcher joins its threads before it returns.
  Startup startup = [&](Params params, storage::Config config) -> boost::asio::awaitable<int> {
    seen = std::move(params);
    timeout = config.request_timeout;
    co_return 8;
  };
  // The raw index comes back here; mapping 8 to exit status 205 happens later, in the caller that
  // ends the process.
  EXPECT_EQ(launcher_block_on_server(cli, startup), 8);
  EXPECT_EQ(seen.etc, "etc-folder");
  EXPECT_EQ(timeout, 9);
}

TEST_F(ConfigLoading, PrintingTheDefaultsReadsNoSource) {
  // The file is invalid YAML on purpose, so any attempt to load it would fail the test.
  write(root_ / "work" / "config.yaml", "request_timeout: [broken\n");
  CliParser cli;
  cli.config = ConfigPrint::Default;
  bool started = false;
  Startup startup = [&](Params, storage::Config) -> boost::asio::awaitable<int> {
    started = true;
    co_return 1;
  };
  ::testing::internal::CaptureStdout();
  int index = launcher_block_on_server(cli, startup);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(index, 0);
  EXPECT_FALSE(started);
  EXPECT_TRUE(out.starts_with("\n# Default configuration for apiserver\n")) << out;
}

// The printed text must merge the file and the environment, while the secret from the file must
// not appear in it.
TEST_F(ConfigLoading, PrintingTheCurrentConfigurationLoadsEverySource) {
  write(root_ / "work" / "config.yaml", "request_timeout: 17\njwt: {secret: file-secret}\n");
  set_env("APISERVER_TICK_TIMEOUT", "23");
  CliParser cli;
  cli.config = ConfigPrint::Current;
  // Yields 1, so an index of 0 below shows that printing returned before the start-up.
  Startup startup = [](Params, storage::Config) -> boost::asio::awaitable<int> { co_return 1; };
  ::testing::internal::CaptureStdout();
  int index = launcher_block_on_server(cli, startup);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(out.starts_with("\n# Current configuration for apiserver\n")) << out;
  EXPECT_NE(out.find("request_timeout: 17\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tick_timeout: 23\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("file-secret"), std::string::npos) << out;
}

TEST_F(ConfigLoading, AStartupThatThrowsCountsAsAFailedStartup) {
  CliParser cli;
  Startup startup = [](Params, storage::Config) -> boost::asio::awaitable<int> {
    throw std::runtime_error("boom");
    // Not reached, but the keyword makes the lambda a coroutine. Without it the exception would
    // leave the call itself instead of being delivered to the completion handler.
    co_return 0;
  };
  // 4 is the index that the launcher starts with and keeps when no result arrives.
  EXPECT_EQ(launcher_block_on_server(cli, startup), 4);
}

// With CONTAINER_ROOT set and a resolver given, the file's text is replaced by what the resolver
// returns. The result is "resolved" and not 2600, so the plain environment replacement did not
// decide the value.
TEST_F(ConfigLoading, ContainerPlaceholdersGoThroughTheResolver) {
  set_env("CONTAINER_ROOT", "/container");
  set_env("QX_TEST_PORT_VALUE", "2600");
  write(root_ / "work" / "a.yaml", "advertised_internal_host: \"${env:QX_TEST_PORT_VALUE}\"\n");
  std::istringstream in;
  std::string label;
  LoadRequest request{{"a.yaml"}, false, &in, [&](std::string_view given_label, std::string_view) {
                        // The label is copied into a string because it is compared after the call,
                        // when the view may no longer be valid.
                        label = given_label;
                        return std::expected<std::string, std::string>("advertised_internal_host: resolved\n");
                      }};
  auto config = load_config(request);
  ASSERT_TRUE(config) << config.error().logged;
  EXPECT_EQ(label, "<config>");
  EXPECT_EQ(config->advertised_internal_host, "resolved");

  // The resolver's refusal stops the loading, naming the file.
  request.resolver = [](std::string_view, std::string_view) {
    return std::expected<std::string, std::string>(std::unexpected("Environment variable 'X' not found."));
  };
  config = load_config(request);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().stop, "Exiting due to configuration placeholder resolution failure.");
  EXPECT_EQ(config.error().logged,
            "Failed to resolve placeholders in config file 'a.yaml': Environment variable 'X' not found.");
}

} // namespace config_loading_test
} // namespace qx::process
