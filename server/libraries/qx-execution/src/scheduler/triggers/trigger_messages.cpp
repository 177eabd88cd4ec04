#include "scheduler/triggers/trigger_messages.hpp"

#include <exception>
#include <unordered_map>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qx/objects/id.hpp"

namespace qx::execution::scheduler {

namespace dxo = objects::dxo;

std::string worker_id_text(const objects::WorkerId& id) { return std::string(id.text()); }

std::string worker_config_json(const std::optional<objects::WorkerConfig>& config) {
  if (!config)
    return "null";
  return boost::json::serialize(boost::json::string(config->view()));
}

namespace {

// "+1", "-20", "1700000000000": epoch milliseconds, which the schedule's times are not.
bool schedule_text_is_millis(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::expected<std::optional<objects::UtcDateTime>, dxo::ReadError> read_schedule_time(const dxo::Node& node) {
  if (node.is_null())
    return std::nullopt;
  if (node.kind != dxo::Node::Kind::String)
    return std::unexpected(dxo::invalid_type(node, "an RFC 3339 date-time"));
  auto parsed = schedule_text_is_millis(node.text)
                    ? std::unexpected(objects::TimestampError::invalid_timestamp(node.text))
                    : objects::parse_millis_or_datetime(node.text);
  if (!parsed)
    return std::unexpected(dxo::custom_error(node, parsed.error().message()));
  return *parsed;
}

std::expected<objects::CronMask, dxo::ReadError> read_schedule_mask(const dxo::Node& node) {
  if (node.kind != dxo::Node::Kind::String)
    return std::unexpected(dxo::invalid_type(node, "a string"));
  // The rule's own text is the reason, without the wrapping of a typed value's parse failure.
  auto printed = objects::parse_cron_mask(node.text);
  if (!printed)
    return std::unexpected(dxo::custom_error(node, printed.error().message()));
  auto mask = objects::CronMask::try_from(std::move(*printed));
  if (!mask)
    return std::unexpected(dxo::custom_error(node, mask.error().message()));
  return std::move(*mask);
}

constexpr std::string_view cron_config_name = "struct CronTriggerConfig";

std::expected<CronTriggerConfig, dxo::ReadError> read_cron_config_node(const dxo::Node& node) {
  const dxo::Node* start = nullptr;
  const dxo::Node* end = nullptr;
  const dxo::Node* mask = nullptr;
  if (node.kind == dxo::Node::Kind::Object) {
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
      const std::string& key = node.keys[i];
      const dxo::Node** slot = key == "start" ? &start : key == "end" ? &end : key == "mask" ? &mask : nullptr;
      if (slot == nullptr)
        continue;
      if (*slot != nullptr)
        return std::unexpected(dxo::duplicate_field(key, node.key_positions[i]));
      *slot = &node.items[i];
    }
    if (mask == nullptr)
      return std::unexpected(dxo::missing_field("mask", node.end));
  } else if (node.kind == dxo::Node::Kind::Array) {
    if (node.items.size() < 3)
      return std::unexpected(
          dxo::invalid_length(node.items.size(), std::string(cron_config_name) + " with 3 elements", node.end));
    if (node.items.size() > 3)
      return std::unexpected(dxo::trailing_element(node.items[3].pos));
    start = &node.items[0];
    end = &node.items[1];
    mask = &node.items[2];
  } else {
    return std::unexpected(dxo::invalid_type(node, cron_config_name));
  }
  std::optional<objects::UtcDateTime> start_time;
  std::optional<objects::UtcDateTime> end_time;
  if (start != nullptr) {
    auto value = read_schedule_time(*start);
    if (!value)
      return std::unexpected(std::move(value).error().within_key("start"));
    start_time = *value;
  }
  if (end != nullptr) {
    auto value = read_schedule_time(*end);
    if (!value)
      return std::unexpected(std::move(value).error().within_key("end"));
    end_time = *value;
  }
  auto value = read_schedule_mask(*mask);
  if (!value)
    return std::unexpected(std::move(value).error().within_key("mask"));
  return CronTriggerConfig{start_time, end_time, std::move(*value)};
}

} // namespace

std::expected<CronTriggerConfig, std::string> read_cron_trigger_config(std::string_view text) {
  auto node = dxo::parse_json(text);
  if (!node)
    return std::unexpected(node.error().detail());
  auto config = read_cron_config_node(*node);
  if (!config)
    return std::unexpected(config.error().detail());
  return std::move(*config);
}

namespace trigger_messages {

Result<common::HttpRequest> callback(CallbackTarget target, common::HttpMethod method, std::string_view route,
                                     std::string_view parameter, std::string value, bool content_type_json, bool body) {
  const common::PathParam params[] = {{std::string(parameter), std::move(value)}};
  std::unordered_map<std::string, std::string> headers;
  if (content_type_json)
    headers.emplace("content-type", "application/json");
  auto request = common::issue_internal_token(target.jwt, target.internal_endpoint, std::move(method), route, params,
                                              std::move(headers), body);
  if (!request)
    return fail(std::move(request).error());
  return std::move(*request);
}

Result<records::HttpRequest> input_callback(const common::HttpRequest& request) {
  auto url = records::AbsoluteUrl::parse(request.url.buffer());
  if (!url)
    return fail(InlineError::at(ApiError::InternalError, url.error().message(),
                                {"server/libraries/qx-execution/src/scheduler/triggers/trigger_messages.cpp", 142}));
  return records::HttpRequest{std::move(*url), request.method.name(), request.headers, request.body};
}

bridge::OrchestratorMessage supervisor_message(std::string_view worker, std::string worker_id,
                                               objects::MessageAction action, common::HttpRequest responder,
                                               std::optional<dxo::Node> context) {
  bridge::RequestMessagePayload payload;
  payload.klass = bridge::WorkerClass::Ephemeral;
  payload.worker = std::string(worker);
  payload.worker_id = std::move(worker_id);
  payload.action = action;
  payload.callback = std::move(responder);
  payload.context = std::move(context);
  return bridge::OrchestratorRequestMessagePayload{std::move(payload)};
}

asio::awaitable<Result<void>> put_message(const bridge::BridgeProviderHandle& bridge, std::string id,
                                          bridge::OrchestratorMessage message) {
  auto queued = co_await bridge->messaging().put(std::move(id), std::move(message));
  if (!queued)
    co_return fail(std::move(queued).error());
  co_return Result<void>{};
}

std::string fresh_queue_id() { return objects::Id::new_id().to_text(); }

void warn_skipped(std::string_view log_target, std::string_view event, const TriggerWorker& worker,
                  const QxError& reason) {
  common::log_target(log_target).warn("{} worker_id={} reason={}", event, worker_id_text(worker.id), reason.message());
}

void keep_if_put(std::vector<TriggerWorker>& kept, TriggerWorker& worker, const Result<void>& put,
                 std::string_view log_target, std::string_view event) {
  if (put)
    kept.push_back(std::move(worker));
  else
    warn_skipped(log_target, event, worker, put.error());
}

std::expected<dxo::Node, std::string> input_yaml(const records::WorkerInput& input) {
  try {
    return records::to_yaml_node(input);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Result<common::HttpRequest> responder_callback(CallbackTarget target, const std::string& worker_id) {
  return callback(target, common::HttpMethod::post(), responder_route, "worker_id", worker_id, false, true);
}

Result<bridge::OrchestratorMessage> supervisor_start(const TriggerKind& kind, std::string worker_id,
                                                     common::HttpRequest responder, const records::WorkerInput& input) {
  auto context = input_yaml(input);
  if (!context)
    return fail(InlineError::at(ApiError::InternalError,
                                fmt::format("Failed to serialize {} input: {}", kind.input_name, context.error()),
                                {"server/libraries/qx-execution/src/scheduler/triggers/trigger_messages.cpp", 198}));
  return supervisor_message(kind.worker_name, std::move(worker_id), objects::MessageAction::Start, std::move(responder),
                            std::move(*context));
}

asio::awaitable<Result<void>> put_stop_message(const TriggerKind& kind, const bridge::BridgeProviderHandle& bridge,
                                               CallbackTarget target, const TriggerWorker& worker, bool is_kubernetes) {
  std::string worker_id = worker_id_text(worker.id);
  if (is_kubernetes) {
    bridge::StopRequest request{kind.worker_kind, worker_id};
    bridge::OrchestratorMessage message = kind.cluster_stop(std::move(request));
    co_return co_await put_message(bridge, std::move(worker_id), std::move(message));
  }
  QX_CO_TRY(auto responder, responder_callback(target, worker_id));
  std::string queue_id = fresh_queue_id();
  bridge::OrchestratorMessage message = supervisor_message(
      kind.worker_name, std::move(worker_id), objects::MessageAction::Stop, std::move(responder), std::nullopt);
  co_return co_await put_message(bridge, std::move(queue_id), std::move(message));
}

} // namespace trigger_messages

} // namespace qx::execution::scheduler
