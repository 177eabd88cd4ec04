// The two path spaces: the public one (the API under "/api/v1", the web user interface beside it) and
// the internal one of the workers.
#include "qx/http/routes.hpp"

namespace qx::http {

Router public_path_space(Router version_group, Handler web_ui) {
  Router v1;
  v1.nest("/v1", std::move(version_group)).fallback(api_not_found_fallback);
  Router api;
  api.nest("/api", std::move(v1));
  Router web;
  web.fallback(std::move(web_ui));
  api.merge(std::move(web));
  return api;
}

Router internal_path_space(Router version_group) {
  Router v1;
  v1.nest("/v1", std::move(version_group)).fallback(internal_api_not_found_fallback);
  Router api;
  api.nest("/api", std::move(v1));
  return api;
}

} // namespace qx::http
