#pragma once
// Answers of the token, metrics, agent-store and function-run reads, as clients receive them under
// "data" (the token answer as the whole body).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/metrics.hpp"
#include "qx/records/rows/metrics.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// The answer of login and refresh. Its diagnostic form never shows the tokens.
struct TokenResponseX {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  std::int64_t expires_in = 0;

  // The tokens never reach a log: a debug form of the answer shows them as "***".
  std::string debug() const;
};
QX_RECORD(TokenResponseX, (access_token, refresh_token, token_type, expires_in))

// The metrics of one project or of all projects over a window, broken out by collection or group.
struct MetricsResponse {
  Dim dim;
  WindowUnit unit;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<NodeRow> nodes;
  std::vector<EdgeRow> edges;
};
QX_RECORD(MetricsResponse, (dim, unit, start_ms, end_ms, nodes, edges))

// The logical function runs in flight, counted per project, collection, group and status.
struct InflightResponse {
  std::vector<InflightRow> rows;
};
QX_RECORD(InflightResponse, (rows))

struct SnapshotResponse {
  MetricsResponse metrics;
  InflightResponse inflight;
};
QX_RECORD(SnapshotResponse, (metrics, inflight))

// One attempt at running a function.
struct PhysicalFunctionRun {
  PhysicalFunctionRunId id;
  CollectionId collection_id;
  FunctionVersionId function_version_id;
  ExecutionId execution_id;
  TransactionId transaction_id;
  TriggeredOn triggered_on;
  Trigger trigger;
  std::optional<AtTime> started_on;
  std::optional<AtTime> ended_on;
  PhysicalFunctionRunStatus status;
  FunctionName name;
  CollectionName collection;
  std::optional<ExecutionName> execution;
  FunctionVersionId execution_function_version_id;
  UserName triggered_by;
};
QX_RECORD(PhysicalFunctionRun,
          (id, collection_id, function_version_id, execution_id, transaction_id, triggered_on, trigger, started_on,
           ended_on, status, name, collection, execution, execution_function_version_id, triggered_by))

} // namespace qx::records
