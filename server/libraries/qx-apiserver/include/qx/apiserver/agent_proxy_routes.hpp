#pragma once
// The agent proxy route: every method on "/ai-agent/proxy/{*path}", forwarded to an agent address
// with the caller's token and the server's address, the answer streamed back.

#include <memory>
#include <string>

#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/transport.hpp"
#include "qx/objects/types/addresses.hpp"

namespace qz::agent_proxy {

struct ProxySettings {
  // The agent service's authorities, as configured.
  qx::objects::AuthorityList agents;
  // "http://" or "https://" and the server's first listening address, sent as X-QX-Server-Address.
  std::string server_address;
};

// "http://" (or "https://" when the public server serves TLS) and the address, an IPv6 one in brackets.
std::string server_address_text(const qx::objects::SocketAddress& address, bool tls);

// Adds the proxy route to the routes whose requests carry the caller's access token, with its
// described operation. Builds the two HTTP clients (plain requests, event streams) that every proxied
// request shares.
void agent_proxy_routes(qx::apiserver::RouteGroups& routes, ProxySettings settings);

// The proxy's operation as the agent API document describes it, once per method it lists.
std::vector<qx::apiserver::DescribedOperation> agent_proxy_operations();

} // namespace qz::agent_proxy
