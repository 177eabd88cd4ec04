// The versions each edge of the plan reads or writes, resolved at the trigger time to the physical
// versions bound to them then.
#include "executions/execute/execute_steps.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qx/common/map_graph.hpp"
#include "qx/functions/version_steps.hpp"
#include "qx/objects/versions.hpp"
#include "qx/queries/daos/version_resolution.hpp"
#include "qx/runs/error_codes.hpp"

namespace qx::runs::execute_steps {

namespace {

// A table data version of the plan as the execution's answer reports it: the physical version's
// fields, then its run's triggering user, times and status, and its function's storage version.
records::ExecutionTableDataVersionRead
execution_table_data_version_from(const records::PhysicalTableDataVersionDBWithFunction& r) {
  // The values go by position, so their order has to follow the declaration of
  // ExecutionTableDataVersionRead. A field added there without its value here shifts every value
  // after it.
  return records::ExecutionTableDataVersionRead{r.id,
                                                r.project_id,
                                                r.collection_id,
                                                r.table_id,
                                                r.name,
                                                r.table_version_id,
                                                r.function_version_id,
                                                r.function_version_patch_id,
                                                r.execution_id,
                                                r.transaction_id,
                                                r.physical_function_run_id,
                                                r.function_param_pos,
                                                r.triggered_on,
                                                r.base_path,
                                                r.has_data,
                                                r.schema_changed,
                                                r.column_count,
                                                r.row_count,
                                                r.data_bytes,
                                                r.schema_hash,
                                                r.with_data_table_data_version_id,
                                                r.triggered_by_id,
                                                r.started_on,
                                                r.ended_on,
                                                r.status,
                                                r.storage_version};
}

// What an edge asks, from the function at one end and the table at the other; none when the ends
// are not one of each.
std::optional<ResolutionQuestion> question_of(const objects::GraphEdge<TableVersions>& edge,
                                              const objects::GraphNode<FunctionNode, TableNode>& source,
                                              const objects::GraphNode<FunctionNode, TableNode>& target) {
  // An output edge runs from the function to the table it writes; the other edges run from the
  // table to the function. The direction therefore decides which end is looked at for which kind
  // of node.
  const bool output = std::holds_alternative<objects::OutputEdge<TableVersions>>(edge);
  const auto* function = std::get_if<FunctionNode>(output ? &source : &target);
  const auto* table = std::get_if<TableNode>(output ? &target : &source);
  // get_if gives null when an end holds the other kind of node, so an edge joining two functions
  // or two tables yields no question.
  if (function == nullptr || table == nullptr)
    return std::nullopt;
  // The versions asked for are those of versions_to_resolve, not the edge's own text: for a
  // self-dependency the two differ. Since the cache is keyed by this question, whoever fills it
  // and whoever reads it must both build the question here.
  return ResolutionQuestion{function->function_id, table->table_id, versions_to_resolve(edge)};
}

} // namespace

// The time is fixed for the life of the cache and is not part of an entry's key, so one cache can
// answer for one trigger time only.
ResolutionCache::ResolutionCache(ExecDb& db, objects::AtTime at) : db_(db), at_(at) {}

asio::awaitable<Result<const functions::ResolvedSlots*>> ResolutionCache::get(const objects::FunctionId& function,
                                                                              const objects::TableId& table,
                                                                              const TableVersions& versions) {
  // An answer already held is returned without a read, which is what makes the prefetches below
  // pay off. A failed resolve returns before add, so the same question is asked again next time.
  if (const functions::ResolvedSlots* found = find(function, table, versions))
    co_return found;
  const functions::VersionResolver resolver{function, table, versions, at_, false};
  QX_CO_TRY(auto slots, co_await resolver.resolve(db_));
  co_return add(ResolutionQuestion{function, table, versions}, std::move(slots));
}

// Answers in one statement the questions that head_depth gives a depth for, and leaves the others
// to get(). Questions already in the cache are neither requested nor added again.
asio::awaitable<Result<void>> ResolutionCache::prefetch_heads(const std::vector<ResolutionQuestion>& questions) {
  std::vector<queries::HeadVersionsRequest> requests;
  for (const ResolutionQuestion& question : questions)
    if (auto depth = functions::head_depth(question.versions); depth && find(question) == nullptr)
      requests.push_back(queries::HeadVersionsRequest{question.table, *depth});
  if (requests.empty())
    co_return Result<void>{};
  // The newest versions of every table the plan asks about, like their pointers in resolved_plan, are
  // one statement whose keys are the plan's.
  QX_CO_TRY(auto newest, co_await queries::newest_versions_of_tables(db_, requests, at_));
  // The second pass repeats the find() test because the list may hold the same question twice: the
  // first occurrence adds the entry and the later ones skip it.
  for (const ResolutionQuestion& question : questions) {
    const auto depth = functions::head_depth(question.versions);
    if (!depth || find(question) != nullptr)
      continue;
    // The rows of a table are indexed from the newest, so depth 1 is element 0. With depth 3 and
    // only two rows found, the slot stays empty, and that empty slot is still stored as the
    // answer, so get() does not ask again.
    std::optional<records::LogicalTableDataVersionDB> slot;
    if (auto found = newest.find(question.table);
        found != newest.end() && static_cast<std::int64_t>(found->second.size()) >= *depth)
      slot = found->second[static_cast<std::size_t>(*depth - 1)];
    add(question, functions::ResolvedSlots{std::move(slot)});
  }
  co_return Result<void>{};
}

// Answers the head questions as they will stand once `written` is stored, by counting the
// request's own version as the newest of its table. What it cannot answer this way it leaves out
// of the cache, and answers_all tells the caller whether anything is missing.
asio::awaitable<Result<void>>
ResolutionCache::prefetch_heads_before_writes(const std::vector<ResolutionQuestion>& questions,
                                              const std::vector<records::LogicalTableDataVersionDB>& written) {
  // Points into `written`, which therefore has to stay alive and unchanged until this coroutine
  // ends.
  std::unordered_map<objects::TableId, const records::LogicalTableDataVersionDB*> own;
  // Tables the reads after the writes answer: one the request writes twice, or at another time.
  std::unordered_set<objects::TableId> left;
  own.reserve(written.size());
  // The time is tested first, so a version at another time never enters `own`. A table written
  // twice is in both sets, which is why the loops below consult `left` before they use `own`.
  for (const auto& version : written)
    if (version.triggered_on.value() != at_.value() || !own.emplace(version.table_id, &version).second)
      left.insert(version.table_id);
  // A table of the request's own is read below its version only: at HEAD, not at all.
  std::vector<queries::HeadVersionsRequest> requests;
  std::vector<objects::TableId> probed;
  std::unordered_set<objects::TableId> probed_once;
  for (const ResolutionQuestion& question : questions) {
    const auto depth = functions::head_depth(question.versions);
    if (!depth || find(question) != nullptr || left.contains(question.table))
      continue;
    // A table the request does not write is read to the full depth, as in prefetch_heads.
    if (!own.contains(question.table)) {
      requests.push_back(queries::HeadVersionsRequest{question.table, *depth});
      continue;
    }
    // Each written table is probed once, however many questions name it.
    if (probed_once.insert(question.table).second)
      probed.push_back(question.table);
    // The request's own version takes the first place, so one stored version fewer is needed:
    // depth 3 asks for 2, and depth 1 asks for none.
    if (*depth > 1)
      requests.push_back(queries::HeadVersionsRequest{question.table, *depth - 1});
  }
  QX_CO_TRY(auto shared_time, co_await queries::tables_with_versions_at(db_, probed, at_));
  QX_CO_TRY(auto newest, co_await queries::newest_versions_of_tables(db_, requests, at_));
  for (const ResolutionQuestion& question : questions) {
    const auto depth = functions::head_depth(question.versions);
    if (!depth || find(question) != nullptr)
      continue;
    // When a stored version shares the trigger time with the request's own, the time alone does
    // not say which of them is newer. The question stays unanswered and is left to a read after
    // the writes.
    const auto mine = own.find(question.table);
    if (left.contains(question.table) || (mine != own.end() && shared_time.contains(question.table)))
      continue;
    // The versions below the request's own, or all of the table's when it wrote none.
    std::size_t back = static_cast<std::size_t>(*depth - 1);
    // For depth 3 on a written table, back goes from 2 to 1 and takes the second newest stored
    // version, the third counting the request's own. On a table not written it stays 2. Depth 1 on
    // a written table takes the request's own version without looking at the stored ones.
    std::optional<records::LogicalTableDataVersionDB> slot;
    if (mine != own.end() && back == 0)
      slot = *mine->second;
    else {
      if (mine != own.end())
        --back;
      // A table with no rows, or with too few of them, leaves the slot empty. The list may be
      // longer than this question needs, because another question can ask for the same table at a
      // greater depth.
      if (auto found = newest.find(question.table); found != newest.end() && found->second.size() > back)
        slot = found->second[back];
    }
    add(question, functions::ResolvedSlots{std::move(slot)});
  }
  co_return Result<void>{};
}

// True for an empty list. An entry whose slot is empty counts as an answer; only a question
// without an entry makes this false.
bool ResolutionCache::answers_all(const std::vector<ResolutionQuestion>& questions) const {
  return std::ranges::all_of(questions, [&](const ResolutionQuestion& question) { return find(question) != nullptr; });
}

const functions::ResolvedSlots* ResolutionCache::find(const ResolutionQuestion& question) const {
  return find(question.function, question.table, question.versions);
}

const functions::ResolvedSlots* ResolutionCache::find(const objects::FunctionId& function,
                                                      const objects::TableId& table,
                                                      const TableVersions& versions) const {
  // The index narrows the search to one function and table, and the versions are then compared one
  // by one, so a pair may hold several entries with different versions.
  auto found = index_.find(std::pair(function, table));
  if (found == index_.end())
    return nullptr;
  for (std::size_t i : found->second)
    if (entries_[i].question.versions == versions)
      return &entries_[i].slots;
  return nullptr;
}

// Does not look for an existing entry: callers run find() first. A duplicate would never be
// returned by find(), which stops at the first match, but would still be walked through entries().
const functions::ResolvedSlots* ResolutionCache::add(ResolutionQuestion question, functions::ResolvedSlots slots) {
  // The position is recorded before the push, while entries_.size() is still the index the new
  // entry will get, and before `question` is moved from. Positions stay valid as entries_ grows.
  index_[std::pair(question.function, question.table)].push_back(entries_.size());
  entries_.push_back(Entry{std::move(question), std::move(slots)});
  return &entries_.back().slots;
}

// The versions an edge reads with: a function reading its own output reads the version before.
TableVersions versions_to_resolve(const objects::GraphEdge<TableVersions>& edge) {
  return std::visit(
      [](const auto& e) -> TableVersions {
        using E = std::decay_t<decltype(e)>;
        // Only a dependency edge can carry the self_dependency flag; the other kinds keep their
        // versions as written.
        if constexpr (std::is_same_v<E, objects::DependencyEdge<TableVersions>>)
          return e.dependency.self_dependency ? objects::previous_versions(e.versions) : e.versions;
        else
          return e.versions;
      },
      edge);
}

// The versions as the edge states them, without the shift for a self-dependency. The result refers
// into `edge`, and the lambda spells out its reference return type because a deduced one would
// copy and leave the caller with a dangling reference.
const TableVersions& edge_versions(const objects::GraphEdge<TableVersions>& edge) {
  return std::visit([](const auto& e) -> const TableVersions& { return e.versions; }, edge);
}

asio::awaitable<Result<ResolvedPlan>> resolve_plan(ExecDb& db, ResolutionCache& cache, const ExecutionPlan& plan,
                                                   const objects::AtTime& at) {
  // The order matters: bound_versions binds what the cache's entries hold by then, and
  // resolved_plan reads only the cache and the bound maps, never the database.
  QX_CO_CHECK(co_await resolve_plan_edges(cache, plan));
  QX_CO_TRY(auto bound, co_await bound_versions(db, cache, at));
  co_return resolved_plan(cache, plan, bound);
}

// One question per edge, in the order of the edges and with repeats kept. A single edge that does
// not join a function and a table fails the whole plan.
Result<std::vector<ResolutionQuestion>> plan_questions(const ExecutionPlan& plan) {
  const auto& g = plan.graph;
  std::vector<ResolutionQuestion> questions;
  questions.reserve(g.edge_count());
  for (const auto& edge : g.edges()) {
    auto question = question_of(edge.value, g.node(edge.source), g.node(edge.target));
    if (!question)
      return fail(InlineError::at(ApiError::InternalError, "internal error: entered unreachable code",
                                  codes::resolution_edge_unreachable));
    questions.push_back(std::move(*question));
  }
  return questions;
}

asio::awaitable<Result<void>> resolve_plan_edges(ResolutionCache& cache, const ExecutionPlan& plan) {
  QX_CO_TRY(const auto questions, plan_questions(plan));
  // The prefetch comes first so that the loop below reads the database only for questions it left
  // unanswered; for the rest get() returns the cached entry.
  QX_CO_CHECK(co_await cache.prefetch_heads(questions));
  for (const ResolutionQuestion& question : questions)
    QX_CO_CHECK(co_await cache.get(question.function, question.table, question.versions));
  co_return Result<void>{};
}

// Binds the slots of every entry in the cache, including entries that other plans put there. Ids
// in `unbound` are not looked up, so they get no pointer here and resolved_plan reports their
// slots as empty.
asio::awaitable<Result<BoundVersions>> bound_versions(ExecDb& db, const ResolutionCache& cache,
                                                      const objects::AtTime& at, const UnboundVersions& unbound) {
  std::vector<objects::LogicalTableDataVersionId> logical_ids;
  std::unordered_set<objects::LogicalTableDataVersionId> seen_logical;
  for (const auto& entry : cache.entries())
    for (const auto& slot : entry.slots)
      if (slot && !unbound.contains(slot->id) && seen_logical.insert(slot->id).second)
        logical_ids.push_back(slot->id);
  BoundVersions bound;
  QX_CO_TRY(auto pointers, co_await queries::data_version_pointers_at(db, logical_ids, at));
  // A pointer row may name no physical version; it is dropped, and its logical version then counts
  // as unbound.
  for (const auto& pointer : pointers)
    if (pointer.physical_table_data_version_id)
      bound.pointers.insert_or_assign(pointer.logical_table_data_version_id, *pointer.physical_table_data_version_id);
  std::vector<objects::PhysicalTableDataVersionId> physical_ids;
  // Several logical versions may point to one physical version, which is then fetched once.
  std::unordered_set<objects::PhysicalTableDataVersionId> seen_physical;
  for (const auto& [logical, physical] : bound.pointers)
    if (seen_physical.insert(physical).second)
      physical_ids.push_back(physical);
  QX_CO_TRY(auto found, co_await queries::physical_versions_with_function(db, physical_ids));
  for (const auto& row : found)
    bound.physical.insert_or_assign(row.id, execution_table_data_version_from(row));
  co_return bound;
}

Result<ResolvedPlan> resolved_plan(const ResolutionCache& cache, const ExecutionPlan& plan,
                                   const BoundVersions& bound) {
  const auto& g = plan.graph;
  const auto& pointer_map = bound.pointers;
  const auto& physical_map = bound.physical;
  using Node = objects::GraphNode<FunctionNode, TableNode>;
  auto same_node = [](const Node& node) -> Result<Node> { return node; };
  // Every edge's answer was read above: each edge takes its own, with what it resolved to then.
  auto resolved_edge = [&](const objects::GraphEdge<TableVersions>& edge, const Node& source,
                           const Node& target) -> Result<ResolvedVersion> {
    // Built by the same function as in plan_questions, so an edge resolved earlier finds its entry
    // under an equal key.
    const auto question = question_of(edge, source, target);
    const functions::ResolvedSlots* slots = question ? cache.find(*question) : nullptr;
    // No entry means that the edge was never resolved, which is an error. An entry with an empty
    // slot is a valid answer and goes on below.
    if (slots == nullptr)
      return fail(InlineError::at(ApiError::InternalError,
                                  "Pre-computed edge results exhausted during execution plan resolution",
                                  codes::edge_results_exhausted));
    ResolvedVersion resolved{edge_versions(edge), {}};
    for (const auto& slot : *slots) {
      // Stays empty in three cases: the slot is empty, its logical version has no pointer, or the
      // physical row was not found. It is pushed all the same, so inner keeps one element per
      // slot, in the order of the slots.
      std::optional<records::ExecutionTableDataVersionRead> read;
      if (slot)
        if (auto p = pointer_map.find(slot->id); p != pointer_map.end())
          if (auto r = physical_map.find(p->second); r != physical_map.end())
            read = r->second;
      resolved.inner.push_back(std::move(read));
    }
    return resolved;
  };
  // The extra parentheses keep the commas between the template arguments from splitting the
  // macro's argument. The triggered set and the trigger index are carried over as they are, so
  // they fit the new graph only while map_graph keeps the node indices.
  auto graph = QX_TRY((objects::map_graph<FunctionNode, TableNode, ResolvedVersion>(g, same_node, resolved_edge)));
  return ResolvedPlan{std::move(graph), plan.triggered, plan.trigger_index};
}

} // namespace qx::runs::execute_steps
