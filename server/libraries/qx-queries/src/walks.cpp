#include "qx/queries/walks.hpp"

#include "qx/queries/versions.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

namespace qx::queries {

namespace {

constexpr std::string_view reachable = "reachable";
constexpr std::string_view reference_versions = "reference_versions";
constexpr std::string_view recursion_versions = "recursion_versions";
constexpr std::string_view walk_consumer = "walk_consumer";
constexpr std::string_view walk_producer = "walk_producer";
constexpr std::string_view walk_consumer_seed = "walk_consumer_seed";
constexpr std::string_view walk_producer_seed = "walk_producer_seed";
constexpr std::string_view partition_id = "partition_id";

Sql c(std::string_view alias, std::string_view column) { return Sql::column(alias, column); }
Sql all_of_alias(std::string_view alias) { return Sql::ident(alias) + ".*"; }

Sql seeds_in(Sql column, const WalkSeeds& seeds) { return in_list(std::move(column), seeds.values); }

// The column, of a relation with an index on it, is one of the reachable functions: the set is read
// once into an array and the relation is read by its index, one probe per function reached, so the
// read costs what the walk reaches, not every row of the catalog (tested as NOT (end NOT IN reached),
// a set hashed once, the edges were a scan of every edge of the catalog defined by the time, the set
// probed on each: 96 ms of a 1,000-function fan-out's execute at 113,000 edges). x = ANY(ARRAY(s)) is
// x IN s.
Sql among_reachable(Sql column) {
  Select sub;
  sub.distinct().column(Sql::ident(partition_id)).from(reachable);
  return std::move(column) + " = ANY(ARRAY" + sub.sub() + ")";
}

// The nodes a walk passes through: the start condition, or it OR the seeds on the extra condition.
Sql node_filter(const WalkSeeds& seeds, const WalkConditions& conditions) {
  if (!conditions.extra)
    return conditions.start;
  return any_of({conditions.start, all_of({seeds_in(Sql::ident(seeds.column), seeds), *conditions.extra})});
}

// The next step of the walk in its directions: the upward edges (from a consumer to its producer),
// the downward ones, or both read as one, UNION ALL. The caller reads no direction as no walk.
template <class EdgesFrom>
Select recursive_versions_cte(const WalkShape& shape, const EdgesFrom& edges_from, bool upstream, bool downstream) {
  if (upstream && !downstream)
    return edges_from("function_id", shape.producer);
  if (downstream && !upstream)
    return edges_from(shape.producer, "function_id");
  Select both = edges_from("function_id", shape.producer);
  both.union_all(edges_from(shape.producer, "function_id"));
  return both;
}

// The functions connected to the seeds through any edge defined by the time in the walk's
// directions, whatever its state; UNION (not UNION ALL) visits each function once, so cycles end.
Sql reachable_body(const WalkShape& shape, const WalkSeeds& seeds, const objects::AtTime& at, bool up, bool down) {
  Select first;
  first.column(c("rv", "function_id"), partition_id)
      .from(shape.nodes_at, "rv")
      .where(seeds_in(c("rv", seeds.column), seeds))
      .where(le(c("rv", "defined_on"), Sql::value(time_value(at))));
  // The next functions, each function's edges read by the index of the end it is at: a lateral
  // read per function reached, not a join of every edge with the functions reached so far.
  const Sql fx = c("fx", partition_id);
  auto edges_from = [&](std::string_view at_end, std::string_view other_end) {
    Select edges;
    edges.column(c("rcv", other_end), partition_id)
        .from(shape.edges_at, "rcv")
        .where(eq(c("rcv", at_end), fx))
        .where(le(c("rcv", "defined_on"), Sql::value(time_value(at))));
    return edges;
  };
  Select next = recursive_versions_cte(shape, edges_from, up, down);
  // OFFSET 0 keeps the read a statement of its own, run for each function by its index, rather than a
  // join the database would plan from its estimate of the functions reached.
  next.offset(0);
  Select second;
  second.column(c("nx", partition_id), partition_id).from(reachable, "fx").join(JoinKind::CrossLateral, next, "nx");
  return first.sql() + " UNION " + second.sql();
}

// The newest version at the time of each row of a relation among the reachable functions.
Select newest_at(std::string_view relation, std::string_view key, const objects::AtTime& at, Sql reach, Sql keep) {
  Select inner;
  inner.column(all_of_alias("rv"))
      .column(row_number_rn(key, "defined_on"))
      .from(relation, "rv")
      .where(le(c("rv", "defined_on"), Sql::value(time_value(at))))
      .where(std::move(reach));
  Select outer;
  outer.all().from(inner, "_sub").where(expr_eq_int(Sql::ident(rn_column), 1)).where(std::move(keep));
  return outer;
}

} // namespace

std::expected<std::optional<SqlStatement>, SqlError> walk_statement(const WalkShape& shape, const WalkSeeds& seeds,
                                                                    const objects::AtTime& at,
                                                                    const objects::RecursionOptionsV1& options,
                                                                    const WalkConditions& conditions) {
  const bool up = options.max_upstream_depth != std::optional<std::uint32_t>(0);
  const bool down = options.max_downstream_depth != std::optional<std::uint32_t>(0);
  if ((!up && !down) || seeds.values.empty())
    return std::optional<SqlStatement>();

  Select walk;
  walk.recursive();
  walk.with(reachable, reachable_body(shape, seeds, at, up, down));
  // The nodes and the edges are both read by the function they belong to: an edge by its consumer
  // end. An edge the walk keeps has both ends among the functions reached, so its consumer is one of
  // them; and an edge is its consumer's (declared, ended and deleted with it), so every version of it
  // has that consumer, and each edge's versions are ranked as they stand. A function has the few
  // edges it declares, where one producer can hold every edge of a fan-out: read by either end, the
  // statistics said any producer has thousands, and the database read every edge of the collection,
  // each tested against the functions reached one by one (the walk of an 8,000-function fan-out:
  // 1.3 s, 0.15 s by the consumers).
  const Sql function_reached = among_reachable(c("rv", "function_id"));
  walk.with(reference_versions,
            newest_at(shape.nodes_at, shape.node_key, at, function_reached, node_filter(seeds, conditions)));
  walk.with(recursion_versions, newest_at(shape.edges_at, shape.edge_key, at, function_reached, conditions.edge));

  // Every edge between two nodes the walk may pass through, read once, with what the walk decides
  // from: its ends and whether each is a seed. An end is known when it is among the nodes, tested as
  // NOT (end NOT IN nodes): the database hashes the nodes once for a NOT IN, where an EXISTS (or an
  // IN) becomes a join planned from its estimate of the nodes, a handful for the hundreds a walk
  // reaches, and then scans every node for every edge. No node's function_id is null, so for any end, a
  // null one included, the test answers as the EXISTS did. DISTINCT, so that it is hashed whatever
  // the estimate of the nodes: the distinct values of a column without statistics are estimated at a
  // few hundred, where the estimate of a walk's nodes has no bound.
  Select nodes;
  nodes.distinct().column(Sql::ident("function_id")).from(reference_versions);
  auto known = [&](std::string_view end) { return not_(c("rcv", end) + " NOT IN " + nodes.sub()); };
  // Whether an end is a seed, tested against the seeds among the nodes, hashed once (DISTINCT as well).
  auto seed = [&](std::string_view end) {
    Select sub;
    sub.distinct()
        .column(c("rfv", "function_id"))
        .from(reference_versions, "rfv")
        .where(seeds_in(c("rfv", seeds.column), seeds));
    return Sql("COALESCE(NOT (") + c("rcv", end) + " NOT IN " + sub.sub() + "), FALSE)";
  };
  walk.distinct()
      .columns(shape.columns)
      .column(cast(c("rcv", "function_id"), "TEXT"), walk_consumer)
      .column(cast(c("rcv", shape.producer), "TEXT"), walk_producer)
      .column(seed("function_id"), walk_consumer_seed)
      .column(seed(shape.producer), walk_producer_seed)
      .from(recursion_versions, "rcv")
      .where(known("function_id"))
      .where(known(shape.producer))
      .order_by(Sql::ident(shape.order), Direction::Desc);
  return std::optional<SqlStatement>(walk.statement());
}

WalkEndColumns walk_end_columns(const database::PgRows& rows) {
  return {rows.column(walk_consumer), rows.column(walk_producer), rows.column(walk_consumer_seed),
          rows.column(walk_producer_seed)};
}

WalkEnds walk_ends(const database::PgRows& rows, int row, const WalkEndColumns& columns) {
  // Binary forms: a text is its bytes, a boolean one byte.
  auto flag = [&](int column) {
    const std::string_view value = rows.value(row, column);
    return !value.empty() && value[0] != 0;
  };
  return {std::string(rows.value(row, columns.consumer)), std::string(rows.value(row, columns.producer)),
          flag(columns.consumer_seed), flag(columns.producer_seed)};
}

namespace {

constexpr std::uint32_t unreached = std::numeric_limits<std::uint32_t>::max();

using Adjacency = std::vector<std::vector<std::uint32_t>>;

// Steps from the sources to every node, entering no blocked node (a source may be one).
std::vector<std::uint32_t> steps_from(const Adjacency& next, std::span<const std::uint32_t> sources,
                                      std::span<const std::uint32_t> blocked) {
  std::vector<std::uint32_t> steps(next.size(), unreached);
  std::vector<std::uint32_t> queue;
  for (std::uint32_t s : sources)
    if (steps[s] == unreached) {
      steps[s] = 0;
      queue.push_back(s);
    }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t node = queue[head];
    for (std::uint32_t to : next[node]) {
      if (steps[to] != unreached || std::ranges::find(blocked, to) != blocked.end())
        continue;
      steps[to] = steps[node] + 1;
      queue.push_back(to);
    }
  }
  return steps;
}

// Each node's far ends, from the edges near -> far.
Adjacency adjacency(std::span<const std::uint32_t> nears, std::span<const std::uint32_t> fars, std::size_t nodes) {
  Adjacency next(nodes);
  for (std::size_t i = 0; i < nears.size(); ++i)
    next[nears[i]].push_back(fars[i]);
  return next;
}

bool within(std::uint32_t steps, std::optional<std::uint32_t> limit, std::uint32_t before) {
  return steps != unreached && (!limit || std::uint64_t{steps} + before <= *limit);
}

// The walk goes down from producer to consumer: a row is an edge near -> far. Its rule: an edge
// leaving a seed is kept; a branch goes on through an edge whose far end is not on the branch's
// path before its near end, to a depth of the limit. So an edge near -> far is kept when some path
// from a seed to near, short enough, does not pass through far: the shortest one with far taken out.
void keep_downstream(std::span<const std::uint32_t> nears, std::span<const std::uint32_t> fars,
                     const std::vector<bool>& is_seed, std::optional<std::uint32_t> limit, std::vector<bool>& kept) {
  const std::size_t nodes = is_seed.size();
  const Adjacency next = adjacency(nears, fars, nodes);
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t n = 0; n < nodes; ++n)
    if (is_seed[n])
      seeds.push_back(n);
  const std::vector<std::uint32_t> steps = steps_from(next, seeds, {});
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> without; // the steps with a far end taken out
  for (std::size_t i = 0; i < nears.size(); ++i) {
    const std::uint32_t near = nears[i], far = fars[i];
    if (kept[i] || is_seed[near]) {
      kept[i] = true;
      continue;
    }
    // A far end that is no nearer the seeds than the near end lies on no shortest path to it.
    if (far == near || steps[far] == unreached || steps[far] >= steps[near]) {
      kept[i] = within(steps[near], limit, 1);
      continue;
    }
    auto found = without.find(far);
    if (found == without.end()) {
      std::vector<std::uint32_t> sources;
      for (std::uint32_t s : seeds)
        if (s != far)
          sources.push_back(s);
      const std::uint32_t blocked[] = {far};
      found = without.emplace(far, steps_from(next, sources, blocked)).first;
    }
    kept[i] = within(found->second[near], limit, 1);
  }
}

// The walk goes up from consumer to producer. A branch's path holds the seed and every far end
// after its first step's: an edge leaving a seed is kept; so is one leaving the far end of a seed's
// edge, unless it goes back to that seed; past that, an edge near -> far is kept when a path from
// the seed's edge to near, short enough, passes through neither the seed nor far.
void keep_upstream(std::span<const std::uint32_t> nears, std::span<const std::uint32_t> fars,
                   const std::vector<bool>& is_seed, std::optional<std::uint32_t> limit, std::vector<bool>& kept) {
  const std::size_t nodes = is_seed.size();
  const Adjacency next = adjacency(nears, fars, nodes);
  for (std::uint32_t seed = 0; seed < nodes; ++seed) {
    if (!is_seed[seed])
      continue;
    const std::vector<std::uint32_t>& firsts = next[seed];
    std::vector<bool> is_first(nodes, false);
    for (std::uint32_t f : firsts)
      is_first[f] = true;
    const std::uint32_t seed_only[] = {seed};
    const std::vector<std::uint32_t> steps = steps_from(next, firsts, seed_only);
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> without;
    for (std::size_t i = 0; i < nears.size(); ++i) {
      const std::uint32_t near = nears[i], far = fars[i];
      if (kept[i] || is_seed[near]) {
        kept[i] = true;
        continue;
      }
      if (far == seed)
        continue;
      if (is_first[near]) {
        kept[i] = within(0, limit, 2);
        continue;
      }
      if (far == near || steps[near] == unreached)
        continue;
      if (steps[far] == unreached || steps[far] == 0 || steps[far] >= steps[near]) {
        kept[i] = within(steps[near], limit, 2);
        continue;
      }
      auto found = without.find(far);
      if (found == without.end()) {
        const std::uint32_t blocked[] = {seed, far};
        found = without.emplace(far, steps_from(next, firsts, blocked)).first;
      }
      kept[i] = within(found->second[near], limit, 2);
    }
  }
}

} // namespace

std::vector<bool> walk_kept(std::span<const WalkEnds> rows, const objects::RecursionOptionsV1& options) {
  std::unordered_map<std::string_view, std::uint32_t> index;
  std::vector<bool> is_seed;
  auto node = [&](std::string_view id, bool seed) {
    auto [at, added] = index.try_emplace(id, static_cast<std::uint32_t>(is_seed.size()));
    if (added)
      is_seed.push_back(false);
    if (seed)
      is_seed[at->second] = true;
    return at->second;
  };
  std::vector<std::uint32_t> consumers, producers;
  consumers.reserve(rows.size());
  producers.reserve(rows.size());
  for (const WalkEnds& row : rows) {
    consumers.push_back(node(row.consumer, row.consumer_seed));
    producers.push_back(node(row.producer, row.producer_seed));
  }
  std::vector<bool> kept(rows.size(), false);
  if (options.max_downstream_depth != std::optional<std::uint32_t>(0))
    keep_downstream(producers, consumers, is_seed, options.max_downstream_depth, kept);
  if (options.max_upstream_depth != std::optional<std::uint32_t>(0))
    keep_upstream(consumers, producers, is_seed, options.max_upstream_depth, kept);
  return kept;
}

} // namespace qx::queries
