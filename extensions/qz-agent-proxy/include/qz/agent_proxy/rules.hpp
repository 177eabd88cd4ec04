#pragma once
// What the proxy lets through: the agent paths it forwards, the headers that cross in each direction,
// and the JSON answer of its own refusals and failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/http/http.hpp"

namespace qz::agent_proxy {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The agent path of a raw (still percent-encoded) request path: what follows the first
// "/ai-agent/proxy/"; empty when the marker does not occur.
std::string_view agent_path_of(std::string_view raw_path);

// Whether the agent path may be forwarded: no encoded or plain separator tricks, no "." or ".."
// segment once each segment is percent-decoded, and a first segment (after one optional "v1/") among
// the agent's endpoints.
bool agent_path_allowed(std::string_view agent_path);

// Whether an incoming request header goes on to the agent: not the host, the length and framing,
// the hop-by-hop headers, nor any "x-qx-" header (the proxy sets its own).
bool forwarded_request_header(std::string_view name);

// The agent's answer headers that reach the client, names in lower case, every value in order:
// neither the hop-by-hop headers nor a value holding a byte other than tab or visible text.
HeaderPairs agent_response_header_pairs(HeaderPairs headers);

// Whether a request with this first "accept" value goes through the event-stream client.
bool wants_event_stream(std::optional<std::string_view> accept);

// The proxy's own answer: the status, "content-type: application/json" and
// {"status":"error","error":message,"error_code":code}.
qx::http::Response agent_error_response(std::uint16_t status, std::string_view message, std::string_view code);

// The HTTP response of an agent's answer: the status when it lies in 100..999 (else 200), and every
// header pair appended in order, a repeated header keeping all of its values.
qx::http::Response proxy_response_into_http(std::uint16_t status, HeaderPairs headers);

} // namespace qz::agent_proxy
