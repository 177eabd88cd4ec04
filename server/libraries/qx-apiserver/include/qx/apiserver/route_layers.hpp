#pragma once
// The route layers that guard the APIs: the bearer-token layer of the public API, the project
// resolver of its project-scoped routes, and the internal-token layer of the internal API. Each
// hands what it found to the handlers through the request's extensions and answers a refused
// request itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/apiserver/transport.hpp"
#include "qx/common/tokens.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/tagged.hpp"

namespace qx::database {
class ServingPool;
}
namespace qx::authz {
class SqlSessionProvider;
}

namespace qx::apiserver {

// What the layers share, built once at start-up: the catalog pool, the token settings and the
// session cache (which the authentication services purge when they rewrite sessions).
struct LayerState {
  std::shared_ptr<database::ServingPool> pool;
  std::shared_ptr<const common::JwtConfig> jwt;
  std::shared_ptr<authz::SqlSessionProvider> sessions;
};

// The failures of the project resolver, answered 404.
struct ProjectError {
  static constexpr std::string_view type_name = "ProjectError";
  enum class Kind : std::uint16_t { ProjectNotFound = 1000, MissingProjectSegment = 1001 };

  Kind kind;
  std::string reference; // the path segment, for ProjectNotFound

  static ProjectError project_not_found(std::string reference) { return {Kind::ProjectNotFound, std::move(reference)}; }
  static ProjectError missing_project_segment() { return {Kind::MissingProjectSegment, {}}; }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

// Admits a request with "Authorization: Bearer <access token>" of an active session; puts the
// session's RequestContext and the AccessToken into the extensions. Refusals answer 401.
Layer authorization_layer(std::shared_ptr<const LayerState> state);

// Resolves the route's {project} ("~" and an id, or a name) to an active project and puts its
// ProjectId into the extensions. Refusals answer 404; a database failure as its error says.
Layer project_resolver_layer(std::shared_ptr<const LayerState> state);

// Admits a request whose internal token was issued for exactly its method, route template and path
// values; puts an internal RequestContext into the extensions. Refusals answer 401.
Layer internal_token_layer(std::shared_ptr<const LayerState> state);

} // namespace qx::apiserver
