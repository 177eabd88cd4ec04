#include "qx/queries/walks.hpp"

#include "qx/queries/versions.hpp"

namespace qx::queries {

namespace {

constexpr std::string_view reachable = "reachable";
constexpr std::string_view reference_versions = "reference_versions";
constexpr std::string_view recursion_versions = "recursion_versions";
constexpr std::string_view recursive_versions = "recursive_versions";
constexpr std::string_view partition_id = "partition_id";

Sql c(std::string_view alias, std::string_view column) { return Sql::column(alias, column); }
Sql all_of_alias(std::string_view alias) { return Sql::ident(alias) + ".*"; }

Sql seeds_in(Sql column, const WalkSeeds& seeds) { return in_list(std::move(column), seeds.values); }

Sql in_reachable(Sql column) {
  Select sub;
  sub.column(Sql::ident(partition_id)).from(reachable);
  return std::move(column) + " IN " + sub.sub();
}

// The nodes a walk passes through: the start condition, or it OR the seeds on the extra condition.
Sql node_filter(const WalkSeeds& seeds, const WalkConditions& conditions) {
  if (!conditions.extra)
    return conditions.start;
  return any_of({conditions.start, all_of({seeds_in(Sql::ident(seeds.column), seeds), *conditions.extra})});
}

// The functions connected to the seeds through any edge defined by the time, whatever its state and
// depth; UNION (not UNION ALL) ends the recursion on cycles.
Sql reachable_body(const WalkShape& shape, const WalkSeeds& seeds, const objects::AtTime& at, bool up, bool down) {
  Select first;
  first.column(c("rv", "function_id"), partition_id)
      .from(shape.nodes_at, "rv")
      .where(seeds_in(c("rv", seeds.column), seeds))
      .where(le(c("rv", "defined_on"), Sql::value(time_value(at))));
  Sql consumer = c("rcv", "function_id"), producer = c("rcv", shape.producer), fx = c("fx", partition_id);
  Sql on, other;
  if (up && !down) {
    on = eq(consumer, fx);
    other = producer;
  } else if (down && !up) {
    on = eq(producer, fx);
    other = consumer;
  } else {
    on = any_of({eq(consumer, fx), eq(producer, fx)});
    other = Sql("CASE WHEN ") + eq(consumer, fx) + " THEN " + producer + " ELSE " + consumer + " END";
  }
  Select second;
  second.column(other, partition_id)
      .from(shape.edges_at, "rcv")
      .join(JoinKind::Inner, reachable, "fx", on)
      .where(le(c("rcv", "defined_on"), Sql::value(time_value(at))));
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

struct WalkDirection {
  std::string_view name, self, depth, path, near, far;
  std::optional<std::uint32_t> limit;
  bool up;
};

Sql direction_body(const WalkSeeds& seeds, const WalkDirection& d) {
  const Sql comma("','"); // a constant of the program: CONCAT cannot type a bound value
  Select anchor;
  {
    Select far_known;
    far_known.column(Sql::integer(1))
        .from(reference_versions, "rfv2")
        .where(eq(c("rfv2", "function_id"), c("rcv", d.far)));
    anchor.column(all_of_alias("rcv"))
        .column(Sql::integer(1), d.depth)
        .column(call("CONCAT", {comma, cast(c("rcv", d.near), "TEXT"), comma}), d.path)
        .from(recursion_versions, "rcv")
        .join(JoinKind::Inner, reference_versions, "rfv", eq(c("rfv", "function_id"), c("rcv", d.near)))
        .where(seeds_in(c("rfv", seeds.column), seeds))
        .where(exists(far_known));
  }
  Select step;
  {
    // A step's near end is the far end of the row it continues, a known node already: only its far
    // end is tested (testing both made the planner scan the nodes once per row of the walk).
    Select far_known;
    far_known.column(Sql::integer(1)).from(reference_versions, "fx").where(eq(c("fx", "function_id"), c("rcv", d.far)));
    const Sql appended = d.up ? c("rcv", d.far) : c(d.self, "function_id");
    step.column(all_of_alias("rcv"))
        .column(c(d.self, d.depth) + " + " + Sql::integer(1), d.depth)
        .column(call("CONCAT", {c(d.self, d.path), cast(appended, "TEXT"), comma}), d.path)
        .from(recursion_versions, "rcv")
        .join(JoinKind::Inner, d.name, d.self, eq(c(d.self, d.far), c("rcv", d.near)))
        .where(exists(far_known))
        .where(eq(call("STRPOS", {c(d.self, d.path), call("CONCAT", {comma, cast(c("rcv", d.far), "TEXT"), comma})}),
                  Sql::integer(0)));
    if (d.limit)
      step.where(lt(c(d.self, d.depth), Sql::value(std::int64_t{*d.limit})));
  }
  return anchor.sql() + " UNION ALL " + step.sql();
}

} // namespace

std::expected<std::optional<SqlStatement>, SqlError> walk_statement(const WalkShape& shape, const WalkSeeds& seeds,
                                                                    const std::optional<objects::AtTime>& at,
                                                                    const objects::RecursionOptionsV1& options,
                                                                    const WalkConditions& conditions) {
  const bool up = options.max_upstream_depth != std::optional<std::uint32_t>(0);
  const bool down = options.max_downstream_depth != std::optional<std::uint32_t>(0);
  if ((!up && !down) || seeds.values.empty())
    return std::optional<SqlStatement>();

  Select walk;
  walk.recursive();
  if (at) {
    walk.with(reachable, reachable_body(shape, seeds, *at, up, down));
    walk.with(reference_versions, newest_at(shape.nodes_at, shape.node_key, *at, in_reachable(c("rv", "function_id")),
                                            node_filter(seeds, conditions)));
    walk.with(recursion_versions,
              newest_at(shape.edges_at, shape.edge_key, *at,
                        any_of({in_reachable(c("rv", shape.producer)), in_reachable(c("rv", "function_id"))}),
                        conditions.edge));
  } else {
    Select nodes, edges;
    nodes.column(all_of_alias("rv")).from(shape.nodes_current, "rv").where(node_filter(seeds, conditions));
    edges.column(all_of_alias("rv")).from(shape.edges_current, "rv").where(conditions.edge);
    walk.with(reference_versions, nodes).with(recursion_versions, edges);
  }

  const WalkDirection upstream{"upstream_versions",        "uv", "depth_up", "path_up", "function_id", shape.producer,
                               options.max_upstream_depth, true};
  const WalkDirection downstream{
      "downstream_versions",        "dv", "depth_down", "path_down", shape.producer, "function_id",
      options.max_downstream_depth, false};
  Select all_directions;
  if (up)
    walk.with(upstream.name, direction_body(seeds, upstream));
  if (down)
    walk.with(downstream.name, direction_body(seeds, downstream));
  Sql union_body;
  if (up && down) {
    Select a, b;
    a.all().from(upstream.name);
    b.all().from(downstream.name);
    union_body = a.sql() + " UNION ALL " + b.sql();
  } else {
    Select one;
    one.all().from(up ? upstream.name : downstream.name);
    union_body = one.sql();
  }
  walk.with(recursive_versions, union_body);
  walk.distinct().columns(shape.columns).from(recursive_versions).order_by(Sql::ident(shape.order), Direction::Desc);
  return std::optional<SqlStatement>(walk.statement());
}

} // namespace qx::queries
