// The server configuration record: defaults and normalisations, the reader's texts, and the printed
// form with its masks.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "qx/storage/server_config.hpp"

namespace qx::storage {
namespace server_config_test {

// One line per key; a test replaces or adds lines by key.
const std::vector<std::pair<std::string, std::string>> base = {
    {"addresses", R"(["127.0.0.1:2457", "[::1]:2457"])"},
    {"internal_addresses", R"(["127.0.0.1:2458"])"},
    {"password", "{algorithm: argon2id, version: 19, memory_cost_mib: 19, time_cost: 2, parallelism_cost: 1, "
                 "kdf_len: 32}"},
    {"jwt", "{secret: s3cr3t-value, access_token_expiration: 3600}"},
    {"request_timeout", "60"},
    {"ssl_folder", "/etc/qx/ssl"},
    {"agent_addresses", R"(["127.0.0.1:2459"])"},
    {"unknown_top_level", "whatever"},
};

// Builds the YAML text from the base and the given lines, and reads it as a server configuration.
// Each extra line must be a complete "key: value" entry, since the text is split at line ends:
// nested values have to use the flow form with braces or brackets.
Result<Config> read(std::string_view extra) {
  // extra: "key: value" lines that replace the base's line of the same key.
  std::map<std::string, std::string> given;
  std::string rest(extra);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string line = rest.substr(0, nl);
    rest = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
    std::size_t colon = line.find(':');
    given[line.substr(0, colon)] = line.substr(colon + 1);
  }
  // A replaced key is left out of the base lines, not written twice. The given lines come last and
  // get no space of their own, because their values still carry it.
  std::string text;
  for (const auto& [key, value] : base)
    if (!given.contains(key))
      text += key + ": " + value + "\n";
  for (const auto& [key, value] : given)
    text += key + ":" + value + "\n";
  auto tree = objects::dxo::parse_yaml(text);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error().detail());
  return read_server_config(*tree);
}

// The message of a configuration that must be refused. If it is accepted after all, the
// expectation here fails and the empty text fails the caller's comparison as well.
std::string refusal(std::string_view extra) {
  auto r = read(extra);
  EXPECT_FALSE(r) << extra;
  return r ? std::string() : r.error().message();
}

// The base gives only the keys that are needed and one unknown key, which the reader must pass
// over at the top level. All other values seen here are the reader's defaults.
TEST(ServerConfig, ReadsAConfigurationWithItsDefaults) {
  auto r = read("");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->addresses.size(), 2u);
  EXPECT_EQ(r->check_frequency, 60);
  EXPECT_EQ(r->stuck_requested_timeout, 1800);
  EXPECT_EQ(r->max_functions_per_tick, 50);
  EXPECT_EQ(r->tick_timeout, 10);
  EXPECT_EQ(r->recovery_tick_timeout, 60);
  EXPECT_EQ(r->dispatch_grace, 120);
  EXPECT_EQ(r->max_pre_running_time, 600);
  // No limit is the default here, unlike the other times, which fall back to a number.
  EXPECT_FALSE(r->max_running_time);
  EXPECT_EQ(r->max_completion_time, 600);
  EXPECT_EQ(r->max_recoveries_per_tick, 50);
  EXPECT_EQ(r->sample_max_bytes, 64 * 1024 * 1024);
  EXPECT_EQ(r->sample_max_temp_bytes, 1024 * 1024 * 1024);
  // The base sets only the expiration of the access token; this one is the default.
  EXPECT_EQ(r->jwt.refresh_token_expiration, 36000);
  EXPECT_EQ(r->jwt.secret->expose(), "s3cr3t-value");
  EXPECT_TRUE(r->database.empty());
  EXPECT_FALSE(r->database_server);
  EXPECT_FALSE(r->storage);
  EXPECT_EQ(r->agent_addresses.authorities(), std::vector<std::string>{"127.0.0.1:2459"});
}

// For most of these keys zero and negative numbers mean "use the default", so -5 gives 60 and not
// an error. For max_running_time zero means no limit.
TEST(ServerConfig, PositiveOrDefaultKeysAndTheRunningTimeLimit) {
  EXPECT_EQ(read("check_frequency: 0\n")->check_frequency, 60);
  EXPECT_EQ(read("check_frequency: -5\n")->check_frequency, 60);
  EXPECT_EQ(read("check_frequency: 15\n")->check_frequency, 15);
  // Quoted numbers are read as numbers first, so '0' falls back to the default just as 0 does.
  EXPECT_EQ(read("dispatch_grace: '0'\n")->dispatch_grace, 120);
  // The text 'true' counts as 1, which is positive and therefore kept in place of the default 10.
  EXPECT_EQ(read("tick_timeout: 'true'\n")->tick_timeout, 1);
  EXPECT_FALSE(read("max_running_time: 0\n")->max_running_time);
  EXPECT_EQ(read("max_running_time: 30\n")->max_running_time, 30);
  EXPECT_EQ(read("sample_max_bytes: 0\n")->sample_max_bytes, 64 * 1024 * 1024);
  EXPECT_EQ(read("sample_max_bytes: 4096\n")->sample_max_bytes, 4096);
  EXPECT_EQ(read("sample_max_temp_bytes: -1\n")->sample_max_temp_bytes, 1024 * 1024 * 1024);
}

TEST(ServerConfig, ReadsEnumerationsAsTextOrOneKeyTable) {
  // An enumeration can be a plain text or a table whose single key is the variant. The spelling
  // differs between the types, "Collection" with a capital but "rbac" and "kubernetes" without,
  // and the case has to match: the next test has RBAC and function refused.
  auto r = read("security_mode: {rbac: ~}\ntransaction_by: Collection\norchestrator: kubernetes\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->security_mode, objects::SecurityMode::Rbac);
  EXPECT_EQ(r->transaction_by, objects::TransactionBy::Collection);
  EXPECT_EQ(r->orchestrator, objects::Orchestrator::Kubernetes);
}

TEST(ServerConfig, RefusesWithTheReadersTexts) {
  struct Case {
    std::string extra;
    std::string message;
  };
  // The messages are compared whole, as they have to lead the user to the entry: they carry the
  // full path of the key, with the index inside a list, as in addresses[0]. An unknown field
  // inside a database entry is refused, unlike an unknown key at the top level.
  const Case cases[] = {
      {"security_mode: RBAC\n", "enum SecurityMode does not have variant constructor RBAC for key `security_mode`"},
      {"transaction_by: function\n",
       "enum TransactionBy does not have variant constructor function for key `transaction_by`"},
      {"addresses: []\n", "the vector provided was empty, NonEmpty needs at least one element for key `addresses`"},
      {"addresses: 127.0.0.1:2457\n",
       "invalid type: string \"127.0.0.1:2457\", expected a sequence for key `addresses`"},
      {"addresses: [localhost:2457]\n", "invalid socket address syntax for key `addresses[0]`"},
      {"agent_addresses: []\n", "At least one authority is required for key `agent_addresses`"},
      {"database_server: null\n", "invalid type: null, expected struct ComponentConfigShape for key `database_server`"},
      {"storage: {mounts: [{id: m, path: /}]}\n", "missing configuration field \"storage.mounts[0].uri\""},
      {"jwt: 5\n", "invalid type: integer `5`, expected struct JwtConfig for key `jwt`"},
      {"request_timeout: abc\n", "invalid type: string \"abc\", expected an integer for key `request_timeout`"},
      {"database: {main: {postgres: {}, pools: {}}}\n",
       "unknown field `pools`, expected one of `postgres`, `schema`, `app_role`, `pool` for key `database.main`"},
      {"ssl_folder: [a]\n", "invalid type: sequence, expected a string for key `ssl_folder`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(c.extra), c.message) << c.extra;
  // Does not go through read(), whose base would fill in the missing keys. With several of them
  // missing, the error names addresses.
  auto tree = objects::dxo::parse_yaml("request_timeout: 60");
  auto missing = read_server_config(*tree);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing configuration field \"addresses\"");
}

TEST(ServerConfig, PrintsInDeclaredOrderWithSecretsMasked) {
  // Puts secrets into three places: the base's jwt secret, a storage option and a database
  // password. All of them must be masked in the default printed form.
  auto r = read("storage: {mounts: [{id: m, path: /, uri: 's3://bucket/', options: {secret_key: AKIA}}]}\n"
                "database: {main: {postgres: {password: pw}}}\n");
  ASSERT_TRUE(r) << r.error().message();
  std::string text = boost::json::serialize(config_to_json(*r));
  EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(text.find("AKIA"), std::string::npos);
  // Searched with its quotes, so that only a complete value matches and not two letters inside
  // another word.
  EXPECT_EQ(text.find("\"pw\""), std::string::npos);
  // rfind with position 0 can match only at the start, so this tests the prefix and with it the
  // order of the first keys.
  EXPECT_EQ(text.rfind(R"({"addresses":["127.0.0.1:2457","[::1]:2457"],"internal_addresses":["127.0.0.1:2458"],)"
                       R"("advertised_internal_host":null,"password":{"algorithm":"argon2id","version":19,)",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("jwt":{"secret":"***","access_token_expiration":3600,"refresh_token_expiration":36000})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("options":{"secret_key":"***"})"), std::string::npos);
  // The masked form keeps absent values and prints them as null, so a reader sees that the key
  // exists.
  EXPECT_NE(text.find(R"("max_running_time":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("transaction_by":"Function","orchestrator":"supervisor","security_mode":"simple",)"
                      R"("agent_addresses":["127.0.0.1:2459"],"aiagent_access_token_id":null})"),
            std::string::npos);

  // The revealed form is the one meant for reading back: the secrets are printed in clear and the
  // null entries are then removed from the tree in place.
  boost::json::value layer = config_to_json(*r, common::SecretForm::Revealed);
  drop_absent_keys(layer);
  std::string revealed = boost::json::serialize(layer);
  EXPECT_NE(revealed.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(revealed.find("null"), std::string::npos);
  EXPECT_EQ(revealed.rfind(R"({"addresses":)", 0), 0u);
  // In the masked form advertised_internal_host stands between these two keys as null; here it is
  // gone.
  EXPECT_NE(revealed.find(R"("internal_addresses":["127.0.0.1:2458"],"password":)"), std::string::npos);
}

TEST(ServerConfig, ReadsTheWrittenFormBack) {
  auto r = read("storage: {url: 'file:///data/'}\ndatabase_server: {postgres: {host: db}}\n");
  ASSERT_TRUE(r) << r.error().message();
  // Masked secrets would not survive the way back: "***" would be read as the secret itself, and
  // the comparison at the end would fail.
  boost::json::value layer = config_to_json(*r, common::SecretForm::Revealed);
  drop_absent_keys(layer);
  auto tree = objects::dxo::parse_json(boost::json::serialize(layer));
  ASSERT_TRUE(tree);
  auto again = read_server_config(*tree);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *r);
}

} // namespace server_config_test
} // namespace qx::storage

namespace qx::storage {
namespace server_config_test {

// The same round trip as through JSON, but with YAML text, where port 6000 and the text verify-ca
// must come back with their types and values intact.
TEST(ServerConfig, PrintsAsYamlThatReadsBack) {
  auto r = read("storage: {url: 'file:///data/'}\ndatabase: {main: {postgres: {port: 6000, ssl_mode: verify-ca}}}\n");
  ASSERT_TRUE(r) << r.error().message();
  std::string printed = objects::dxo::to_yaml_text(config_to_json(*r));
  // The mask has to be quoted, because a bare asterisk begins an alias in YAML.
  EXPECT_NE(printed.find("secret: \"***\""), std::string::npos) << printed;
  EXPECT_EQ(printed.find("s3cr3t-value"), std::string::npos);
  boost::json::value layer = config_to_json(*r, common::SecretForm::Revealed);
  // Needed before reading back: database_server is absent here, and the reader refuses a null for
  // it instead of taking it as absent.
  drop_absent_keys(layer);
  auto tree = objects::dxo::parse_yaml(objects::dxo::to_yaml_text(layer));
  ASSERT_TRUE(tree) << tree.error().detail();
  auto again = read_server_config(*tree);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *r);
}

} // namespace server_config_test
} // namespace qx::storage
