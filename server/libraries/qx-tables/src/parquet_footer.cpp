/*
 * Reads a Parquet footer, Thrift's compact encoding, only as far as each row group's row count and
 * byte range need, and writes it anew for a run of those groups. parse walks the bytes once,
 * checks them and keeps them; keeping walks the same bytes again, changes or drops what depends on
 * the kept groups and copies the other fields through. Both descend from file to row group to
 * column chunk to column metadata. A fault at any depth also stops the loops above it, as they ask
 * the reader's ok(), and is reported at the end.
 */
#include "parquet_footer.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qx::tables {

namespace {

// The types of the compact encoding's values.
enum : std::uint8_t {
  t_stop = 0,
  t_true = 1,
  t_false = 2,
  t_byte = 3,
  t_i16 = 4,
  t_i32 = 5,
  t_i64 = 6,
  t_double = 7,
  t_binary = 8,
  t_list = 9,
  t_set = 10,
  t_map = 11,
  t_struct = 12,
};

// Deeper than any metadata a writer makes: the schema's logical types are the deepest, at 5 or so.
constexpr int max_depth = 64;

// The default, t_stop, is also what field() returns after a fault, so loops over fields end on
// both.
struct Field {
  std::int16_t id = 0;
  std::uint8_t type = t_stop;
};

struct ListHead {
  std::uint64_t size = 0;
  std::uint8_t type = t_stop;
};

// Reads the encoding. The first fault is kept, and every read after it finds the end.
class CompactReader {
public:
  explicit CompactReader(std::string_view data) : data_(data) {}

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  std::size_t at() const { return at_; }
  std::string_view since(std::size_t from) const { return data_.substr(from, at_ - from); }

  void fault(std::string why) {
    if (why_.empty())
      why_ = std::move(why);
    at_ = data_.size();
  }

  // The 0 given at the end is also a valid byte; only ok() tells the two apart.
  std::uint8_t byte() {
    if (at_ >= data_.size()) {
      fault("the metadata ends early");
      return 0;
    }
    return static_cast<std::uint8_t>(data_[at_++]);
  }

  // Seven bits a byte, lowest first, the high bit set while more follow: AC 02 is 44 + (2 << 7) =
  // 300. Ten bytes are the most a 64-bit number needs.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      if (!ok())
        return 0;
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0)
        return value;
    }
    fault("a number of the metadata is too long");
    return 0;
  }

  // Small numbers of either sign stay short: 0, 1, 2, 3 stand for 0, -1, 1, -2.
  std::int64_t zigzag() {
    const std::uint64_t n = varint();
    return static_cast<std::int64_t>(n >> 1) ^ -static_cast<std::int64_t>(n & 1);
  }

  // The next field's header; type `t_stop` at the end of the structure.
  Field field(std::int16_t& last) {
    const std::uint8_t head = byte();
    if (!ok() || head == t_stop)
      return {};
    Field f;
    f.type = head & 0x0f;
    // The high half is the step from the last field's number: after field 3, head 0x46 is field 7
    // of type 6. A step of 0 means that the number follows in full.
    const int delta = head >> 4;
    const std::int64_t id = delta != 0 ? last + delta : zigzag();
    if (!ok())
      return {};
    if (f.type == t_stop || id < std::numeric_limits<std::int16_t>::min() ||
        id > std::numeric_limits<std::int16_t>::max()) {
      fault("a field of the metadata has no valid header");
      return {};
    }
    f.id = static_cast<std::int16_t>(id);
    // The next step counts from here, so each structure needs a last of its own, starting at 0.
    last = f.id;
    return f;
  }

  ListHead list_head() {
    const std::uint8_t head = byte();
    // 0x5c heads 5 structures; 0xfc says that their count follows as a varint.
    ListHead h{static_cast<std::uint64_t>(head >> 4), static_cast<std::uint8_t>(head & 0x0f)};
    if (h.size == 15)
      h.size = varint();
    // Every element takes a byte at least.
    if (h.size > data_.size() - at_) {
      fault("a list of the metadata is longer than the metadata");
      h.size = 0;
    }
    return h;
  }

  // Past one value; `element`: in a list or map, where a boolean takes a byte of its own.
  void skip(std::uint8_t type, bool element, int depth) {
    // Each level of nesting is a call of skip, so without a limit an input of lists within lists
    // could use up the stack.
    if (depth > max_depth) {
      fault("the metadata is nested too deeply");
      return;
    }
    switch (type) {
    case t_true:
    case t_false:
      // As a field, the boolean's value is in the header's type, and no byte follows.
      if (element)
        byte();
      return;
    case t_byte: byte(); return;
    case t_i16:
    case t_i32:
    case t_i64: varint(); return;
    case t_double: advance(8); return;
    case t_binary: advance(varint()); return;
    case t_list:
    case t_set: {
      const ListHead h = list_head();
      for (std::uint64_t i = 0; i < h.size && ok(); ++i)
        skip(h.type, true, depth + 1);
      return;
    }
    case t_map: {
      // An empty map is the single byte 0, without the byte of kinds; otherwise that byte holds
      // the keys' type in its high half and the values' in its low half.
      const std::uint64_t size = varint();
      if (size == 0)
        return;
      const std::uint8_t kinds = byte();
      if (size > data_.size() - at_) {
        fault("a map of the metadata is longer than the metadata");
        return;
      }
      for (std::uint64_t i = 0; i < size && ok(); ++i) {
        skip(kinds >> 4, true, depth + 1);
        skip(kinds & 0x0f, true, depth + 1);
      }
      return;
    }
    case t_struct: {
      std::int16_t last = 0;
      while (ok()) {
        const Field f = field(last);
        if (f.type == t_stop)
          return;
        skip(f.type, false, depth + 1);
      }
      return;
    }
    // The length of an unknown type is unknown too, so there is no way past it.
    default: fault(fmt::format("the metadata holds a value of unknown type {}", type));
    }
  }

private:
  void advance(std::uint64_t n) {
    if (!ok())
      return;
    if (n > data_.size() - at_) {
      fault("a value of the metadata is longer than the metadata");
      return;
    }
    at_ += static_cast<std::size_t>(n);
  }

  std::string_view data_;
  // Never beyond data_.size(), which keeps the subtractions data_.size() - at_ from wrapping.
  std::size_t at_ = 0;
  std::string why_;
};

// The reader's counterpart. It checks nothing: the caller keeps a last for each structure,
// announces the right list sizes and closes each structure with stop().
class CompactWriter {
public:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void varint(std::uint64_t n) {
    while (n >= 0x80) {
      byte(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    byte(static_cast<std::uint8_t>(n));
  }
  void zigzag(std::int64_t n) { varint((static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63)); }
  void field(std::int16_t id, std::uint8_t type, std::int16_t& last) {
    // The short form holds steps of 1 to 15; others take a byte with a zero high half and the
    // number in full. The step counts from the last field written, so dropping fields lengthens
    // it.
    if (id > last && id - last <= 15) {
      byte(static_cast<std::uint8_t>(((id - last) << 4) | type));
    } else {
      byte(type);
      zigzag(id);
    }
    last = id;
  }
  void list_head(std::uint64_t size, std::uint8_t type) {
    if (size < 15) {
      byte(static_cast<std::uint8_t>((size << 4) | type));
    } else {
      byte(static_cast<std::uint8_t>(0xf0 | type));
      varint(size);
    }
  }
  void raw(std::string_view bytes) { out_.append(bytes); }
  void stop() { byte(t_stop); }
  std::string take() { return std::move(out_); }

private:
  std::string out_;
};

// ---- where the data lies ----

struct Span {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The field numbers of the structures read, as the format defines them.
namespace file_meta {
constexpr std::int16_t num_rows = 3, row_groups = 4;
}
namespace row_group {
constexpr std::int16_t columns = 1, num_rows = 3, file_offset = 5, ordinal = 7;
}
namespace column_chunk {
constexpr std::int16_t file_path = 1, file_offset = 2, meta_data = 3, offset_index_offset = 4, offset_index_length = 5,
                       column_index_offset = 6, column_index_length = 7;
}
namespace column_meta {
constexpr std::int16_t total_compressed_size = 7, data_page_offset = 9, index_page_offset = 10,
                       dictionary_page_offset = 11, bloom_filter_offset = 14, bloom_filter_length = 15;
}

// Finds the bytes of one column chunk's pages. Returns an empty Span after a fault, so the result
// counts only while r.ok() holds.
Span read_column_meta(CompactReader& r, std::uint64_t data_end, int depth) {
  std::optional<std::int64_t> total, data, index, dictionary;
  std::int16_t last = 0;
  while (r.ok()) {
    const Field f = r.field(last);
    if (f.type == t_stop)
      break;
    // The four values wanted are all i64; a field with one of their numbers and another type is
    // passed over and counts as missing.
    if (f.type != t_i64) {
      r.skip(f.type, false, depth + 1);
      continue;
    }
    std::optional<std::int64_t>* value = nullptr;
    switch (f.id) {
    case column_meta::total_compressed_size: value = &total; break;
    case column_meta::data_page_offset: value = &data; break;
    case column_meta::index_page_offset: value = &index; break;
    case column_meta::dictionary_page_offset: value = &dictionary; break;
    default: r.skip(f.type, false, depth + 1); continue;
    }
    // A field said twice would leave unclear which one a reader takes.
    if (*value)
      r.fault("a column chunk's metadata says where its data lies twice");
    *value = r.zigzag();
  }
  if (!r.ok())
    return {};
  if (!data || !total) {
    r.fault("a column chunk does not say where its data lies");
    return {};
  }
  // The dictionary (and an index page, which no writer makes any more) comes before the data pages,
  // and the chunk's size counts them all. An offset of 0 is a writer's way of saying there is none.
  std::int64_t start = *data;
  // With data pages at 5000, a dictionary at 4200 and a total of 3000, the chunk is 4200 to 7200.
  // Offsets below 4 would lie in the leading magic and are ignored.
  for (const auto& before : {dictionary, index})
    if (before && *before >= 4 && *before < start)
      start = *before;
  // The signs are tested before the casts, and the total against the room after start, so that no
  // sum can overflow.
  if (start < 4 || *total < 0 || static_cast<std::uint64_t>(start) > data_end ||
      static_cast<std::uint64_t>(*total) > data_end - static_cast<std::uint64_t>(start)) {
    r.fault("a column chunk's data lies outside the file's data");
    return {};
  }
  return {static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(*total)};
}

std::optional<Span> read_column_chunk(CompactReader& r, std::uint64_t data_end, int depth) {
  std::optional<Span> span;
  std::int16_t last = 0;
  while (r.ok()) {
    const Field f = r.field(last);
    if (f.type == t_stop)
      break;
    if (f.id == column_chunk::file_path && f.type == t_binary)
      r.fault("a column chunk lies in a file of its own, which a table's data never does");
    else if (f.id == column_chunk::meta_data && f.type == t_struct && span)
      r.fault("a column chunk has its metadata twice");
    else if (f.id == column_chunk::meta_data && f.type == t_struct)
      span = read_column_meta(r, data_end, depth + 1);
    else
      r.skip(f.type, false, depth + 1);
  }
  if (r.ok() && !span)
    r.fault("a column chunk has no metadata (is the file encrypted?)");
  return span;
}

ParquetRowGroup read_row_group(CompactReader& r, std::uint64_t data_end, int depth) {
  ParquetRowGroup group;
  std::optional<std::int64_t> rows;
  bool any = false;
  std::int16_t last = 0;
  while (r.ok()) {
    const Field f = r.field(last);
    if (f.type == t_stop)
      break;
    if (f.id == row_group::columns && f.type == t_list) {
      const ListHead h = r.list_head();
      if (h.size > 0 && h.type != t_struct)
        r.fault("a row group's columns are no list of column chunks");
      for (std::uint64_t i = 0; i < h.size && r.ok(); ++i) {
        auto span = read_column_chunk(r, data_end, depth + 1);
        if (!span)
          break;
        // Chunks at 4 to 100 and 100 to 250 make a group of 4 to 250; the first one sets both
        // ends, as the initial ones are no chunk's.
        group.begin = any ? std::min(group.begin, span->begin) : span->begin;
        group.end = any ? std::max(group.end, span->end) : span->end;
        any = true;
      }
    } else if (f.id == row_group::num_rows && f.type == t_i64) {
      rows = r.zigzag();
    } else {
      r.skip(f.type, false, depth + 1);
    }
  }
  // Window and total are reckoned from these counts, so a missing or negative one cannot pass.
  if (r.ok() && (!rows || *rows < 0))
    r.fault("a row group does not say how many rows it holds");
  group.rows = rows.value_or(0);
  return group;
}

// ---- the metadata of some of the row groups ----

// Where the kept data moves: each offset into [lo, hi] by `shift`.
struct Move {
  bool any = false;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::int64_t shift = 0;

  // Both ends count as inside, since an empty part may begin at hi. Negative offsets are sorted
  // out before the cast, and without kept data nothing is inside.
  bool holds(std::int64_t offset) const {
    return any && offset >= 0 && static_cast<std::uint64_t>(offset) >= lo && static_cast<std::uint64_t>(offset) <= hi;
  }
};

// skip finds the field's end and its bytes go over as they are, so fields unknown here survive.
// Only the header is written anew, because its step depends on the fields kept before it.
void copy_field(CompactReader& r, CompactWriter& w, const Field& f, std::int16_t& last, int depth) {
  w.field(f.id, f.type, last);
  const std::size_t from = r.at();
  r.skip(f.type, false, depth + 1);
  w.raw(r.since(from));
}

void rewrite_column_meta(CompactReader& r, CompactWriter& w, const Move& move, int depth) {
  // Two counters, since fields read and dropped do not count for the steps written.
  std::int16_t in = 0, out = 0;
  while (r.ok()) {
    const Field f = r.field(in);
    if (f.type == t_stop)
      break;
    const bool offset =
        f.type == t_i64 && (f.id == column_meta::data_page_offset || f.id == column_meta::index_page_offset ||
                            f.id == column_meta::dictionary_page_offset || f.id == column_meta::bloom_filter_offset);
    // A Bloom filter may lie outside the copied range, so its length goes here and its offset
    // below.
    if (f.id == column_meta::bloom_filter_length && f.type == t_i32) {
      r.skip(f.type, false, depth + 1);
    } else if (offset) {
      const std::int64_t value = r.zigzag();
      // The data page lies in the kept data; a dictionary or index page outside it is none.
      if (f.id != column_meta::bloom_filter_offset && (f.id == column_meta::data_page_offset || move.holds(value))) {
        w.field(f.id, t_i64, out);
        w.zigzag(value + move.shift);
      }
    } else {
      copy_field(r, w, f, out, depth);
    }
  }
  w.stop();
}

void rewrite_column_chunk(CompactReader& r, CompactWriter& w, const Move& move, int depth) {
  std::int16_t in = 0, out = 0;
  while (r.ok()) {
    const Field f = r.field(in);
    if (f.type == t_stop)
      break;
    // continue goes on with the next field; break leaves the switch for copy_field, as for a known
    // number with an unexpected type.
    switch (f.id) {
    case column_chunk::file_offset:
      if (f.type == t_i64) {
        // Required, and read by no reader: where it points outside the kept data it says nothing.
        const std::int64_t value = r.zigzag();
        w.field(f.id, t_i64, out);
        w.zigzag(move.holds(value) ? value + move.shift : 0);
        continue;
      }
      break;
    case column_chunk::meta_data:
      if (f.type == t_struct) {
        w.field(f.id, t_struct, out);
        rewrite_column_meta(r, w, move, depth + 1);
        continue;
      }
      break;
    // These four point at page indexes, which are stored apart from the column chunks' pages and
    // are not kept.
    case column_chunk::offset_index_offset:
    case column_chunk::offset_index_length:
    case column_chunk::column_index_offset:
    case column_chunk::column_index_length: r.skip(f.type, false, depth + 1); continue;
    default: break;
    }
    copy_field(r, w, f, out, depth);
  }
  w.stop();
}

void rewrite_row_group(CompactReader& r, CompactWriter& w, const Move& move, int depth) {
  std::int16_t in = 0, out = 0;
  while (r.ok()) {
    const Field f = r.field(in);
    if (f.type == t_stop)
      break;
    if (f.id == row_group::columns && f.type == t_list) {
      const ListHead h = r.list_head();
      w.field(f.id, t_list, out);
      w.list_head(h.size, h.type);
      for (std::uint64_t i = 0; i < h.size && r.ok(); ++i)
        rewrite_column_chunk(r, w, move, depth + 1);
    } else if (f.id == row_group::file_offset && f.type == t_i64) {
      const std::int64_t value = r.zigzag();
      // Unlike the column chunk's file_offset this one is optional, so it is left out where it
      // cannot be moved.
      if (move.holds(value)) {
        w.field(f.id, t_i64, out);
        w.zigzag(value + move.shift);
      }
    } else if (f.id == row_group::ordinal && f.type == t_i16) {
      // The row group's place among the original file's, which only encryption uses.
      r.skip(f.type, false, depth + 1);
    } else {
      copy_field(r, w, f, out, depth);
    }
  }
  w.stop();
}

} // namespace

std::expected<ParquetFooter, std::string> ParquetFooter::parse(std::string bytes, std::uint64_t data_end) {
  ParquetFooter footer;
  // The reader only views bytes, so they are moved into the footer at the end, when it is done.
  CompactReader r(bytes);
  std::int16_t last = 0;
  std::int64_t total = 0;
  bool listed = false;
  while (r.ok()) {
    const Field f = r.field(last);
    if (f.type == t_stop)
      break;
    if (f.id != file_meta::row_groups || f.type != t_list) {
      r.skip(f.type, false, 1);
      continue;
    }
    // The row groups' places are their places in the one list: a second list leaves them unclear.
    if (listed)
      r.fault("the metadata lists its row groups twice");
    listed = true;
    const ListHead h = r.list_head();
    if (h.size > 0 && h.type != t_struct)
      r.fault("the row groups are no list of row groups");
    for (std::uint64_t i = 0; i < h.size && r.ok(); ++i) {
      ParquetRowGroup group = read_row_group(r, data_end, 1);
      if (!r.ok())
        break;
      // Counted only while the sum fits: a group past it ends the reading.
      if (group.rows > std::numeric_limits<std::int64_t>::max() - total) {
        r.fault("the row groups hold more rows than a file can");
        break;
      }
      // That the sum of all groups fits lets keeping and fetch_parquet add up rows without an
      // overflow check.
      total += group.rows;
      footer.groups_.push_back(group);
    }
  }
  if (!r.ok())
    return std::unexpected(r.why());
  footer.bytes_ = std::move(bytes);
  return footer;
}

std::expected<std::string, std::string> ParquetFooter::keeping(std::size_t first, std::size_t last,
                                                               std::int64_t shift) const {
  // The range is half-open; first == last is allowed and gives metadata with no row groups and 0
  // rows.
  if (first > last || last > groups_.size())
    return std::unexpected(fmt::format("the file has no row groups {} to {}", first, last));
  Move move{.shift = shift};
  std::int64_t rows = 0;
  for (std::size_t i = first; i < last; ++i) {
    const ParquetRowGroup& g = groups_[i];
    rows += g.rows;
    if (!g.has_columns())
      continue;
    move.lo = move.any ? std::min(move.lo, g.begin) : g.begin;
    move.hi = move.any ? std::max(move.hi, g.end) : g.end;
    move.any = true;
  }

  CompactReader r(bytes_);
  CompactWriter w;
  std::int16_t in = 0, out = 0;
  while (r.ok()) {
    const Field f = r.field(in);
    if (f.type == t_stop)
      break;
    if (f.id == file_meta::num_rows && f.type == t_i64) {
      r.zigzag();
      w.field(f.id, t_i64, out);
      w.zigzag(rows);
    } else if (f.id == file_meta::row_groups && f.type == t_list) {
      const ListHead h = r.list_head();
      w.field(f.id, t_list, out);
      w.list_head(last - first, t_struct);
      for (std::uint64_t i = 0; i < h.size && r.ok(); ++i) {
        // i is also the index in groups_, as parse accepted a single list and took its groups in
        // order. Exactly last - first groups are written, as the list's head promises.
        if (i >= first && i < last)
          rewrite_row_group(r, w, move, 1);
        else
          r.skip(t_struct, true, 1);
      }
    } else {
      copy_field(r, w, f, out, 0);
    }
  }
  w.stop();
  if (!r.ok())
    return std::unexpected(r.why());
  return w.take();
}

} // namespace qx::tables
