// A sample's file: sent whole from disk when it is within its bound, refused before any byte when it
// is not, and its folder gone once the sample is answered, whatever the outcome.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "duckdb_engine.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tables/table_sample.hpp"
#include "qx/testing/async.hpp"

namespace tables_sample_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qx::objects::FileFormat;

qx::QxError engine_failure(std::string text) {
  return qx::QxError::from_located_error(
      qx::InlineError::at(qx::ApiError::InternalError, std::move(text), {"test::failure", "test"}));
}

// What a sample answered: its body, or its error's code and message.
struct Answer {
  std::optional<std::string> body;
  std::string code;
  std::string message;
};

// A storage folder holding one table's data (x: 0..19, label: "r0".., and a system column), and a
// folder of its own for the samples' files (the process's temporary folder while the test runs).
class TableSample : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qx-sample-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "data" / "t");
    fs::create_directories(root_ / "tmp");
    const char* before = ::getenv("TMPDIR");
    tmpdir_before_ = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    qx::tables::DuckDbEngine engine;
    ASSERT_TRUE(engine.open_own({}, engine_failure));
    ASSERT_TRUE(engine.run("COPY (SELECT range::INTEGER AS x, 'r' || range AS label, range AS \"$qx.id\" FROM "
                           "range(20)) TO '" +
                           (root_ / "data" / "t" / "data.parquet").string() + "' (FORMAT parquet)"));
    auto created = qx::storage::Storage::create(std::vector<qx::storage::MountDef>{
        {.id = "root", .path = "/", .uri = "file://" + (root_ / "data").string() + "/", .options = std::nullopt}});
    ASSERT_TRUE(created) << created.error().message();
    storage_ = std::make_shared<const qx::storage::Storage>(std::move(*created));
  }

  void TearDown() override {
    if (tmpdir_before_)
      ::setenv("TMPDIR", tmpdir_before_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    files_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The sample of the table, its answer read to its end; `at_answer` runs once the sample is answered,
  // before its body is read.
  Answer sample(
      std::optional<std::string> sql, std::int64_t len, FileFormat format, std::uint64_t max_bytes,
      std::chrono::seconds time_limit = std::chrono::seconds(30), const std::function<void()>& at_answer = [] {}) {
    qx::tables::SampleBounds bounds{std::make_shared<asio::thread_pool>(2), time_limit, max_bytes};
    auto location = qx::storage::SPath::parse("/t/data.parquet");
    EXPECT_TRUE(location);
    Answer out;
    // Named before the coroutine takes them: the compiler mishandles temporaries in a co_await's arguments.
    qx::tables::SampleSpec spec{"t1", 0, len, format, std::move(sql)};
    std::optional<qx::storage::SPath> where = *location;
    qx::testing::run_async([&]() -> asio::awaitable<int> {
      auto file = co_await qx::tables::sample_table(storage_, std::move(where), std::move(spec), bounds, files_);
      if (!file) {
        out.code = file.error().code();
        out.message = file.error().message();
        co_return 0;
      }
      at_answer();
      std::string body;
      std::vector<char> buffer(7); // smaller than any answer: it comes in many pieces
      while (true) {
        auto n = co_await file->stream->read_some(buffer);
        EXPECT_TRUE(n);
        if (!n || *n == 0)
          break;
        body.append(buffer.data(), *n);
      }
      EXPECT_EQ(file->stream->announced_length(), body.size());
      out.body = std::move(body);
      co_return 0;
    });
    bounds.pool->join();
    return out;
  }

  bool no_sample_folder() const { return fs::is_empty(root_ / "tmp"); }

  fs::path root_;
  std::optional<std::string> tmpdir_before_;
  std::shared_ptr<const qx::storage::Storage> storage_;
  asio::thread_pool files_{1};
};

std::string too_large(std::uint64_t max_bytes) {
  return "SQL Error: the sample is larger than its limit of " + std::to_string(max_bytes) +
         " bytes (the setting sample_max_bytes); ask for fewer rows or columns";
}

TEST_F(TableSample, AFileAtItsBoundIsSentWholeFromAFileAlreadyGoneAndOneByteMoreIsRefused) {
  const std::string four_rows = "x,label\n0,r0\n1,r1\n2,r2\n3,r3\n";
  bool gone_when_answered = false;
  Answer at = sample(std::nullopt, 4, FileFormat::Csv, four_rows.size(), std::chrono::seconds(30),
                     [&] { gone_when_answered = no_sample_folder(); });
  EXPECT_EQ(at.body, four_rows) << at.message;
  EXPECT_TRUE(gone_when_answered);
  // One row more, or a bound one byte smaller: refused whole, as the caller's error.
  for (auto [len, max_bytes] : {std::pair<std::int64_t, std::uint64_t>{5, four_rows.size()},
                                std::pair<std::int64_t, std::uint64_t>{4, four_rows.size() - 1}}) {
    Answer over = sample(std::nullopt, len, FileFormat::Csv, max_bytes);
    EXPECT_FALSE(over.body);
    EXPECT_EQ(over.code, "SampleError::0000");
    EXPECT_EQ(over.message, too_large(max_bytes));
  }
  // Every format is bounded; with a query too.
  for (FileFormat format : {FileFormat::Parquet, FileFormat::Json})
    EXPECT_EQ(sample("SELECT label FROM t1", 20, format, 10).message, too_large(10));
  EXPECT_TRUE(no_sample_folder());
}

TEST_F(TableSample, NoFolderIsLeftBehindWhateverTheOutcome) {
  struct Case {
    const char* sql;
    std::chrono::seconds time_limit;
    const char* message_start;
  };
  const Case cases[] = {
      {"SELECT x FROM t1", std::chrono::seconds(30), ""},
      {"SELECT x FROM t1 JOIN nothing USING (x)", std::chrono::seconds(30), "SQL Error: Catalog Error"},
      {"SELECT CAST(label AS INTEGER) AS n FROM t1", std::chrono::seconds(30), "SQL Error: Conversion Error"},
      {"SELECT count(*) AS n FROM range(9223372036854775807)", std::chrono::seconds(1),
       "SQL Error: the sample ran longer than its time limit of 1 seconds"},
      {"SELECT repeat('x', 1000000000) AS s", std::chrono::seconds(30),
       "SQL Error: the sample needs more memory than its limit of 1GiB"},
      {"SELECT repeat('x', 1000) AS s FROM t1", std::chrono::seconds(30), "SQL Error: the sample is larger"},
  };
  for (const Case& c : cases) {
    Answer answer = sample(c.sql, 1000, FileFormat::Csv, 4096, c.time_limit);
    if (*c.message_start == '\0')
      EXPECT_TRUE(answer.body) << c.sql << ": " << answer.message;
    else
      EXPECT_TRUE(answer.message.starts_with(c.message_start)) << c.sql << ": " << answer.message;
    EXPECT_TRUE(no_sample_folder()) << c.sql;
  }
}

TEST_F(TableSample, NothingToReadIsAParquetFileOfNoColumnOrAnEmptyBody) {
  qx::tables::SampleBounds bounds{std::make_shared<asio::thread_pool>(1), std::chrono::seconds(30), 1};
  for (FileFormat format : {FileFormat::Parquet, FileFormat::Csv, FileFormat::Json}) {
    std::optional<qx::Result<qx::tables::TableFile>> out;
    qx::tables::SampleSpec spec{"t1", 0, 100, format, std::nullopt};
    qx::testing::run_async([&]() -> asio::awaitable<int> {
      out.emplace(co_await qx::tables::sample_table(storage_, std::nullopt, std::move(spec), bounds, files_));
      co_return 0;
    });
    ASSERT_TRUE(*out) << out->error().message();
    const std::uint64_t size = format == FileFormat::Parquet ? 32 : 0;
    EXPECT_EQ((*out)->stream->announced_length(), size);
    EXPECT_EQ((*out)->format, format);
  }
  bounds.pool->join();
}

} // namespace tables_sample_test
