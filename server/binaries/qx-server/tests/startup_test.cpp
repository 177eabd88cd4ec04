// The start-up's own pieces: the connection settings of a database entry, the database section's
// check, the routers and the workers' call-back authority.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "qx/apiserver/api_context.hpp"
#include "qx/database/component.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/tables/table_sample.hpp"
#include "qx/testing/async.hpp"
#include "startup.hpp"

namespace startup_test {

namespace asio = boost::asio;
using namespace std::chrono;
using qx::database::DbError;
using V = DbError::Variant;

TEST(StartupErrors, DebugTextsPrintOneFieldPerLine) {
  struct Case {
    std::string_view one_line, pretty;
  };
  const Case cases[] = {
      {"MissingStorage", "MissingStorage"},
      {R"(ConfigurationError("No root mount found"))", "ConfigurationError(\n    \"No root mount found\",\n)"},
      {R"(QxError { domain: "ConfigError", code: "ConfigError::0007", api_error: InputError, qx_error: )"
       R"(InvalidMountDefinition(ConfigurationError("Invalid URI x, (a) {b}, \"c\"")) })",
       "QxError {\n"
       "    domain: \"ConfigError\",\n"
       "    code: \"ConfigError::0007\",\n"
       "    api_error: InputError,\n"
       "    qx_error: InvalidMountDefinition(\n"
       "        ConfigurationError(\n"
       "            \"Invalid URI x, (a) {b}, \\\"c\\\"\",\n"
       "        ),\n"
       "    ),\n"
       "}"},
      {R"(ServerPortMismatch { running: 5432, configured: 5433 })",
       "ServerPortMismatch {\n    running: 5432,\n    configured: 5433,\n}"},
      {R"(Bind([], {}, ()))", "Bind(\n    [],\n    {},\n    (),\n)"},
      {R"(NotRepresentable { count: 1, reasons: "  - role 'r' is a custom role" })",
       "NotRepresentable {\n    count: 1,\n    reasons: \"  - role 'r' is a custom role\",\n}"},
      {"Bind(\n    127.0.0.1:1,\n    Os {\n        code: 98,\n    },\n)",
       "Bind(\n    127.0.0.1:1,\n    Os {\n        code: 98,\n    },\n)"},
      {"Unbalanced(a", "Unbalanced(a"},
      {"Unbalanced a)", "Unbalanced a)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::server::pretty_debug(c.one_line), c.pretty) << c.one_line;
}

std::string setting(const qx::database::ServingPoolSettings& s, std::string_view key) {
  for (const auto& [k, v] : s.connection)
    if (k == key)
      return v;
  return "<absent>";
}

class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

qx::common::DbConfig entry() {
  qx::common::DbConfig e;
  e.postgres.host = "db.example";
  e.postgres.port = 6543;
  e.postgres.database = "quorilex";
  e.schema = "qx_apiserver";
  e.app_role = "qx_app";
  return e;
}

TEST(ServingSettings, AnEntryBecomesTheDriverSettings) {
  auto e = entry();
  e.postgres.username = "owner";
  e.postgres.password = "pw";
  e.postgres.options = std::map<std::string, std::string>{{"statement_timeout", "5s"}, {"search_path", "a b"}};
  e.postgres.statement_cache_capacity = 16;
  e.pool.max_connections = 7;
  e.pool.acquire_timeout = 3;
  e.pool.acquire_time_level = qx::common::LogLevel::Debug;
  e.pool.acquire_slow_level = qx::common::LogLevel::Warn;
  e.pool.acquire_slow_threshold = 10;
  auto s = qx::server::serving_settings(e).value();
  EXPECT_EQ(setting(s, "host"), "db.example");
  EXPECT_EQ(setting(s, "port"), "6543");
  EXPECT_EQ(setting(s, "dbname"), "quorilex");
  EXPECT_EQ(setting(s, "user"), "owner");
  EXPECT_EQ(setting(s, "password"), "pw");
  EXPECT_EQ(setting(s, "sslmode"), "prefer");
  EXPECT_EQ(setting(s, "options"), "-c search_path=a\\ b -c statement_timeout=5s");
  EXPECT_EQ(s.pool.max_connections, 7u);
  EXPECT_EQ(s.pool.acquire_timeout, seconds(3));
  EXPECT_EQ(s.pool.statement_cache_capacity, 16u);
  EXPECT_EQ(s.pool.acquire_time_level, qx::common::LogLevel::Debug);
  EXPECT_EQ(s.pool.acquire_slow_level, qx::common::LogLevel::Warn);
  EXPECT_EQ(s.pool.acquire_slow_threshold, seconds(10));
  EXPECT_EQ(s.schema, "qx_apiserver");
  EXPECT_EQ(s.app_role, "qx_app");

  // The socket folder wins over the host; the owner defaults to the schema's name.
  e = entry();
  e.postgres.socket = "/run/pg";
  s = qx::server::serving_settings(e).value();
  EXPECT_EQ(setting(s, "host"), "/run/pg");
  EXPECT_EQ(setting(s, "user"), "qx_apiserver");
  EXPECT_EQ(setting(s, "password"), "<absent>");
  EXPECT_EQ(s.pool.statement_cache_capacity, qx::database::PgConnection::default_max_prepared);
}

// The driver reads certificates and keys from files only: those given inline are held in files only
// their owner may read, which the settings name, and are taken over a file named beside them.
TEST(ServingSettings, CertificatesAndKeysGivenInlineBecomeFilesOfTheirOwner) {
  auto e = entry();
  e.postgres.ssl_mode = qx::common::PgSslModeConfig::VerifyFull;
  e.postgres.ssl_root_cert_pem = "-----BEGIN CERTIFICATE-----\nthe authority\n-----END CERTIFICATE-----\n";
  e.postgres.ssl_client_cert = "/etc/quorilex/client.pem";
  e.postgres.ssl_client_key = "/etc/quorilex/client.key";
  e.postgres.ssl_client_key_pem = "-----BEGIN PRIVATE KEY-----\nthe key\n-----END PRIVATE KEY-----\n";
  auto s = qx::server::serving_settings(e).value();
  EXPECT_EQ(setting(s, "sslmode"), "verify-full");
  EXPECT_EQ(setting(s, "sslcert"), "/etc/quorilex/client.pem");
  auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& [key, pem] :
       {std::pair{"sslrootcert", *e.postgres.ssl_root_cert_pem}, std::pair{"sslkey", *e.postgres.ssl_client_key_pem}}) {
    const std::string path = setting(s, key);
    EXPECT_EQ(contents(path), pem) << key;
    const auto status = std::filesystem::status(path);
    EXPECT_EQ(status.type(), std::filesystem::file_type::regular) << key;
    EXPECT_EQ(status.permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << key;
  }
  // The same texts again, for another pool: the same files.
  auto again = qx::server::serving_settings(e).value();
  EXPECT_EQ(setting(again, "sslrootcert"), setting(s, "sslrootcert"));
  EXPECT_EQ(setting(again, "sslkey"), setting(s, "sslkey"));
  EXPECT_NE(setting(s, "sslrootcert"), setting(s, "sslkey"));
}

TEST(ServingSettings, TheEmbeddedPasswordComesFromTheOwnerPasswordFile) {
  auto folder = std::filesystem::temp_directory_path() / ("qx-startup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "database");
  { std::ofstream(folder / ".qx_embedded_owner_password.qx_apiserver") << "s3cret\n"; }
  auto e = entry();
  e.postgres.password = "${embedded}";
  {
    ScopedEnv dir("QX_DATABASE_DIR", (folder / "database").string());
    EXPECT_EQ(setting(qx::server::serving_settings(e).value(), "password"), "s3cret");
  }
  {
    ScopedEnv dir("QX_DATABASE_DIR", "");
    ScopedEnv repository("QX_URI_REPOSITORY", folder.string());
    EXPECT_EQ(setting(qx::server::serving_settings(e).value(), "password"), "s3cret");
    e.postgres.username = "other_owner"; // no file for this role
    auto missing = qx::server::serving_settings(e);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().variant, V::EmbeddedPostgres);
    EXPECT_EQ(missing.error().debug(), "EmbeddedPostgres(\"read owner password file: No such file or directory (os "
                                       "error 2)\")");
  }
  {
    ScopedEnv dir("QX_DATABASE_DIR", "");
    ScopedEnv repository("QX_URI_REPOSITORY", "");
    EXPECT_EQ(qx::server::serving_settings(e).error().variant, V::MissingDatabaseDir);
  }
  std::filesystem::remove_all(folder);
}

TEST(ServingSettings, RefusedEntries) {
  struct Case {
    std::string_view what;
    qx::common::DbConfig entry;
    V variant;
  };
  auto embedded_user = entry();
  embedded_user.postgres.username = "${embedded}";
  auto long_role = entry();
  long_role.app_role = std::string(64, 'r');
  auto long_user = entry();
  long_user.postgres.username = std::string(64, 'u');
  const Case cases[] = {{"embedded user", embedded_user, V::EmbeddedUsernameNotAllowed},
                        {"long app role", long_role, V::IdentifierTooLong},
                        {"long user", long_user, V::IdentifierTooLong}};
  for (const Case& c : cases)
    EXPECT_EQ(qx::server::serving_settings(c.entry).error().variant, c.variant) << c.what;
  auto at_limit = entry();
  at_limit.app_role = std::string(63, 'r');
  EXPECT_TRUE(qx::server::serving_settings(at_limit).has_value());
}

TEST(DatabaseSection, NamesExactlyTheRegisteredComponents) {
  qx::schema::register_apiserver_component();
  using Entries = std::map<std::string, qx::common::DbConfig>;
  EXPECT_TRUE(qx::server::validate_database_config(Entries{{"apiserver", entry()}}).has_value());

  auto missing = qx::server::validate_database_config(Entries{{"other", entry()}}).error();
  EXPECT_EQ(missing.variant, V::MissingComponentEntry);
  EXPECT_EQ(missing.text0, "apiserver");
  auto extra = qx::server::validate_database_config(Entries{{"apiserver", entry()}, {"zzz", entry()}}).error();
  EXPECT_EQ(extra.variant, V::UnknownSchemaEntry);
  EXPECT_EQ(extra.message(), "Unknown database schema entry 'zzz'. Add an entry named 'zzz' to the database "
                             "configuration.");
}

qx::apiserver::Response call(const qx::apiserver::Handler& handler, qx::apiserver::Method method, std::string target) {
  qx::apiserver::Request request;
  request.method = method;
  request.target = std::move(target);
  return qx::testing::run_async(
      [&]() -> asio::awaitable<qx::apiserver::Response> { co_return co_await handler(request); });
}

// The services' resources without a database: enough to build every route. The pools stay idle.
const qx::apiserver::ApiServerResources& offline_resources() {
  static const qx::apiserver::ApiServerResources resources = [] {
    qx::apiserver::ApiServerResources r;
    r.blocking = std::make_shared<asio::thread_pool>(1);
    r.samples = std::make_shared<const qx::tables::SampleBounds>(qx::tables::SampleBounds{r.blocking});
    return r;
  }();
  return resources;
}

TEST(Routers, PublicPathSpace) {
  using qx::apiserver::Method;
  qx::apiserver::RouteGroups routes =
      qx::apiserver::route_groups(offline_resources(), qx::objects::SecurityMode::Simple);
  auto router = qx::server::build_public_router({}, routes, seconds(60)).value();
  struct Case {
    Method method;
    std::string target;
    int status;
    std::string body_part;
  };
  const Case cases[] = {
      {Method::Get, "/api/v1/ping", 200, ""},
      {Method::Head, "/api/v1/ping", 200, ""},
      {Method::Post, "/api/v1/ping", 405, ""},
      {Method::Get, "/api/v1/nothing-here", 404,
       R"({"code":"qx_apiserver::apiserver::v1::80","error":"not_found","error_description":"API endpoint not found"})"},
      {Method::Get, "/api/nothing", 404, "API endpoint not found"},
      {Method::Get, "/api", 404, "API endpoint not found"},
      // Every other path answers the web page.
      {Method::Get, "/collections", 200, "<title>Quorilex</title>"},
      {Method::Get, "/", 200, "<title>Quorilex</title>"},
      {Method::Post, "/", 405, "Method not allowed"},
  };
  for (const Case& c : cases) {
    auto response = call(router, c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_NE(response.body.find(c.body_part), std::string::npos) << c.target << ": " << response.body;
    if (c.status == 200 && c.target.starts_with("/api/")) {
      EXPECT_EQ(response.body, "") << c.target;
    }
  }
}

// A routed path reaches its handler, which refuses a request without the caller's context (500); a
// path the mode leaves out gets the API's 404.
TEST(Routers, TheSecurityModeChoosesTheAccessManagementRoutes) {
  using qx::apiserver::Method;
  using qx::objects::SecurityMode;
  struct Case {
    Method method;
    std::string target;
    SecurityMode served_in;
  };
  const Case cases[] = {
      {Method::Get, "/api/v1/roles", SecurityMode::Rbac},
      {Method::Delete, "/api/v1/roles/analysts", SecurityMode::Rbac},
      {Method::Get, "/api/v1/roles/analysts/permissions", SecurityMode::Rbac},
      {Method::Delete, "/api/v1/roles/analysts/permissions/0000000000000000000000000g", SecurityMode::Rbac},
      {Method::Post, "/api/v1/permission-grants", SecurityMode::Simple},
      {Method::Delete, "/api/v1/permission-grants", SecurityMode::Simple},
      {Method::Get, "/api/v1/permission-grants/by-user?user=admin", SecurityMode::Simple},
      {Method::Get, "/api/v1/permission-grants/by-project?project=sales", SecurityMode::Simple},
  };
  for (SecurityMode mode : {SecurityMode::Simple, SecurityMode::Rbac}) {
    qx::apiserver::RouteGroups routes = qx::apiserver::route_groups(offline_resources(), mode);
    auto router = qx::server::build_public_router({}, routes, seconds(60)).value();
    for (const Case& c : cases) {
      auto response = call(router, c.method, c.target);
      EXPECT_EQ(response.status, mode == c.served_in ? 500 : 404) << c.target << ": " << response.body;
    }
  }
}

TEST(Routers, InternalPathSpace) {
  using qx::apiserver::Method;
  qx::apiserver::RouteGroups routes;
  auto router = qx::server::build_internal_router({}, routes, seconds(60)).value();
  auto api = call(router, Method::Get, "/api/v1/no-such-path");
  EXPECT_EQ(api.status, 404);
  EXPECT_NE(api.body.find("\"error_description\":\"Internal API endpoint not found\""), std::string::npos) << api.body;
  EXPECT_EQ(call(router, Method::Get, "/api").status, 404);
  auto outside = call(router, Method::Get, "/index.html");
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body.find("Internal API endpoint not found"), std::string::npos);
}

TEST(InternalEndpoint, TheAuthorityWorkersCallBackOn) {
  using qx::objects::SocketAddress;
  auto address = [](std::string_view ip, unsigned short port) {
    return SocketAddress(boost::asio::ip::make_address(ip), port);
  };
  struct Case {
    std::vector<SocketAddress> bound;
    std::optional<std::string> advertised;
    std::string authority;
  };
  const Case cases[] = {
      {{address("0.0.0.0", 2458)}, std::nullopt, "0.0.0.0:2458"},
      {{address("0.0.0.0", 2458)}, "10.0.0.5:9999", "10.0.0.5:2458"},
      {{address("0.0.0.0", 2458)}, "user@workers.example:1", "workers.example:2458"},
      {{address("0.0.0.0", 2458)}, "[fd00::5]:80", "[fd00::5]:2458"},
      {{address("::1", 40001)}, std::nullopt, "[::1]:40001"},
      {{address("127.0.0.1", 1), address("127.0.0.2", 2)}, std::nullopt, "127.0.0.1:1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::server::internal_endpoint_authority(c.bound, c.advertised).value(), c.authority);

  EXPECT_EQ(qx::server::internal_endpoint_authority({}, std::nullopt).error().message(),
            "At least one address is required");
  auto bad = qx::server::internal_endpoint_authority({address("0.0.0.0", 2458)}, "bad host");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("'bad host:2458' is not a valid authority: ")) << bad.error().message();
}

} // namespace startup_test
