// The checks that an execution plan can be carried out in order, and its DOT text.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx/runs/executions/execution_plan.hpp"

namespace execution_plan_test {

using namespace qx::objects;
using qx::runs::check_plan_acyclic;
using qx::runs::ExecutionPlan;
using qx::runs::plan_dot;

// Builds an ExecutionPlan by hand, with fresh ids for each node so that equal names never make two
// nodes the same. The adders return graph indexes, which output, trigger and depends then join.
// Add both ends of an edge before the edge itself.
struct PlanSketch {
  ExecutionPlan plan;
  CollectionId p = CollectionId(Id::new_id());
  CollectionId q = CollectionId(Id::new_id());

  // The collection's name follows from its id: p gives "p", and any other id gives "q".
  GraphIndex function(const std::string& name, const CollectionId& collection) {
    FunctionNode node{collection,
                      CollectionName::from_stored(collection == p ? "p" : "q"),
                      FunctionId(Id::new_id()),
                      FunctionVersionId::parse(Id::new_id().to_text()).value(),
                      FunctionName::from_stored(name),
                      Enabled(true),
                      GroupId(Id::new_id())};
    return plan.graph.add_node(node).value();
  }
  // Every table is placed in p, even one written by a function of q, such as tb in the last cycle
  // case.
  GraphIndex table(const std::string& name) {
    TableNode node{p,
                   CollectionName::from_stored("p"),
                   FunctionVersionId::parse(Id::new_id().to_text()).value(),
                   TableId(Id::new_id()),
                   TableVersionId(Id::new_id()),
                   TableName::from_stored(name),
                   Private(false),
                   System(false)};
    return plan.graph.add_node(node).value();
  }
  // Edges point the way data flows: function to table for an output, table to function for a
  // trigger or dependency. A loop therefore passes through at least one table.
  void output(GraphIndex f, GraphIndex t) { plan.graph.add_edge(f, t, OutputEdge<TableVersions>{{}, {0}}).value(); }
  void trigger(GraphIndex t, GraphIndex f) { plan.graph.add_edge(t, f, TriggerEdge<TableVersions>{{}}).value(); }
  // A dependency on the function's own output must be marked with self; the edge's ends alone do
  // not set it.
  void depends(GraphIndex t, GraphIndex f, bool self = false, const std::string& versions = "") {
    plan.graph
        .add_edge(t, f,
                  DependencyEdge<TableVersions>{parse_versions_expression(versions).value(), GraphDependency{0, self}})
        .value();
  }
  // Gives an empty string for an accepted plan, otherwise code, space and message, so one
  // comparison covers both.
  std::string refusal(TransactionBy by = TransactionBy::Function) {
    auto checked = check_plan_acyclic(plan, by);
    return checked ? "" : checked.error().code() + " " + checked.error().message();
  }
};

TEST(ExecutionPlanChecks, ChainsFanOutsAndOwnOutputsPass) {
  PlanSketch s;
  const GraphIndex a = s.function("a", s.p), t1 = s.table("t1"), b = s.function("b", s.p), c = s.function("c", s.p);
  const GraphIndex t2 = s.table("t2"), t3 = s.table("t3");
  s.output(a, t1);
  s.trigger(t1, b);
  s.depends(t1, b);
  s.trigger(t1, c);
  s.depends(t1, c);
  s.output(b, t2);
  s.output(c, t3);
  // This edge closes the loop c, t3, c, which passes because self is true.
  s.depends(t3, c, true, "HEAD"); // a function reads its own output
  EXPECT_EQ(s.refusal(), "");
  // All three functions are in p, so edges between them stay inside one collection and make no
  // cycle between transactions.
  EXPECT_EQ(s.refusal(TransactionBy::Collection), "");
}

TEST(ExecutionPlanChecks, CyclesAreRefusedTriggerDependencyAndTransactionWise) {
  {
    // The allowance for a function's own output covers dependencies, not triggers: one function
    // set off by its own table is refused.
    PlanSketch s;
    const GraphIndex a = s.function("loop", s.p), t = s.table("t");
    s.output(a, t);
    s.trigger(t, a);
    EXPECT_EQ(s.refusal(), "ExecutionPlannerError::0000 Graph is not a Directed Acyclic Graph trigger wise. Cycle "
                           "found in function: loop");
  }
  {
    // The loop a, t2, b, t1, a has no self edge. Either table may be reported, so the expected
    // text stops at "table: t".
    PlanSketch s;
    const GraphIndex a = s.function("a", s.p), b = s.function("b", s.p), t1 = s.table("t1"), t2 = s.table("t2");
    s.depends(t1, a);
    s.output(a, t2);
    s.depends(t2, b);
    s.output(b, t1);
    const std::string refusal = s.refusal();
    EXPECT_TRUE(refusal.starts_with("ExecutionPlannerError::0001 Graph is not a Directed Acyclic Graph dependency "
                                    "wise. A dependency cycle is only allowed by its own function. Cycle found in "
                                    "table: t"))
        << refusal;
  }
  {
    // P holds a and c, Q holds b: a triggers b, b triggers c. Acyclic by function, not by collection.
    PlanSketch s;
    // Grouped by collection, a to b gives P to Q and b to c gives Q to P, which is a loop of two
    // transactions.
    const GraphIndex a = s.function("a", s.p), b = s.function("b", s.q), c = s.function("c", s.p);
    const GraphIndex ta = s.table("ta"), tb = s.table("tb");
    s.output(a, ta);
    s.trigger(ta, b);
    s.output(b, tb);
    s.trigger(tb, c);
    EXPECT_EQ(s.refusal(TransactionBy::Function), "");
    const std::string refusal = s.refusal(TransactionBy::Collection);
    const std::string head = "ExecutionPlannerError::0002 Graph is not a transactional Directed Acyclic Graph with "
                             "transaction mode: C. Cycle found in transaction: ";
    // Both collections lie on the loop, so the message may name either one.
    EXPECT_TRUE(refusal == head + s.p.to_text() || refusal == head + s.q.to_text()) << refusal;
  }
}

} // namespace execution_plan_test
