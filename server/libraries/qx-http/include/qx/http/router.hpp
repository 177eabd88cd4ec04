#pragma once
// Routes from a method and a path template to a handler. Templates are made of "/"-separated
// segments: literal text, "{name}" for one segment and "{*name}" for the rest of the path.
// Routers are built at start-up, then turned into one handler that every connection shares.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qx/error.hpp"
#include "qx/http/http.hpp"

namespace qx::http {

// A route as a router holds it: its method, its template and its operation id.
struct RoutedOperation {
  Method method;
  std::string path;
  std::string id;
};

class Router {
public:
  // Adds a route. GET routes answer HEAD as well, without a body. A second route with the same
  // method and template, or a malformed template, is an error of the route table. `operation` is
  // the route's operation id (a verb phrase and a number, a text that outlives the router), handed to
  // its handler with the request.
  Router& route(Method method, std::string_view path_template, Handler handler, std::string_view operation = {});
  // Answers every request whose path matches no route.
  Router& fallback(Handler handler);
  // Takes the other router's routes; at most one of the two may have a fallback.
  Router& merge(Router other);
  // Mounts every route of the inner router at prefix + its path; the inner fallback answers the
  // paths equal to the prefix or beginning with the prefix and "/" that no route matches.
  Router& nest(std::string_view prefix, Router inner);
  // Wraps every route and every fallback; a layer added later runs first.
  Router& layer(const Layer& layer);
  // Wraps the routes only.
  Router& route_layer(const Layer& layer);
  // The routes added so far refuse a method their path does not serve (405 with "Allow") behind the
  // layers added afterwards with layer(), as their own methods are served, rather than before them.
  Router& refuse_other_methods_behind_layers();

  // Every route, in the order added.
  std::vector<RoutedOperation> routed() const;

  // The dispatching handler, or the route table's defect.
  Result<Handler> into_handler() &&;

private:
  struct Route {
    Method method;
    std::string path;
    Handler handler;
    std::string_view operation;
    // When set: the answer to the path's other methods, wrapped by the same layers as the handler;
    // `allow` is filled once the path's methods are all known.
    Handler refusal;
    std::shared_ptr<std::string> allow;
  };
  void add(Route route);
  struct Fallback {
    std::string prefix; // empty for the router's own
    Handler handler;
  };
  void add_defect(std::string text);

  std::vector<Route> routes_;
  std::vector<Fallback> fallbacks_;
  std::optional<std::string> defect_;
};

} // namespace qx::http
