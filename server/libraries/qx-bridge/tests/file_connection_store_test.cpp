// The file connection store on a temporary root: what its operations answer, the files they leave
// behind (content, order and modes) and what they refuse.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "qx/bridge/file_connection_store.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/dxo/debug_form.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"

namespace file_connection_store_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace dxo = qx::objects::dxo;
namespace records = qx::records;
using qx::ApiError;
using qx::Result;
using qx::bridge::ConnectionRecord;
using qx::bridge::FileConnectionStore;
using qx::objects::CollectionId;
using qx::objects::CollectionName;
using qx::objects::ConnectionId;
using qx::objects::ProjectId;
using qx::testing::run_async;

// Fixed ids give the same paths on every run: two projects and two connections, enough to test a
// name clash within one project and the same name across two.
const ProjectId p1 = ProjectId::parse("000000000000000000000p0010").value();
const ProjectId p2 = ProjectId::parse("000000000000000000000p0020").value();
const ConnectionId c1 = ConnectionId::parse("000000000000000000000c0010").value();
const ConnectionId c2 = ConnectionId::parse("000000000000000000000c0020").value();

// Throws on a parse failure because a function that returns a value cannot use the ASSERT macros;
// GoogleTest reports the exception as a failure of the running test. A request meant to be refused
// by the store must therefore still parse here, as every refused body below does.
records::ConnectionUpsert body(const std::string& json) {
  auto parsed = dxo::from_json_text<records::ConnectionUpsert>(json);
  if (!parsed)
    throw std::runtime_error(parsed.error().detail());
  return std::move(*parsed);
}

// Binary mode keeps the bytes as they are on disk, so comparisons are exact. A file that cannot be
// opened reads as an empty text, not as an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask 0777 drops the file type bits, leaving permissions such as 0600. A failed stat marks
// the test as failed but goes on, and the zeroed struct then yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Returns its argument unchanged. The call's parentheses let a braced list stand inside EXPECT_EQ:
// the preprocessor would otherwise split the list at its commas into extra macro arguments.
std::vector<std::string> names(const std::vector<std::string>& v) { return v; }

// Gives each test its own temporary folder and store, and wraps the store's coroutines in plain
// blocking calls. Helpers that go through the store sit beside ones that open its files directly,
// so a test can compare what the store answers with what lies on disk.
class FileStore : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the pattern has to be a mutable string, and base_
    // can take the real folder name only after the call.
    std::string pattern = (fs::temp_directory_path() / "qx-connections-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "connections"; // not there yet: the first write creates it
    // Built here and not in the fixture's constructor, as the path it needs is known only now;
    // hence the optional.
    store_.emplace(root_, pool_.get_executor());
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The lambda captures by reference, so the request and the ids must live until the coroutine
  // ends; run_async answers the finished result, which holds them in scope. The collection name
  // passed in has no bearing on the files: the tests find sales.json, named after the document's
  // own 'name'.
  Result<qx::records::ConnectionRead> upsert(const ProjectId& p, const ConnectionId& c, const std::string& json) {
    const records::ConnectionUpsert request = body(json);
    return run_async([&]() -> asio::awaitable<Result<qx::records::ConnectionRead>> {
      co_return co_await store_->upsert(p, c, CollectionName::from_stored("ignored"), CollectionId::new_id(), request);
    });
  }
  Result<qx::records::ConnectionRead> read(const ProjectId& p, const ConnectionId& c) {
    return run_async(
        [&]() -> asio::awaitable<Result<qx::records::ConnectionRead>> { co_return co_await store_->read(p, c); });
  }
  // The coroutine answers a dummy 0 to have a value to carry, and the outer function turns success
  // back into an empty result. An error of the store still reaches the caller, which
  // CorruptRecords relies on.
  Result<void> drop(const ProjectId& p, const ConnectionId& c) {
    QX_TRY(run_async([&]() -> asio::awaitable<Result<int>> {
      QX_CO_CHECK(co_await store_->drop_connection(p, c));
      co_return 0;
    }));
    return {};
  }
  // Where the record of a connection lies: the layout the store keeps on disk.
  fs::path record_file(const ProjectId& p, const ConnectionId& c) const {
    // Tests also write to this path themselves to plant broken records, and swap its extension for
    // tmp to reach the temporary file of the same record.
    return root_ / ".store" / p.to_text() / (c.to_text() + ".yaml");
  }
  // The record as stored, values included.
  ConnectionRecord stored(const ProjectId& p, const ConnectionId& c) {
    // Parses the file directly because the store's answers carry only the names of secrets and
    // vars, never their values.
    auto record = dxo::from_yaml_text<ConnectionRecord>(slurp(record_file(p, c)));
    if (!record)
      throw std::runtime_error(record.error().detail());
    return std::move(*record);
  }
  std::optional<std::string> stored_secret(const ProjectId& p, const ConnectionId& c, const std::string& key) {
    // value_or returns a vector of its own, which the loop keeps alive. Looping over the
    // optional's content instead would refer into the temporary record, which before C++23 is
    // destroyed ahead of the first pass.
    for (const auto& entry : stored(p, c).upsert.secrets.value_or(std::vector<qx::records::KeyValue>{}))
      if (entry.key == key)
        return entry.value;
    // Nothing is answered both for a missing key and, through the return above, for an entry
    // stored without a value.
    return std::nullopt;
  }

  // Must stay declared before store_: members are destroyed in reverse order, so the store goes
  // first and the pool whose executor it was given outlives it.
  asio::thread_pool pool_{2};
  fs::path base_;
  fs::path root_;
  std::optional<FileConnectionStore> store_;
};

// The order of keys and entries matters: the first test compares answers and files with it
// literally, password before api and zone before mode.
const std::string sales = R"({"connection": {"type": "postgres", "name": "sales", "host": "db", "port": 5432},
  "secrets": [{"key": "password", "value": "hunter2"}, {"key": "api", "value": "k-1"}],
  "vars": [{"key": "zone", "value": "eu"}, {"key": "mode", "value": "fast"}]})";

TEST_F(FileStore, FirstUpsertWritesRecordAndDocumentAndAnswersNamesOnly) {
  auto answer = upsert(p1, c1, sales);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_FALSE(answer->id.has_value());
  EXPECT_EQ(answer->secret_names, names({"password", "api"}));
  EXPECT_EQ(answer->var_names, names({"zone", "mode"}));
  EXPECT_EQ(boost::json::serialize(answer->connection),
            R"({"type":"postgres","name":"sales","host":"db","port":5432})");
  // Searches the whole serialized answer, so a secret value showing up in any field fails the
  // test.
  EXPECT_EQ(boost::json::serialize(dxo::to_json(*answer)).find("hunter2"), std::string::npos);

  auto again = read(p1, c1);
  ASSERT_TRUE(again) << again.error().message();
  // The answer to the write and a later read must agree in full, so a caller may use either one.
  EXPECT_EQ(*again, *answer);

  const fs::path record = root_ / ".store" / p1.to_text() / (c1.to_text() + ".yaml");
  const fs::path document = root_ / p1.to_text() / "sales.json";
  ASSERT_TRUE(fs::is_regular_file(record)) << record;
  // The record keeps its keys and the document's keys in order, values included.
  EXPECT_EQ(slurp(record), "name: sales\n"
                           "upsert:\n"
                           "  connection:\n"
                           "    type: postgres\n"
                           "    name: sales\n"
                           "    host: db\n"
                           "    port: 5432\n"
                           "  secrets:\n"
                           "    - key: password\n"
                           "      value: hunter2\n"
                           "    - key: api\n"
                           "      value: k-1\n"
                           "  vars:\n"
                           "    - key: zone\n"
                           "      value: eu\n"
                           "    - key: mode\n"
                           "      value: fast\n");
  // The document file holds only the connection object, indented by two spaces and without a final
  // newline; secrets and vars stay in the record.
  EXPECT_EQ(slurp(document), "{\n  \"type\": \"postgres\",\n  \"name\": \"sales\",\n  \"host\": \"db\",\n"
                             "  \"port\": 5432\n}");
  // Owner-only: the record holds the secret values in clear.
  EXPECT_EQ(mode_of(record), 0600u);
  EXPECT_EQ(mode_of(record.parent_path()), 0700u);
  EXPECT_EQ(mode_of(document), 0600u);
  EXPECT_EQ(mode_of(document.parent_path()), 0700u);
  // The temporary name swaps the extension and does not append to it; after a successful write
  // nothing is left under it.
  EXPECT_FALSE(fs::exists(root_ / ".store" / p1.to_text() / (c1.to_text() + ".tmp")));
}

TEST_F(FileStore, NothingStoredIsNotFoundAndDropsAsSuccess) {
  auto answer = read(p1, c1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "the collection has no connection configured");
  EXPECT_EQ(answer.error().code(), "qx_bridge::connection::file::223");
  EXPECT_EQ(answer.error().api_error(), ApiError::NotFound);

  // Dropping what was never stored succeeds where reading it fails, so a drop can be repeated.
  // Neither operation creates the root folder.
  auto dropped = drop(p1, c1);
  EXPECT_TRUE(dropped) << dropped.error().message();
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(FileStore, RefusedUpsertsWriteNothing) {
  struct Case {
    std::string body;
    std::string message;
    std::string code; // empty: the refusal's own position
  };
  // A name that is absent, a number, or impossible because the connection is an array gets one and
  // the same refusal. In the last case 'a' is complete, but 'pw' asks to keep a value that an
  // empty store lacks, and that alone refuses the whole request.
  const std::vector<Case> cases = {
      {R"({"secrets": [], "vars": []})", "a connection upsert must include the dehydrated connection",
       "qx_bridge::connection::file::154"},
      {R"({"connection": {"type": "pg"}})", "the dehydrated connection must carry a top-level 'name'",
       "qx_bridge::connection::file::163"},
      {R"({"connection": {"type": "pg", "name": 7}})", "the dehydrated connection must carry a top-level 'name'",
       "qx_bridge::connection::file::163"},
      {R"({"connection": [1, 2]})", "the dehydrated connection must carry a top-level 'name'",
       "qx_bridge::connection::file::163"},
      {R"({"connection": {"name": ".."}})", "the connection name '..' cannot be used as a file name", ""},
      {R"({"connection": {"name": "a/b"}})", "the connection name 'a/b' cannot be used as a file name", ""},
      {R"({"connection": {"name": ""}})", "the connection name '' cannot be used as a file name", ""},
      {R"({"connection": {"name": "n"}, "secrets": [{"key": "a", "value": "1"}, {"key": "pw"}]})",
       "cannot keep the stored value of 'pw': it is not stored", "qx_bridge::connection::130"},
  };
  // The cases share one store without a reset. That works because each ends by checking that the
  // root still does not exist, so the next one starts from nothing.
  for (const Case& c : cases) {
    auto answer = upsert(p1, c1, c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().message(), c.message) << c.body;
    EXPECT_EQ(answer.error().api_error(), ApiError::InputError) << c.body;
    if (!c.code.empty())
      EXPECT_EQ(answer.error().code(), c.code) << c.body;
    else
      EXPECT_TRUE(answer.error().code().starts_with("qx_bridge::connection::file::")) << answer.error().code();
    EXPECT_FALSE(fs::exists(root_)) << c.body;
  }
}

TEST_F(FileStore, EntriesWithoutValueKeepTheStoredValueOfTheirKind) {
  ASSERT_TRUE(upsert(p1, c1, sales));
  // The document may change; kept entries take the stored values, a missing list drops its entries.
  auto kept = upsert(p1, c1, R"({"connection": {"type": "postgres", "name": "sales", "host": "db2"},
      "secrets": [{"key": "api", "value": null}, {"key": "password"}, {"key": "new", "value": "n"}]})");
  ASSERT_TRUE(kept) << kept.error().message();
  // The names follow the order of the new request, not of the stored record. A null value and a
  // missing one mean the same: api keeps k-1, password keeps hunter2, and new brings its own n.
  EXPECT_EQ(kept->secret_names, names({"api", "password", "new"}));
  EXPECT_TRUE(kept->var_names.empty());
  EXPECT_EQ(stored_secret(p1, c1, "password"), "hunter2");
  EXPECT_EQ(stored_secret(p1, c1, "api"), "k-1");
  // A list left out of the request is absent from the record, not stored as an empty list.
  EXPECT_FALSE(stored(p1, c1).upsert.vars.has_value());

  // A kept secret is looked up among the secrets only: "zone" was a var, and the vars are gone now.
  auto refused = upsert(p1, c1, R"({"connection": {"name": "sales"}, "secrets": [{"key": "zone"}]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot keep the stored value of 'zone': it is not stored");
  EXPECT_EQ(stored_secret(p1, c1, "new"), "n") << "a refused upsert leaves the stored record as it was";
}

TEST_F(FileStore, TextsThatLookLikeOtherScalarsStayTexts) {
  ASSERT_TRUE(upsert(p1, c1, R"({"connection": {"name": "odd", "flag": "true", "n": "12", "nil": "~",
      "lines": "a\nb"}, "secrets": [{"key": "b", "value": "FALSE"}, {"key": "n", "value": "1.5"},
      {"key": "z", "value": "null"}, {"key": "ml", "value": "one\ntwo: x"}, {"key": "inf", "value": "inf"}]})"));
  // Checks the round trip through the file: written without quotes, texts such as true, 12 and ~
  // would come back as a boolean, a number and a null.
  const ConnectionRecord record = stored(p1, c1);
  EXPECT_EQ(boost::json::serialize(record.upsert.connection->document),
            R"({"name":"odd","flag":"true","n":"12","nil":"~","lines":"a\nb"})");
  std::vector<std::string> values;
  for (const auto& entry : *record.upsert.secrets)
    values.push_back(entry.value.value_or("<none>"));
  EXPECT_EQ(values, names({"FALSE", "1.5", "null", "one\ntwo: x", "inf"}));
}

TEST_F(FileStore, RecordsAreReadByTheYamlCoreSchemaIgnoringUnknownKeys) {
  ASSERT_TRUE(upsert(p1, c1, sales));
  // Opening the stream truncates the stored record, and the temporary stream closes at the end of
  // the statement, so the text is in the file before the read below.
  std::ofstream(record_file(p1, c1)) << "name: sales\nextra: 1\nupsert:\n"
                                        "  connection: {name: sales, port: 5432, ratio: 0.5, on: true, "
                                        "off: ~, quoted: '12'}\n"
                                        "  vars:\n    - {key: zone, note: x}\n";
  auto answer = read(p1, c1);
  ASSERT_TRUE(answer) << answer.error().message();
  // Plain scalars take their type and the quoted '12' stays a text, while on and off as keys
  // remain texts too, where YAML 1.1 would see booleans. Boost.JSON prints 0.5 as 5E-1.
  EXPECT_EQ(boost::json::serialize(answer->connection),
            R"({"name":"sales","port":5432,"ratio":5E-1,"on":true,"off":null,"quoted":"12"})");
  EXPECT_TRUE(answer->secret_names.empty());
  // The var has a key but no value, and is still listed by name.
  EXPECT_EQ(answer->var_names, names({"zone"}));
}

TEST_F(FileStore, RenameReplacesTheDocumentFile) {
  ASSERT_TRUE(upsert(p1, c1, sales));
  auto renamed =
      upsert(p1, c1, R"({"connection": {"type": "postgres", "name": "revenue"}, "secrets": [{"key": "password"}]})");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_FALSE(fs::exists(root_ / p1.to_text() / "sales.json"));
  EXPECT_TRUE(fs::exists(root_ / p1.to_text() / "revenue.json"));
  EXPECT_EQ(stored(p1, c1).name, "revenue");
  // The record file is named by connection id and not by connection name, so a value to be kept is
  // still found after a rename.
  EXPECT_EQ(stored_secret(p1, c1, "password"), "hunter2");
}

// A rename whose write fails keeps the connection whole under its former name, whichever write fails.
// A folder in the way of a written file makes its write fail, for any user.
TEST_F(FileStore, ARenameThatCannotBeWrittenKeepsTheFormerDocument) {
  const std::string renamed = R"({"connection": {"type": "postgres", "name": "revenue"}, "secrets": [{"key": "api"}]})";
  struct Case {
    const char* failing;
    std::function<fs::path()> in_the_way;
  };
  const std::vector<Case> cases = {
      {"the new document", [this] { return root_ / p1.to_text() / "revenue.json"; }},
      {"the new document's temporary file", [this] { return root_ / p1.to_text() / "revenue.tmp"; }},
      {"the record's temporary file", [this] { return record_file(p1, c1).replace_extension("tmp"); }},
  };
  for (const Case& c : cases) {
    // Each round ends with the connection renamed to revenue, so the next must start from an empty
    // root to have sales as the former name again.
    fs::remove_all(root_);
    ASSERT_TRUE(upsert(p1, c1, sales));
    const std::string document = slurp(root_ / p1.to_text() / "sales.json");
    const fs::path blocker = c.in_the_way();
    // The inner folder makes the blocker non-empty, so a plain remove cannot clear it either; a
    // regular file can neither be opened for writing at that path nor renamed onto it.
    fs::create_directories(blocker / "x");

    auto failed = upsert(p1, c1, renamed);
    ASSERT_FALSE(failed) << c.failing;
    EXPECT_EQ(failed.error().api_error(), ApiError::InternalError) << c.failing;
    EXPECT_EQ(slurp(root_ / p1.to_text() / "sales.json"), document) << c.failing;
    EXPECT_EQ(stored(p1, c1).name, "sales") << c.failing;
    auto answer = read(p1, c1);
    ASSERT_TRUE(answer) << c.failing;
    EXPECT_EQ(answer->connection.at("name"), "sales") << c.failing;

    // Once the way is free the rename goes through and the former document goes.
    fs::remove_all(blocker);
    // The same request is sent again, so the failure must have left nothing that blocks a retry,
    // and the secret it asks to keep must still be stored.
    ASSERT_TRUE(upsert(p1, c1, renamed)) << c.failing;
    EXPECT_FALSE(fs::exists(root_ / p1.to_text() / "sales.json")) << c.failing;
    EXPECT_TRUE(fs::exists(root_ / p1.to_text() / "revenue.json")) << c.failing;
    EXPECT_EQ(stored_secret(p1, c1, "api"), "k-1") << c.failing;
  }
}

TEST_F(FileStore, NamesAreUniqueWithinAProject) {
  ASSERT_TRUE(upsert(p1, c1, sales));
  auto clash = upsert(p1, c2, R"({"connection": {"name": "sales"}})");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "the connection name 'sales' belongs to another collection's connection");
  EXPECT_EQ(clash.error().code(), "qx_bridge::connection::file::174");
  // The clash is found before anything is written for the second connection.
  EXPECT_FALSE(fs::exists(record_file(p1, c2)));

  EXPECT_TRUE(upsert(p2, c2, R"({"connection": {"name": "sales"}})")) << "another project may use the name";
  EXPECT_TRUE(upsert(p1, c1, sales)) << "a connection keeps its own name";
  // A temporary file left by an interrupted write of the same connection is no other connection.
  std::ofstream(record_file(p1, c1).replace_extension("tmp")) << slurp(record_file(p1, c1));
  // The leftover file also carries the name sales; counted as a record, it would make the
  // connection clash with itself.
  EXPECT_TRUE(upsert(p1, c1, sales));
}

TEST_F(FileStore, CorruptRecords) {
  ASSERT_TRUE(upsert(p1, c1, sales));
  // A broken neighbour does not block the project, but its name is not checked: that is said, without
  // its content.
  std::ofstream(record_file(p1, c2)) << "name: [unclosed hunter2";
  ConnectionId c3 = ConnectionId::parse("000000000000000000000c0030").value();
  {
    qx::testing::LogCapture capture({&qx::common::log_target("qx_bridge::connection::file")});
    EXPECT_TRUE(upsert(p1, c3, R"({"connection": {"name": "other"}})"));
    // The warning names the skipped file in full so it can be found. The planted text contains
    // hunter2 so that the check below notices if any of the content is logged.
    EXPECT_TRUE(capture.contains("warning connection_store.name_check: skipped the record '" +
                                 record_file(p1, c2).string() + "' that does not parse"))
        << capture.text();
    EXPECT_EQ(capture.text().find("hunter2"), std::string::npos) << capture.text();
  }

  // The connection's own broken record fails every operation, and nothing is removed.
  const std::string prefix = "corrupt connection record '" + record_file(p1, c2).string() + "': ";
  // Three ways to be corrupt: a list that never closes is broken YAML, the second text lacks the
  // name, and the third holds a nan, for which JSON has no number.
  for (const std::string& text : {std::string("name: [unclosed"), std::string("upsert: {}\n"),
                                  std::string("name: x\nupsert:\n  connection: {n: nan}\n")}) {
    std::ofstream(record_file(p1, c2)) << text;
    auto r = read(p1, c2);
    auto u = upsert(p1, c2, R"({"connection": {"name": "x"}})");
    auto d = drop(p1, c2);
    // All three must have failed before the loop below takes their errors.
    ASSERT_TRUE(!r && !u && !d) << text;
    for (const qx::QxError* e : {&r.error(), &u.error(), &d.error()}) {
      // Only the start is compared, as the parser's own detail follows the prefix.
      EXPECT_TRUE(e->message().starts_with(prefix)) << e->message();
      EXPECT_EQ(e->api_error(), ApiError::InternalError);
    }
  }
  EXPECT_TRUE(fs::exists(record_file(p1, c2)));

  // A record that is not UTF-8 cannot be read at all.
  std::ofstream(record_file(p1, c2)) << "name: \xff\n";
  // The byte 0xff never occurs in UTF-8. This is reported as an IO error on the file and not as a
  // corrupt record, so the prefix above does not apply.
  auto unreadable = read(p1, c2);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "connection store IO error on '" + record_file(p1, c2).string() + "': stream did not contain valid UTF-8");
}

TEST_F(FileStore, DropRemovesFilesAndEmptyProjectFolders) {
  ASSERT_TRUE(upsert(p1, c1, sales));
  ASSERT_TRUE(upsert(p1, c2, R"({"connection": {"name": "other"}})"));
  ASSERT_TRUE(drop(p1, c1));
  EXPECT_FALSE(fs::exists(record_file(p1, c1)));
  EXPECT_FALSE(fs::exists(root_ / p1.to_text() / "sales.json"));
  // The project folder stays while another connection still has files in it; dropping the last one
  // below removes it both under the root and under .store.
  EXPECT_TRUE(fs::exists(root_ / p1.to_text() / "other.json"));
  auto gone = read(p1, c1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().api_error(), ApiError::NotFound);

  ASSERT_TRUE(drop(p1, c2));
  EXPECT_FALSE(fs::exists(root_ / p1.to_text()));
  EXPECT_FALSE(fs::exists(root_ / ".store" / p1.to_text()));
}

TEST(ConnectionRecordDebug, ShowsNoValue) {
  ConnectionRecord record{"sales", body(sales)};
  const std::string debug = qx::objects::dxo::debug_form(record);
  EXPECT_NE(debug.find("<redacted>"), std::string::npos) << debug;
  // Keys stay visible and only values are hidden. The loop below includes fast, the value of a
  // var, so vars are redacted just like secrets.
  EXPECT_NE(debug.find("\"password\""), std::string::npos) << debug;
  for (const char* value : {"hunter2", "k-1", "fast"})
    EXPECT_EQ(debug.find(value), std::string::npos) << debug;
  EXPECT_EQ(fmt::format("{}", record.upsert.secrets->front()), "KeyValue { key: \"password\", value: <redacted> }");
}

TEST(ConnectionsFolder, ComesFromTheRepositoryVariableUnlessBlank) {
  // The environment belongs to the whole process, so each step sets the variable itself. EXPECT is
  // used throughout because a failing ASSERT would return before the last unsetenv and leave the
  // value to later tests.
  const fs::path cwd = "/srv/qx";
  ::unsetenv("QX_URI_REPOSITORY");
  EXPECT_EQ(qx::bridge::connections_folder(cwd), fs::path("/srv/qx/connections"));
  ::setenv("QX_URI_REPOSITORY", "   ", 1);
  EXPECT_EQ(qx::bridge::connections_folder(cwd), fs::path("/srv/qx/connections"));
  ::setenv("QX_URI_REPOSITORY", "/data/repo\xff", 1);
  EXPECT_EQ(qx::bridge::connections_folder(cwd), fs::path("/srv/qx/connections")) << "no text, no folder";
  ::setenv("QX_URI_REPOSITORY", "/data/repo", 1);
  // A usable value replaces the working folder altogether, and connections is appended to it:
  // /data/repo gives /data/repo/connections.
  EXPECT_EQ(qx::bridge::connections_folder(cwd), fs::path("/data/repo/connections"));
  ::unsetenv("QX_URI_REPOSITORY");
}

} // namespace file_connection_store_test
