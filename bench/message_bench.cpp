// Writing a function's start message for the supervisor's queue, as a request tick writes one per run
// after its commit: the message writer against the YAML emitter writing the same tree with every text
// left to its own test of plain scalars (the writer's form, byte for byte); and reading the message
// back, as a listing does for a message another server put.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <yaml-cpp/yaml.h>

#include "qx/bridge/messages.hpp"
#include "qx/bridge/queue.hpp"

namespace {

// A start message of one run of a fan-out: its callback, the function's info, one input, one output.
constexpr std::string_view message_text = R"YAML(class: ephemeral
worker: function
worker_id: wkr20261230-0000000021
action: start
arguments: []
callback: !Http
  url: http://127.0.0.1:2458/api/v1/internal/function-runs/pfr20261230-0000000021/workers/wkr20261230-0000000021
  method: POST
  headers:
    authorization: Bearer eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJqdGkiOiIwNmhjZGthYjdkcWh0ZmZ0NWx2NzVudWI0ZyIsImtpbmQiOiJpbnRlcm5hbCIsIm1ldGhvZCI6IlBPU1QiLCJzY29wZSI6Ii9hcGkvdjEvaW50ZXJuYWwvZnVuY3Rpb24tcnVucy97ZnVuY3Rpb25fcnVuX2lkfS93b3JrZXJzL3t3b3JrZXJfaWR9In0.6cVpEvppKcHecBu1vklAMJtADaNvvof8zgV9yV_HSSo
  body: true
context: !Function
  info:
    project_id: '0u4g1abld8ql4ans6l17sms49g'
    collection_id: '0d0rc7lehasron9er83irn8s7s'
    collection: sales
    function_version_id: fv20261230-2
    function_defined_on: 1798631934386
    function: f1
    function_run_id: pfr20261230-21
    function_bundle:
      uri: file:///srv/qx/storage/p/bundles/c/0d0rc7lehasron9er83irn8s7s/f/06hcdka9lhoed1v49eshciqaes.tar.zst
      env_prefix: ~
    function_stage:
      uri: file:///srv/qx/storage/p/stages/c/0d0rc7lehasron9er83irn8s7s/f/06hcdka9mdpe7ei6ekgl09jqsg
      env_prefix: ~
    triggered_on: 1798631934748
    transaction_id: tx20261230-1
    execution_id: ep20261230-1
    execution_name: ~
    function_data:
      uri: file:///srv/qx/storage/p/c/0d0rc7lehasron9er83irn8s7s/x/fv20261230-0000000002/f/pfr20261230-0000000021
      env_prefix: ~
    function_raw:
      uri: file:///srv/qx/storage/p/c/0d0rc7lehasron9er83irn8s7s/w/pfr20261230-0000000021/r
      env_prefix: ~
    scheduled_on: 1798631934779
  system_input:
    - !Table
      name: qx.fn_state__06hcdka9mdpe7ei6ekg1p5dkm8
      collection_id: '0d0rc7lehasron9er83irn8s7s'
      collection: sales
      table_id: '06hcdka9mlrtvaed79usliq260'
      table_version_id: '06hcdka9mlrtvaed79vbo15lpk'
      execution_id: ~
      transaction_id: ~
      function_run_id: ~
      triggered_on: ~
      table_data_version_id: ~
      location: ~
      input_idx: -1
      table_pos: -1
      version_pos: -1
  input:
    - !Table
      name: t0
      collection_id: '0d0rc7lehasron9er83irn8s7s'
      collection: sales
      table_id: '06hcdka9jlrpvf348527kafv64'
      table_version_id: '06hcdka9jlrpvf34852t9gci40'
      execution_id: ep20261230-1
      transaction_id: tx20261230-1
      function_run_id: pfr20261230-1
      triggered_on: 1798631934705
      table_data_version_id: pdv20261230-2
      location: ~
      input_idx: 0
      table_pos: 0
      version_pos: -1
  system_output:
    - !Table
      name: qx.fn_state__06hcdka9mdpe7ei6ekg1p5dkm8
      collection_id: '0d0rc7lehasron9er83irn8s7s'
      collection: sales
      table_id: '06hcdka9mlrtvaed79usliq260'
      table_version_id: '06hcdka9mlrtvaed79vbo15lpk'
      table_data_version_id: pdv20261230-41
      location:
        uri: file:///srv/qx/storage/p/c/0d0rc7lehasron9er83irn8s7s/d/pdv20261230-0000000041/t/06hcdka9mlrtvaed79usliq260/06hcdka9mlrtvaed79vbo15lpk.t
        env_prefix: ~
      table_pos: -1
  output:
    - !Table
      name: t1
      collection_id: '0d0rc7lehasron9er83irn8s7s'
      collection: sales
      table_id: '06hcdka9mlrtvaed79tlup4vqo'
      table_version_id: '06hcdka9mlrtvaed79ud6endgk'
      table_data_version_id: pdv20261230-42
      location:
        uri: file:///srv/qx/storage/p/c/0d0rc7lehasron9er83irn8s7s/d/pdv20261230-0000000042/t/06hcdka9mlrtvaed79tlup4vqo/06hcdka9mlrtvaed79ud6endgk.t
        env_prefix: ~
      table_pos: 0
)YAML";

const qx::bridge::RequestMessagePayload& message() {
  static const qx::bridge::RequestMessagePayload read = *qx::bridge::read_request_message(message_text);
  return read;
}

void emit_tree(YAML::Emitter& out, const qx::objects::dxo::Node& node) {
  using K = qx::objects::dxo::Node::Kind;
  if (!node.tag.empty())
    out << YAML::LocalTag(node.tag);
  switch (node.kind) {
  case K::Null: out << YAML::Null; break;
  case K::Bool: out << node.boolean; break;
  case K::Int: out << static_cast<long long>(node.int_value); break;
  case K::UInt: out << static_cast<unsigned long long>(node.uint_value); break;
  case K::Float: out << node.float_value; break;
  case K::String: out << node.text; break;
  case K::Array:
    out << YAML::BeginSeq;
    for (const auto& item : node.items)
      emit_tree(out, item);
    out << YAML::EndSeq;
    break;
  case K::Object:
    out << YAML::BeginMap;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      out << YAML::Key << node.keys[i] << YAML::Value;
      emit_tree(out, node.items[i]);
    }
    out << YAML::EndMap;
    break;
  }
}

void BM_MessageWrite(benchmark::State& state) {
  if (qx::bridge::request_message_yaml(message()) != message_text) {
    state.SkipWithError("the message is not written back as it was read");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::bridge::request_message_yaml(message()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_text.size()));
}
BENCHMARK(BM_MessageWrite);

void BM_MessageWriteEmitterAlone(benchmark::State& state) {
  const auto& payload = message();
  for (auto _ : state) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "class" << YAML::Value << "ephemeral" << YAML::Key << "worker" << YAML::Value << payload.worker
        << YAML::Key << "worker_id" << YAML::Value << payload.worker_id << YAML::Key << "action" << YAML::Value
        << "start" << YAML::Key << "arguments" << YAML::Value << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    out << YAML::Key << "callback" << YAML::Value << YAML::LocalTag("Http") << YAML::BeginMap << YAML::Key << "url"
        << YAML::Value << std::string(payload.callback->url.buffer()) << YAML::Key << "method" << YAML::Value
        << payload.callback->method.name() << YAML::Key << "headers" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, value] : payload.callback->headers)
      out << YAML::Key << name << YAML::Value << value;
    out << YAML::EndMap << YAML::Key << "body" << YAML::Value << true << YAML::EndMap;
    out << YAML::Key << "context" << YAML::Value;
    emit_tree(out, *payload.context);
    out << YAML::EndMap;
    benchmark::DoNotOptimize(std::string(out.c_str()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_text.size()));
}
BENCHMARK(BM_MessageWriteEmitterAlone);

void BM_MessageRead(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qx::bridge::read_request_message(message_text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_text.size()));
}
BENCHMARK(BM_MessageRead);

// A request tick's 50 messages put in the queue's folder in one call: written, flushed, renamed.
void BM_QueuePutAll(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path planned = fs::temp_directory_path() / ("qx-message-bench-" + std::to_string(::getpid()));
  fs::create_directories(planned);
  boost::asio::io_context unused;
  const qx::bridge::SupervisorFileQueue queue(planned, unused.get_executor());
  std::size_t round = 0;
  for (auto _ : state) {
    std::vector<qx::bridge::MessageToPut> messages;
    for (int i = 0; i < 50; ++i) {
      qx::bridge::RequestMessagePayload payload = message();
      payload.worker_id = "wkr" + std::to_string(round) + "-" + std::to_string(i);
      messages.push_back({payload.worker_id, qx::bridge::OrchestratorRequestMessagePayload{std::move(payload)}});
    }
    ++round;
    for (const auto& put : queue.put_all_now(std::move(messages)))
      if (!put)
        state.SkipWithError("a put failed");
    state.PauseTiming();
    for (const auto& entry : fs::directory_iterator(planned))
      fs::remove(entry.path());
    state.ResumeTiming();
  }
  fs::remove_all(planned);
}
BENCHMARK(BM_QueuePutAll)->Unit(benchmark::kMillisecond);

} // namespace
