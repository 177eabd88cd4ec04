/*
 * Runs a Storage with two file mounts and one S3 mount against a real temporary folder, a real
 * socket pair and a loopback port that refuses connections. The fixture builds that folder and the
 * mounts anew for each test and removes the folder afterwards. Data goes in through put_object, or
 * through open_write, write and commit, and comes back through read_stream or read_range, drained
 * by read_all. Several tests then list the files on disk with files_below, so a leftover from a
 * write fails them just as wrong bytes do.
 */
#include "qx/storage/storage.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qx/testing/object_chunks.hpp"

namespace storage_test {

namespace fs = std::filesystem;
using qx::storage::MountDef;
using qx::storage::ObjectReader;
using qx::storage::SPath;
using qx::storage::Storage;
using qx::storage::StorageError;

// The span borrows the characters, so the string behind the view has to live until the call that
// takes the span returns.
std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string text(const std::vector<std::byte>& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

SPath path(std::string_view p) { return SPath::parse(p).value(); }

// Checks with EXPECT because ASSERT needs a function returning void. After a failed read the
// caller gets what had arrived so far, with the failure already recorded.
std::string read_all(ObjectReader& reader, std::size_t chunk_size = qx::testing::object_chunk_size) {
  std::string out;
  while (true) {
    auto chunk = qx::testing::next_chunk(reader, chunk_size);
    EXPECT_TRUE(chunk) << chunk.error().message();
    // A failed result and a success without a chunk both stop the loop; the second is the normal
    // end of the object. `!chunk` is tested first because the inner optional exists only on
    // success.
    if (!chunk || !*chunk)
      return out;
    EXPECT_LE((*chunk)->size(), chunk_size);
    out += text(**chunk);
  }
}

// A file that cannot be opened gives an empty string, just like an empty file. Where the expected
// content is empty, the files_below list is what proves that the file exists.
std::string file_content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below the folder, relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  // Folders are left out, so empty ones do not show in the result.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (!e.is_directory())
      out.push_back(fs::relative(e.path(), folder).string());
  // Directory iteration has no fixed order, and the tests compare against lists written in sorted
  // order.
  std::ranges::sort(out);
  return out;
}

class LocalStorage : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a mutable string and
    // root_ is taken from it after the call.
    std::string pattern = (fs::temp_directory_path() / "qx-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The lake folder lies beside main and not inside it, so an object routed to the wrong mount
    // turns up under a different top folder.
    lake_ = root_ / "lake";
    // The mount paths overlap: "/" covers every path, so the longer mount path has to win below
    // it. /data/lake/x belongs to lake, while /data/other falls back to root.
    auto storage = Storage::create(std::vector<MountDef>{
        {.id = "root", .path = "/", .uri = "file://" + root_.string() + "/main/", .options = std::nullopt},
        {.id = "lake", .path = "/data/lake", .uri = "file://" + lake_.string() + "/", .options = std::nullopt},
        // A store on a loopback port nobody listens on.
        {.id = "cloud",
         .path = "/cloud",
         .uri = "s3://bucket/x/",
         .options = std::map<std::string, std::string>{{"endpoint", "http://127.0.0.1:1"}}},
    });
    ASSERT_TRUE(storage) << storage.error().message();
    storage_.emplace(std::move(*storage));
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner's rights back on main itself, not on folders below it; a test that narrows a
    // deeper folder has to restore it. The error code keeps a missing main folder from throwing.
    fs::permissions(root_ / "main", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  fs::path lake_;
  std::optional<Storage> storage_;

  // Turns a failed open into text, so a comparison with expected content prints the reason for the
  // failure.
  std::string read_object(std::string_view p) {
    auto reader = storage_->read_stream(path(p));
    if (!reader)
      return "error: " + reader.error().message();
    return read_all(*reader);
  }
};

TEST_F(LocalStorage, WrittenObjectsReadBackAndLandAtTheirFiles) {
  struct Case {
    std::string path;
    std::string file;
    std::string content;
  };
  // The binary case passes its length of 8 because a string built from the bare literal would stop
  // at the leading zero byte and come out empty.
  for (const Case& c : std::vector<Case>{
           {"/bundles/c/X/f/B.tar.zst", "main/bundles/c/X/f/B.tar.zst", "bundle bytes"},
           {"/top", "main/top", "at the mount's root"},
           {"/data/lake/c/X/d/D/t/T/V.t", "lake/c/X/d/D/t/T/V.t", std::string("\0binary\xff", 8)},
           {"/data/other", "main/data/other", "not below /data/lake"},
           {"/empty", "main/empty", ""},
       }) {
    SCOPED_TRACE(c.path);
    auto written = qx::testing::put_object(*storage_, path(c.path), bytes(c.content));
    ASSERT_TRUE(written) << written.error().message();
    // Looks at the file without going through storage, so a mistake made alike in writing and
    // reading cannot hide.
    EXPECT_EQ(file_content(root_ / c.file), c.content);

    auto reader = storage_->read_stream(path(c.path));
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->size(), c.content.size());
    EXPECT_EQ(read_all(*reader), c.content);
    // The end stays the end.
    auto after = qx::testing::next_chunk(*reader);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
  EXPECT_EQ(files_below(root_), (std::vector<std::string>{"lake/c/X/d/D/t/T/V.t", "main/bundles/c/X/f/B.tar.zst",
                                                          "main/data/other", "main/empty", "main/top"}));
}

TEST_F(LocalStorage, LargeObjectsStreamInChunks) {
  std::string big;
  // Running numbers make stretches of the text differ, so a lost, repeated or swapped chunk
  // changes the result. The loop stops just above 300,000 bytes.
  for (int i = 0; big.size() < 300'000; ++i)
    big += std::to_string(i) + ",";
  auto writer = storage_->open_write(path("/c/X/big"));
  ASSERT_TRUE(writer);
  // Steps of 7000 do not line up with read sizes such as 1000 or 4096, and substr shortens the
  // last piece to what is left.
  for (std::size_t at = 0; at < big.size(); at += 7000)
    ASSERT_TRUE(writer->write(bytes(std::string_view(big).substr(at, 7000))));
  ASSERT_TRUE(writer->commit());

  // The last size, 1,048,576, is larger than the whole object, so a chunk may also come back
  // shorter than asked.
  for (std::size_t chunk :
       {std::size_t{1000}, std::size_t{4096}, qx::testing::object_chunk_size, std::size_t{1} << 20}) {
    auto reader = storage_->read_stream(path("/c/X/big"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(read_all(*reader, chunk), big) << chunk;
  }

  auto reader = storage_->read_stream(path("/c/X/big"));
  std::array<std::byte, 10> buffer{};
  // Reads straight into the caller's buffer; the ten bytes are "0,1,2,3,4,".
  auto n = reader->read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 10), big.substr(0, 10));
}

// Everything that arrives on the socket until `want` bytes came or it ends.
std::string drain_socket(int fd, std::size_t want) {
  std::string out;
  char scratch[64 * 1024];
  // The count is checked between reads, so the result can run past `want` if more bytes are
  // already waiting.
  while (out.size() < want) {
    ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n <= 0)
      break;
    out.append(scratch, static_cast<std::size_t>(n));
  }
  return out;
}

TEST_F(LocalStorage, ALocalObjectGoesIntoASocketByTheKernel) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i)
    big += std::to_string(i) + ";";
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/c/X/sent"), bytes(big)));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Only the sending end is non-blocking. The receiving end still blocks, which lets the drainer
  // wait for data instead of stopping early.
  ASSERT_EQ(::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
  {
    // What is read first is not sent again: sending goes on from where reading stands.
    auto reader = storage_->read_stream(path("/c/X/sent"));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->sends_to_sockets());
    std::array<std::byte, 1000> head{};
    ASSERT_EQ(reader->read(head).value(), head.size());
    std::string received;
    // Draining needs its own thread: with nobody reading, a full socket would keep the loop below
    // at zero bytes forever. The thread fills `received` by reference, so that string may be
    // looked at only after the join.
    std::thread drainer([&] { received = drain_socket(pair[1], big.size() - head.size()); });
    std::size_t sent = 0;
    while (sent < big.size() - head.size()) {
      // One call may take less than asked, so the request shrinks by what has already gone out.
      auto n = reader->send_to(pair[0], big.size() - head.size() - sent);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) // a full socket takes nothing for now: again once the other side read
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sent += *n;
    }
    drainer.join();
    EXPECT_EQ(received, big.substr(head.size()));
    // More than the object holds: it ends first, which fails once what it had went out.
    auto past = reader->send_to(pair[0], 10);
    EXPECT_FALSE(past);
  }
  {
    // A peer that closed its side fails the send, and no signal ends the process.
    auto reader = storage_->read_stream(path("/c/X/sent"));
    ASSERT_TRUE(reader);
    ::close(pair[1]);
    auto n = reader->send_to(pair[0], big.size());
    EXPECT_FALSE(n);
    EXPECT_NE(n.error().message().find("Unable to send"), std::string::npos) << n.error().message();
  }
  ::close(pair[0]);
}

TEST_F(LocalStorage, MissingObjectsAreNotFound) {
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/c/X/d/D/t/T/V.t"), bytes("x")));
  // Besides absent names, the list has a folder, a path that goes through a file, a mount with
  // nothing in it and the root itself. They all have to give the same error, carrying the path as
  // the caller wrote it.
  for (std::string missing :
       {"/nothing", "/c/X/d/D/t/T/W.t", "/c/X/d", "/c/X/d/D/t/T/V.t/below", "/data/lake/x", "/"}) {
    SCOPED_TRACE(missing);
    auto r = storage_->read_stream(path(missing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StorageError(StorageError::NotFound{missing}));
    EXPECT_EQ(qx::QxError(r.error()).code(), "StorageError::0009");
  }
}

TEST_F(LocalStorage, PartsOfAnObjectAreReadAtTheirOffsetsAndStopAtItsEnd) {
  const std::string content = "0123456789abcdefghij";
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/c/X/obj"), bytes(content)));
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    std::string part;
  };
  // A length reaching past the end is cut: offset 15 with length 100 leaves 20 - 15 = 5 bytes,
  // "fghij". A length of zero inside the object is an empty part and not a failure.
  for (const Case& c : std::vector<Case>{
           {0, 4, "0123"}, {16, 4, "ghij"}, {7, 5, "789ab"}, {15, 100, "fghij"}, {0, 100, content}, {3, 0, ""}}) {
    SCOPED_TRACE(fmt::format("{}+{}", c.offset, c.length));
    auto reader = storage_->read_range(path("/c/X/obj"), c.offset, c.length);
    ASSERT_TRUE(reader) << reader.error().message();
    // size() counts the bytes of the part, object_size() those of the whole object: 5 and 20 for
    // the part at offset 15.
    EXPECT_EQ(reader->size(), c.part.size());
    EXPECT_EQ(reader->object_size(), content.size());
    // Read in pieces smaller than the part.
    EXPECT_EQ(read_all(*reader, 3), c.part);
  }
  auto whole = storage_->read_stream(path("/c/X/obj"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->object_size(), content.size());
  // A part that would begin at the end or past it is none.
  for (std::uint64_t offset : {20, 1000}) {
    auto past = storage_->read_range(path("/c/X/obj"), offset, 1);
    ASSERT_FALSE(past);
    EXPECT_NE(past.error().get_if<StorageError::CouldNotReadFromObjectStore>(), nullptr) << past.error().debug();
    EXPECT_NE(past.error().message().find(fmt::format("ends before byte {}: it has 20 bytes", offset)),
              std::string::npos)
        << past.error().message();
  }
  auto missing = storage_->read_range(path("/c/X/none"), 0, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError(StorageError::NotFound{"/c/X/none"}));
}

TEST_F(LocalStorage, OnlyRegularFilesAreObjects) {
  fs::create_directories(root_ / "main" / "c");
  ASSERT_EQ(::mkfifo((root_ / "main" / "c" / "pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a plain
  // blocking open would hang the test instead of failing it.
  auto r = storage_->read_stream(path("/c/pipe"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError(StorageError::NotFound{"/c/pipe"}));
}

TEST_F(LocalStorage, WritingReplacesTheObjectWhole) {
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/c/X/obj"), bytes("first version, rather long")));
  // The second content is shorter, which exposes writing in place without truncation: that would
  // leave "secondversion, rather long".
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/c/X/obj"), bytes("second")));
  auto reader = storage_->read_stream(path("/c/X/obj"));
  EXPECT_EQ(read_all(*reader), "second");
  EXPECT_EQ(files_below(root_ / "main"), std::vector<std::string>{"c/X/obj"});
}

TEST_F(LocalStorage, NothingIsVisibleBeforeCommitAndAnAbandonedWriteLeavesNoTrace) {
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/c/X/obj"), bytes("old")));
  {
    // Both writers live in this block and go out of scope uncommitted, so the checks after it see
    // what their destruction leaves behind.
    auto writer = storage_->open_write(path("/c/X/obj"));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(bytes("new but unfinished")));
    EXPECT_EQ(read_object("/c/X/obj"), "old");
    auto fresh = storage_->open_write(path("/c/X/fresh"));
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->write(bytes("never committed")));
    EXPECT_FALSE(storage_->read_stream(path("/c/X/fresh")));
  }
  EXPECT_EQ(read_object("/c/X/obj"), "old");
  EXPECT_FALSE(storage_->read_stream(path("/c/X/fresh")));
  EXPECT_EQ(files_below(root_ / "main"), std::vector<std::string>{"c/X/obj"});
}

TEST_F(LocalStorage, FailedWritesReportAndLeaveNothing) {
  // A file where a folder is needed.
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/c/X"), bytes("a file")));
  auto r = qx::testing::put_object(*storage_, path("/c/X/d/Y"), bytes("data"));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().get_if<StorageError::CouldNotWriteToObjectStore>(), nullptr) << r.error().debug();
  EXPECT_TRUE(r.error().message().starts_with("Could not write /c/X/d/Y: ")) << r.error().message();
  EXPECT_EQ(qx::QxError(r.error()).api_error(), qx::ApiError::InternalError);

  // A folder where the object should go.
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/f/inner"), bytes("x")));
  auto onto_folder = qx::testing::put_object(*storage_, path("/f"), bytes("data"));
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().message().starts_with("Could not write /f: ")) << onto_folder.error().message();
  EXPECT_EQ(files_below(root_ / "main"), (std::vector<std::string>{"c/X", "f/inner"}));
}

TEST_F(LocalStorage, UnwritableFolderFailsOnOpen) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind root";
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/locked/a"), bytes("x")));
  // Without write permission no new entry can be created in the folder, while the object already
  // there stays.
  fs::permissions(root_ / "main" / "locked", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  auto r = storage_->open_write(path("/locked/b"));
  // Restored before the first ASSERT, which would leave the test at once; TearDown could then not
  // empty this folder, as it widens only main.
  fs::permissions(root_ / "main" / "locked", fs::perms::owner_write, fs::perm_options::add);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Could not write /locked/b: ")) << r.error().message();
  EXPECT_EQ(files_below(root_ / "main"), std::vector<std::string>{"locked/a"});
}

TEST_F(LocalStorage, AWriterIsDoneAfterCommitOrFailure) {
  auto writer = storage_->open_write(path("/c/X/once"));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(bytes("1")));
  ASSERT_TRUE(writer->commit());
  // The refused write must not reach the committed object either; the read at the end still finds
  // "1".
  EXPECT_FALSE(writer->write(bytes("2")));
  auto again = writer->commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), 5);
  EXPECT_EQ(read_object("/c/X/once"), "1");
}

TEST_F(LocalStorage, ConcurrentWritersOfOnePathLeaveOneWholeObject) {
  constexpr int writers = 8;
  std::vector<std::string> contents;
  // Contents differ in both letter and length, from 50,000 times "a" to 50,007 times "h", so a mix
  // of two writers or a cut-off object matches none of them.
  for (int i = 0; i < writers; ++i)
    contents.push_back(std::string(50'000 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&, i] {
      // All threads hold open writers to the same path, so their unfinished data must not share
      // one file. An ASSERT in here ends just this thread's function.
      auto writer = storage_->open_write(path("/c/X/shared"));
      ASSERT_TRUE(writer);
      for (std::size_t at = 0; at < contents[i].size(); at += 1000)
        ASSERT_TRUE(writer->write(bytes(std::string_view(contents[i]).substr(at, 1000))));
      ASSERT_TRUE(writer->commit());
    });
  for (auto& t : threads)
    t.join();
  std::string result = read_object("/c/X/shared");
  // Which writer wins is left open; the object only has to equal one content completely.
  EXPECT_NE(std::ranges::find(contents, result), contents.end());
  EXPECT_EQ(files_below(root_ / "main"), std::vector<std::string>{"c/X/shared"});
}

TEST_F(LocalStorage, CloudMountsResolveAndReportAStoreTheyCannotReach) {
  auto external = storage_->to_external_uri(path("/cloud/c/X"));
  ASSERT_TRUE(external);
  EXPECT_EQ(external->uri, "s3://bucket/x/c/X");

  // Reading and writing share this text and differ in the word put before it. It names the
  // resolved URI, while the error around it carries the storage path.
  const std::string failure = "s3://bucket/x/c/X: cannot connect to 127.0.0.1:1: Connection refused (after 4 tries)";
  auto read = storage_->read_stream(path("/cloud/c/X"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            StorageError(StorageError::CouldNotReadFromObjectStore{"/cloud/c/X", {"reading " + failure}}));
  auto write = qx::testing::put_object(*storage_, path("/cloud/c/X"), bytes("x"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "Could not write /cloud/c/X: writing " + failure);
}

TEST_F(LocalStorage, ExternalUrisOfLocalObjectsAreTheirFiles) {
  ASSERT_TRUE(qx::testing::put_object(*storage_, path("/data/lake/c/X/d/D"), bytes("x")));
  auto external = storage_->to_external_uri(path("/data/lake/c/X/d/D"));
  ASSERT_TRUE(external);
  EXPECT_EQ(external->uri, "file://" + (lake_ / "c/X/d/D").string());
  // The mount comes back with the URI, and its id shows that the more specific mount was chosen
  // over root.
  EXPECT_EQ(external->mount.get().def().id, "lake");
}

} // namespace storage_test
