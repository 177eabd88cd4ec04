#include "qx/objects/graph/graph_walks.hpp"
#include "qx/records/catalog_graph.hpp"

#include <gtest/gtest.h>

namespace catalog_graph_test {

using namespace qx::objects;
using namespace qx::records;

template <class E> E first() { return enum_variants<E>()[0].value; }
template <class S> S text(const char* t) { return S::from_stored(t); }

struct Catalog {
  CollectionId collection = CollectionId::new_id();
  std::unordered_map<FunctionId, FunctionDBWithNames> functions;
  std::unordered_map<TableId, TableDBWithNames> tables;

  FunctionDBWithNames& function(const char* name) {
    FunctionDBWithNames f{FunctionVersionId::parse("fv20250101-1").value(),
                          collection,
                          text<FunctionName>(name),
                          text<Description>(""),
                          first<Decorator>(),
                          std::nullopt,
                          std::nullopt,
                          text<FunctionRuntimeValues>(""),
                          FunctionId::new_id(),
                          std::nullopt,
                          StageId::new_id(),
                          text<BasePath>("/"),
                          first<StorageVersion>(),
                          BundleId::new_id(),
                          text<Snippet>(""),
                          AtTime(),
                          UserId::new_id(),
                          first<FunctionStatus>(),
                          Enabled(true),
                          text<CollectionName>("c"),
                          GroupId::new_id(),
                          text<UserName>("u")};
    f.id = FunctionVersionId::parse(std::string("fv20250101-") + std::to_string(functions.size() + 1)).value();
    auto id = f.function_id;
    return functions.emplace(id, std::move(f)).first->second;
  }

  TableDBWithNames& table(const char* name, const FunctionDBWithNames& producer, std::optional<std::int32_t> pos) {
    TableDBWithNames t{TableVersionId::new_id(),
                       collection,
                       TableId::new_id(),
                       text<TableName>(name),
                       producer.function_id,
                       producer.id,
                       pos ? std::optional(TableFunctionParamPos(*pos)) : std::nullopt,
                       Private(false),
                       Partitioned(false),
                       AtTime(),
                       UserId::new_id(),
                       first<TableStatus>(),
                       first<TableType>(),
                       System(false),
                       text<UserName>("u"),
                       text<CollectionName>("c"),
                       producer.name};
    auto id = t.table_id;
    return tables.emplace(id, std::move(t)).first->second;
  }

  TriggerDBWithNames trigger(const TableDBWithNames& by, const FunctionDBWithNames& f) const {
    return {TriggerVersionId::new_id(),
            collection,
            TriggerId::new_id(),
            f.function_id,
            collection,
            by.function_id,
            by.table_id,
            first<TriggerStatus>(),
            AtTime(),
            UserId::new_id(),
            System(false),
            text<CollectionName>("c"),
            text<CollectionName>("c")};
  }

  DependencyDBWithNames dependency(const TableDBWithNames& t, const FunctionDBWithNames& f, std::int32_t pos) const {
    return {DependencyVersionId::new_id(),
            collection,
            DependencyId::new_id(),
            f.function_id,
            collection,
            t.function_id,
            t.table_id,
            parse_versions_expression("HEAD").value(),
            DependencyPos(pos),
            first<DependencyStatus>(),
            AtTime(),
            UserId::new_id(),
            System(false),
            text<CollectionName>("c"),
            text<CollectionName>("c")};
  }
};

// A producer writes a; a consumer, triggered by a, reads a and its own table own.
struct ConsumerOfTwo {
  ConsumerOfTwo() {
    auto& producer = c.function("producer");
    auto& consumer = c.function("consumer");
    auto& a = c.table("a", producer, 0);
    auto& own = c.table("own", consumer, std::nullopt);
    triggers = {c.trigger(a, consumer)};
    dependencies = {c.dependency(a, consumer, 0), c.dependency(own, consumer, 1)};
    outputs = {a, own};
  }
  qx::Result<CatalogGraph> graph(EdgeOrder order) const {
    return build_qx_graph(triggers, dependencies, outputs, c.tables, c.functions, order);
  }

  Catalog c;
  std::vector<TriggerDBWithNames> triggers;
  std::vector<DependencyDBWithNames> dependencies;
  std::vector<TableDBWithNames> outputs;
};

TEST(CatalogGraph, EmptyRowsGiveAnEmptyGraph) {
  auto g = build_qx_graph({}, {}, {}, {}, {}, EdgeOrder::DependenciesThenOutputs).value();
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.edge_count(), 0u);
}

TEST(CatalogGraph, TriggersDependenciesAndOutputsBecomeEdges) {
  const ConsumerOfTwo rows;
  auto g = rows.graph(EdgeOrder::DependenciesThenOutputs).value();

  // consumer and a are nodes 0 and 1 (first trigger row); a gives consumer a trigger and a dependency.
  ASSERT_EQ(g.node_count(), 4u);
  EXPECT_EQ(std::get<0>(g.node(0)).name.view(), "consumer");
  EXPECT_EQ(std::get<1>(g.node(1)).name.view(), "a");
  EXPECT_EQ(g.in_edges(0).size(), 3u); // trigger and dependency from a, dependency from own
  const auto& self = std::get<DependencyEdge<TableVersions>>(g.edge(2).value);
  EXPECT_TRUE(self.dependency.self_dependency); // consumer reads the table it writes
  EXPECT_FALSE(std::get<DependencyEdge<TableVersions>>(g.edge(1).value).dependency.self_dependency);
  const auto& output = std::get<OutputEdge<TableVersions>>(g.edge(3).value);
  EXPECT_EQ(output.output.output_pos, std::optional<std::int32_t>(0));
  EXPECT_TRUE(output.versions.is_none());
  auto fg = function_graph(g);
  EXPECT_EQ(fg.edge_count(), 1u); // producer->consumer through the trigger on a; reading links nothing
}

// After the triggers, a lineage adds the dependencies, then the outputs; an execution's graph the
// outputs, then the dependencies: the order numbers the nodes and the edges.
TEST(CatalogGraph, TheOrderOfThePassesNumbersNodesAndEdges) {
  const ConsumerOfTwo rows;
  struct Case {
    EdgeOrder order;
    std::vector<std::size_t> edge_kinds; // 0 output, 1 trigger, 2 dependency: the variant's index
    std::vector<std::string> nodes;
  };
  const Case cases[] = {
      {EdgeOrder::DependenciesThenOutputs, {1, 2, 2, 0, 0}, {"consumer", "a", "own", "producer"}},
      {EdgeOrder::OutputsThenDependencies, {1, 0, 0, 2, 2}, {"consumer", "a", "producer", "own"}},
  };
  for (const Case& k : cases) {
    auto g = rows.graph(k.order).value();
    std::vector<std::size_t> kinds;
    for (const auto& e : g.edges())
      kinds.push_back(e.value.index());
    EXPECT_EQ(kinds, k.edge_kinds);
    std::vector<std::string> names;
    for (GraphIndex i = 0; i < g.node_count(); ++i)
      names.push_back(std::visit([](const auto& n) { return n.name.str(); }, g.node(i)));
    EXPECT_EQ(names, k.nodes);
  }
}

TEST(CatalogGraph, MissingRowsNameTheirIdentifier) {
  Catalog c;
  auto& f = c.function("f");
  auto& t = c.table("t", f, 0);
  std::vector<TriggerDBWithNames> triggers{c.trigger(t, f)};
  auto no_table = build_qx_graph(triggers, {}, {}, {}, {}, EdgeOrder::OutputsThenDependencies);
  EXPECT_EQ(no_table.error().code(), "GraphError::5000"); // the table is looked up first
  EXPECT_NE(no_table.error().message().find(t.table_id.to_text()), std::string::npos);

  std::vector<TableDBWithNames> outputs{t};
  auto no_function = build_qx_graph({}, {}, outputs, c.tables, {}, EdgeOrder::DependenciesThenOutputs);
  EXPECT_EQ(no_function.error().code(), "GraphError::5001");
  EXPECT_EQ(no_function.error().api_error(), qx::ApiError::InternalError);
}

} // namespace catalog_graph_test
