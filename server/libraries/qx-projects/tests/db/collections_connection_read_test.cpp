// The connection read service in its envelope, on an installed catalog through the application-role
// pools and a file bridge on a temporary folder: names only, the refusals in their order, and the
// permission it takes.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/authz/rbac/registry.hpp"
#include "qx/authz/rbac/sql_source.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/projects/connection_read.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"
#include "qx/testing/file_bridge.hpp"

namespace collections_connection_read_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace dxo = qx::objects::dxo;
namespace records = qx::records;
using namespace qx::objects;
using qx::ApiError;
using qx::Result;
using qx::projects::ConnectionReadService;
using qx::testing::run_async;

const std::string admin(qx::schema::admin_user_id);
const std::string system_user(qx::schema::system_user_id);
const std::string project = "000000000000000000000p0110";
// This project has no row in the catalog. It serves only as the scope of a request, to show that a
// collection is not found from outside its own project.
const std::string other_project = "000000000000000000000p0120";
const std::string group = "000000000000000000000g0110";
const std::string source_id = "000000000000000000000c0110";
const std::string connection = "000000000000000000000j0110";
// This connection has a catalog row but no document in the bridge, since store() writes under the
// other connection id. Reading it gets past the catalog and fails in the bridge.
const std::string unstored_connection = "000000000000000000000j0120";
const std::string viewer = "000000000000000000000u0110";
const std::string manager = "000000000000000000000u0120";
const std::string stranger = "000000000000000000000u0130";

// Project, group and user are the same for every row made here; only the id, name, type and
// connection differ. The connection is the one value whose quotes come with the argument, because
// a missing one must become a bare NULL and not the text 'NULL'.
std::string collection_sql(const std::string& id, const std::string& name, char type,
                           const std::optional<std::string>& connection_id) {
  return fmt::format("INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, "
                     "modified_on, modified_by_id, group_id, collection_type, connection_id) VALUES ('{}', '{}', '{}', "
                     "'', now(), '{}', now(), '{}', '{}', '{}', {});",
                     id, project, name, admin, admin, group, type,
                     connection_id ? "'" + *connection_id + "'" : std::string("NULL"));
}

// A user holding one project permission on the project through a role of its own.
std::string user_with_sql(const std::string& user, const std::string& role, std::optional<std::string> permission) {
  // The numbered arguments let one id appear several times. The user's id is also part of the name
  // 'u{0}', which keeps names distinct between the seeded users.
  std::string sql = fmt::format("INSERT INTO users VALUES ('{0}', 'u{0}', 'U', NULL, now(), '{1}', now(), '{1}', '-', "
                                "now(), false, true, false);",
                                user, system_user);
  // Three rows tie the user to the right: the role, its assignment to the user, and the permission
  // on the project. Without a permission none of them is written and the role id is ignored, which
  // is why the stranger is seeded with an empty one.
  if (permission)
    sql +=
        fmt::format("INSERT INTO roles VALUES ('{0}', 'r{0}', 'R', now(), '{1}', now(), '{1}', 'custom', NULL, false);"
                    "INSERT INTO users_roles VALUES ('{2}', '{3}', '{0}', now(), '{1}', false);"
                    "INSERT INTO permissions VALUES ('{4}', '{0}', '{5}', 'project', '{6}', '{1}', now(), false);",
                    role, system_user, Id::new_id().to_text(), user, Id::new_id().to_text(), *permission, project);
  return sql;
}

// The catalog is shared by the suite, but each test gets a new folder and bridge. A document
// stored by one test is therefore not there for the next, and each test stores what it needs.
class ConnectionRead : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("connection_read");
    // The four collections lead to different answers: "sales" has a connection that a test can
    // store a document for, "plain" is of the same type but has no connection, "factory" is of a
    // type that carries none, and "unstored" points to a connection without a document. The
    // connections are inserted before the collections that name them. The admin gets no role here,
    // since the installed catalog already has that user.
    catalog_.sql("INSERT INTO projects VALUES ('" + project + "', 'one', '', '/p1', now(), '" + admin + "', now(), '" +
                 admin +
                 "', NULL);"
                 "INSERT INTO groups VALUES ('" +
                 group + "', '" + project + "', 'sources', '', now(), '" + admin + "', now(), '" + admin +
                 "', false);"
                 "INSERT INTO connections VALUES ('" +
                 connection + "', '" + project + "', 'postgres', now(), '" + admin + "', now(), '" + admin + "'), ('" +
                 unstored_connection + "', '" + project + "', 'postgres', now(), '" + admin + "', now(), '" + admin +
                 "');" + collection_sql(source_id, "sales", 'S', connection) +
                 collection_sql("000000000000000000000c0120", "plain", 'S', std::nullopt) +
                 collection_sql("000000000000000000000c0130", "factory", 'F', std::nullopt) +
                 collection_sql("000000000000000000000c0140", "unstored", 'D', unstored_connection) +
                 user_with_sql(viewer, "000000000000000000000r0110", "view_project") +
                 user_with_sql(manager, "000000000000000000000r0120", "manage_project") +
                 user_with_sql(stranger, "", std::nullopt));
  }

  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "qx-connection-read-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    bridge_ = qx::testing::make_file_bridge_provider(folder_ / "connections", blocking_);
  }
  void TearDown() override {
    // The overload with an error code does not throw on a file system error, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Puts the document straight into the bridge, under the same project, connection and collection
  // ids as the catalog rows of "sales". The ids must agree, because the service goes from the
  // collection's row to the stored document.
  void store(const std::string& body) {
    auto upsert = dxo::from_json_text<qx::records::ConnectionUpsert>(body).value();
    auto stored = run_async([&]() -> asio::awaitable<Result<qx::records::ConnectionRead>> {
      co_return co_await bridge_->connections().upsert(
          ProjectId::parse(project).value(), ConnectionId::parse(connection).value(),
          CollectionName::from_stored("sales"), CollectionId::parse(source_id).value(), upsert);
    });
    ASSERT_TRUE(stored) << stored.error().message();
  }

  Result<ConnectionReadService::Response> call(const std::string& user, const std::string& collection,
                                               const std::string& in_project = project) {
    // The user becomes the session's user, and in_project is the scope of the request, which need
    // not be the collection's project. Each call builds its own pool and role source and shares
    // just the catalog and the bridge with other calls.
    records::ReadRequest<records::CollectionParam> request{
        records::RequestContext::for_session(AccessTokenId::new_id(), UserId::parse(user).value()),
        records::CollectionParam{CollectionIdName::parse(collection).value()}};
    ConnectionReadService::Request scoped{std::move(request), ProjectId::parse(in_project).value()};
    // The service as start-up builds it, on the application role's pool.
    return run_async([&]() -> asio::awaitable<Result<ConnectionReadService::Response>> {
      std::shared_ptr<qx::database::ServingPool> pool = co_await catalog_.open_serving(2);
      auto rbac = std::make_shared<qx::authz::SqlRbacSource>(
          std::make_shared<const qx::authz::RbacRegistry>(qx::authz::RbacRegistry::with_core_kinds()), pool);
      const ConnectionReadService service = qx::projects::connection_read_service(pool, rbac, bridge_);
      co_return co_await service.call(std::move(scoped));
    });
  }

  static inline qx::testing::TestCatalog catalog_;
  // Declared before bridge_, which is built on it. Members are destroyed in reverse order, so the
  // fixture lets go of the provider before the thread pool ends.
  asio::thread_pool blocking_{1};
  fs::path folder_;
  qx::bridge::BridgeProviderHandle bridge_;
};

// The admin and the manager, whose only seeded right is manage_project, must get the same answer,
// and so must both ways of naming the collection.
TEST_F(ConnectionRead, AnswersTheStoredDocumentAndNamesOnly) {
  // The document has values for its secret and its variables. The comparison of the whole JSON
  // text below would fail if one of those values appeared in the answer.
  store(R"({"connection": {"type": "postgres", "name": "sales", "host": "db"},
      "secrets": [{"key": "password", "value": "hunter2"}], "vars": [{"key": "zone", "value": "eu-west"},
      {"key": "mode", "value": "fast"}]})");
  for (const std::string& user : {admin, manager}) {
    for (const std::string& reference : {"~" + source_id, std::string("sales")}) {
      auto answer = call(user, reference);
      ASSERT_TRUE(answer) << reference << ": " << answer.error().message();
      EXPECT_EQ(answer->context, records::ReqCtx{});
      const std::string json = boost::json::serialize(dxo::to_json(answer->data));
      // The names are expected in stored order: "zone" comes before "mode", which an alphabetical
      // sort would turn round.
      EXPECT_EQ(json, R"({"id":")" + connection +
                          R"(","connection":{"type":"postgres","name":"sales","host":"db"},)"
                          R"("secret_names":["password"],"var_names":["zone","mode"]})");
    }
  }
}

TEST_F(ConnectionRead, RefusalsAndTheirOrder) {
  // With a document in place for "sales", its refusals below can come only from the caller's
  // rights or the request's project, not from a missing document.
  store(R"({"connection": {"type": "postgres", "name": "sales"}, "secrets": [], "vars": []})");
  // An empty message means that the text is not compared; the kind and the code are checked in
  // every case.
  struct Case {
    std::string user;
    std::string collection;
    std::string in_project;
    ApiError kind;
    std::string code;
    std::string message;
  };
  const std::string no_connection = "the collection has no connection configured";
  // The order shows in pairs. "nope" is Forbidden for the stranger but NotFound for the admin, so
  // rights are checked before the lookup and the answer does not tell a caller without rights
  // which names exist. "factory" is refused for its type although it has no connection either, so
  // the type is looked at first. "plain" and "unstored" share a message, and their codes tell
  // whether the service or the bridge gave the refusal.
  const std::vector<Case> cases = {
      // ViewProject is not enough: reading a connection takes ManageProject.
      {stranger, "sales", project, ApiError::Forbidden, "RbacError::3000", ""},
      {viewer, "sales", project, ApiError::Forbidden, "RbacError::3000", ""},
      {stranger, "nope", project, ApiError::Forbidden, "RbacError::3000", ""},
      {admin, "nope", project, ApiError::NotFound, "SqlError::1001",
       "[Active Collection] The requested entity was not found"},
      // Another project's request does not see the collection.
      {admin, "~" + source_id, other_project, ApiError::NotFound, "SqlError::1001",
       "[Active Collection] The requested entity was not found"},
      {admin, "factory", project, ApiError::InputError, "qx_services::collection::service::connection::layer::57",
       "collection 'factory' is a DataFactory and does not carry connection info"},
      {admin, "plain", project, ApiError::NotFound, "qx_services::collection::service::connection::layer::226",
       no_connection},
      {admin, "unstored", project, ApiError::NotFound, "qx_bridge::connection::file::223", no_connection},
  };
  for (const Case& c : cases) {
    auto answer = call(c.user, c.collection, c.in_project);
    ASSERT_FALSE(answer) << c.user << " " << c.collection;
    EXPECT_EQ(answer.error().api_error(), c.kind) << c.collection;
    EXPECT_EQ(answer.error().code(), c.code) << c.collection;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message(), c.message) << c.collection;
    }
  }
}

} // namespace collections_connection_read_test
