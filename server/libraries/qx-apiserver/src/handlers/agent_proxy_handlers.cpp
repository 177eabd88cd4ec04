#include "qx/apiserver/agent_proxy_routes.hpp"

#include <array>
#include <sstream>

#include <fmt/format.h>

#include "qx/apiserver/extractors.hpp"
#include "qx/apiserver/openapi.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qz/agent_proxy/client.hpp"
#include "qz/agent_proxy/health.hpp"
#include "qz/agent_proxy/rules.hpp"

namespace qz::agent_proxy {

namespace asio = boost::asio;
using qx::apiserver::Method;
using qx::apiserver::Request;
using qx::apiserver::Response;

namespace {

// The framework's request body limit.
constexpr std::size_t request_body_limit = 2 * 1024 * 1024;

// What every proxied request shares: the settings and the two clients with their connection pools.
struct ProxyContext {
  explicit ProxyContext(ProxySettings s) : settings(std::move(s)) {}
  ProxySettings settings;
  AgentHttpClient plain{ClientLimits{.connect = std::chrono::seconds(5), .total = std::chrono::seconds(120)}};
  AgentHttpClient event_stream{ClientLimits{.connect = std::chrono::seconds(5), .total = std::chrono::seconds(300)}};
};

Response not_found() { return agent_error_response(404, "not found", "not_found"); }

// The answer of a forwarding failure.
Response failure_response(const ClientError& error) {
  switch (error.kind) {
  case ClientError::Kind::Timeout: return agent_error_response(504, "Agent proxy request timed out", "timeout");
  case ClientError::Kind::Unreachable:
    return agent_error_response(503, "Agent service unreachable", "server_unreachable");
  case ClientError::Kind::Other: break;
  }
  // The display text of the internal service error of this place.
  return agent_error_response(
      500,
      fmt::format("qx::error InternalError [qz_services::ai_agent::layers::115] - Agent proxy request error: {}",
                  error.description),
      "internal");
}

asio::awaitable<Response> agent_proxy(std::shared_ptr<const ProxyContext> context, Request& request) {
  const auto* token = request.extensions.get<qx::objects::AccessToken>();
  if (token == nullptr)
    co_return qx::apiserver::rejection(500,
                                       "Missing request extension: Extension of type `qx::objects::AccessToken` was "
                                       "not found. Perhaps you forgot to add it?",
                                       "MissingExtension");
  // The whole body before anything is sent: a body too long for the limit never reaches the agent in
  // part, and one held whole can be sent again.
  auto body = co_await qx::apiserver::body_extract(request, request_body_limit);
  if (!body)
    co_return std::move(body).error();
  const std::string_view agent_path = agent_path_of(request.path());
  if (!agent_path_allowed(agent_path))
    co_return not_found();

  const std::string authority =
      health_tracker().select(context->settings.agents.authorities(), HealthTracker::Clock::now());

  Outgoing out;
  out.method = request.method == Method::Other ? request.method_text : std::string(method_name(request.method));
  out.authority = authority;
  const std::string_view query = request.query();
  out.target.reserve(1 + agent_path.size() + (query.empty() ? 0 : 1 + query.size()));
  out.target += '/';
  out.target += agent_path;
  if (!query.empty()) {
    out.target += '?';
    out.target += query;
  }
  out.headers.reserve(request.headers.size() + 2);
  for (const auto& [name, value] : request.headers)
    if (forwarded_request_header(name))
      out.headers.emplace_back(name, value);
  out.headers.emplace_back("X-QX-Server-Address", context->settings.server_address);
  out.headers.emplace_back("X-QX-Access-Token", std::string(token->view()));
  out.body = std::move(*body);
  out.head = request.method == Method::Head;

  const AgentHttpClient& client =
      wants_event_stream(request.headers.get("accept")) ? context->event_stream : context->plain;
  auto answer = co_await client.send(std::move(out));
  if (!answer)
    co_return failure_response(answer.error());
  if (answer->status >= 200 && answer->status <= 299)
    health_tracker().record_success(authority, HealthTracker::Clock::now());
  Response response = proxy_response_into_http(answer->status, agent_response_header_pairs(std::move(answer->headers)));
  if (answer->whole_body)
    response.body = std::move(*answer->whole_body);
  else
    response.body_stream = std::move(answer->body);
  co_return response;
}

} // namespace

std::string server_address_text(const qx::objects::SocketAddress& address, bool tls) {
  std::ostringstream text;
  text << (tls ? "https://" : "http://") << address;
  return text.str();
}

std::vector<qx::apiserver::DescribedOperation> agent_proxy_operations() {
  namespace json = boost::json;
  namespace openapi = qx::apiserver::openapi;
  std::vector<qx::apiserver::DescribedOperation> out;
  for (Method method : {Method::Get, Method::Post, Method::Put, Method::Delete, Method::Patch}) {
    qx::apiserver::DescribedOperation op;
    op.method = method;
    op.path = "/ai-agent/proxy/{*path}";
    openapi::register_shared(op.components);
    op.components["AgentProxyError"] =
        json::object{{"type", "object"},
                     {"description", "The proxy's own refusal or failure."},
                     {"properties", json::object{{"status", json::object{{"type", "string"}, {"const", "error"}}},
                                                 {"error", json::object{{"type", "string"}}},
                                                 {"error_code", json::object{{"type", "string"}}}}},
                     {"required", json::array{"status", "error", "error_code"}}};
    auto refusal = [&](std::string_view description) {
      return json::object{
          {"description", description},
          {"content",
           json::object{{"application/json", json::object{{"schema", openapi::schema_ref("AgentProxyError")}}}}}};
    };
    json::object forwarded{
        {"description", "Proxied agent response \u2014 content type and status forwarded from upstream"},
        {"content", json::object{{"*/*", json::object{}}}}};
    json::object responses{
        {"200", forwarded},
        {"404", refusal("The agent path climbs out of the agent's API or names no agent endpoint")},
        {"503", refusal("Agent service unreachable")},
        {"504", refusal("Agent request timed out")},
        {"default", json::object{{"description", "Any other answer of the agent service, forwarded as it came"},
                                 {"content", json::object{{"*/*", json::object{}}}}}}};
    op.operation = json::object{
        {"tags", json::array{"AI Agent"}},
        {"summary", "Generic agent proxy \u2014 forwards any request to the AI agent"},
        {"description", "Catch-all proxy that forwards requests to the agent service. Auth is injected via "
                        "X-QX-Server-Address and X-QX-Access-Token headers. Supports any HTTP method (GET, POST, "
                        "PUT, DELETE, PATCH)."},
        {"parameters",
         json::array{json::object{
             {"name", "path"},
             {"in", "path"},
             {"required", true},
             {"description", "Agent endpoint path (e.g. chat, chat/stream, threads, models, health, inline/diagnose)"},
             {"schema", json::object{{"type", "string"}}}}}},
        {"requestBody", json::object{{"required", false}, {"content", json::object{{"*/*", json::object{}}}}}},
        {"responses", std::move(responses)},
        {"security", json::array{json::object{{"Token", json::array{}}}}}};
    out.push_back(std::move(op));
  }
  return out;
}

void agent_proxy_routes(qx::apiserver::RouteGroups& routes, ProxySettings settings) {
  qx::apiserver::Router& router = routes.main;
  for (auto& op : agent_proxy_operations())
    routes.described.push_back(std::move(op));
  std::shared_ptr<const ProxyContext> shared = std::make_shared<ProxyContext>(std::move(settings));
  auto handler = [shared](Request& request) { return agent_proxy(shared, request); };
  // Every method reaches the handler; the bare prefix too, so that an empty agent path gets the
  // proxy's own refusal.
  constexpr std::array methods{Method::Get,     Method::Head,  Method::Post,    Method::Put,   Method::Delete,
                               Method::Options, Method::Patch, Method::Connect, Method::Trace, Method::Other};
  for (Method method : methods) {
    router.route(method, "/ai-agent/proxy/{*path}", handler);
    router.route(method, "/ai-agent/proxy/", handler);
  }
}

} // namespace qz::agent_proxy
