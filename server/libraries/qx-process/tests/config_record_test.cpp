/*
 * Exercises the server configuration record through its whole life: default values, printed form,
 * turning the storage section into mounts, error conversion, and laying command line parameters
 * over the record. A test starts from default_config() or from YAML text, changes the fields it
 * cares about, and passes the record to printed_config, resolve_mount_root or resolve_config.
 * Those last two return either a value or an error, so the tests assert which one they got before
 * dereferencing it. Each test builds its own record, so the tests can run in any order. The final
 * test is separate and covers the mapping from exit index to process status.
 */
#include <gtest/gtest.h>

#include "qx/objects/dxo/tree.hpp"
#include "qx/process/launcher.hpp"

namespace qx::process {
namespace config_record_test {

// Uses EXPECT because gtest's ASSERT macros return without a value, which does not compile in a
// function that returns a Config. The text must therefore be valid: a failed check is recorded,
// but the function still goes on to dereference the result.
storage::Config read_yaml(std::string_view text) {
  auto tree = objects::dxo::parse_yaml(text);
  EXPECT_TRUE(tree.has_value());
  auto config = storage::read_server_config(*tree);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
  return std::move(*config);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(ServerConfigRecord, DefaultsDifferOnlyInTheirSecret) {
  storage::Config a = default_config();
  storage::Config b = default_config();
  ASSERT_TRUE(a.jwt.secret && b.jwt.secret);
  EXPECT_NE(a.jwt.secret->expose(), b.jwt.secret->expose());
  EXPECT_EQ(a.jwt.secret->expose().size(), 26u);
  // Copying the secret across removes the one expected difference, so the whole-record comparison
  // below covers every field that operator== compares, including ones not listed here.
  b.jwt.secret = a.jwt.secret;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.request_timeout, 60);
  EXPECT_EQ(a.check_frequency, 60);
  EXPECT_EQ(a.stuck_requested_timeout, 1800);
  EXPECT_EQ(a.max_running_time, std::nullopt);
  EXPECT_EQ(a.jwt.access_token_expiration, 3600);
  EXPECT_EQ(a.jwt.refresh_token_expiration, 36000);
  EXPECT_EQ(a.password.algorithm, "argon2id");
  EXPECT_EQ(a.password.version, 19u);
  EXPECT_EQ(a.transaction_by, objects::TransactionBy::Collection);
  EXPECT_EQ(a.orchestrator, objects::Orchestrator::Supervisor);
  EXPECT_EQ(a.security_mode, objects::SecurityMode::Simple);
  // By default the storage section is present but holds a value-initialised StorageConfig, which
  // is different from having no section (nullopt).
  ASSERT_TRUE(a.storage);
  EXPECT_EQ(*a.storage, storage::StorageConfig{});
}

TEST(ServerConfigRecord, PrintedDefaultsAreFramedAndMasked) {
  const std::string first = printed_config("Default", default_config());
  // The second record gets a different generated secret, so identical text shows that the secret's
  // value does not reach the output.
  EXPECT_EQ(first, printed_config("Default", default_config()));
  const std::string dashes = "#" + std::string(44, '-') + "\n";
  EXPECT_TRUE(
      first.starts_with("\n# Default configuration for apiserver\n" + dashes + "addresses:\n  - 0.0.0.0:2457\n"))
      << first;
  EXPECT_TRUE(first.ends_with("\n" + dashes + "\n")) << first;
  // Unset values are printed rather than left out: an absent max_running_time appears as 0, an
  // absent database_server as null, and an empty database as {}.
  for (std::string_view line :
       {"secret: \"***\"\n", "max_running_time: 0\n", "request_timeout: 60\n", "database_server: null\n",
        "database: {}\n", "transaction_by: Collection\n", "agent_addresses:\n  - 127.0.0.1:2459\n",
        "resources_folder: null\n", "aiagent_access_token_id: 000000000000000000000a3000\n"})
    EXPECT_TRUE(contains(first, line)) << line << " in\n" << first;
  const std::vector<std::string_view> order = {
      "addresses:",       "internal_addresses:", "advertised_internal_host:", "password:",   "jwt:",
      "request_timeout:", "check_frequency:",    "max_running_time:",         "ssl_folder:", "database:",
      "storage:",         "security_mode:",      "agent_addresses:"};
  // Each search starts where the previous key was found, so a key printed too early is missed and
  // the assertion fails. Other keys may stand in between; only the relative order matters.
  std::size_t at = 0;
  for (std::string_view key : order) {
    std::size_t found = first.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST(ServerConfigRecord, PrintedConfigurationMasksEverySecret) {
  // Puts a distinct marker in each place that should be masked: the JWT secret, both database
  // passwords, the three PEM fields and a mount option. A failure then names the one that leaked
  // into the text.
  storage::Config config = read_yaml(R"(
addresses: ["[::1]:2457"]
internal_addresses: ["0.0.0.0:2458"]
password: {algorithm: argon2id, version: 19, memory_cost_mib: 19, time_cost: 2, parallelism_cost: 1, kdf_len: 32}
jwt: {secret: top-secret, access_token_expiration: 3600}
request_timeout: 60
ssl_folder: ""
agent_addresses: ["127.0.0.1:2459"]
max_running_time: 30
database:
  catalog:
    postgres:
      host: db
      password: pg-password
      ssl_root_cert_pem: root-pem
      ssl_client_cert_pem: client-pem
      ssl_client_key_pem: key-pem
      options: {search_path: app_schema}
database_server:
  postgres: {host: db, password: server-password}
storage:
  mounts:
    - {id: root, path: /, uri: "s3://bucket/", options: {access_key: cloud-key}}
)");
  const std::string printed = printed_config("Current", config);
  for (std::string_view secret :
       {"top-secret", "pg-password", "root-pem", "client-pem", "key-pem", "server-password", "cloud-key"})
    EXPECT_FALSE(contains(printed, secret)) << secret << " in\n" << printed;
  // Server options show their names only; an entry without them prints an empty map.
  EXPECT_FALSE(contains(printed, "app_schema")) << printed;
  EXPECT_TRUE(contains(printed, "search_path: \"***\"\n")) << printed;
  EXPECT_TRUE(contains(printed, "options: {}\n")) << printed;
  EXPECT_TRUE(contains(printed, "# Current configuration for apiserver\n"));
  EXPECT_TRUE(contains(printed, "  - \"[::1]:2457\"\n")) << printed;
  EXPECT_TRUE(contains(printed, "max_running_time: 30\n"));
  // Neither ssl_mode nor idle_timeout is in the YAML above, so these lines show that defaults are
  // printed along with the configured values.
  EXPECT_TRUE(contains(printed, "ssl_mode: prefer\n"));
  EXPECT_TRUE(contains(printed, "idle_timeout: 60\n"));
}

TEST(ServerConfigRecord, StorageChecks) {
  // An empty error means the case must resolve, and only then is uri compared; failing cases leave
  // it blank.
  struct Case {
    std::string_view yaml;
    std::optional<ConfigError::Variant> error;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {"storage: {}", ConfigError::Variant::MissingStorageConfig, ""},
      {"storage: null", ConfigError::Variant::MissingStorage, ""},
      {"storage: {url: 'file:///data', mounts: []}", ConfigError::Variant::DoubleStorageConfig, ""},
      {"storage: {mounts: []}", ConfigError::Variant::MissingStorage, ""},
      {"storage: {url: 'file:///C:/data'}", std::nullopt, "file:///C:/data/"},
      {"storage: {url: 'file:///data/'}", std::nullopt, "file:///data/"},
      {"storage: {url: 'nothing'}", ConfigError::Variant::InvalidMountDefinition, ""},
  };
  for (const Case& c : cases) {
    storage::Config config = default_config();
    auto tree = objects::dxo::parse_yaml(c.yaml);
    ASSERT_TRUE(tree);
    // Reads just the value of the single top-level key. The optional type lets "storage: null"
    // arrive as nullopt instead of failing to read.
    auto storage = objects::dxo::config_read<std::optional<storage::StorageConfig>>(tree->items[0]);
    ASSERT_TRUE(storage) << c.yaml;
    config.storage = *storage;
    auto mounts = resolve_mount_root(config);
    if (c.error) {
      ASSERT_FALSE(mounts) << c.yaml;
      EXPECT_EQ(mounts.error().variant, *c.error) << c.yaml;
    } else {
      ASSERT_TRUE(mounts) << c.yaml << ": " << mounts.error().message();
      ASSERT_EQ(mounts->size(), 1u);
      EXPECT_EQ((*mounts)[0].id, "QXS_MOUNT_ROOT");
      EXPECT_EQ((*mounts)[0].path, "/");
      EXPECT_EQ((*mounts)[0].uri, c.uri);
    }
  }
}

TEST(ServerConfigRecord, AnInvalidMountDefinitionCarriesTheStorageError) {
  storage::Config config = default_config();
  config.storage = storage::StorageConfig{"nothing", std::nullopt};
  auto mounts = resolve_mount_root(config);
  ASSERT_FALSE(mounts);
  const ConfigError& error = mounts.error();
  // Must be an ASSERT, since the pointer is dereferenced on the next line.
  ASSERT_NE(error.source(), nullptr);
  const std::string storage_debug = error.source()->debug();
  EXPECT_EQ(error.debug(), "InvalidMountDefinition(" + storage_debug + ")");
  EXPECT_EQ(error.message(), "The url specified in storage.url is wrong: " + error.source()->message());
  EXPECT_NE(storage_debug.find("nothing"), std::string::npos) << storage_debug;
  // Converts a copy, because error is a const reference into mounts. The storage error's debug
  // text has to survive the conversion to QxError.
  QxError converted = ConfigError(error);
  EXPECT_NE(converted.debug().find(storage_debug), std::string::npos);

  // Without a source, debug() lists the text fields that are set, quoted and in order; with none
  // set it prints the bare variant name.
  EXPECT_EQ((ConfigError{ConfigError::Variant::UnresolvableAdvertisedHost, "h", "gone", {}}).debug(),
            R"(UnresolvableAdvertisedHost("h", "gone"))");
  EXPECT_EQ((ConfigError{ConfigError::Variant::MissingStorage, {}, {}, {}}).debug(), "MissingStorage");
}

TEST(ServerConfigRecord, ConfigErrorsBecomeInputErrors) {
  QxError error = ConfigError{ConfigError::Variant::MissingStorageConfig, {}, {}, {}};
  EXPECT_EQ(error.domain(), "ConfigError");
  EXPECT_EQ(error.code(), "ConfigError::0006");
  EXPECT_EQ(error.api_error().kind(), ApiError::Kind::InputError);
  EXPECT_EQ(error.message(), "Neither storage.url nor storage.mounts has been configured.");
  EXPECT_EQ((ConfigError{ConfigError::Variant::MissingJWTSecret, {}, {}, {}}).message(),
            "No JWT Secret was specified.");
  // With no source error attached, the text field supplies the end of the message; with one, the
  // source's own message does.
  EXPECT_EQ((ConfigError{ConfigError::Variant::InvalidMountDefinition, {}, "bad", {}}).message(),
            "The url specified in storage.url is wrong: bad");
  EXPECT_EQ((ConfigError{ConfigError::Variant::UnresolvableAdvertisedHost, "h", "gone", {}}).message(),
            "Could not resolve the advertised internal host 'h': gone");
}

TEST(ServerConfigRecord, ResolvingLaysTheParametersOverTheRecord) {
  storage::Config config = default_config();
  config.storage = storage::StorageConfig{"file:///data", std::nullopt};
  // Zero and negative timeouts are not kept: this 0 resolves to 60, and the tick_timeout of -3
  // below resolves to 10.
  config.request_timeout = 0;
  Params params;
  params.tick_timeout = -3;
  params.check_frequency = 7;
  params.max_running_time = 0;
  params.jwt_secret = "from-cli";
  params.access_jwt_expiration = 100;
  params.security_mode = objects::SecurityMode::Rbac;
  auto resolved = resolve_config(config, params);
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->config.request_timeout, 60);
  EXPECT_EQ(resolved->config.tick_timeout, 10);
  EXPECT_EQ(resolved->config.check_frequency, 7);
  // A max_running_time of 0 resolves to nullopt, the same state that the printed form shows as 0.
  EXPECT_EQ(resolved->config.max_running_time, std::nullopt);
  EXPECT_EQ(resolved->config.jwt.secret->expose(), "from-cli");
  // The refresh lifetime follows the overridden access lifetime: 100 gives 1000, the same tenfold
  // ratio as the defaults 3600 and 36000. The record's default of 36000 does not win.
  EXPECT_EQ(resolved->config.jwt.refresh_lifetime(), 1000);
  EXPECT_EQ(resolved->config.security_mode, objects::SecurityMode::Rbac);
  EXPECT_EQ(resolved->mounts.size(), 1u);

  params = Params{};
  params.max_running_time = 30;
  // The record still holds 0 from above, so neither source offers a usable timeout and the result
  // is 60 again.
  params.request_timeout = -1;
  resolved = resolve_config(config, params);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->config.max_running_time, 30);
  EXPECT_EQ(resolved->config.request_timeout, 60);

  // Storage is still valid here, so the missing secret is the one reason left for resolving to
  // fail.
  config.jwt.secret.reset();
  auto missing = resolve_config(config, Params{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "ConfigError::0001");

  params = Params{};
  params.storage_url = "file:///elsewhere";
  params.jwt_secret = "s";
  // A location on the command line replaces the configured mounts: no double configuration.
  auto both = default_config();
  both.storage = storage::StorageConfig{std::nullopt, std::vector<storage::MountDef>{}};
  auto overridden = resolve_config(both, params);
  ASSERT_TRUE(overridden) << overridden.error().message();
  ASSERT_EQ(overridden->mounts.size(), 1u);
  // Both in the configuration itself still are one.
  auto configured = default_config();
  configured.storage = storage::StorageConfig{std::string("file:///here"), std::vector<storage::MountDef>{}};
  // Sets no storage_url, so the url and the empty mounts list both remain in the record and clash.
  Params secret_only;
  secret_only.jwt_secret = "s";
  auto double_config = resolve_config(configured, secret_only);
  ASSERT_FALSE(double_config);
  EXPECT_EQ(double_config.error().message(), "Both storage.url and storage.mounts have been configured.");
}

TEST(ServerRuntime, ExitIndexToStatus) {
  // Indexes 0 to 3 are their own status; from 4 on the status is the index plus 197, so 4 gives
  // 201 and 8 gives 205.
  const std::vector<std::pair<int, int>> cases = {{0, 0},   {1, 1},   {2, 2},   {3, 3},  {4, 201},
                                                  {5, 202}, {6, 203}, {7, 204}, {8, 205}};
  for (auto [index, status] : cases)
    EXPECT_EQ(exit_status_of(index), status) << index;
}

} // namespace config_record_test
} // namespace qx::process
