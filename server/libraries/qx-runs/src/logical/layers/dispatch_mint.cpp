/*
 * Turns a batch of logical runs into physical attempts at one point in time. For each run it
 * resolves the function version to run, builds an attempt and the table data versions that attempt
 * will write, inserts them, and then points the logical rows at them. Rows are inserted before
 * pointers are bound, so a pointer is not written for an id that has no row yet. A run whose
 * pointer is already Bound is a re-run: it gets new rows but keeps its pointers. An error ends the
 * whole batch, and the results come back in the batch's order.
 */
#include "qx/runs/logical/dispatch_mint.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/logging.hpp"
#include "qx/error.hpp"
#include "qx/queries/daos/logical_runs.hpp"
#include "qx/queries/daos/pointers.hpp"
#include "qx/records/conversions.hpp"
#include "qx/runs/error_codes.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

spdlog::logger& dispatch_log() {
  static spdlog::logger& logger = common::log_target("qx_services::logical::layers::dispatch_mint");
  return logger;
}

// These errors stand for stored rows that contradict each other, not for a mistake in a request,
// hence InternalError. The site code tells the places apart where the text does not: both
// no-runnable errors read the same.
QxError dispatch_inconsistency(InlineCode site, std::string message) {
  return QxError::from_located_error(InlineError::at(ApiError::InternalError, std::move(message), site));
}

using Runnables = std::map<objects::FunctionVersionId, RunnableVersion>;

// Every planned version of the batch resolved together: a function version is its own head, a patch
// runs its parent; each head with its newest patch as of the tick. Planned ids that are neither have
// no entry.
asio::awaitable<Result<Runnables>> resolve_runnables(tower::ApiConnection& db,
                                                     std::span<const records::LogicalFunctionRunDB> batch,
                                                     const objects::AtTime& at) {
  std::vector<objects::FunctionVersionId> planned;
  std::set<objects::FunctionVersionId> seen;
  for (const records::LogicalFunctionRunDB& run : batch)
    if (seen.insert(run.function_version_id).second)
      planned.push_back(run.function_version_id);

  QX_CO_TRY(auto versions,
            co_await queries::function_versions_of(db, std::span<const objects::FunctionVersionId>(planned)));
  // With A a version, P a patch of A and Q the newest patch of A at the tick, a batch of A, P, A
  // plans [A, P]. The first lookup maps A to A, the second P to A, the one distinct head is A, and
  // both entries come out as {A, Q}. A planned patch thus names its head, not the patch that will
  // run.
  std::map<objects::FunctionVersionId, objects::FunctionVersionId> heads;
  for (const records::FunctionDB& version : versions)
    heads.emplace(version.id, version.id);

  std::vector<objects::FunctionVersionId> unresolved;
  for (const objects::FunctionVersionId& id : planned)
    if (!heads.contains(id))
      unresolved.push_back(id);
  if (!unresolved.empty()) {
    QX_CO_TRY(auto rows,
              co_await queries::function_patches_of(db, std::span<const objects::FunctionVersionId>(unresolved)));
    for (const records::FunctionPatchDB& patch : rows)
      heads.emplace(patch.id, patch.parent_function_version_id);
  }

  Runnables out;
  // Nothing resolved, so the newest-patch query is not made. The empty map is no error here;
  // mint_batch fails at the first run without an entry.
  if (heads.empty())
    co_return out;
  std::vector<objects::FunctionVersionId> distinct_heads;
  std::set<objects::FunctionVersionId> seen_heads;
  for (const auto& [_, head] : heads)
    if (seen_heads.insert(head).second)
      distinct_heads.push_back(head);
  QX_CO_TRY(auto newest,
            co_await queries::newest_patches_at(db, std::span<const objects::FunctionVersionId>(distinct_heads), at));
  std::map<objects::FunctionVersionId, objects::FunctionVersionId> newest_patch;
  for (const records::FunctionPatchDB& patch : newest)
    newest_patch.emplace(patch.parent_function_version_id, patch.id);
  // A head with no patch at the given time gets nullopt, which ends up as an empty
  // function_version_patch_id in the attempt.
  for (const auto& [id, head] : heads) {
    auto patch = newest_patch.find(head);
    out.emplace(id, RunnableVersion{head, patch == newest_patch.end()
                                              ? std::nullopt
                                              : std::optional<objects::FunctionVersionId>(patch->second)});
  }
  co_return out;
}

// The tables of each head, newest row id first.
asio::awaitable<Result<std::map<objects::FunctionVersionId, std::vector<records::TableDB>>>>
tables_of_heads(tower::ApiConnection& db, std::span<const objects::FunctionVersionId> heads) {
  // A head without tables gets no entry, so a caller has to look it up with find and take absence
  // for no tables.
  std::map<objects::FunctionVersionId, std::vector<records::TableDB>> out;
  if (heads.empty())
    co_return out;
  QX_CO_TRY(auto rows, co_await queries::tables_of_function_versions(db, heads));
  for (records::TableDB& table : rows)
    out[table.function_version_id].push_back(std::move(table));
  co_return out;
}

std::string_view pointer_kind_text(bool function_run) { return function_run ? "function run" : "table data version"; }

// A Pending pointer becomes Bound to the new physical row; a Bound one is noted and left; a missing or
// Voided one fails the batch.
enum class PointerAtDispatch : std::uint8_t { Bind, AlreadyBound };

template <class Id>
Result<PointerAtDispatch> pointer_at_dispatch(const std::optional<objects::LogicalPointerStatus>& status,
                                              bool function_run, const Id& logical) {
  // Having no pointer is not the same as Pending: a logical run or table data version is expected
  // to have had a pointer event since it was created, so its absence is an error.
  if (!status)
    return std::unexpected(dispatch_inconsistency(
        codes::no_pointer_event,
        fmt::format("no {} pointer event for {} at dispatch (identity should carry an InitialMint)",
                    pointer_kind_text(function_run), logical.text())));
  switch (*status) {
  case objects::LogicalPointerStatus::Pending: return PointerAtDispatch::Bind;
  case objects::LogicalPointerStatus::Bound: return PointerAtDispatch::AlreadyBound;
  case objects::LogicalPointerStatus::Voided: break;
  }
  return std::unexpected(
      dispatch_inconsistency(codes::voided_pointer, fmt::format("{} {} is Voided; cannot bind",
                                                                pointer_kind_text(function_run), logical.text())));
}

// A kind of pointer that dispatch binds: its ids, how its current pointers are read and new ones
// written, and its conversion.
template <class L, class P, bool FunctionRun, auto Read, auto Insert, auto Pointer> struct PointerKind {
  using Logical = L;
  using Physical = P;
  static constexpr bool function_run = FunctionRun;
  static constexpr auto read = Read;
  static constexpr auto insert = Insert;
  static constexpr auto pointer = Pointer;
};
// A logical run's pointer to its new attempt, and a logical table data version's to the attempt's
// physical version.
using RunPointers = PointerKind<objects::LogicalFunctionRunId, objects::PhysicalFunctionRunId, true,
                                &queries::read_current_function_run_pointers, &queries::insert_function_run_pointers,
                                &records::logical_function_run_pointer>;
using TablePointers =
    PointerKind<objects::LogicalTableDataVersionId, objects::PhysicalTableDataVersionId, false,
                &queries::read_current_table_data_version_pointers, &queries::insert_table_data_version_pointers,
                &records::logical_table_data_version_pointer>;

template <class Kind> struct Binding {
  typename Kind::Logical logical;
  typename Kind::Physical physical;
  objects::ProjectId project;
};

// Binds the Pending pointers; those already bound (a re-run's) are answered, in the bindings' order.
template <class Kind>
asio::awaitable<Result<std::vector<typename Kind::Logical>>>
bind_pointers(tower::ApiConnection& db, std::span<const Binding<Kind>> bindings, const objects::AtTime& at) {
  std::vector<typename Kind::Logical> already_bound;
  if (bindings.empty())
    co_return already_bound;
  std::vector<typename Kind::Logical> ids;
  for (const Binding<Kind>& b : bindings)
    ids.push_back(b.logical);
  QX_CO_TRY(auto current, co_await Kind::read(db, ids));
  // The row type is taken from the map that read returns, so it follows the Kind without being
  // named in PointerKind.
  std::vector<typename decltype(current)::mapped_type> rows;
  for (const Binding<Kind>& b : bindings) {
    auto found = current.find(b.logical);
    const std::optional<objects::LogicalPointerStatus> status =
        found == current.end() ? std::nullopt : std::optional(found->second.status);
    QX_CO_TRY(auto action, pointer_at_dispatch(status, Kind::function_run, b.logical));
    if (action == PointerAtDispatch::AlreadyBound) {
      already_bound.push_back(b.logical);
      continue;
    }
    QX_CO_TRY(auto row,
              Kind::pointer(b.project, b.logical, objects::LogicalPointerStatus::Bound, std::optional(b.physical), at,
                            objects::UserId(), objects::LogicalPointerReason::Id));
    rows.push_back(std::move(row));
  }
  // Rows are collected first and written in one call, so an error at a later binding leaves no
  // pointer of this call written. With all bindings already Bound there is nothing to insert.
  if (!rows.empty()) {
    QX_CO_CHECK(co_await Kind::insert(db, rows));
  }
  co_return already_bound;
}

asio::awaitable<Result<std::vector<MintedDispatch>>>
mint_batch(tower::ApiConnection& db, std::span<const records::LogicalFunctionRunDB> batch, const objects::AtTime& at) {
  std::vector<std::optional<objects::LogicalFunctionRunId>> producers;
  for (const records::LogicalFunctionRunDB& run : batch)
    producers.emplace_back(run.id);
  QX_CO_TRY(auto produced, co_await queries::read_table_data_versions_of_producers(db, producers));

  QX_CO_TRY(auto runnables, co_await resolve_runnables(db, batch, at));
  // Planned versions that share a head are reduced to one, so the tables and the base path of a
  // head are read once however many runs use them.
  std::vector<objects::FunctionVersionId> heads;
  std::set<objects::FunctionVersionId> seen_heads;
  for (const auto& [_, runnable] : runnables)
    if (seen_heads.insert(runnable.head).second)
      heads.push_back(runnable.head);
  QX_CO_TRY(auto tables, co_await tables_of_heads(db, heads));
  BasePaths paths;
  if (!heads.empty()) {
    QX_CO_TRY(auto found, co_await function_version_base_paths(db, heads));
    paths = std::move(found);
  }

  std::vector<records::PhysicalFunctionRunDB> attempts;
  std::vector<records::PhysicalTableDataVersionDB> versions;
  // Number of table data versions of each run, by its index in the batch. The versions of all runs
  // lie in one vector for a single insert, and these counts cut it up again afterwards.
  std::vector<std::size_t> counts;
  const std::vector<records::TableDB> no_tables;
  for (const records::LogicalFunctionRunDB& run : batch) {
    // The lookups and builds of the whole batch finish before the first insert, so a run without a
    // runnable or a row that fails to build ends the call with nothing written.
    auto runnable = runnables.find(run.function_version_id);
    if (runnable == runnables.end())
      co_return std::unexpected(
          dispatch_inconsistency(codes::no_runnable, fmt::format("no runnable resolved for LFR {} (fvid {})",
                                                                 run.id.text(), run.function_version_id.text())));
    QX_CO_TRY(auto attempt, mint_physical_function_run(run, runnable->second, at));
    auto of_head = tables.find(runnable->second.head);
    QX_CO_TRY(auto minted, mint_physical_table_data_versions(run, runnable->second, attempt,
                                                             of_head == tables.end() ? no_tables : of_head->second,
                                                             base_path_or_root(paths, runnable->second.head)));
    attempts.push_back(std::move(attempt));
    counts.push_back(minted.size());
    for (records::PhysicalTableDataVersionDB& version : minted)
      versions.push_back(std::move(version));
  }
  // The attempts go in before the table data versions, whose rows carry the attempts' ids. Both
  // inserts must precede the loop below, which moves the attempts out.
  QX_CO_CHECK(co_await insert_physical_function_runs(db, attempts));
  if (!versions.empty()) {
    QX_CO_CHECK(co_await insert_physical_table_data_versions(db, versions));
  }

  std::vector<MintedDispatch> out;
  out.reserve(batch.size());
  std::size_t next_version = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto runnable = runnables.find(batch[i].function_version_id);
    if (runnable == runnables.end())
      co_return std::unexpected(dispatch_inconsistency(
          codes::no_runnable_at_assembly, fmt::format("no runnable resolved for LFR {} (fvid {})", batch[i].id.text(),
                                                      batch[i].function_version_id.text())));
    // With counts of 2, 0 and 1, the first run takes versions 0 and 1, the second gets an empty
    // list and the third takes version 2. This works because the versions were appended in batch
    // order.
    std::vector<records::PhysicalTableDataVersionDB> of_run(
        versions.begin() + static_cast<std::ptrdiff_t>(next_version),
        versions.begin() + static_cast<std::ptrdiff_t>(next_version + counts[i]));
    next_version += counts[i];
    out.push_back(MintedDispatch{batch[i], std::move(attempts[i]), runnable->second, std::move(of_run)});
  }

  std::vector<Binding<RunPointers>> run_bindings;
  for (const MintedDispatch& m : out)
    run_bindings.push_back({m.logical_function_run.id, m.function_run.id, m.logical_function_run.project_id});
  QX_CO_TRY(auto bound_runs, co_await bind_pointers<RunPointers>(db, run_bindings, at));
  const std::set<objects::LogicalFunctionRunId> reruns(bound_runs.begin(), bound_runs.end());

  std::vector<Binding<TablePointers>> table_bindings;
  for (const MintedDispatch& m : out) {
    const records::LogicalFunctionRunDB& run = m.logical_function_run;
    // A re-run keeps its table pointers, like its run pointer, on the earlier attempt. Binding the
    // tables here would meet their Bound pointers and fail the batch below.
    if (reruns.contains(run.id)) {
      dispatch_log().debug(
          "scheduler.dispatch: re-run of bound LFR — deferring pointer rebind to redirect_at_finish lfr_id={}",
          run.id.text());
      continue;
    }
    for (const records::PhysicalTableDataVersionDB& physical : m.table_data_versions) {
      const records::LogicalTableDataVersionDB* logical = nullptr;
      // Matched by table id, not by the id of the table's version, and by producer as well,
      // because the list holds the versions of the whole batch.
      for (const records::LogicalTableDataVersionDB& candidate : produced)
        if (candidate.producer_logical_function_run_id == run.id && candidate.table_id == physical.table_id) {
          logical = &candidate;
          break;
        }
      if (logical == nullptr)
        co_return std::unexpected(
            dispatch_inconsistency(codes::no_ltdv, fmt::format("no LTDV for LFR {} table {} during mint+bind",
                                                               run.id.text(), physical.table_id.to_text())));
      table_bindings.push_back({logical->id, physical.id, logical->project_id});
    }
  }
  QX_CO_TRY(auto already_bound, co_await bind_pointers<TablePointers>(db, table_bindings, at));
  // Re-runs were left out above, so a Bound pointer here belongs to a run whose own pointer was
  // still Pending when this dispatch read it. The two kinds are bound together, so such a mismatch
  // is an error and is not passed over as for runs.
  if (!already_bound.empty())
    co_return std::unexpected(dispatch_inconsistency(
        codes::ltdv_already_bound, fmt::format("LTDV {} already Bound at dispatch while its producer LFR is Pending",
                                               already_bound.front().text())));
  dispatch_log().debug("scheduler.dispatch: minted FR + TDVs and bound pointers minted={}", out.size());
  co_return out;
}
} // namespace

asio::awaitable<Result<std::vector<MintedDispatch>>>
mint_function_runs_on_dispatch(tower::ApiConnection& db, std::span<const records::LogicalFunctionRunDB> batch,
                               const objects::AtTime& at) {
  if (batch.empty())
    co_return std::vector<MintedDispatch>{};
  // An asio awaitable does not start until it is awaited, so no minting happens before step_span
  // awaits it. The connection, the runs behind the span and the time are not copied and must stay
  // alive until that await ends.
  auto mint = mint_batch(db, batch, at);
  co_return co_await common::step_span("scheduler.mint_function_runs_on_dispatch", "", dispatch_log(), std::move(mint));
}

} // namespace qx::runs
