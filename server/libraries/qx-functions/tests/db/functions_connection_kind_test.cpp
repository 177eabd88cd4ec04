// The connection-kind check of a new function version: nothing on the local runtime; on the cluster
// runtime a transformer names no kind, a publisher or subscriber names its collection's kind exactly.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qx/database/access.hpp"
#include "qx/functions/connection_kind.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/catalog.hpp"

namespace functions_connection_kind_test {

namespace asio = boost::asio;
using namespace qx::objects;
using qx::Result;
using qx::testing::run_async;
using Db = qx::database::DomainConnection<qx::database::Apiserver>;

// Runs the connection-kind check over a table of cases, each starting from the same stored
// function version and collection. The suite seeds one row of each kind once; check() reads the
// version and the collection, overwrites the fields the case is about in memory and hands them to
// the check with an open connection. Nothing is written back, so the cases do not depend on their
// order. The fixed ids link the seeded rows, the lookups and the expectations.
const std::string admin(qx::schema::admin_user_id);
const std::string project = "000000000000000000000p0810";
const std::string group = "000000000000000000000g0810";
const std::string connection = "000000000000000000000j0810";
// Never inserted: a well-formed id that leads to no connection row.
const std::string unstored = "000000000000000000000j0820";
const std::string collection_id = "000000000000000000000c0810";
const std::string version_id = "000000000000000000000v0810";

// Filled by position in the table below, so the order of the fields must not change without
// changing each case.
struct KindCase {
  std::string name;
  bool cluster;
  Decorator decorator;
  // The kind the version declares; nullopt means that it declares none.
  std::optional<std::string> connector;
  // The collection's connection: none, the stored one, or an id without a row.
  std::optional<std::string> connection_id;
  // The error code and message, none when the version passes.
  std::optional<std::string> code;
  // Compared only when a code is set, so the passing cases leave it empty.
  std::string message;
};

class ConnectionKind : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    catalog_ = qx::testing::TestCatalog::installed("fn_connection_kind");
    // The statements without a column list depend on the column order of their tables. The doubled
    // braces are fmt's escape and store the text {}. The connection's kind is stored as lowercase
    // 'postgres', which the letter-case case relies on.
    catalog_.sql(fmt::format("INSERT INTO projects VALUES ('{p}', 'one', '', '/p1', now(), '{a}', now(), '{a}', NULL);"
                             "INSERT INTO groups VALUES ('{g}', '{p}', 'g', '', now(), '{a}', now(), '{a}', false);"
                             "INSERT INTO connections VALUES ('{c}', '{p}', 'postgres', now(), '{a}', now(), '{a}');"
                             "INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, "
                             "modified_on, modified_by_id, group_id, collection_type) VALUES ('{k}', '{p}', 'sales', "
                             "'', now(), '{a}', now(), '{a}', '{g}', 'F');"
                             "INSERT INTO functions (id, project_id, collection_id, name, description, decorator, "
                             "runtime_values, function_id, stage_id, stage_base_path, storage_version, bundle_id, "
                             "snippet, defined_on, defined_by_id, status, enabled) VALUES ('{v}', '{p}', '{k}', 'f', "
                             "'', 'T', '{{}}', '{v}', '{v}', '/', 'V1', '{v}', 'x', now(), '{a}', 'A', true);",
                             fmt::arg("p", project), fmt::arg("a", admin), fmt::arg("g", group),
                             fmt::arg("c", connection), fmt::arg("k", collection_id), fmt::arg("v", version_id)));
  }

  // The stored version and collection, changed as the case says, then checked.
  static Result<void> check(const KindCase& c) {
    // Filled inside the coroutine and read after run_async has returned; the coroutine's own int
    // result carries nothing.
    std::optional<Result<void>> out;
    run_async([&]() -> asio::awaitable<int> {
      auto pg = co_await catalog_.connect();
      Db db(*pg);
      auto version = (co_await qx::queries::select_one_by(db, qx::queries::relations::functions,
                                                          FunctionVersionId::parse(version_id).value()))
                         .value();
      auto collection = (co_await qx::queries::select_one_by(db, qx::queries::relations::collections_active,
                                                             CollectionId::parse(collection_id).value()))
                            .value();
      // From here on only the loaded copies change. Both optional fields are reset first, so a
      // case that names no kind or no connection really has none, whatever the rows hold.
      version.decorator = c.decorator;
      version.connector.reset();
      if (c.connector)
        version.connector = Connector::try_from(*c.connector).value();
      collection.connection_id.reset();
      if (c.connection_id)
        collection.connection_id = ConnectionId::parse(*c.connection_id).value();
      // The connection is passed along because the collection carries only a connection id; the
      // kind behind it has to be read from the database.
      out.emplace(co_await qx::functions::check_connection_kind(db, c.cluster, version, collection));
      co_return 0;
    });
    return std::move(*out);
  }

  static inline qx::testing::TestCatalog catalog_;
};

TEST_F(ConnectionKind, ChecksTheDeclaredKindAgainstTheCollectionsConnectionOnTheClusterRuntimeOnly) {
  using D = Decorator;
  // Both spellings appear in the message: the declared 'Postgres' first, then the stored
  // 'postgres'. The comparison does not fold letter case.
  const std::string mismatch =
      "Connection kind 'Postgres' does not match collection 'sales' connection kind 'postgres'";
  // The cases also fix the order of the checks. The local publisher declares "mysql" against a
  // postgres connection and still passes, as the runtime is decided first. The subscriber with
  // neither a kind nor a connection gets 0007 and not 0009, so the missing kind is reported before
  // the missing connection. For the id without a row, the lookup's own SqlError::1001 comes
  // through unchanged.
  const std::vector<KindCase> cases = {
      {"local publisher without a kind", false, D::Publisher, std::nullopt, std::nullopt, std::nullopt, ""},
      {"local transformer with a kind", false, D::Transformer, "postgres", std::nullopt, std::nullopt, ""},
      {"local publisher of another kind", false, D::Publisher, "mysql", connection, std::nullopt, ""},
      {"transformer without a kind", true, D::Transformer, std::nullopt, connection, std::nullopt, ""},
      {"transformer with a kind", true, D::Transformer, "postgres", connection, "RegisterFunctionError::0008",
       "A transformer function cannot declare a connection kind (got 'postgres')"},
      {"publisher without a kind", true, D::Publisher, std::nullopt, connection, "RegisterFunctionError::0007",
       "A Publisher function must declare the connection kind it uses"},
      {"subscriber without a kind or a connection", true, D::Subscriber, std::nullopt, std::nullopt,
       "RegisterFunctionError::0007", "A Subscriber function must declare the connection kind it uses"},
      {"publisher of a collection without a connection", true, D::Publisher, "postgres", std::nullopt,
       "RegisterFunctionError::0009", "Collection 'sales' has no connection; a publisher/subscriber requires one"},
      {"kind differing in letter case", true, D::Publisher, "Postgres", connection, "RegisterFunctionError::0010",
       mismatch},
      {"the collection's kind", true, D::Subscriber, "postgres", connection, std::nullopt, ""},
      {"a connection without its row", true, D::Publisher, "postgres", unstored, "SqlError::1001",
       "[Connection] The requested entity was not found"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> got = check(c);
    // No code means the version must pass. The error text is evaluated only if the expectation
    // fails, so a passing result is never asked for its error.
    if (!c.code) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    // Fatal, because the next lines read the error, which a successful result does not have. It
    // ends the whole test, so later cases are then not run.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), *c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

} // namespace functions_connection_kind_test
