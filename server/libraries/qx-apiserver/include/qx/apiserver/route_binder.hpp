#pragma once
// The route binder and the handler pipelines, shared by the area handler files and by the
// extensions that add routes of their own. A route is declared once, in its area's file: its
// method, its path, its operation (id, tag and summary), its service and how the handler takes its
// inputs, e.g.
//
//   routes.project.post("/projects/{project}/collections", {"create_collection_8", "Collections", "Create a
//   collection"},
//                       projects::collection_create_service(r.db, r.authz, r.bridge),
//                       create<std::monostate, records::CollectionCreate>);
//
// Each handler takes its inputs from the request in a fixed order (the caller's context, the project
// resolved for a project's service, the path, the query, the body), calls its service once and
// answers through its responder kind; the first input that cannot be taken is the answer.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/api_server_resources.hpp"
#include "qx/apiserver/extractors.hpp"
#include "qx/apiserver/openapi.hpp"
#include "qx/apiserver/transport.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/project_scope.hpp"

namespace qx::apiserver::handlers {

namespace asio = boost::asio;

// The answer of an input that could not be taken, or of a service's failure.
inline Response rejected(Response answer) { return answer; }
inline Response rejected(QxError error) { return error_response(std::move(error)); }
inline Response rejected(JsonError error) { return json_rejection_to_error_status(std::move(error)); }

// Takes one handler input (or a service's outcome): QX_CO_TAKE(auto path, path_extract<P>(request));
// declares `path` with the value, or ends the handler with the answer of what went wrong.
#define QX_CO_TAKE(decl, ...) QX_CO_TAKE_IMPL_(QX_CONCAT_(qx_co_take_, __COUNTER__), decl, __VA_ARGS__)
#define QX_CO_TAKE_IMPL_(name, decl, ...)                                                                              \
  auto&& name = (__VA_ARGS__);                                                                                         \
  if (!name)                                                                                                           \
    co_return ::qx::apiserver::handlers::rejected(std::move(name).error());                                            \
  decl = std::move(name).value()

// A service's outcome: its CtxResponse in the responder kind's status, or its error's answer. A plain
// function: a coroutine here would be compiled once more for every service.
template <class Outcome> Response service_answer(Outcome outcome, Responder kind) {
  if (!outcome)
    return error_response(std::move(outcome).error());
  return json_success(kind, objects::dxo::to_json_text(*outcome));
}

// ---- inputs --------------------------------------------------------------------------------------

template <class R> struct IsScopedRequest : std::false_type {};
template <class R> struct IsScopedRequest<tower::ScopedRequest<R>> : std::true_type {};
// A project's service: its request carries the project its route's {project} was resolved to.
template <class Service> inline constexpr bool project_scoped = IsScopedRequest<typename Service::Request>::value;

// The first inputs of every route: the caller's context, then the resolved project when the route's
// service is a project's.
struct Caller {
  records::RequestContext context;
  std::optional<objects::ProjectId> project;
};
std::expected<Caller, Response> caller_extract(const Request& request, bool project_scoped);

template <class Service> std::expected<Caller, Response> caller_of(const Request& request) {
  return caller_extract(request, project_scoped<Service>);
}

// The service's request: the inner request, paired with the caller's project for a project's service.
template <class Service, class Inner> typename Service::Request service_request(const Caller& caller, Inner inner) {
  if constexpr (project_scoped<Service>)
    return typename Service::Request{std::move(inner), *caller.project};
  else
    return inner;
}

// The path record; a route whose request names nothing from the path reads none.
template <class Path> std::expected<Path, Response> path_input(const Request& request) {
  if constexpr (std::is_same_v<Path, std::monostate>)
    return Path{};
  else
    return path_extract<Path>(request);
}

// The list parameters of the whole query string, or 400.
std::expected<objects::ListParams, Response> list_params_extract(const Request& request);

// ---- the pipelines -------------------------------------------------------------------------------
// Requests are named before the co_await: this compiler mishandles temporaries inside one.

// A list: the caller, the path record, then the list parameters; the identity area's lists read the
// list parameters before the path, so that a request with both faults is answered the query's.
enum class ListOrder : std::uint8_t { PathFirst, QueryFirst };

template <class Path = std::monostate, ListOrder order = ListOrder::PathFirst> struct List {
  template <class Service> asio::awaitable<Response> operator()(Service service, Request& request) const {
    QX_CO_TAKE(auto caller, caller_of<Service>(request));
    std::expected<objects::ListParams, Response> query_first;
    if constexpr (order == ListOrder::QueryFirst) {
      query_first = list_params_extract(request);
      if (!query_first)
        co_return std::move(query_first).error();
    }
    QX_CO_TAKE(auto path, path_input<Path>(request));
    QX_CO_TAKE(auto params, order == ListOrder::QueryFirst ? std::move(query_first) : list_params_extract(request));
    auto call = service_request<Service>(
        caller, records::ListRequest<Path>{caller.context, std::move(path), std::move(params)});
    auto served = co_await service.call(std::move(call));
    co_return service_answer(std::move(served), Responder::List);
  }
};

// A read or a delete: the caller, then the path record.
template <template <class> class Form, class Path, Responder kind> struct PathOnly {
  template <class Service> asio::awaitable<Response> operator()(Service service, Request& request) const {
    QX_CO_TAKE(auto caller, caller_of<Service>(request));
    QX_CO_TAKE(auto path, path_input<Path>(request));
    auto call = service_request<Service>(caller, Form<Path>{caller.context, std::move(path)});
    auto served = co_await service.call(std::move(call));
    co_return service_answer(std::move(served), kind);
  }
};

// A create or an update: the caller, the path record, then the JSON body (none when the body is
// std::monostate: everything comes from the path). A worker's message is read by its own extractor.
template <template <class, class> class Form, class Path, class Body, Responder kind> struct WithBody {
  template <class Service> asio::awaitable<Response> operator()(Service service, Request& request) const {
    QX_CO_TAKE(auto caller, caller_of<Service>(request));
    QX_CO_TAKE(auto path, path_input<Path>(request));
    if constexpr (std::is_same_v<Body, std::monostate>) {
      auto call = service_request<Service>(caller, Form<Path, Body>{caller.context, std::move(path), {}});
      auto served = co_await service.call(std::move(call));
      co_return service_answer(std::move(served), kind);
    } else if constexpr (std::is_same_v<Body, records::ResponseMessagePayload>) {
      QX_CO_TAKE(auto body, co_await json_extract_response_message(request));
      auto call = service_request<Service>(caller, Form<Path, Body>{caller.context, std::move(path), std::move(body)});
      auto served = co_await service.call(std::move(call));
      co_return service_answer(std::move(served), kind);
    } else {
      auto text = co_await json_body(request);
      QX_CO_TAKE(auto body, json_decode<Body>(std::move(text)));
      auto call = service_request<Service>(caller, Form<Path, Body>{caller.context, std::move(path), std::move(body)});
      auto served = co_await service.call(std::move(call));
      co_return service_answer(std::move(served), kind);
    }
  }
};

template <class Path = std::monostate> inline constexpr List<Path> list{};
template <class Path> inline constexpr List<Path, ListOrder::QueryFirst> list_query_first{};
template <class Path = std::monostate> inline constexpr PathOnly<records::ReadRequest, Path, Responder::Get> read{};
template <class Path> inline constexpr PathOnly<records::DeleteRequest, Path, Responder::Delete> remove{};
template <class Path = std::monostate, class Body = std::monostate, Responder kind = Responder::Create>
inline constexpr WithBody<records::CreateRequest, Path, Body, kind> create{};
template <class Path = std::monostate, class Body = std::monostate, Responder kind = Responder::Update>
inline constexpr WithBody<records::UpdateRequest, Path, Body, kind> update{};

// ---- the binder ------------------------------------------------------------------------------------

} // namespace qx::apiserver::handlers

namespace qx::apiserver::openapi {
template <class P, handlers::ListOrder order> struct ServeShape<handlers::List<P, order>> {
  using Path = P;
  using Body = std::monostate;
  static constexpr bool known = true;
  static constexpr bool listing = true;
  static constexpr Responder kind = Responder::List;
};
template <template <class> class Form, class P, Responder kind_> struct ServeShape<handlers::PathOnly<Form, P, kind_>> {
  using Path = P;
  using Body = std::monostate;
  static constexpr bool known = true;
  static constexpr bool listing = false;
  static constexpr Responder kind = kind_;
};
template <template <class, class> class Form, class P, class B, Responder kind_>
struct ServeShape<handlers::WithBody<Form, P, B, kind_>> {
  using Path = P;
  using Body = B;
  static constexpr bool known = true;
  static constexpr bool listing = false;
  static constexpr Responder kind = kind_;
};
} // namespace qx::apiserver::openapi

namespace qx::apiserver::handlers {

// The routes of one group. `serve` takes the service and the request and answers: one of the
// pipelines above, or the area's own handler. The handler holds its copy of the service; copies of a
// service share its composition. The route's operation is described from the same declaration: its
// path and its pipeline's records give the parameters, the body and the answer; a handler of its own
// lists what it reads and answers after it (openapi::io).
class RouteGroup {
public:
  RouteGroup(Router& router, std::vector<DescribedOperation>& described, bool internal, bool needs_token = true)
      : router_(&router), described_(&described), internal_(internal), needs_token_(needs_token) {}

  template <class Service, class Serve, class... Declared>
  void get(std::string_view path, const Operation& operation, Service service, Serve serve,
           const Declared&... declared) {
    add(Method::Get, path, operation, std::move(service), serve, declared...);
  }
  template <class Service, class Serve, class... Declared>
  void post(std::string_view path, const Operation& operation, Service service, Serve serve,
            const Declared&... declared) {
    add(Method::Post, path, operation, std::move(service), serve, declared...);
  }
  template <class Service, class Serve, class... Declared>
  void del(std::string_view path, const Operation& operation, Service service, Serve serve,
           const Declared&... declared) {
    add(Method::Delete, path, operation, std::move(service), serve, declared...);
  }

private:
  template <class Service, class Serve, class... Declared>
  void add(Method method, std::string_view path, const Operation& operation, Service service, Serve serve,
           const Declared&... declared) {
    static_assert(openapi::ServeShape<Serve>::known || sizeof...(Declared) > 0,
                  "a handler of its own declares what it reads and answers");
    router_->route(
        method, path, [service = std::move(service), serve](Request& request) { return serve(service, request); },
        operation.id);
    described_->push_back(
        openapi::describe<Service, Serve>(internal_, needs_token_, method, path, operation, declared...));
  }

  Router* router_;
  std::vector<DescribedOperation>* described_;
  bool internal_;
  bool needs_token_;
};

// The route groups as the area files add to them.
struct RouteTable {
  explicit RouteTable(RouteGroups& groups)
      : unauthenticated(groups.unauthenticated, groups.described, false, false),
        main(groups.main, groups.described, false), project(groups.project, groups.described, false),
        internal(groups.internal, groups.described, true), unrouted_(&groups.unrouted) {}

  // Keeps a service that no route serves with the others.
  template <class Service> void keep(Service service) {
    unrouted_->push_back(std::make_shared<const Service>(std::move(service)));
  }

  RouteGroup unauthenticated;
  RouteGroup main;
  RouteGroup project;
  RouteGroup internal;

private:
  std::vector<std::shared_ptr<const void>>* unrouted_;
};

} // namespace qx::apiserver::handlers
