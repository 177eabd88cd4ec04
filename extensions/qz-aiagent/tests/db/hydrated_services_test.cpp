// The hydrated connection read against a real catalog and a file connection store: the agent
// identity alone is admitted, the project resolved by its name, the collection looked up inside
// that project only, and every refusal with its text and code.

#include <filesystem>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "qx/authz/bootstrap.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/objects/dxo/debug_form.hpp"
#include "qx/testing/file_bridge.hpp"
#include "qz/aiagent/services/hydrated_services.hpp"
#include "store_fixture.hpp"

namespace hydrated_services_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qz::aiagent;
using qx::testing::run_async;
using store_fixture::new_id;

// Builds the catalog rows and the file store once for the suite. The tests only read, so they can
// share them through the static members.
class Hydrated : public store_fixture::StoreServices {
protected:
  static void SetUpTestSuite() {
    StoreServices::SetUpTestSuite();
    project_ = new_id();
    other_ = new_id();
    // The tail of the new id makes the project name unique, so a leftover project cannot be picked
    // up by name.
    project_name_ = "hyd" + project_.substr(18);
    const std::string group = new_id(), other_group = new_id();
    source_ = new_id();
    connection_ = new_id();
    unstored_ = new_id();
    std::string sql = fmt::format(
        "INSERT INTO projects VALUES ('{0}', '{1}', '', '/h', now(), 'u', now(), 'u', NULL), ('{2}', 'oth{3}', '', "
        "'/o', now(), 'u', now(), 'u', NULL);"
        "INSERT INTO groups VALUES ('{4}', '{0}', 'g', '', now(), 'u', now(), 'u', false), ('{5}', '{2}', 'g', '', "
        "now(), 'u', now(), 'u', false);",
        project_, project_name_, other_, other_.substr(18), group, other_group);
    // Adds a collection and, when a connection id is given, a connections row written ahead of the
    // collection that refers to it. Everything is gathered in one text and run at the end.
    const auto collection = [&](const std::string& project, const std::string& group_id, const std::string& name,
                                char type, std::optional<std::string> connection) {
      if (connection)
        sql += fmt::format("INSERT INTO connections VALUES ('{}', '{}', 'postgres', now(), 'u', now(), 'u');",
                           *connection, project);
      // Only src of the main project gets the known source_ id, because the file store and the
      // lookup by id need it later. The others get a new one.
      sql += fmt::format("INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, "
                         "modified_on, modified_by_id, group_id, collection_type, connection_id) VALUES ('{}', '{}', "
                         "'{}', '', now(), 'u', now(), 'u', '{}', '{}', {});",
                         name == "src" && project == project_ ? source_ : new_id(), project, name, group_id, type,
                         connection ? "'" + *connection + "'" : std::string("NULL"));
    };
    // One collection for each path: src is complete, bare has no connection, factory is of a type
    // that carries none, lost names a connection the file store does not hold, and elsewhere
    // belongs to the other project.
    collection(project_, group, "src", 'S', connection_);
    collection(project_, group, "bare", 'S', std::nullopt);
    collection(project_, group, "factory", 'F', std::nullopt);
    collection(project_, group, "lost", 'D', unstored_);
    collection(other_, other_group, "elsewhere", 'S', new_id());
    // Rows made by the system user.
    for (std::size_t at = sql.find("'u'"); at != std::string::npos; at = sql.find("'u'", at))
      sql.replace(at, 3, "'" + std::string(qx::schema::system_user_id) + "'");
    catalog_.sql(sql);

    folder_ = fs::temp_directory_path() / ("hydrated_" + new_id());
    run_async([&]() -> asio::awaitable<int> {
      auto bridge = qx::testing::make_file_bridge_provider(folder_, blocking_);
      // Only connection_ is put into the file store. The id unstored_ is left out on purpose, for
      // the case where the catalog knows a connection and the store does not.
      qx::records::ConnectionUpsert upsert{
          qx::records::ConnectionDocument{boost::json::parse(R"({"name":"src","kind":"pg"})")},
          std::vector<qx::records::KeyValue>{{"password", "s3cret"}},
          std::vector<qx::records::KeyValue>{{"host", "db.local"}}};
      (co_await bridge->connections().upsert(ProjectId::parse(project_).value(),
                                             ConnectionId::parse(connection_).value(),
                                             qx::objects::CollectionName::try_from("src").value(),
                                             qx::objects::CollectionId::parse(source_).value(), upsert))
          .value();
      co_return 0;
    });
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // With an error code passed in, a failed removal of the folder does not throw out of the
    // teardown.
    fs::remove_all(folder_, ec);
  }

  // The project is a name: the route refuses any other text before the service runs.
  static Result<HydratedConnectionService::Response> read(const qx::objects::UserId& user, const std::string& project,
                                                          std::string conn_name) {
    // The value() call throws for a text that is no valid project name, so tests may pass unknown
    // names but not malformed ones.
    auto name = qx::objects::ProjectName::try_from(project).value();
    // Opens the catalog and makes a new bridge provider for each read. What comes back was
    // therefore read from the folder written in the setup and not kept in memory by the provider
    // that wrote it.
    return run_async([&]() -> asio::awaitable<Result<HydratedConnectionService::Response>> {
      auto catalog = co_await catalog_.open_serving();
      HydratedConnectionService service(hydrated_target_service(catalog), hydrated_collection_service(catalog),
                                        qx::testing::make_file_bridge_provider(folder_, blocking_));
      records::ReadRequest<HydratedConnParam> request{as(user), {name, conn_name}};
      co_return co_await service.call(std::move(request));
    });
  }
  // Joins kind, code and message into one text, such as "notfound|code|message", so that a single
  // comparison checks all three.
  static std::string failure(const Result<HydratedConnectionService::Response>& r) {
    if (r)
      return "no error";
    const auto kind = r.error().api_error();
    const std::string_view name = kind == qx::ApiError::InputError  ? "input"
                                  : kind == qx::ApiError::NotFound  ? "notfound"
                                  : kind == qx::ApiError::Forbidden ? "forbidden"
                                                                    : "other";
    return fmt::format("{}|{}|{}", name, r.error().code(), r.error().message());
  }

  static inline std::string project_, other_, project_name_, source_, connection_, unstored_;
  static inline fs::path folder_;
  // Shared by the provider of the setup and those of the reads.
  static inline asio::thread_pool blocking_{2};
};

TEST_F(Hydrated, TheAgentIdentityReadsTheConnectionWithItsValues) {
  const auto agent = qx::authz::aiagent_user_id;
  {
    auto r = read(agent, project_name_, "src");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->version, "1");
    // A plain success carries no messages of any level.
    EXPECT_TRUE(r->context.errors.empty() && r->context.warnings.empty() && r->context.notifications.empty());
    EXPECT_EQ(boost::json::serialize(r->data.connection), R"({"name":"src","kind":"pg"})");
    ASSERT_EQ(r->data.secrets.size(), 1u);
    EXPECT_EQ(r->data.secrets[0].value, "s3cret");
    ASSERT_EQ(r->data.vars.size(), 1u);
    EXPECT_EQ(r->data.vars[0].value, "db.local");
    // The diagnostic form never shows a value.
    const std::string shown = qx::objects::dxo::debug_form(r->data);
    // The names of the secret and the variable may be shown, but neither value; the marker proves
    // that they were replaced and not just left out.
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("db.local"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
  }
  // A leading "~" selects the collection by its id instead of its name.
  EXPECT_TRUE(read(agent, project_name_, "~" + source_));
}

TEST_F(Hydrated, EveryOtherCallerIsRefusedBeforeAnyLookup) {
  const std::string refused =
      "forbidden|qz_services::ai_agent::services::conn_hydrated::83|reading a connection's secrets "
      "is a server-only operation restricted to the AI agent service identity";
  // The right to manage the AI is not enough, and neither is being the system user.
  EXPECT_EQ(failure(read(user(true), project_name_, "src")), refused);
  EXPECT_EQ(failure(read(qx::authz::system_user_id, project_name_, "src")), refused);
  // This project does not exist, yet the answer is the same refusal and not a not found, so the
  // identity is checked before the project is looked up.
  EXPECT_EQ(failure(read(user(false), "nosuchproject", "src")), refused);
}

TEST_F(Hydrated, RefusalsOfTheAgentIdentity) {
  const auto agent = qx::authz::aiagent_user_id;
  const std::string not_found = "notfound|qz_services::ai_agent::services::conn_hydrated::121|project '{}' not found";
  const std::string unknown = "nope" + new_id();
  // Both the project and the collection text are wrong here. The project is reported, which shows
  // that it is resolved before the collection text is parsed.
  EXPECT_EQ(failure(read(agent, unknown, "~12")), fmt::format(fmt::runtime(not_found), unknown));
  // The first 83 characters end right after "invalid collection name: ", so the detail that
  // follows is not tied to this test.
  EXPECT_EQ(failure(read(agent, project_name_, "~12")).substr(0, 83),
            "input|qz_services::ai_agent::services::conn_hydrated::112|invalid collection name: ");
  // The collection type is judged before the missing connection: factory has none either, but gets
  // the message about its type.
  EXPECT_EQ(failure(read(agent, project_name_, "factory")),
            "input|qz_services::ai_agent::services::conn_hydrated::147|collection 'factory' is a DataFactory and does "
            "not carry connection info");
  EXPECT_EQ(failure(read(agent, project_name_, "bare")),
            "notfound|qz_services::ai_agent::services::conn_hydrated::159|the collection has no connection configured");
  // Another project's collection is not found in this one.
  auto elsewhere = read(agent, project_name_, "elsewhere");
  // The collection exists and has a connection, so only the project can be the reason for the
  // refusal.
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().api_error(), qx::ApiError::NotFound);
  EXPECT_NE(elsewhere.error().message().find("Active Collection"), std::string::npos) << elsewhere.error().message();
  // Recorded in the catalog, absent from the store: the store's not-found.
  auto lost = read(agent, project_name_, "lost");
  ASSERT_FALSE(lost);
  // The same text as for bare, though here the catalog does name a connection and it is the store
  // that lacks it.
  EXPECT_EQ(lost.error().message(), "the collection has no connection configured");
}

} // namespace hydrated_services_test
