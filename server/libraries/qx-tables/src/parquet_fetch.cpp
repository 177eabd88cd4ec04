/*
 * Copies the row groups that hold a window of rows from a Parquet object into a smaller local
 * Parquet file. fetch_parquet has the metadata read from the object's end, picks the groups, has
 * the metadata rewritten for them and only then creates the file and streams the data into it. The
 * kept groups are copied as one byte range, so that a single shift corrects their offsets.
 * Failures come back as FetchFailure values, and an unfinished file is removed when its OutFile
 * goes.
 */
#include "parquet_fetch.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "parquet_footer.hpp"

namespace qx::tables {

namespace {

constexpr std::string_view magic = "PAR1";
// The object's last bytes, read first: they hold the metadata of most tables, which one request then
// brings whole.
constexpr std::uint64_t tail_guess = 64 * 1024;
// Metadata is held in memory while it is read and rewritten: no table of a sane shape comes near this.
constexpr std::uint64_t max_metadata = 64 * 1024 * 1024;
constexpr std::size_t piece_size = 1024 * 1024;

using Fetched = std::expected<void, FetchFailure>;

std::unexpected<FetchFailure> failed(std::string text) {
  return std::unexpected(FetchFailure{FetchFailure::Kind::Failed, std::move(text), 0});
}

std::unexpected<FetchFailure> stopped() { return std::unexpected(FetchFailure{FetchFailure::Kind::Stopped, {}, 0}); }

// The highest byte goes in first and is shifted up: 10 27 00 00 gives 0x2710, or 10000. The cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended over the others. Needs four
// bytes at least.
std::uint32_t little_endian_32(std::string_view four) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(four[static_cast<std::size_t>(i)]);
  return value;
}

std::string little_endian_32(std::uint32_t value) {
  std::string out(4, '\0');
  for (char& c : out) {
    c = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

// The file being written, removed unless it was finished.
class OutFile {
public:
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!done_)
      ::unlink(path_.c_str());
  }

  static std::expected<OutFile, FetchFailure> create(const std::filesystem::path& path) {
    // O_EXCL refuses a file that exists; no OutFile is built then, so the destructor cannot unlink
    // a file that was there before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return failed(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    return OutFile(fd, path);
  }
  // The source is left with no descriptor and marked done, or its destructor would close and
  // unlink the file that now belongs to the new object.
  OutFile(OutFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), done_(std::exchange(other.done_, true)) {}

  Fetched write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return failed(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Fetched finish() {
    // Given up before the close, so that the destructor does not close the number again. If the
    // close fails, done_ stays false and the file is unlinked.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0)
      return failed(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
    done_ = true;
    return {};
  }

private:
  OutFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
  bool done_ = false;
};

// The ranged reads of one object, each piece handed on as it comes; the bounds are asked between
// pieces.
class ObjectParts {
public:
  ObjectParts(const storage::Storage& storage, const storage::SPath& location, const FetchBounds& bounds)
      : storage_(storage), location_(location), bounds_(bounds) {}

  // 0 until a first part was opened: read_footer therefore reads the head before it asks for the
  // size.
  std::uint64_t object_size() const { return object_size_; }
  std::uint64_t bytes_read() const { return read_; }
  std::string where() const { return location_.to_string(); }

  // The part, whole: the bytes asked for, fewer where the object ends first.
  std::expected<std::string, FetchFailure> bytes(std::uint64_t offset, std::uint64_t length) {
    std::string out;
    auto done = each_piece(offset, length, [&](std::string_view piece) -> Fetched {
      out.append(piece);
      return {};
    });
    if (!done)
      return std::unexpected(std::move(done).error());
    return out;
  }

  template <class Sink> Fetched each_piece(std::uint64_t offset, std::uint64_t length, Sink&& sink) {
    if (bounds_.stopped())
      return stopped();
    auto reader = storage_.read_range(location_, offset, length);
    if (!reader)
      return failed(reader.error().message());
    object_size_ = reader->object_size();
    // A short part gets a buffer of its own size plus one byte, never an empty one: 100 bytes
    // asked for give 101.
    std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, length)) + 1);
    // Runs to the size the reader reports, not to length, so a part cut short by the object's end
    // succeeds; callers that need all of it compare the sizes.
    for (std::uint64_t got = 0; got < reader->size();) {
      if (bounds_.stopped())
        return stopped();
      auto n = reader->read(buffer);
      if (!n)
        return failed(n.error().message());
      if (*n == 0)
        return failed(fmt::format("{} ended at byte {} of its part", where(), offset + got));
      got += *n;
      read_ += *n;
      if (auto handed = sink(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n)); !handed)
        return handed;
    }
    return {};
  }

private:
  const storage::Storage& storage_;
  const storage::SPath& location_;
  const FetchBounds& bounds_;
  std::uint64_t object_size_ = 0;
  std::uint64_t read_ = 0;
};

// The object's metadata, after checking that it is framed as a Parquet file's.
std::expected<ParquetFooter, FetchFailure> read_footer(ObjectParts& parts) {
  auto head = parts.bytes(0, magic.size());
  if (!head)
    return std::unexpected(std::move(head).error());
  const std::uint64_t size = parts.object_size();
  const std::string not_parquet = fmt::format("{} is no Parquet file", parts.where());
  // 12 bytes are the least: two magics and the length between them. The subtractions from size
  // below rest on this.
  if (size < 2 * magic.size() + 4 || *head != magic)
    return failed(fmt::format("{}: it does not begin with {}", not_parquet, magic));
  const std::uint64_t tail_size = std::min(size - magic.size(), tail_guess);
  auto tail = parts.bytes(size - tail_size, tail_size);
  if (!tail)
    return std::unexpected(std::move(tail).error());
  if (tail->size() != tail_size || !tail->ends_with(magic))
    return failed(fmt::format("{}: it does not end with {}", not_parquet, magic));
  const std::uint64_t length = little_endian_32(std::string_view(*tail).substr(tail_size - 8, 4));
  // Keeps the metadata's start, size - 8 - length, at byte 4 or later.
  if (length > size - 2 * magic.size() - 4)
    return failed(fmt::format("{}: its metadata would be longer than the file", not_parquet));
  if (length > max_metadata)
    return failed(fmt::format("the metadata of {} takes {} bytes, more than the {} that are read of a table's",
                              parts.where(), length, max_metadata));
  std::string metadata;
  if (length + 8 <= tail_size) {
    metadata = tail->substr(tail_size - 8 - length, length);
  } else {
    // Only what the tail lacks is fetched: with 100000 bytes of metadata and a tail of 65536, the
    // 34472 bytes before it, to which the tail adds its first 65528.
    auto rest = parts.bytes(size - 8 - length, length + 8 - tail_size);
    if (!rest)
      return std::unexpected(std::move(rest).error());
    metadata = std::move(*rest) + tail->substr(0, tail_size - 8);
  }
  auto footer = ParquetFooter::parse(std::move(metadata), size - 8 - length);
  if (!footer)
    return failed(fmt::format("the metadata of {} cannot be read: {}", parts.where(), footer.error()));
  return std::move(*footer);
}

} // namespace

ScratchFolder::~ScratchFolder() {
  if (!path_.empty()) {
    std::error_code ec;
    // Takes the error code and drops it: an exception leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ec);
  }
}

std::expected<void, std::string> ScratchFolder::create(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
  if (ec)
    return std::unexpected(fmt::format("no temporary folder: {}", ec.message()));
  std::string pattern = (temporary / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the random characters over the X's in place, so pattern holds the real name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(fmt::format("cannot create a folder in {}: {}", temporary.string(), std::strerror(errno)));
  path_ = pattern;
  return {};
}

std::expected<FetchedParquet, FetchFailure> fetch_parquet(const storage::Storage& storage,
                                                          const storage::SPath& location,
                                                          const std::filesystem::path& file, const RowWindow& window,
                                                          const FetchBounds& bounds) {
  ObjectParts parts(storage, location, bounds);
  auto footer = read_footer(parts);
  if (!footer)
    return std::unexpected(std::move(footer).error());

  // The row groups that hold the rows of the window: the first that reaches past the offset, up to the
  // first that begins at its end or later.
  const std::vector<ParquetRowGroup>& groups = footer->row_groups();
  // With three groups of 100 rows and a window of 20 rows from 150: group 0 is passed, so first is
  // 1 and before 100; group 1 reaches 200, which covers 170, so last is 2. An offset past the last
  // row leaves no group at all.
  std::size_t first = 0;
  std::int64_t before = 0;
  while (first < groups.size() && groups[first].rows <= window.offset - before)
    before += groups[first++].rows;
  std::size_t last = groups.size();
  if (window.rows) {
    last = first;
    for (std::int64_t reached = before; last < groups.size() && reached - window.offset < *window.rows;)
      reached += groups[last++].rows;
  }
  bool any = false;
  std::uint64_t lo = 0, hi = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (!groups[i].has_columns())
      continue;
    lo = any ? std::min(lo, groups[i].begin) : groups[i].begin;
    hi = any ? std::max(hi, groups[i].end) : groups[i].end;
    any = true;
  }
  // Also counts any gap between the kept groups, as it is copied with them. Checked before the
  // file is created or any data is fetched.
  const std::uint64_t data_bytes = hi - lo;
  if (data_bytes > bounds.max_bytes)
    return std::unexpected(FetchFailure{FetchFailure::Kind::TooLarge, {}, data_bytes});

  // The kept data follows the file's leading magic, moved as one.
  const std::int64_t shift = static_cast<std::int64_t>(magic.size()) - static_cast<std::int64_t>(lo);
  // With lo at 5000 the shift is -4996: byte 5000 of the object becomes byte 4 of the file.
  auto metadata = footer->keeping(first, last, any ? shift : 0);
  if (!metadata)
    return failed(fmt::format("the metadata of {} cannot be rewritten: {}", parts.where(), metadata.error()));
  // The length is written in four bytes; the cast below would cut off a larger one.
  if (metadata->size() > std::numeric_limits<std::uint32_t>::max())
    return failed(fmt::format("the metadata of {} is too large to rewrite", parts.where()));

  auto out = OutFile::create(file);
  if (!out)
    return std::unexpected(std::move(out).error());
  Fetched written = out->write(magic);
  if (written && data_bytes > 0) {
    std::uint64_t copied = 0;
    written = parts.each_piece(lo, data_bytes, [&](std::string_view piece) {
      copied += piece.size();
      return out->write(piece);
    });
    // each_piece lets a part end early, so the shortfall has to be noticed here.
    if (written && copied != data_bytes)
      written = failed(fmt::format("{} ended inside the data its metadata names", parts.where()));
  }
  for (const std::string& part :
       {*metadata, little_endian_32(static_cast<std::uint32_t>(metadata->size())), std::string(magic)})
    if (written)
      written = out->write(part);
  if (written)
    written = out->finish();
  if (!written)
    return std::unexpected(std::move(written).error());
  // With before at 100, row 150 of the stored data is row 50 of the file.
  return FetchedParquet{before, parts.bytes_read()};
}

} // namespace qx::tables
