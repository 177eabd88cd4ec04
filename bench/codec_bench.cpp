// The record codec against plain Boost.JSON on the same texts, in the same run: reading a typical
// request body into its record, and writing a 100-item list answer in its envelope.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/records/envelope.hpp"

namespace qx::records::bench {

// Element type of Body's secrets list, so one read of body_text fills two of these through a
// nested vector.
struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};
QX_RECORD(KeyValue, (key, value))

struct Body {
  CollectionName name;
  Description description;
  GroupName group;
  std::vector<KeyValue> secrets;
  std::optional<Email> email;
  std::optional<Decorator> decorator;
};
// Only name is neither optional nor listed among the defaults. The sample text also carries an
// "id" that no field here takes, so a read of it has to get past an unlisted key.
QX_RECORD(Body, (name, description, group, secrets, email, decorator))
QX_RECORD_DEFAULTS(Body, "description", "group", "secrets")

struct Item {
  CollectionId id;
  CollectionName name;
  Description description;
  AtTime defined_on;
  std::optional<std::string> connection;
  FunctionStatus status;
};
QX_RECORD(Item, (id, name, description, defined_on, connection, status))

constexpr std::string_view body_text =
    R"({"name": "sales_2025", "description": "Regional sales, refreshed nightly", "group": "finance",)"
    R"( "secrets": [{"key": "user", "value": "reader"}, {"key": "token", "value": "abc123"}],)"
    R"( "email": "owner@example.com", "decorator": "publisher", "id": "ignored"})";

// Baseline for BM_ReadBody: builds the generic DOM and stops there, with no typed fields filled.
void BM_PlainParseBody(benchmark::State& state) {
  for (auto _ : state) {
    auto value = boost::json::parse(body_text);
    // Keeps the optimizer from dropping a parse whose result is otherwise unused.
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_PlainParseBody);

void BM_ReadBody(benchmark::State& state) {
  for (auto _ : state) {
    auto value = from_json_text<Body>(body_text);
    // Without this check, a failed read would be timed as if it were a full one.
    if (!value)
      state.SkipWithError("body did not read");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadBody);

// The two halves of reading a body: the positioned tree, then the record from the tree.
void BM_ParseBodyTree(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = parse_json(body_text);
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_ParseBodyTree);

void BM_ReadBodyFromTree(benchmark::State& state) {
  // Parsed once, outside the timed loop, so the iterations share one const tree and pay only for
  // filling the record.
  const Node tree = parse_json(body_text).value();
  for (auto _ : state) {
    auto value = read<Body>(tree);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReadBodyFromTree);

// Odd items get a connection and even ones none, so 50 of the 100 take each path. Times step by a
// millisecond: item 7 gets 1750000000007. Ids are new on each call.
ListResponse<Item> list_answer() {
  ListResponse<Item> list;
  for (int i = 0; i < 100; ++i)
    list.data.push_back(Item{CollectionId::new_id(),
                             CollectionName::try_from("collection_" + std::to_string(i)).value(),
                             Description::try_from("A collection of the benchmark").value(),
                             AtTime::from_millis(1'750'000'000'000 + i).value(),
                             i % 2 ? std::optional<std::string>("conn") : std::nullopt, FunctionStatus::Active});
  list.len = list.data.size();
  return list;
}

void BM_WriteList(benchmark::State& state) {
  // Built before the loop, so creating ids and validating names stays out of the timing.
  auto answer = ctx_response(list_answer());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = to_json_text(answer);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  // The total over all iterations, not the size of one text, since the library divides it by the
  // elapsed time.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteList);

// Reference: serializing a DOM that already holds the same answer.
void BM_PlainSerializeList(benchmark::State& state) {
  // Going through the codec's own text gives the DOM the same structure that BM_WriteList writes.
  boost::json::value dom = boost::json::parse(to_json_text(ctx_response(list_answer())));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = boost::json::serialize(dom);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_PlainSerializeList);

} // namespace qx::records::bench
