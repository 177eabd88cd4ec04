// The local bridge's other folders: the etc catalog, the workers' log files and the creation of the
// provider with its folders at start-up.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "qx/bridge/provider.hpp"
#include "qx/common/logging.hpp"
#include "qx/error.hpp"
#include "qx/testing/async.hpp"
#include "qx/testing/log_capture.hpp"

namespace bridge_files_test {

namespace fs = std::filesystem;
using namespace qx::bridge;

// Makes the parent folders first, so a test can name a file at any depth; a file already there is
// replaced.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Keeps the nine permission bits and drops the file type, so the result compares directly with a
// value such as 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The files the workspace's log stream reads, in order, as the headers of its text name them.
std::expected<std::vector<fs::path>, LogBridgeError> find_log_files(const WorkerLogQuery& query) {
  // A pool of its own, so that it can be joined here without ending the fixture's pool.
  boost::asio::thread_pool blocking(1);
  FileWorkerWorkspace workspace(blocking.get_executor());
  auto text = qx::testing::run_async([&]() -> boost::asio::awaitable<std::expected<std::string, LogBridgeError>> {
    auto stream = co_await workspace.log_files(query);
    if (!stream)
      co_return std::unexpected(std::move(stream).error());
    std::string all;
    // Two levels of result: an empty item ends the stream, while an item holding an error stands
    // for one file's failure and the next files still follow.
    while (auto item = co_await (*stream)->next())
      if (*item) // a file that cannot be read gives an error in place of its content
        all += **item;
    co_return all;
  });
  blocking.join();
  if (!text)
    return std::unexpected(std::move(text).error());
  std::vector<fs::path> files;
  const std::string rule = "\n" + std::string(50, '-') + "\n";
  // A header is the path, a newline and fifty dashes, and each footer ends with a newline, so a
  // path always starts its own line. A log written for these tests must not hold such a line of
  // dashes itself, or it would count as a header.
  for (std::size_t end = text->find(rule); end != std::string::npos; end = text->find(rule, end + 1)) {
    const std::size_t start = text->rfind('\n', end - 1);
    // For a text starting "/t/a.log" and the rule, end is 8 and no newline comes before it, so the
    // path is the 8 characters from 0. For a later header the newline found is the one closing the
    // footer before it, and the path starts just after.
    files.emplace_back(
        text->substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1)));
  }
  return files;
}

// Sets access and modification time alike. Creating a file in a folder renews the folder's time,
// so call this after the last write there.
void set_mtime(const fs::path& path, long seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// Gives each test an empty folder of its own and puts the workspace variable back afterwards,
// since the tests change it for the whole process.
class BridgeFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("qx-bridge-files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (const char* old = std::getenv("QX_URI_WORKSPACE"))
      saved_workspace_ = old;
  }
  void TearDown() override {
    // A variable that was not set must be removed again: an empty value would still count as set
    // for the code that looks it up.
    if (saved_workspace_)
      ::setenv("QX_URI_WORKSPACE", saved_workspace_->c_str(), 1);
    else
      ::unsetenv("QX_URI_WORKSPACE");
    fs::remove_all(root_);
  }

  // Follows the path that the log search builds for the kind "function", so the queries must name
  // that kind to find anything here. The argument joins worker and cast: "w1_2" is cast 2 of
  // worker w1.
  fs::path cast_folder(const std::string& worker_cast) const {
    return root_ / "ws" / "work" / "proc" / "ephemeral" / "function" / "work" / "cast" / worker_cast;
  }
  std::vector<std::string> names(const std::vector<fs::path>& paths) const {
    std::vector<std::string> out;
    for (const fs::path& p : paths)
      out.push_back(fs::relative(p, root_ / "ws").string());
    return out;
  }

  fs::path root_;
  std::optional<std::string> saved_workspace_;
  boost::asio::thread_pool blocking_{1};
};

// --- Catalog --------------------------------------------------------------------------------------

TEST_F(BridgeFiles, CatalogReadsBytesAndTreatsAMissingFileAsNone) {
  EtcFolderCatalog catalog(root_, blocking_.get_executor());
  // An empty file is there all the same: it must read as an empty text, not as none.
  write_text(root_ / "server-version.yaml", "");
  write_text(root_ / "allowed-python-versions.yaml", "versions:\n- '3.11'\n");
  // A folder under an entry's name exists but has no bytes to read, which must come out as an
  // error and not as a missing file.
  fs::create_directory(root_ / "server-build-manifest.yaml");
  // Must be in place before the read of the missing entry, whose warning it is to catch.
  qx::testing::LogCapture capture({&qx::common::log_target("qx_bridge::etc::file_catalog")});

  // The outer result tells whether the read failed, the inner one whether the file exists; the
  // checks below look at both.
  auto read = [&](CatalogEntry entry) { return qx::testing::run_async([&] { return catalog.read(entry); }); };
  auto empty = read(CatalogEntry::ServerVersion_yaml);
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");
  auto allowed = read(CatalogEntry::AllowedPythonVersions_yaml);
  ASSERT_TRUE(allowed.has_value() && allowed->has_value());
  EXPECT_EQ(**allowed, "versions:\n- '3.11'\n");

  auto missing = read(CatalogEntry::ValidPythonVersions_yaml);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(capture.contains("warning File valid-python-versions.yaml not found as an etc resource location: " +
                               (root_ / "valid-python-versions.yaml").string()))
      << capture.text();

  auto folder = read(CatalogEntry::ServerBuildManifest_yaml);
  ASSERT_FALSE(folder.has_value());
  const qx::QxError error(folder.error());
  EXPECT_EQ(error.code(), "EtcError::0002");
  EXPECT_EQ(error.api_error(), qx::ApiError::InputError);
  EXPECT_TRUE(error.message().starts_with("Error reading a server catalog file '" +
                                          (root_ / "server-build-manifest.yaml").string() + "': "));

  // Built by hand to check the text alone: the message names the entry by a title, not by its file
  // name.
  const EtcError serialization{
      EtcError::Kind::SerializationError, {}, CatalogEntry::AvailablePythonVersions_yaml, "boom"};
  EXPECT_EQ(serialization.message(), "Error serializing a server catalog content 'Available Python Versions': boom");
}

// --- Worker logs ----------------------------------------------------------------------------------

TEST_F(BridgeFiles, LogFilesOrderNewestCastFirstThenPrefixThenNumber) {
  ::setenv("QX_URI_WORKSPACE", (root_ / "ws").c_str(), 1);
  // As text "out_10" comes before "out_2"; only a comparison of the numbers puts 2 first. The .txt
  // file must be left out by the pattern.
  for (const char* file : {"out_10.log", "out_2.log", "out.log", "err_1.log", "notes.txt"})
    write_text(cast_folder("w1_1") / "work" / "log" / file, "one");
  write_text(cast_folder("w1_2") / "work" / "log" / "deep" / "er" / "qx_1.log", "two");
  // The search is for "w1_*", and the underscore after the worker keeps "w10_1" from matching.
  write_text(cast_folder("w10_1") / "work" / "log" / "other.log", "not this worker");
  set_mtime(cast_folder("w1_1") / "work" / "log", 1000);
  // The time that counts is that of the folder holding the file, here "er", not that of the cast
  // or its log folder.
  set_mtime(cast_folder("w1_2") / "work" / "log" / "deep" / "er", 2000);

  // With no cast named, every cast of the worker is searched.
  WorkerLogQuery query{"w1", {"*.log"}, {}, "function"};
  auto all = find_log_files(query);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  const std::string base = "work/proc/ephemeral/function/work/cast/";
  // qx_1.log leads because its folder's time 2000 is above 1000, although its prefix sorts last.
  // Within the older folder "err" comes before "out", and out.log has no number and counts as 0,
  // ahead of 2 and 10.
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{base + "w1_2/work/log/deep/er/qx_1.log", base + "w1_1/work/log/err_1.log",
                                      base + "w1_1/work/log/out.log", base + "w1_1/work/log/out_2.log",
                                      base + "w1_1/work/log/out_10.log"}));

  // A file matched by two patterns, or by a cast asked for twice, is listed once.
  for (const WorkerLogQuery& again : {WorkerLogQuery{"w1", {"*.log", "err*.log"}, {"1"}, "function"},
                                      WorkerLogQuery{"w1", {"*.log"}, {"1", "1", "1"}, "function"}}) {
    auto once = find_log_files(again);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(std::count_if(once->begin(), once->end(), [](const fs::path& p) { return p.filename() == "err_1.log"; }),
              1);
    // The four .log files of cast 1; qx_1.log belongs to cast 2, which these queries do not ask
    // for.
    EXPECT_EQ(once->size(), 4U);
  }

  // No pattern means nothing to search for, and a worker without folders matches nothing: both
  // give an empty stream, not an error.
  query = WorkerLogQuery{"w1", {}, {}, "function"};
  EXPECT_TRUE(find_log_files(query)->empty());
  query = WorkerLogQuery{"nobody", {"*.log"}, {}, "function"};
  EXPECT_TRUE(find_log_files(query)->empty());
}

// A file name whose stem is not well-formed UTF-8 (an overlong form, a surrogate) sorts as if its stem
// were empty: before every named file of its folder.
TEST_F(BridgeFiles, LogFileWithIllFormedStemSortsAsEmptyStem) {
  ::setenv("QX_URI_WORKSPACE", (root_ / "ws").c_str(), 1);
  const std::string base = "work/proc/ephemeral/function/work/cast/";
  // Every ill-formed name starts with "b", so it would come after "a.log" if its stem were
  // compared as it stands. A worker per case keeps the files of one case out of the next query.
  const struct {
    std::string worker;
    std::string ill_formed;
  } cases[] = {{"w5", "b\xC0\x80.log"}, {"w6", "b\xED\xA0\x80.log"}, {"w7", "b\xF4\x90\x80\x80.log"}};
  for (const auto& c : cases) {
    write_text(cast_folder(c.worker + "_1") / "work" / "log" / "a.log", "named");
    write_text(cast_folder(c.worker + "_1") / "work" / "log" / c.ill_formed, "ill-formed");
    auto found = find_log_files(WorkerLogQuery{c.worker, {"*.log"}, {}, "function"});
    ASSERT_TRUE(found.has_value()) << found.error().message();
    // Both files share a folder and so its time, which leaves the prefix to decide: empty sorts
    // before "a". The walk itself finds a.log first, so this order can only come from the sort
    // key.
    EXPECT_EQ(names(*found), (std::vector<std::string>{base + c.worker + "_1/work/log/" + c.ill_formed,
                                                       base + c.worker + "_1/work/log/a.log"}))
        << c.worker;
  }
}

// A worker writes below its cast folder: links there are neither walked nor read, so neither a link
// to a folder above (a loop) nor a link to a file of the server makes a log, and "**" stops at a
// bounded depth.
TEST_F(BridgeFiles, LogWalkFollowsNoLinkBelowTheCastAndStopsAtADepth) {
  ::setenv("QX_URI_WORKSPACE", (root_ / "ws").c_str(), 1);
  const fs::path log = cast_folder("w3_1") / "work" / "log";
  write_text(log / "own.log", "mine");
  write_text(root_ / "secret.txt", "server secret");
  // Two links to their own folder: if they were followed, every level would offer both again, and
  // the paths would double with each step.
  fs::create_directory_symlink(".", log / "a");
  fs::create_directory_symlink(".", log / "b");
  fs::create_directory_symlink(root_, log / "up");
  // Its name matches "*.log", so only the rule against links keeps it out of the result.
  fs::create_symlink(root_ / "secret.txt", log / "x.log");
  fs::path deep = log;
  // Goes to 20 levels, past the 16 that "**" descends, so that the cut shows.
  for (int level = 1; level <= 20; ++level) {
    deep /= "d";
    write_text(deep / ("level_" + std::to_string(level) + ".log"), "deep");
  }
  auto found = find_log_files({"w3", {"*.log"}, {}, "function"});
  ASSERT_TRUE(found.has_value()) << found.error().message();
  std::vector<std::string> files;
  // Compares the paths as text. fs::relative would resolve links, and a file wrongly found as
  // a/own.log would then look like own.log.
  for (const fs::path& file : *found)
    files.push_back(file.lexically_relative(log).string());
  std::ranges::sort(files);
  std::vector<std::string> expected{"own.log"};
  std::string folder;
  // The search starts in the log folder at depth 0 and each "d" adds one, so level_16.log is the
  // last one found and levels 17 to 20 are missing.
  for (int level = 1; level <= 16; ++level) {
    folder += level == 1 ? "d" : "/d";
    expected.push_back(folder + "/level_" + std::to_string(level) + ".log");
  }
  std::ranges::sort(expected);
  EXPECT_EQ(files, expected);

  // The cast's log folder itself a link: nothing below it is listed.
  const fs::path other = cast_folder("w4_1") / "work";
  fs::create_directories(other);
  // Here the link is a fixed part of the searched path, not something "**" comes upon. secret.txt
  // lies right below its target, so "*.txt" would find it if the link were followed.
  fs::create_directory_symlink(root_, other / "log");
  EXPECT_TRUE(find_log_files({"w4", {"*.txt"}, {}, "function"})->empty());

  // A NUL in any part of the query names no file, though the name before it does.
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it; a plain literal would be cut there and test an
  // ordinary name.
  for (const WorkerLogQuery& nul :
       {WorkerLogQuery{"w3", {"own.log\0.txt"s}, {}, "function"}, WorkerLogQuery{"w3", {"*.log"}, {"1\0"s}, "function"},
        WorkerLogQuery{"w3\0"s, {"*.log"}, {}, "function"}, WorkerLogQuery{"w3", {"*.log\0"s}, {}, "function"}}) {
    auto none = find_log_files(nul);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_TRUE(none->empty()) << nul.patterns[0];
  }
  // The same name without the NUL is found, so the empty results above are due to the NUL alone.
  EXPECT_EQ(find_log_files({"w3", {"own.log"}, {}, "function"})->size(), 1U);

  // A file swapped for a link between the walk and its reading is not read through the link.
  FileWorkerWorkspace workspace(blocking_.get_executor());
  const WorkerLogQuery query{"w3", {"own.log"}, {}, "function"};
  // This only walks the folders. Each file is opened later, when next() reaches it, which leaves
  // room for the swap below.
  auto stream = qx::testing::run_async([&] { return workspace.log_files(query); });
  ASSERT_TRUE(stream.has_value());
  fs::remove(log / "own.log");
  fs::create_symlink(root_ / "secret.txt", log / "own.log");
  std::string body;
  int errors = 0;
  while (auto item = qx::testing::run_async([&] { return (*stream)->next(); })) {
    if (*item)
      body += **item;
    else
      ++errors;
  }
  // The header was due from the walk's list, then opening the link fails and gives the one error
  // in place of the content; the footer still follows.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(body.find("server secret"), std::string::npos) << body;
}

TEST_F(BridgeFiles, LogStreamFramesEachFileInBoundedChunks) {
  ::setenv("QX_URI_WORKSPACE", (root_ / "ws").c_str(), 1);
  const fs::path log = cast_folder("w2_1") / "work" / "log";
  // Takes three reads: 65536 + 65536 + 18928 = 150000.
  write_text(log / "a.log", std::string(150000, 'x'));
  // An empty file yields no empty chunk: the read meets the end at once and the same call goes on
  // to the footer.
  write_text(log / "b.log", "");
  write_text(log / "c.log", "gone");
  write_text(log / "d.log", "last");
  FileWorkerWorkspace workspace(blocking_.get_executor());
  const WorkerLogQuery query{"w2", {"*.log"}, {"1"}, "function"};
  auto stream = qx::testing::run_async([&] { return workspace.log_files(query); });
  ASSERT_TRUE(stream.has_value());
  // Removed after the walk, so the file keeps its place and header in the stream, and only its
  // opening fails.
  fs::remove(log / "c.log");

  const std::string dashes(50, '-');
  const std::string equals = std::string(50, '=') + "\n";
  std::vector<std::string> items;
  std::size_t content = 0;
  int errors = 0;
  while (auto item = qx::testing::run_async([&] { return (*stream)->next(); })) {
    if (!*item) {
      ++errors;
      EXPECT_EQ(item->error().code(), 5013);
      items.push_back("error");
      continue;
    }
    EXPECT_LE((*item)->size(), 65536U);
    // Headers, footers and the content of d.log all hold other characters, so this adds up the
    // chunks of a.log alone.
    if ((*item)->find_first_not_of('x') == std::string::npos)
      content += (*item)->size();
    items.push_back(**item);
  }
  EXPECT_EQ(content, 150000U);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(items.front(), (log / "a.log").string() + "\n" + dashes + "\n");
  // a: header, 3 chunks, footer; b: header, footer; c: header, error, footer; d: header, chunk, footer.
  ASSERT_EQ(items.size(), 5U + 2U + 3U + 3U);
  // Items 0 to 4 belong to a.log, 5 and 6 to b.log, 7 to 9 to c.log and 10 to 12 to d.log, so 4, 6
  // and 12 are footers.
  EXPECT_EQ(items[4], equals);
  EXPECT_EQ(items[6], equals);
  EXPECT_EQ(items[8], "error");
  EXPECT_EQ(items[11], "last");
  EXPECT_EQ(items[12], equals);
}

TEST_F(BridgeFiles, LogFailuresBeforeTheStream) {
  ::unsetenv("QX_URI_WORKSPACE");
  FileWorkerWorkspace workspace(blocking_.get_executor());
  auto unset = find_log_files({"w", {"*.log"}, {}, "function"});
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().code(), 5010);
  EXPECT_EQ(unset.error().message(), "Failed to resolve the workspace location: environment variable not found");

  ::setenv("QX_URI_WORKSPACE", (root_ / "ws").c_str(), 1);
  // The "[" is never closed. The syntax is checked before any folder is read, so this fails
  // although the workspace folder does not exist.
  auto bad = find_log_files({"w", {"[*.log"}, {}, "function"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), 5012);

  const WorkerLogQuery query{"w", {"*.log"}, {}, "function"};
  // Tailing is refused whatever the query says. Its code 6010 falls in the range from 6000 up,
  // which maps to NotImplemented.
  auto tail = qx::testing::run_async([&] { return workspace.tail(query); });
  ASSERT_FALSE(tail.has_value());
  const qx::QxError error(tail.error());
  EXPECT_EQ(error.code(), "LogBridgeError::6010");
  EXPECT_EQ(error.api_error(), qx::ApiError::NotImplemented);
  EXPECT_EQ(error.message(), "Tailing worker logs is not supported by this orchestrator");
}

// --- Creation -------------------------------------------------------------------------------------

TEST_F(BridgeFiles, CreationMakesTheFoldersFromArgumentsOrDefaults) {
  struct Case {
    std::vector<std::string> arguments;
    std::string etc;
    std::string planned;
  };
  // In turn: the defaults, a value as the next argument, a value after "=", and an option with no
  // value, which leaves the default in force.
  const std::vector<Case> cases{
      {{}, "etc", "msg/planned"},
      {{"--etc", (root_ / "e1").string(), "--msg", (root_ / "m1").string()}, "e1", "m1/planned"},
      {{"--etc=" + (root_ / "e2").string()}, "etc", "msg/planned"},
      {{"--msg"}, "etc", "msg/planned"},
  };
  ::unsetenv("QX_URI_REPOSITORY");
  for (const Case& c : cases) {
    const fs::path cwd = root_ / "cwd";
    // Each case starts without the folders of the one before, so those found afterwards were made
    // by this call.
    fs::remove_all(cwd);
    auto created = create_file_bridge_provider(cwd, c.arguments, blocking_.get_executor());
    ASSERT_TRUE(created.has_value()) << created.error().display();
    // Names given by argument lie under root_, defaults under cwd: "e1" becomes root_/e1 and "etc"
    // becomes cwd/etc. As "etc" starts with "e" too, it has to be excluded by name.
    const fs::path expected_etc = c.etc.starts_with('e') && c.etc != "etc" ? root_ / c.etc : cwd / c.etc;
    const fs::path expected_planned = c.planned.starts_with("m1") ? root_ / c.planned : cwd / c.planned;
    EXPECT_EQ(created->folders.etc, expected_etc);
    EXPECT_EQ(created->folders.planned, expected_planned);
    EXPECT_EQ(created->folders.connections, cwd / "connections");
    EXPECT_TRUE(fs::is_directory(expected_etc));
    EXPECT_TRUE(fs::is_directory(expected_planned));
    // The connections folder is only named at creation, not made, unlike the other two.
    EXPECT_FALSE(fs::exists(cwd / "connections"));
    EXPECT_EQ(mode_of(expected_planned), 0700U);
    // The folder above "planned" must be closed to other users as well, not just the innermost
    // one.
    EXPECT_EQ(mode_of(expected_planned.parent_path()), 0700U);
    EXPECT_TRUE(created->handle->takes_supervisor_messages());
    EXPECT_FALSE(created->handle->stops_workers_at_once());
    EXPECT_FALSE(created->handle->versions_name_connection_kind());
    EXPECT_EQ(created->handle->observer(), nullptr);
  }
}

TEST_F(BridgeFiles, CreationFailsOnAnEtcPathThatIsAFile) {
  // A plain file takes the place of the default etc folder, so that folder cannot be made.
  write_text(root_ / "etc", "a file");
  auto created = create_file_bridge_provider(root_, {}, blocking_.get_executor());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().code(), "EtcError::0000");
  EXPECT_TRUE(created.error().message().starts_with("Error creating the server catalog instance '" +
                                                    (root_ / "etc").string() + "': "));
  // The failure must leave no message folder behind.
  EXPECT_FALSE(fs::exists(root_ / "msg"));
}

TEST_F(BridgeFiles, AMessagePutThroughOneHandleIsListedThroughAnother) {
  auto created = create_file_bridge_provider(root_, {}, blocking_.get_executor());
  ASSERT_TRUE(created.has_value());
  BridgeProviderHandle first = created->handle;
  // A copy of the handle, not a second provider: both must reach the same queue.
  BridgeProviderHandle second = first;
  RequestMessagePayload message;
  message.worker = "function";
  message.worker_id = "w";
  auto put =
      qx::testing::run_async([&] { return first->messaging().put("w", OrchestratorRequestMessagePayload{message}); });
  ASSERT_TRUE(put.has_value());
  auto listed = qx::testing::run_async([&] { return second->messaging().locked_messages(); });
  ASSERT_EQ(listed.size(), 1U);
  // Committing through the second handle takes the message out for the first one too, whose list
  // is then empty.
  ASSERT_TRUE(qx::testing::run_async([&] { return second->messaging().commit(listed[0]); }).has_value());
  EXPECT_TRUE(qx::testing::run_async([&] { return first->messaging().locked_messages(); }).empty());
}

} // namespace bridge_files_test
