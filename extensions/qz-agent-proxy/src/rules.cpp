/*
 * Decides which paths and headers pass between an HTTP client and the agent, and builds the
 * responses. agent_path_of cuts out the agent's path still percent-encoded, the form
 * agent_path_allowed expects. proxy_response_into_http filters no headers itself, so they go
 * through agent_response_header_pairs first. The functions share constant tables only and keep no
 * state between calls.
 */
#include "qz/agent_proxy/rules.hpp"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "qx/http/http.hpp"
#include "qx/objects/percent_encoding.hpp"

namespace qz::agent_proxy {

namespace {

constexpr std::string_view marker = "/ai-agent/proxy/";

constexpr std::array<std::string_view, 9> endpoints{"ping",    "models", "commands", "command",    "chat",
                                                    "threads", "inline", "mcp",      "connections"};

// Dropped in both directions: they describe one connection, not the message.
constexpr std::array<std::string_view, 7> hop_by_hop{"connection", "keep-alive",        "proxy-connection", "te",
                                                     "trailer",    "transfer-encoding", "upgrade"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool hop_by_hop_header(std::string_view name) {
  return std::ranges::any_of(hop_by_hop, [&](std::string_view h) { return iequals(name, h); });
}

// Accepts tab and printable ASCII; one other byte, such as 0xC3, fails the whole value, while an
// empty value passes.
bool visible_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7E);
  });
}

} // namespace

// The result is a view into raw_path and lives no longer than it. It is empty both when the marker
// is absent and when nothing follows it.
std::string_view agent_path_of(std::string_view raw_path) {
  auto at = raw_path.find(marker);
  if (at == std::string_view::npos)
    return {};
  return raw_path.substr(at + marker.size());
}

bool agent_path_allowed(std::string_view agent_path) {
  // An encoded slash or backslash would become a separator only once the agent decodes the path.
  for (std::string_view bad : {"%2f", "%2F", "%5c", "%5C", "\\"})
    if (agent_path.find(bad) != std::string_view::npos)
      return false;
  std::string_view rest = agent_path;
  while (true) {
    auto slash = rest.find('/');
    // Decoded once: %2e%2E becomes .. and is refused, while %252e becomes the harmless text %2e
    // and passes.
    const qx::objects::PercentDecoded segment = qx::objects::percent_decode(rest.substr(0, slash));
    if (segment.text == "." || segment.text == "..")
      return false;
    if (slash == std::string_view::npos)
      break;
    rest.remove_prefix(slash + 1);
  }
  std::string_view tested = agent_path;
  // Only one version prefix is dropped: v1/v1/ping leaves v1/ping, whose first segment v1 is not
  // an endpoint.
  if (tested.starts_with("v1/"))
    tested.remove_prefix(3);
  std::string_view first = tested.substr(0, tested.find('/'));
  if (std::ranges::find(endpoints, first) != endpoints.end())
    return true;
  // Compared whole, so health/deep is refused, whereas the listed endpoints also admit what lies
  // below them.
  return tested == "health";
}

bool forwarded_request_header(std::string_view name) {
  if (iequals(name, "host") || iequals(name, "content-length") || hop_by_hop_header(name))
    return false;
  return !(name.size() >= 5 && iequals(name.substr(0, 5), "x-qx-"));
}

// Repeated names such as set-cookie all stay, in their order, and content-length is kept, unlike
// on the request side.
HeaderPairs agent_response_header_pairs(HeaderPairs headers) {
  // Filtered and lowered where they are: the answer's strings move on, none is copied.
  std::erase_if(headers,
                [](const auto& field) { return hop_by_hop_header(field.first) || !visible_value(field.second); });
  for (auto& field : headers)
    std::ranges::transform(field.first, field.first.begin(), [](char c) { return lower(c); });
  return headers;
}

// The match is case-sensitive, so Text/Event-Stream does not count, and a non-ASCII byte anywhere
// in the value gives false.
bool wants_event_stream(std::optional<std::string_view> accept) {
  return accept && visible_value(*accept) && accept->find("text/event-stream") != std::string_view::npos;
}

qx::http::Response agent_error_response(std::uint16_t status, std::string_view message, std::string_view code) {
  boost::json::object body;
  // Members are serialized in the order they are inserted here, and the serializer escapes quotes
  // in the message.
  body["status"] = "error";
  body["error"] = message;
  body["error_code"] = code;
  qx::http::Response r = qx::http::Response::empty(status);
  r.headers.add("content-type", "application/json");
  r.body = boost::json::serialize(body);
  return r;
}

qx::http::Response proxy_response_into_http(std::uint16_t status, HeaderPairs headers) {
  // A status outside 100 to 999 becomes 200: 99 gives 200, 504 stays 504.
  qx::http::Response r = qx::http::Response::empty(status >= 100 && status <= 999 ? status : 200);
  r.headers.reserve(headers.size() + 1); // and the one the layers add
  for (auto& [name, value] : headers)
    r.headers.add(std::move(name), std::move(value));
  return r;
}

} // namespace qz::agent_proxy
