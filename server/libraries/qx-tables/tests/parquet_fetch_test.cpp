// The part of a table's Parquet data that a read needs, fetched through the storage into a file of
// its own: the engine reads from it exactly the rows it would read from the whole file, only the
// row groups of those rows are read from the store, and data that is no Parquet file, or whose
// metadata is broken, is refused with the reason and leaves no file.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duckdb_engine.hpp"
#include "parquet_fetch.hpp"
#include "parquet_footer.hpp"
#include "qx/storage/storage.hpp"

namespace parquet_fetch_test {

namespace fs = std::filesystem;
using qx::tables::FetchBounds;
using qx::tables::FetchFailure;
using qx::tables::RowWindow;

qx::QxError engine_failure(std::string text) {
  return qx::QxError::from_located_error(
      qx::InlineError::at(qx::ApiError::InternalError, std::move(text), {"test::failure", "test"}));
}

// An engine of the test's own, answering the first column of a statement as texts.
class Engine : public qx::tables::DuckDbEngine {
public:
  Engine() { EXPECT_TRUE(open_own({}, engine_failure)); }

  // Each value cast to text, so that any column reads; a failure fails the test.
  std::vector<std::string> texts(const std::string& sql) {
    auto out = DuckDbEngine::texts("SELECT CAST(#1 AS VARCHAR) FROM (" + sql + ")");
    if (!out) {
      ADD_FAILURE() << sql << ": " << out.error();
      return {};
    }
    return std::move(*out);
  }
  std::string text(const std::string& sql) {
    auto all = texts(sql);
    return all.empty() ? std::string("<none>") : all.front();
  }
};

std::string literal(const fs::path& path) { return qx::tables::duckdb_sql_literal(path.string()); }

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The length of a Parquet file's metadata, from the four bytes before its closing magic.
std::uint32_t metadata_length(const std::string& file) {
  std::uint32_t length = 0;
  for (std::size_t i = file.size() - 5; i >= file.size() - 8; --i)
    length = (length << 8) | static_cast<unsigned char>(file[i]);
  return length;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A storage folder with a table's data of 400,000 rows in row groups of about 2,048: an integer,
// a text of few values (a dictionary, and a bloom filter), a number with nulls, and a nested value.
// Its metadata is larger than the first read of an object's tail.
class ParquetFetch : public ::testing::Test {
protected:
  static constexpr std::int64_t rows = 400000;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qx-fetch-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "data" / "t");
    fs::create_directories(root_ / "out");
    data_ = root_ / "data" / "t" / "data.parquet";
    ASSERT_TRUE(engine_.run(fmt::format(
        "COPY (SELECT range::INTEGER AS x, 'k' || (range % 7) AS label, CASE WHEN range % 3 = 0 THEN NULL ELSE "
        "range END AS n, {{'a': range, 'b': ['x' || range]}} AS s FROM range({})) TO {} (FORMAT parquet, "
        "ROW_GROUP_SIZE 2048)",
        rows, literal(data_))));
    auto created = qx::storage::Storage::create(std::vector<qx::storage::MountDef>{
        {.id = "root", .path = "/", .uri = "file://" + (root_ / "data").string() + "/", .options = std::nullopt}});
    ASSERT_TRUE(created) << created.error().message();
    storage_.emplace(std::move(*created));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::expected<qx::tables::FetchedParquet, FetchFailure> fetch(const RowWindow& window, const fs::path& out,
                                                                FetchBounds bounds = {.max_bytes = 1 << 30}) {
    return qx::tables::fetch_parquet(*storage_, qx::storage::SPath::parse("/t/data.parquet").value(), out, window,
                                     bounds);
  }

  fs::path root_;
  fs::path data_;
  std::optional<qx::storage::Storage> storage_;
  Engine engine_;
};

TEST_F(ParquetFetch, TheRowsOfAWindowComeFromItsRowGroupsAloneAsTheWholeFileHoldsThem) {
  ASSERT_GT(metadata_length(file_bytes(data_)), 64u * 1024);
  const auto whole = static_cast<std::uint64_t>(fs::file_size(data_));
  struct Case {
    std::int64_t offset;
    std::optional<std::int64_t> rows;
  };
  const std::vector<Case> cases = {{0, 100},  {2047, 2},        {5000, 1000}, {399990, 100},
                                   {rows, 5}, {rows + 9, 1},    {123456, 0},  {300000, std::nullopt},
                                   {0, 1000}, {0, std::nullopt}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("offset {}, rows {}", c.offset, c.rows ? std::to_string(*c.rows) : "all"));
    const fs::path out = root_ / "out" / fmt::format("{}.parquet", i++);
    auto fetched = fetch({.offset = c.offset, .rows = c.rows}, out);
    ASSERT_TRUE(fetched) << fetched.error().text;
    const std::string file = literal(out);
    // The window read from the part is the window of the whole file.
    const std::int64_t wanted = c.rows.value_or(rows);
    const std::string whole_window = fmt::format("SELECT coalesce(string_agg(x::VARCHAR, ',' ORDER BY x), '') FROM "
                                                 "(SELECT x FROM read_parquet({}) OFFSET {} LIMIT {})",
                                                 literal(data_), c.offset, wanted);
    const std::string part_window = fmt::format("SELECT coalesce(string_agg(x::VARCHAR, ',' ORDER BY x), '') FROM "
                                                "(SELECT x FROM read_parquet({}) OFFSET {} LIMIT {})",
                                                file, c.offset - fetched->rows_before, wanted);
    EXPECT_EQ(engine_.text(part_window), engine_.text(whole_window));
    // Every column of the part reads as the whole file's rows from its first on: dictionaries, nulls and
    // nested values, also through a filter that the bloom filters would serve.
    EXPECT_EQ(engine_.text(fmt::format(
                  "SELECT count(*) FILTER (WHERE x <> {0} + rn - 1 OR label <> 'k' || (x % 7) OR n IS DISTINCT FROM "
                  "(CASE WHEN x % 3 = 0 THEN NULL ELSE x END) OR s.a <> x OR s.b[1] <> 'x' || x) FROM (SELECT *, "
                  "row_number() OVER () AS rn FROM read_parquet({1}))",
                  fetched->rows_before, file)),
              "0");
    EXPECT_EQ(engine_.text(fmt::format("SELECT count(*) = count(*) FILTER (WHERE x % 7 = 3) FROM read_parquet({}) "
                                       "WHERE label = 'k3'",
                                       file)),
              "true");
    const auto part_rows = std::stoll(engine_.text(fmt::format("SELECT count(*) FROM read_parquet({})", file)));
    EXPECT_GE(fetched->rows_before + part_rows, std::min(rows, c.offset + wanted));
    EXPECT_LE(fetched->rows_before, c.offset);
    if (c.rows && *c.rows <= 1000) {
      // At most two row groups of about 2,048 rows, and the metadata: a small part of the object.
      EXPECT_LE(part_rows, 2 * 2048);
      EXPECT_LT(fetched->bytes_read, whole / 10);
    }
    EXPECT_EQ(engine_.texts(fmt::format("SELECT column_name || ' ' || column_type FROM (DESCRIBE SELECT * FROM "
                                        "read_parquet({}))",
                                        file)),
              engine_.texts(fmt::format("SELECT column_name || ' ' || column_type FROM (DESCRIBE SELECT * FROM "
                                        "read_parquet({}))",
                                        literal(data_))));
  }
}

TEST_F(ParquetFetch, TheMetadataAloneIsAFileOfTheSameColumnsAndNoRow) {
  const fs::path out = root_ / "out" / "schema.parquet";
  auto fetched = fetch({.offset = 0, .rows = 0}, out, {.max_bytes = 0});
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(engine_.text(fmt::format("SELECT count(*) FROM read_parquet({})", literal(out))), "0");
  EXPECT_EQ(engine_.text(fmt::format("SELECT string_agg(column_name || ' ' || column_type, ', ') FROM (DESCRIBE "
                                     "SELECT * FROM read_parquet({}))",
                                     literal(out))),
            "x INTEGER, label VARCHAR, n BIGINT, s STRUCT(a BIGINT, b VARCHAR[])");
  // The head, and the metadata with its length and the closing magic; none of the data.
  EXPECT_EQ(fetched->bytes_read, 4 + metadata_length(file_bytes(data_)) + 8);
}

TEST_F(ParquetFetch, APartLargerThanItsBoundOrAFetchStoppedWritesNothing) {
  const fs::path out = root_ / "out" / "part.parquet";
  auto large = fetch({.offset = 0, .rows = std::nullopt}, out, {.max_bytes = 1 << 20});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, FetchFailure::Kind::TooLarge);
  EXPECT_GT(large.error().bytes, std::uint64_t{1} << 20);
  EXPECT_LT(large.error().bytes, fs::file_size(data_));
  EXPECT_FALSE(fs::exists(out));

  int asked = 0;
  auto stopped = fetch({.offset = 0, .rows = std::nullopt}, out,
                       {.max_bytes = 1 << 30, .stopped = [&asked] { return ++asked > 4; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FetchFailure::Kind::Stopped);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ParquetFetch, DataThatIsNoParquetFileOrWhoseMetadataIsBrokenIsRefusedWithTheReason) {
  const std::string good = file_bytes(data_);
  const std::size_t length = good.size();
  std::string long_length = good;
  long_length.replace(length - 8, 4, std::string("\xff\xff\xff\x0f", 4));
  std::string garbage_metadata = good;
  for (std::size_t at = length - 8 - 300; at < length - 8; ++at)
    garbage_metadata[at] = static_cast<char>(0xff);
  struct Case {
    std::string name;
    std::string bytes;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"text", "a,b\n1,2\n", "is no Parquet file: it does not begin with PAR1"},
      {"cut short", good.substr(0, length - 100), "is no Parquet file: it does not end with PAR1"},
      {"metadata longer than the file", long_length, "its metadata would be longer than the file"},
      {"broken metadata", garbage_metadata, "the metadata of /t/data.parquet cannot be read: "},
      {"empty", "", "ends before byte 0"},
  };
  const fs::path out = root_ / "out" / "part.parquet";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(data_, c.bytes);
    auto fetched = fetch({.offset = 0, .rows = 10}, out);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, FetchFailure::Kind::Failed);
    EXPECT_NE(fetched.error().text.find(c.words), std::string::npos) << fetched.error().text;
    EXPECT_FALSE(fs::exists(out));
  }
  fs::remove(data_);
  auto missing = fetch({.offset = 0, .rows = 10}, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Not found /t/data.parquet");
}

TEST_F(ParquetFetch, ARowGroupWhoseChunksHoldNoBytesIsPlacedInTheFileItIsFetchedInto) {
  // Two row groups of a row each, in the compact encoding: the first's chunk holds the 10 bytes after
  // the leading magic, the second's holds none and begins where they end. Fetching the second alone
  // must move its place with the kept data, or the file would name data past its own.
  const auto group = [](const std::string& meta) {
    return "\x19\x1c\x3c" + meta + std::string("\x00\x00\x26\x02\x00", 5);
  };
  const std::string metadata =
      "\x49\x2c" + group("\x76\x14\x26\x08") + group(std::string("\x76\x00\x26\x1c", 4)) + std::string(1, '\0');
  std::string length;
  for (int i = 0; i < 4; ++i)
    length.push_back(static_cast<char>((metadata.size() >> (8 * i)) & 0xff));
  write_bytes(data_, "PAR1" + std::string(10, 'd') + metadata + length + "PAR1");

  const fs::path out = root_ / "out" / "part.parquet";
  auto fetched = fetch({.offset = 1, .rows = 1}, out);
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(fetched->rows_before, 1);
  const std::string bytes = file_bytes(out);
  const std::uint32_t kept_length = metadata_length(bytes);
  ASSERT_EQ(bytes.size(), 4 + kept_length + 8u);
  auto kept = qx::tables::ParquetFooter::parse(bytes.substr(4, kept_length), 4);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->row_groups().size(), 1u);
  EXPECT_EQ(kept->row_groups()[0].rows, 1);
  EXPECT_EQ(kept->row_groups()[0].begin, 4u);
  EXPECT_EQ(kept->row_groups()[0].end, 4u);
}

TEST(ParquetFooter, AnyMetadataIsReadOrRefusedAndWhatIsReadIsRewritten) {
  // Metadata of a real file, each byte of it changed in turn, and every shorter piece of it: each is
  // read or refused, and what is read is rewritten whole, without a read past its end (under the
  // sanitizers of the test build).
  Engine engine;
  const fs::path file = fs::temp_directory_path() / fmt::format("qx-footer-test-{}.parquet", ::getpid());
  ASSERT_TRUE(engine.run(fmt::format("COPY (SELECT range AS x, 'v' || range AS y FROM range(5000)) TO {} (FORMAT "
                                     "parquet, ROW_GROUP_SIZE 2048)",
                                     literal(file))));
  const std::string bytes = file_bytes(file);
  fs::remove(file);
  const std::uint32_t length = metadata_length(bytes);
  const std::string metadata = bytes.substr(bytes.size() - 8 - length, length);
  const std::uint64_t data_end = bytes.size() - 8 - length;
  auto parsed = qx::tables::ParquetFooter::parse(metadata, data_end);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& groups = parsed->row_groups();
  ASSERT_GE(groups.size(), 2u);
  std::int64_t total = 0;
  for (const auto& group : groups) {
    total += group.rows;
    EXPECT_LT(group.begin, group.end);
  }
  EXPECT_EQ(total, 5000);
  EXPECT_EQ(groups.front().begin, 4u);
  EXPECT_LE(groups.back().end, data_end);
  EXPECT_FALSE(parsed->keeping(1, groups.size() + 1, 0));
  // Metadata that names data past the end of the file's data is refused.
  EXPECT_FALSE(qx::tables::ParquetFooter::parse(metadata, groups.back().end - 1));

  std::mt19937 random(7);
  int read = 0;
  for (std::size_t at = 0; at < metadata.size(); ++at) {
    std::string changed = metadata;
    changed[at] = static_cast<char>(random());
    for (const std::string& piece : {changed, metadata.substr(0, at)}) {
      auto footer = qx::tables::ParquetFooter::parse(piece, data_end);
      if (!footer)
        continue;
      ++read;
      const std::size_t count = footer->row_groups().size();
      auto kept = footer->keeping(count > 0 ? 1 : 0, count, 0);
      if (kept) {
        EXPECT_TRUE(qx::tables::ParquetFooter::parse(*kept, data_end)) << at;
      }
    }
  }
  EXPECT_GT(read, 0);
}

} // namespace parquet_fetch_test

TEST(ParquetFooter, MetadataThatSaysWhereItsDataLiesTwiceIsRefused) {
  // One row group of one column chunk whose 10 bytes of data begin after the file's magic, in the
  // compact encoding; each case says one of the places twice. A reader that took the first place
  // where the rewrite moved the second would read other bytes than the file's.
  const std::string meta = "\x76\x14\x26\x08";                     // total size 10, data page at 4
  const std::string group = "\x19\x1c\x3c" + meta;                 // columns: a list of one chunk, its metadata
  const std::string rows = std::string("\x00\x00\x26\x02\x00", 5); // ends; 1 row; ends
  const std::string groups = "\x49\x1c" + group + rows;            // the file's row groups
  const std::string most_rows = std::string("\x00\x00\x26\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00", 14);
  const std::string stop(1, '\0');
  struct Case {
    std::string name;
    std::string metadata;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"once", groups + stop, ""},
      {"data page twice", "\x49\x1c\x19\x1c\x3c" + meta + "\x06\x12\x08" + rows + stop,
       "a column chunk's metadata says where its data lies twice"},
      {"chunk metadata twice", "\x49\x1c\x19\x1c\x3c" + meta + stop + "\x0c\x06" + meta + rows + stop,
       "a column chunk has its metadata twice"},
      {"row groups twice", groups + "\x09\x08\x1c" + group + rows + stop, "the metadata lists its row groups twice"},
      // Two row groups, the second of 2^63 - 1 rows: their sum is past what a count can hold, and
      // is never taken (under the sanitizers, an overflow would stop the test).
      {"rows past a count's", "\x49\x2c" + group + rows + group + most_rows + stop,
       "the row groups hold more rows than a file can"},
  };
  for (const auto& c : cases) {
    auto footer = qx::tables::ParquetFooter::parse(c.metadata, 100);
    if (c.refusal.empty()) {
      ASSERT_TRUE(footer) << c.name << ": " << footer.error();
      ASSERT_EQ(footer->row_groups().size(), 1u);
      EXPECT_EQ(footer->row_groups()[0].rows, 1);
      EXPECT_EQ(footer->row_groups()[0].begin, 4u);
      EXPECT_EQ(footer->row_groups()[0].end, 14u);
    } else {
      ASSERT_FALSE(footer) << c.name;
      EXPECT_EQ(footer.error(), c.refusal) << c.name;
    }
  }
}
