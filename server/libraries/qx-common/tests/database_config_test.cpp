// Database entries of the configuration: defaults, the lenient and the exact readings, refusals
// with their texts, and the masks of the printed form.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "qx/common/database_config.hpp"

namespace qx::common {
namespace database_config_test {

using objects::dxo::parse_yaml;

// Reads one entry the way the tests need it: text to tree, then tree to `DbConfig`. The YAML
// itself must parse, since the tree is dereferenced even after a failed expectation; refusals are
// expected from the second step.
ConfigResult<DbConfig> entry(std::string_view yaml) {
  auto tree = parse_yaml(yaml);
  EXPECT_TRUE(tree) << yaml;
  return objects::dxo::config_read<DbConfig>(*tree);
}

// An entry that is wrongly accepted gives an empty text, so the comparison in the caller fails as
// well and no missing error is read.
std::string refusal(std::string_view yaml) {
  auto r = entry(yaml);
  EXPECT_FALSE(r) << yaml;
  return r ? std::string() : r.error().text();
}

TEST(DatabaseConfig, AnEmptyPostgresTableTakesEveryDefault) {
  auto r = entry("postgres: {}");
  ASSERT_TRUE(r) << r.error().text();
  // Comparing with a default-built struct shows that reading adds nothing of its own; the lines
  // below pin the values, so a changed default in the struct is noticed too.
  EXPECT_EQ(r->postgres, PostgresConfig{});
  EXPECT_EQ(r->postgres.host, "localhost");
  EXPECT_EQ(r->postgres.port, 5432);
  EXPECT_EQ(r->postgres.ssl_mode, PgSslModeConfig::Prefer);
  EXPECT_EQ(r->postgres.log_statements, LogLevel::Off);
  EXPECT_EQ(r->postgres.log_slow_statements, LogLevel::Warn);
  EXPECT_EQ(r->postgres.log_slow_statements_threshold.value, 5u);
  // The entry has no `pool` key at all, and still every pool setting has its default.
  const PoolConfig& pool = r->pool;
  EXPECT_EQ(pool.min_connections, 1u);
  EXPECT_EQ(pool.max_connections, 10u);
  EXPECT_EQ(pool.acquire_timeout, 30u);
  EXPECT_EQ(pool.max_lifetime, 3600u);
  EXPECT_EQ(pool.idle_timeout, 60u);
  EXPECT_TRUE(pool.test_before_acquire);
  EXPECT_EQ(pool.acquire_time_level, LogLevel::Off);
  EXPECT_EQ(pool.acquire_slow_level, LogLevel::Off);
  EXPECT_EQ(pool.acquire_slow_threshold, 2u);
}

TEST(DatabaseConfig, ReadsValuesLeniently) {
  // Each value takes a form other than the plain one: a quoted number for the port, a table with
  // one key for an enum, and a number where the options hold text, so 5 becomes `5`. The unknown
  // key `misspelt` is ignored inside `postgres`, whereas an unknown key beside it is refused, as
  // the next test shows.
  auto r = entry("postgres:\n  port: '6000'\n  ssl_mode: {verify-full: ~}\n  log_statements: debug\n"
                 "  options: {search_path: x, statement_timeout: 5}\n  misspelt: 1\n"
                 "pool:\n  max_lifetime: null\n  test_before_acquire: off\n  acquire_slow_threshold: '10'\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->postgres.port, 6000);
  EXPECT_EQ(r->postgres.ssl_mode, PgSslModeConfig::VerifyFull);
  EXPECT_EQ(r->postgres.log_statements, LogLevel::Debug);
  EXPECT_EQ(r->postgres.options,
            (std::map<std::string, std::string>{{"search_path", "x"}, {"statement_timeout", "5"}}));
  // An explicit null switches the limit off, while the idle timeout, which is left out, keeps its
  // default of 60.
  EXPECT_FALSE(r->pool.max_lifetime);
  EXPECT_EQ(r->pool.idle_timeout, 60u);
  EXPECT_FALSE(r->pool.test_before_acquire);
  EXPECT_EQ(r->pool.acquire_slow_threshold, 10u);
}

TEST(DatabaseConfig, RefusesEntriesWithExactTexts) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // Errors below the top level end with the dotted path of the key, such as
  // `pool.max_connections`; those about the entry itself have none. The numbers lie just outside
  // what the fields can hold: 70000 is above 65535, 200 above 127, and -1 is below zero. The slow
  // statement threshold is read exactly, so the quoted '10' that the pool's threshold accepts is
  // refused here. Enum names are exact as well: `verify_full` is not `verify-full`.
  const Case cases[] = {
      {"schema: s", "A database entry needs exactly one backend key (`sqlite:`, `postgres:`, or `mysql:`) holding "
                    "its connection options."},
      {"postgres: ~", "A database entry needs exactly one backend key (`sqlite:`, `postgres:`, or `mysql:`) holding "
                      "its connection options."},
      {"postgres: {}\npools: {}", "unknown field `pools`, expected one of `postgres`, `schema`, `app_role`, `pool`"},
      {"postgres: {port: 70000}",
       "invalid value: integer `70000`, expected an unsigned 16 bit integer for key `postgres.port`"},
      {"postgres: {}\npool: {max_connections: -1}",
       "invalid value: integer `-1`, expected an unsigned 32 bit integer for key `pool.max_connections`"},
      {"postgres: {extra_float_digits: 200}",
       "invalid value: integer `200`, expected an signed 8 bit integer for key `postgres.extra_float_digits`"},
      {"postgres: {ssl_mode: verify_full}",
       "enum PgSslModeConfig does not have variant constructor verify_full for key `postgres.ssl_mode`"},
      {"postgres: {ssl_mode: [prefer]}", "value of enum PgSslModeConfig should be represented by either string or "
                                         "table with exactly one key for key `postgres.ssl_mode`"},
      {"postgres: {log_statements: verbose}",
       "attempted to convert a string that doesn't match an existing log level for key `postgres.log_statements`"},
      {"postgres: {log_statements: 4}",
       "invalid type: integer `4`, expected a string for key `postgres.log_statements`"},
      {"postgres: {log_slow_statements_threshold: '10'}",
       "invalid type: string \"10\", expected u64 for key `postgres.log_slow_statements_threshold`"},
      {"postgres: {log_slow_statements_threshold: -1}",
       "invalid value: integer `-1`, expected u64 for key `postgres.log_slow_statements_threshold`"},
      {"postgres: {options: [a]}", "invalid type: sequence, expected a map for key `postgres.options`"},
      {"postgres: {}\npostgres: {}", "duplicate field `postgres`"},
      {"5", "invalid type: integer `5`, expected struct ComponentConfigShape"},
      {"postgres: [localhost]", "invalid type: sequence, expected struct PostgresConfig for key `postgres`"},
  };
  // The YAML is printed with a mismatch, because the loop would not show otherwise which case
  // failed.
  for (const Case& c : cases)
    EXPECT_EQ(refusal(c.yaml), c.message) << c.yaml;
}

TEST(DatabaseConfig, EntriesAndPoolsMayBeListsOfTheirValues) {
  // Values are taken by position: backend, schema, role, pool. The inner list gives the first two
  // pool settings, 2 and 20, and a list that ends early leaves the rest at their defaults, hence
  // the acquire timeout of 30.
  auto r = entry("[{host: db}, app, app_role, [2, 20]]");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->postgres.host, "db");
  EXPECT_EQ(r->schema, "app");
  EXPECT_EQ(r->app_role, "app_role");
  EXPECT_EQ(r->pool.min_connections, 2u);
  EXPECT_EQ(r->pool.max_connections, 20u);
  EXPECT_EQ(r->pool.acquire_timeout, 30u);
}

TEST(DatabaseConfig, PrintsEntriesWithSecretsMasked) {
  auto r = entry("postgres: {username: app, password: hunter2, ssl_root_cert_pem: ROOT, ssl_client_cert_pem: CERT, "
                 "ssl_client_key_pem: KEY, options: {search_path: abc}}");
  ASSERT_TRUE(r) << r.error().text();
  // Called without a form, the printer masks; revealing has to be asked for, as further down.
  std::string masked = boost::json::serialize(db_config_to_json(*r));
  // Two checks work together: no secret value may appear anywhere in the text, and each key must
  // still be there with `***`, so dropping a field would not pass as masking it.
  for (std::string_view secret : {"hunter2", "ROOT", "CERT", "KEY"})
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  for (std::string_view key : {"password", "ssl_root_cert_pem", "ssl_client_cert_pem", "ssl_client_key_pem"})
    EXPECT_NE(masked.find(fmt::format(R"("{}":"***")", key)), std::string::npos) << key;
  // Server options may carry credentials too: their names are shown, their values masked.
  EXPECT_EQ(masked.find("abc"), std::string::npos);
  EXPECT_NE(masked.find(R"("options":{"search_path":"***"})"), std::string::npos);
  // The user name is no secret and stays readable.
  EXPECT_NE(masked.find(R"("username":"app")"), std::string::npos);
  // Options left out are an empty map.
  auto plain = entry("postgres: {username: app}");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(plain->postgres.options.empty());
  EXPECT_NE(boost::json::serialize(db_config_to_json(*plain)).find(R"("options":{})"), std::string::npos);
  // One search text spans three fields, so it fixes their order and the upper-case level names as
  // well. The threshold prints as a bare 5, though the struct wraps it.
  EXPECT_NE(masked.find(R"("log_statements":"OFF","log_slow_statements":"WARN","log_slow_statements_threshold":5})"),
            std::string::npos);
  std::string revealed = boost::json::serialize(db_config_to_json(*r, SecretForm::Revealed));
  EXPECT_NE(revealed.find(R"("password":"hunter2")"), std::string::npos);
  // The whole text is compared, so a new, renamed or moved pool field has to be entered here too.
  EXPECT_EQ(boost::json::serialize(objects::dxo::to_json(r->pool)),
            R"({"min_connections":1,"max_connections":10,"acquire_timeout":30,"max_lifetime":3600,)"
            R"("idle_timeout":60,"test_before_acquire":true,"acquire_time_level":"OFF","acquire_slow_level":"OFF",)"
            R"("acquire_slow_threshold":2})");
}

} // namespace database_config_test
} // namespace qx::common
