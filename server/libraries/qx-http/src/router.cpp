/*
 * Collects routes and fallbacks in a builder and turns them into one handler that dispatches
 * requests by path and method. The building calls work on flat lists, and a layer wraps only what
 * is in them at that moment, so the order of calls matters. Mistakes found on the way are
 * remembered and reported by the final conversion, which moves the handlers into a tree with one
 * level per path segment. That tree is shared and no longer changed. For each request the path is
 * split and matched against it with backtracking, then the method picks the handler; prefixed
 * fallbacks, the general one and a 404 follow in that order.
 */
#include "qx/http/router.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <variant>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "qx/http/error_codes.hpp"
#include "qx/objects/percent_encoding.hpp"
#include "qx/objects/utf8.hpp"

namespace qx::http {

namespace {

// A path's segments, and a match's parameters, held on the stack up to these counts: splitting and
// matching a request's path allocate nothing.
using Segments = boost::container::small_vector<std::string_view, 16>;
using RawParams = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 8>;

// Gives at least one segment: "/a/b" is "a", "b"; "/" is one empty segment; "/a/" is "a" and an
// empty one, so a trailing slash makes a different path. The segments are views into `path`, which
// must outlive them.
Segments split_path(std::string_view path) {
  Segments parts;
  if (path.starts_with('/'))
    path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

struct MethodHandler {
  Method method;
  Handler handler;
  // A view only: the text must live as long as the table.
  std::string_view operation;
};

// One position in the tree, reached by the segments before it. A catch-all is kept on the node of
// its parent segment, apart from that node's own handlers, so "/files" and "/files/{*p}" share a
// node. `std::less<>` lets `literals` be searched with a view, without building a string.
struct Node {
  std::map<std::string, Node, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string wildcard_name;
  std::string wildcard_template;
  std::vector<MethodHandler> wildcard_handlers;
  std::string template_text;
  std::vector<MethodHandler> handlers;
  // The answer to a method no handler serves, when it passes layers; else the router answers.
  Handler refusal;
};

// Points into the table and, for the raw values, into the request's path; it is valid only while
// both stay unchanged.
struct Match {
  const std::string* route = nullptr;
  const std::vector<MethodHandler>* handlers = nullptr;
  const Handler* refusal = nullptr;
  RawParams params; // name, raw value
};

// Tries a literal child, then the parameter child, then the catch-all, and steps back when a
// branch fails. With "/a/{x}/c" and "/{y}/b/d", the path "/a/b/d" first goes through "a" with x=b,
// fails at "d", drops x and then matches with y=a. `rest` is the unsplit text of the remaining
// segments.
bool match(const Node& node, std::span<const std::string_view> segments, std::string_view rest, Match& out) {
  if (segments.empty()) {
    // A node that is only part of longer routes has no handlers of its own; failing here lets the
    // caller try its other branches.
    if (node.handlers.empty())
      return false;
    out.route = &node.template_text;
    out.handlers = &node.handlers;
    out.refusal = node.refusal ? &node.refusal : nullptr;
    return true;
  }
  std::string_view head = segments.front();
  if (auto it = node.literals.find(head); it != node.literals.end()) {
    // Skips the segment and its slash. The last segment has no slash after it, and without
    // `std::min` the position would pass the end and `substr` would throw.
    std::string_view next_rest = rest.substr(std::min(rest.size(), head.size() + 1));
    if (match(it->second, segments.subspan(1), next_rest, out))
      return true;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/{id}".
  if (node.param && !head.empty()) {
    out.params.emplace_back(node.param_name, head);
    std::string_view next_rest = rest.substr(std::min(rest.size(), head.size() + 1));
    if (match(*node.param, segments.subspan(1), next_rest, out))
      return true;
    // Takes back this branch's parameter, or it would show up among those of whichever route
    // matches later.
    out.params.pop_back();
  }
  // The catch-all takes the remaining text with its slashes, such as "b/c.txt", and needs at least
  // one character: "/files/" does not match "/files/{*p}".
  if (!node.wildcard_handlers.empty() && !rest.empty()) {
    out.params.emplace_back(node.wildcard_name, rest);
    out.route = &node.wildcard_template;
    out.handlers = &node.wildcard_handlers;
    return true;
  }
  return false;
}

// The immutable table behind the dispatching handler.
struct Table {
  Node root;
  std::vector<std::pair<std::string, Handler>> prefixed_fallbacks; // longest prefix first
  Handler fallback;
};

// The methods a path serves, as its "Allow" header names them.
std::string allow_text(const std::vector<MethodHandler>& handlers) {
  std::string allow;
  for (const auto& h : handlers) {
    if (!allow.empty())
      allow += ',';
    allow += method_name(h.method);
    // `route_of` answers HEAD with the GET handler, so it is listed as well: handlers for GET and
    // POST give "GET,HEAD,POST".
    if (h.method == Method::Get)
      allow += ",HEAD";
  }
  return allow;
}

Response method_not_allowed(std::string allow) {
  Response r = Response::empty(405);
  r.headers.add("allow", std::move(allow));
  return r;
}

// The handler that answers the request, its route and parameters filled in; or the answer itself
// when no route takes it as it is. A plain function: its path segments stay on the stack, where
// in a coroutine they would enlarge a frame made for every request.
std::variant<const Handler*, Response> route_of(const Table& table, Request& request) {
  std::string_view path = request.path();
  auto segments = split_path(path);
  // Drops the same leading slash as `split_path`, to keep `rest` in step with the segments.
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  Match found;
  if (match(table.root, segments, rest, found)) {
    const MethodHandler* chosen = nullptr;
    for (const auto& h : *found.handlers)
      if (h.method == request.method)
        chosen = &h;
    // Reached only when the path has no handler for HEAD itself.
    if (chosen == nullptr && request.method == Method::Head)
      for (const auto& h : *found.handlers)
        if (h.method == Method::Get)
          chosen = &h;
    if (chosen == nullptr && found.refusal != nullptr) {
      // The route is filled in so that layers around the refusal can see it; the operation stays
      // unset, as none was chosen.
      request.route = *found.route;
      return found.refusal;
    }
    if (chosen == nullptr)
      return method_not_allowed(allow_text(*found.handlers));
    // A segment that does not decode is refused by whoever reads the parameters, after the route's
    // layers; the refusal never repeats bytes that are not text.
    for (auto [name, raw] : found.params) {
      // Decoding comes after splitting, so an escaped slash stays inside its segment: "a%2Fb" is
      // one parameter with the value "a/b".
      auto value = objects::percent_decode(raw);
      if (value.bad_escape) {
        request.params.refuse(
            fmt::format("Invalid URL: Cannot parse `{}` with percent-decoding", objects::to_valid_utf8(raw)));
        break;
      }
      if (!objects::is_valid_utf8(value.text)) {
        request.params.refuse(fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name));
        break;
      }
      request.params.push(std::string(name), std::move(value.text));
    }
    request.route = *found.route;
    request.operation = chosen->operation;
    return &chosen->handler;
  }
  // The first hit is the longest prefix, thanks to the sorting in `into_handler`. A prefix must
  // end at a segment border: "/api" takes "/api" and "/api/x" but not "/apix".
  for (const auto& [prefix, handler] : table.prefixed_fallbacks)
    if (path == prefix || (path.starts_with(prefix) && path.substr(prefix.size()).starts_with('/')))
      return &handler;
  if (table.fallback)
    return &table.fallback;
  return Response::empty(404);
}

// Takes the answer by value so that the coroutine's frame owns it; the caller's own variable is
// gone by the time this is awaited.
boost::asio::awaitable<Response> answer_now(Response response) { co_return response; }

bool valid_template(std::string_view path) { return path.starts_with('/'); }

} // namespace

// Keeps the first defect only. It is stored rather than returned so that the building calls can be
// chained.
void Router::add_defect(std::string text) {
  if (!defect_)
    defect_ = std::move(text);
}

std::vector<RoutedOperation> Router::routed() const {
  std::vector<RoutedOperation> out;
  for (const Route& r : routes_)
    out.push_back({r.method, r.path, std::string(r.operation)});
  return out;
}

Router& Router::route(Method method, std::string_view path_template, Handler handler, std::string_view operation) {
  add(Route{method, std::string(path_template), std::move(handler), operation, {}, {}});
  return *this;
}

// A defective route is still added; the stored defect makes `into_handler` fail. The overlap check
// compares the templates as text.
void Router::add(Route route) {
  if (!valid_template(route.path))
    add_defect(fmt::format("Paths must start with a `/`: {}", route.path));
  for (const auto& r : routes_)
    if (r.method == route.method && r.path == route.path)
      add_defect(fmt::format("Overlapping method route. Handler for `{} {}` already exists", method_name(route.method),
                             route.path));
  routes_.push_back(std::move(route));
}

Router& Router::fallback(Handler handler) {
  // Replaces only the general fallback; those with a prefix, which came from nested routers, stay.
  std::erase_if(fallbacks_, [](const Fallback& f) { return f.prefix.empty(); });
  fallbacks_.push_back(Fallback{"", std::move(handler)});
  return *this;
}

Router& Router::merge(Router other) {
  if (other.defect_)
    add_defect(*other.defect_);
  for (auto& r : other.routes_)
    add(std::move(r));
  for (auto& f : other.fallbacks_) {
    bool clash = std::ranges::any_of(fallbacks_, [&](const Fallback& mine) { return mine.prefix == f.prefix; });
    if (clash)
      add_defect(f.prefix.empty() ? std::string("Cannot merge two `Router`s that both have a fallback")
                                  : fmt::format("Two fallbacks for the prefix `{}`", f.prefix));
    else
      fallbacks_.push_back(std::move(f));
  }
  return *this;
}

Router& Router::nest(std::string_view prefix, Router inner) {
  if (!prefix.starts_with('/') || prefix == "/")
    add_defect(fmt::format("Nesting at the root is not supported: `{}`", prefix));
  std::string base(prefix);
  // A prefix of "/api/" counts as "/api", which avoids a double slash when the paths are joined.
  while (base.ends_with('/'))
    base.pop_back();
  if (inner.defect_)
    add_defect(*inner.defect_);
  for (auto& r : inner.routes_) {
    // Under "/api", the inner "/" becomes "/api" itself and "/users" becomes "/api/users".
    r.path = r.path == "/" ? base : base + r.path;
    add(std::move(r));
  }
  for (auto& f : inner.fallbacks_)
    fallbacks_.push_back(Fallback{base + f.prefix, std::move(f.handler)});
  return *this;
}

// Wraps what has been added so far, and the layer added last runs first. The router's own 404 and
// its plain 405 pass no layers.
Router& Router::layer(const Layer& layer) {
  for (auto& r : routes_) {
    r.handler = layer(std::move(r.handler));
    // An empty refusal must stay empty: wrapping it would make a callable that `match` takes for a
    // real one.
    if (r.refusal)
      r.refusal = layer(std::move(r.refusal));
  }
  for (auto& f : fallbacks_)
    f.handler = layer(std::move(f.handler));
  return *this;
}

// Unlike `layer`, leaves refusals and fallbacks alone, so this layer runs only when a route's
// handler does.
Router& Router::route_layer(const Layer& layer) {
  for (auto& r : routes_)
    r.handler = layer(std::move(r.handler));
  return *this;
}

// Gives each route present now its own 405 handler, which `layer` calls made after this one wrap
// too.
Router& Router::refuse_other_methods_behind_layers() {
  for (auto& r : routes_) {
    // Keeps a refusal that is already there, along with the layers around it.
    if (r.refusal)
      continue;
    // The path's full set of methods is not known yet, so the handler holds a shared string that
    // `into_handler` fills in later.
    r.allow = std::make_shared<std::string>();
    r.refusal = [allow = r.allow](Request&) { return answer_now(method_not_allowed(*allow)); };
  }
  return *this;
}

// Consumes the router, as the handlers are moved out of it into the table.
Result<Handler> Router::into_handler() && {
  if (defect_)
    return fail(InlineError::at(ApiError::InternalError, *defect_, codes::route_table_defect));
  auto table = std::make_shared<Table>();
  // The node pointers stay valid while the tree grows, because neither map elements nor nodes held
  // by `unique_ptr` move.
  std::vector<std::pair<const Node*, std::shared_ptr<std::string>>> refusals;
  for (auto& r : routes_) {
    Node* node = &table->root;
    auto segments = split_path(r.path);
    bool wildcard = false;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      std::string_view seg = segments[i];
      if (seg.starts_with("{*") && seg.ends_with('}')) {
        if (i + 1 != segments.size())
          return fail(InlineError::at(ApiError::InternalError,
                                      fmt::format("Catch-all parameters are only allowed at the end: {}", r.path),
                                      codes::catch_all_not_at_end));
        // Cuts off "{*" and "}": "{*path}" has 7 characters, of which the 4 from position 2 are
        // "path".
        node->wildcard_name = std::string(seg.substr(2, seg.size() - 3));
        node->wildcard_template = r.path;
        node->wildcard_handlers.push_back({r.method, std::move(r.handler), r.operation});
        wildcard = true;
      } else if (seg.starts_with('{') && seg.ends_with('}')) {
        std::string name(seg.substr(1, seg.size() - 2));
        if (!node->param) {
          node->param = std::make_unique<Node>();
          // A node has one parameter child with one name, so templates that meet here must agree
          // on it: "/a/{id}" and "/a/{name}/b" are refused together.
          node->param_name = name;
        } else if (node->param_name != name) {
          return fail(InlineError::at(
              ApiError::InternalError,
              fmt::format("Two parameters with different names at one place: `{}` and `{}`", node->param_name, name),
              codes::parameter_names_differ));
        }
        node = node->param.get();
      } else {
        node = &node->literals[std::string(seg)];
      }
    }
    if (!wildcard) {
      node->template_text = r.path;
      node->handlers.push_back({r.method, std::move(r.handler), r.operation});
      // Routes of one path with different methods share a node, and the first refusal serves them
      // all.
      if (r.refusal && !node->refusal) {
        node->refusal = std::move(r.refusal);
        refusals.emplace_back(node, std::move(r.allow));
      }
    }
  }
  // Must wait until every route is placed; earlier, a node's list could still lack methods.
  for (auto& [node, allow] : refusals)
    *allow = allow_text(node->handlers);
  for (auto& f : fallbacks_) {
    if (f.prefix.empty())
      table->fallback = std::move(f.handler);
    else
      table->prefixed_fallbacks.emplace_back(f.prefix, std::move(f.handler));
  }
  // Longest first, so that "/api/v1" is tried before "/api", which would also take its paths.
  std::ranges::sort(table->prefixed_fallbacks,
                    [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::shared_ptr<const Table> shared = std::move(table);
  // Not a coroutine: the chosen handler's own coroutine is the one awaited.
  return Handler([shared](Request& request) -> boost::asio::awaitable<Response> {
    auto routed = route_of(*shared, request);
    // The chosen handler lives in the shared table, so this Handler, or a copy of it, has to
    // outlive the returned awaitable.
    if (auto* handler = std::get_if<const Handler*>(&routed))
      return (**handler)(request);
    return answer_now(std::move(std::get<Response>(routed)));
  });
}

} // namespace qx::http
