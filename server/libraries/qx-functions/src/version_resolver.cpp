/*
 * Turns a version expression on a table into slots, each holding a data version row, or empty
 * where the table has no such version at the trigger time. VersionResolver::resolve picks the path
 * by the kind of expression and hands lists, ranges and the remaining kind to their own
 * coroutines. HEAD offsets count back from the newest version (0, -1, -2) and INITIAL offsets
 * count up from the oldest (0, 1, 2). Slots are placed by arithmetic on these offsets, which
 * relies on the queries returning rows oldest first; another order would fill the wrong slots
 * without any error.
 */
#include "qx/functions/version_resolver.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "qx/queries/chunks.hpp"
#include "qx/queries/versions.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
using objects::TableVersions;
using objects::Version;
using ResolverDb = queries::CatalogConnection;
using Row = records::LogicalTableDataVersionDB;

bool is_head(const Version& v) { return std::holds_alternative<Version::Head>(v.value); }
bool is_initial(const Version& v) { return std::holds_alternative<Version::Initial>(v.value); }
// Only for HEAD and INITIAL versions: on a fixed id std::get throws, so callers sort those out
// first.
std::int64_t offset_of(const Version& v) {
  if (const auto* head = std::get_if<Version::Head>(&v.value))
    return head->offset;
  return std::get<Version::Initial>(v.value).offset;
}

// Both ends belong to the range, which the count in resolve_range relies on.
TableVersions range_of(Version from, Version to) { return {TableVersions::Range{std::move(from), std::move(to)}}; }

// Fixed ids are looked up among the versions of this table visible at the time, so that a
// dependency can never read another table's data through an id.
asio::awaitable<Result<std::vector<Row>>> rows_of_fixed_ids(ResolverDb& db, const VersionResolver& r,
                                                            std::span<const Version> fixed) {
  queries::warn_chunked_query(queries::data_version_entity, fixed.size());
  // Rows are gathered chunk by chunk, not in the order of the members, so resolve_list matches
  // them by id and not by position.
  std::vector<Row> out;
  for (std::span<const Version> chunk : queries::chunks_of(fixed)) {
    TableVersions expression =
        chunk.size() == 1 ? TableVersions{TableVersions::Single{chunk.front()}}
                          : TableVersions{TableVersions::List{std::vector<Version>(chunk.begin(), chunk.end())}};
    QX_CO_TRY(auto rows, co_await queries::select_table_data_versions(db, r.table_id, r.triggered_on, expression));
    for (Row& row : rows)
      out.push_back(std::move(row));
  }
  co_return out;
}

// Slot i answers members[i], duplicates included. Members are grouped by kind to save a query for
// each one. A fixed id without a row fails the whole list, while a HEAD or INITIAL member without
// one just leaves its slot empty.
asio::awaitable<Result<ResolvedSlots>> resolve_list(ResolverDb& db, const VersionResolver& r,
                                                    const std::vector<Version>& members) {
  ResolvedSlots slots(members.size());
  std::vector<Version> fixed;
  // Positions are kept rather than versions, so that each row can be put back in its member's
  // slot.
  std::vector<std::size_t> heads, initials;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (is_head(members[i]))
      heads.push_back(i);
    else if (is_initial(members[i]))
      initials.push_back(i);
    else
      fixed.push_back(members[i]);
  }
  if (!fixed.empty()) {
    QX_CO_TRY(auto rows, co_await rows_of_fixed_ids(db, r, fixed));
    std::vector<Version> missing;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto* id = std::get_if<Version::Fixed>(&members[i].value);
      if (id == nullptr)
        continue;
      auto found = std::ranges::find_if(rows, [&](const Row& row) { return row.id == id->id; });
      if (found == rows.end()) {
        // An id listed twice is reported once, and all missing ids are collected before failing so
        // the error names them together.
        if (std::ranges::find(missing, members[i]) == missing.end())
          missing.push_back(members[i]);
      } else {
        // Copied rather than moved, because a later member may carry the same id.
        slots[i] = *found;
      }
    }
    if (!missing.empty())
      co_return fail(queries::VersionResolverError::not_found(std::move(missing)));
  }
  // One range per kind covers every member of that kind; each member then takes the row at its rank.
  if (!heads.empty()) {
    // Members HEAD-3 and HEAD-1 give oldest -3 and newest -1; the range then also brings HEAD-2,
    // which no slot takes.
    std::int64_t oldest = 0, newest = INT64_MIN;
    for (std::size_t i : heads) {
      oldest = std::min(oldest, offset_of(members[i]));
      newest = std::max(newest, offset_of(members[i]));
    }
    QX_CO_TRY(auto rows, co_await queries::select_table_data_versions(
                             db, r.table_id, r.triggered_on, range_of(Version::head(oldest), Version::head(newest))));
    // Oldest first, and only the older end can be missing: the last row is the newest member's.
    for (std::size_t i : heads) {
      // With three versions v1 to v3, the range HEAD-3 to HEAD-1 yields v1 and v2. HEAD-1 has back
      // 0 and takes v2; HEAD-3 has back 2, which is not below the size 2, so its slot stays empty.
      // The size test also keeps the unsigned index below from wrapping.
      const auto back = static_cast<std::size_t>(newest - offset_of(members[i]));
      if (back < rows.size())
        slots[i] = rows[rows.size() - 1 - back];
    }
  }
  if (!initials.empty()) {
    std::int64_t oldest = INT64_MAX, newest = 0;
    for (std::size_t i : initials) {
      oldest = std::min(oldest, offset_of(members[i]));
      newest = std::max(newest, offset_of(members[i]));
    }
    QX_CO_TRY(auto rows,
              co_await queries::select_table_data_versions(
                  db, r.table_id, r.triggered_on, range_of(Version::initial(oldest), Version::initial(newest))));
    // Oldest first, and only the newer end can be missing: the first row is the oldest member's.
    for (std::size_t i : initials) {
      // With three versions at offsets 0 to 2, members INITIAL 1 and 3 fetch two rows. INITIAL 1
      // takes the first; INITIAL 3 has forward 2, past the end, and stays empty.
      const auto forward = static_cast<std::size_t>(offset_of(members[i]) - oldest);
      if (forward < rows.size())
        slots[i] = rows[forward];
    }
  }
  co_return slots;
}

// Taken by value because a fixed end is rewritten in place as its HEAD offset, which lets it be
// compared with a HEAD end. A range from INITIAL to HEAD cannot be measured without knowing how
// many versions exist, so it is neither checked for order nor padded.
asio::awaitable<Result<ResolvedSlots>> resolve_range(ResolverDb& db, const VersionResolver& r, Version from,
                                                     Version to) {
  if (!is_head(from) && !is_initial(from)) {
    QX_CO_TRY(auto head, co_await queries::table_data_version_as_head(db, r.table_id, r.triggered_on, from));
    from = std::move(head);
  }
  if (!is_head(to) && !is_initial(to)) {
    QX_CO_TRY(auto head, co_await queries::table_data_version_as_head(db, r.table_id, r.triggered_on, to));
    to = std::move(head);
  }
  const bool same_kind = from.value.index() == to.value.index();
  if (same_kind) {
    // HEAD offsets grow towards the newest, INITIAL offsets too: the right end must not be smaller.
    if (offset_of(to) < offset_of(from)) {
      // The resolver's strict_range decides whether a reversed range is an error or simply holds
      // nothing.
      if (r.strict_range)
        co_return fail(queries::VersionResolverError{queries::VersionResolverError::Variant::InvalidRange, {}});
      co_return ResolvedSlots{};
    }
  }
  QX_CO_TRY(auto rows,
            co_await queries::select_table_data_versions(db, r.table_id, r.triggered_on, range_of(from, to)));
  ResolvedSlots slots;
  for (Row& row : rows)
    slots.emplace_back(std::move(row));
  if (same_kind) {
    // HEAD-4 to HEAD expects 0 - (-4) + 1 = 5 slots. If only three rows exist, two empty slots go
    // in front; for INITIAL 0 to 4 they go at the end. Slot i thus always stands for the left end
    // plus i.
    const auto expected = static_cast<std::size_t>(offset_of(to) - offset_of(from) + 1);
    if (slots.size() < expected) {
      // The missing versions of a HEAD range are the older ones, of an INITIAL range the newer ones.
      const std::size_t gap = expected - slots.size();
      slots.insert(is_head(from) ? slots.begin() : slots.end(), gap, std::nullopt);
    }
  }
  co_return slots;
}

// Gives the versions that appeared since the function's previous run: all of them if there was no
// such run or it found no data, none if the newest is still the one it saw.
asio::awaitable<Result<ResolvedSlots>> resolve_new(ResolverDb& db, const VersionResolver& r) {
  const TableVersions everything = range_of(Version::initial(0), Version::head(0));
  // A coroutine that captures by reference, so it has to be awaited while the locals of
  // resolve_new are alive, as both uses below do.
  auto all_versions = [&]() -> asio::awaitable<Result<ResolvedSlots>> {
    QX_CO_TRY(auto rows, co_await queries::select_table_data_versions(db, r.table_id, r.triggered_on, everything));
    ResolvedSlots slots;
    for (Row& row : rows)
      slots.emplace_back(std::move(row));
    co_return slots;
  };
  QX_CO_TRY(auto previous, co_await queries::previous_function_run(db, r.function_id, r.triggered_on));
  if (!previous)
    co_return co_await all_versions();
  // Looks at the table as of the previous run's trigger time; the ranking further down uses the
  // current one.
  const objects::AtTime seen_at((previous)->triggered_on.value());
  QX_CO_TRY(auto seen, co_await queries::select_table_data_version(db, r.table_id, seen_at, TableVersions{}));
  if (!seen)
    co_return co_await all_versions();
  QX_CO_TRY(auto rank_as_head,
            co_await queries::table_data_version_as_head(db, r.table_id, r.triggered_on, Version::fixed(seen->id)));
  // Counts from 1 at the newest. If the version seen is now HEAD-3, the rank is 4 and three
  // versions are newer, so the range below starts at -(4 - 2), which is HEAD-2. A rank of 1 means
  // nothing new.
  const std::int64_t rank = 1 - offset_of(rank_as_head);
  if (rank <= 1)
    co_return ResolvedSlots{};
  QX_CO_TRY(auto rows, co_await queries::select_table_data_versions(
                           db, r.table_id, r.triggered_on, range_of(Version::head(-(rank - 2)), Version::head(0))));
  ResolvedSlots slots;
  for (Row& row : rows)
    slots.emplace_back(std::move(row));
  co_return slots;
}

} // namespace

// How many versions, counted from the newest, a single-version expression reaches back: 1 when no
// version is given, 3 for HEAD-2. Other expressions have no such depth and give nullopt.
std::optional<std::int64_t> head_depth(const TableVersions& versions) {
  if (std::holds_alternative<TableVersions::None>(versions.value))
    return 1;
  const auto* single = std::get_if<TableVersions::Single>(&versions.value);
  // The order of the tests matters: offset_of may only be asked once the version is known to be a
  // HEAD one.
  if (single == nullptr || !is_head(single->version) || offset_of(single->version) > 0)
    return std::nullopt;
  return 1 - offset_of(single->version);
}

asio::awaitable<Result<ResolvedSlots>> VersionResolver::resolve(ResolverDb& db) const {
  // Has to precede the general branch for single versions, which would answer an unknown id with
  // an empty slot instead of an error.
  if (const auto* single = std::get_if<TableVersions::Single>(&versions.value);
      single != nullptr && std::holds_alternative<Version::Fixed>(single->version.value)) {
    QX_CO_TRY(auto row, co_await queries::select_table_data_version(db, table_id, triggered_on, versions));
    if (!row) {
      std::vector<Version> missing{single->version};
      co_return fail(queries::VersionResolverError::not_found(std::move(missing)));
    }
    co_return ResolvedSlots{std::move(*row)};
  }
  if (std::holds_alternative<TableVersions::None>(versions.value) ||
      std::holds_alternative<TableVersions::Single>(versions.value)) {
    QX_CO_TRY(auto row, co_await queries::select_table_data_version(db, table_id, triggered_on, versions));
    // Exactly one slot comes back, empty if the table has no such version yet.
    co_return ResolvedSlots{std::move(row)};
  }
  if (const auto* list = std::get_if<TableVersions::List>(&versions.value))
    co_return co_await resolve_list(db, *this, list->versions);
  if (const auto* range = std::get_if<TableVersions::Range>(&versions.value))
    co_return co_await resolve_range(db, *this, range->from, range->to);
  co_return co_await resolve_new(db, *this);
}

} // namespace qx::functions
