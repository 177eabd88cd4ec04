#pragma once
// The messages the server hands to the worker runtime. A request message tells the local supervisor
// to start, stop or notify one worker; it travels as one YAML document in the queue folder. The other
// records are the forms a cluster runtime takes instead.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qx/common/tokens.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/worker_messages.hpp"

namespace qx::bridge {

namespace dxo = objects::dxo;

// How long a worker lives: written "init", "regular", "ephemeral"; logged Init, Regular, Ephemeral.
enum class WorkerClass : std::uint8_t { Init, Regular, Ephemeral };
std::string_view worker_class_text(WorkerClass value);
std::string_view worker_class_log(WorkerClass value);

// "start", "stop", "notify".
using objects::MessageAction;
std::string_view message_action_text(MessageAction value);

// The request a worker sends back to the server; its only variant is Http.
using Callback = common::HttpRequest;

// One worker request message, as the supervisor reads it.
struct RequestMessagePayload {
  WorkerClass klass = WorkerClass::Ephemeral;
  // The worker program: "function", "crontrigger" or "stagetrigger".
  std::string worker;
  std::string worker_id;
  MessageAction action = MessageAction::Start;
  std::vector<std::string> arguments;
  std::optional<Callback> callback;
  // Any YAML value; the worker's input.
  std::optional<dxo::Node> context;
};

// The failure to read a message file: what failed and where.
struct MessageReadError {
  std::string text;
};

// The message as its YAML document: keys in field order, callback and context only when present,
// texts plain where that reads back as the same text. Throws what the YAML emitter throws.
std::string request_message_yaml(const RequestMessagePayload& message);
// The same text with the value of every callback header named "authorization" (any case) as "***".
std::string request_message_yaml_redacted(const RequestMessagePayload& message);
// Reads one message document.
std::expected<RequestMessagePayload, MessageReadError> read_request_message(std::string_view text);

// --- The forms of a cluster runtime --------------------------------------------------------------

enum class WorkerKind : std::uint8_t { Function, CronTrigger, StageTrigger };

struct FunctionStartRequest {
  WorkerKind worker = WorkerKind::Function;
  std::string worker_id;
  objects::Decorator decorator{};
  Callback resolver;
  Callback responder;
  objects::ProjectId project_id;
  std::string project;
  objects::CollectionId collection_id;
  std::string collection;
  std::optional<objects::ConnectionId> connection_id;
  std::string connection;
  objects::FunctionId function_id;
  std::string function;
};

struct StageTriggerStartRequest {
  WorkerKind worker = WorkerKind::StageTrigger;
  std::string worker_id;
  objects::Decorator decorator{};
  Callback resolver;
  Callback trigger;
  Callback responder;
  objects::ProjectId project_id;
  std::string project;
  objects::CollectionId collection_id;
  std::string collection;
  std::optional<objects::ConnectionId> connection_id;
  std::string connection;
  objects::FunctionVersionId function_version_id;
  std::string function;
};

struct CronStartRequest {
  WorkerKind worker = WorkerKind::CronTrigger;
  std::string worker_id;
  Callback resolver;
  Callback trigger;
  Callback responder;
  objects::ProjectId project_id;
  std::string project;
  objects::CollectionId collection_id;
  std::string collection;
  std::optional<objects::ConnectionId> connection_id;
  std::string connection;
  objects::FunctionVersionId function_version_id;
  std::string function;
  std::string schedule;
};

struct StopRequest {
  WorkerKind worker = WorkerKind::Function;
  std::string worker_id;
};
using StageTriggerStopRequest = StopRequest;
using CronStopRequest = StopRequest;

struct NotifyRequest {};

struct ExceptionMessagePayload {
  std::optional<std::string> kind;
  std::optional<std::string> message;
  std::optional<std::string> error_code;
  std::int32_t exit_status = 0;
};

struct OrchestratorRequestMessagePayload {
  RequestMessagePayload payload;
};
struct OrchestratorResponseMessagePayload {
  records::ResponseMessagePayload payload;
};
struct OrchestratorExceptionMessagePayload {
  ExceptionMessagePayload payload;
};
struct OrchestratorFunctionRequestMessagePayload {
  std::variant<FunctionStartRequest, std::monostate, NotifyRequest> request; // Start, Stop, Notify
};
struct OrchestratorStageTriggerRequestMessagePayload {
  std::variant<StageTriggerStartRequest, StageTriggerStopRequest, NotifyRequest> request;
};
struct OrchestratorCronRequestMessagePayload {
  std::variant<CronStartRequest, CronStopRequest, NotifyRequest> request;
};

using OrchestratorMessage =
    std::variant<OrchestratorRequestMessagePayload, OrchestratorResponseMessagePayload,
                 OrchestratorExceptionMessagePayload, OrchestratorFunctionRequestMessagePayload,
                 OrchestratorStageTriggerRequestMessagePayload, OrchestratorCronRequestMessagePayload>;

// The variant's name and its fields; authorization header values of callbacks as "***".
std::string message_debug(const OrchestratorMessage& message);

} // namespace qx::bridge
