#pragma once
// The agent store's routes, one file per family of records. Every route is declared once: method,
// path, operation id with its tag and summary, the service and the handler's pipeline.

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include "qx/apiserver/route_binder.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qz/aiagent/body_reading.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/store_services.hpp"

namespace qz::aiagent::routes {

namespace handlers = qx::apiserver::handlers;
using handlers::RouteGroup;

// The tag of every agent-store operation in the API description.
inline constexpr std::string_view store_tag = "AI Agent Store";

// The list parameters of the request's query string as the store reads them, a refusal answered 400
// in plain text.
std::expected<qx::objects::ListParams, qx::apiserver::Response>
list_query_extract(const qx::apiserver::Request& request);

template <class T> struct IsFlag : std::false_type {};
template <qx::objects::FixedString N> struct IsFlag<Flag<N>> : std::true_type {};

// The path record. A flag's segment must be exactly "true" or "false" and is checked first, the
// refusal naming the member, the segment and bool; every other member as the framework reads it.
template <class Path> std::expected<Path, qx::apiserver::Response> store_path(const qx::apiserver::Request& request) {
  namespace dxo = qx::objects::dxo;
  if constexpr (std::is_same_v<Path, std::monostate>) {
    return Path{};
  } else {
    if (const auto& refusal = request.params.refusal())
      return std::unexpected(qx::apiserver::rejection(400, *refusal, "FailedToDeserializePathParams"));
    std::optional<qx::apiserver::Response> refused;
    boost::mp11::mp_for_each<dxo::members_of<Path>>([&](auto member) {
      using D = decltype(member);
      if constexpr (IsFlag<dxo::member_type<Path, D>>::value) {
        const auto segment = request.params.get(dxo::key_of<D>());
        if (!refused && segment && !parse_bool_word(*segment))
          refused = qx::apiserver::rejection(
              400,
              fmt::format("Invalid URL: Cannot parse `{}` with value `{}` to a `bool`", dxo::key_of<D>(), *segment),
              "FailedToDeserializePathParams");
      }
    });
    if (refused)
      return std::unexpected(std::move(*refused));
    return qx::apiserver::path_extract<Path>(request);
  }
}

// A body record from its text, within the store's nesting limit.
template <class T> std::expected<T, qx::apiserver::JsonReadError> read_store_body(std::string_view body) {
  auto tree = qx::objects::dxo::parse_json(body, document_depth);
  if (!tree)
    return std::unexpected(qx::apiserver::JsonReadError{tree.error().syntax, tree.error().detail()});
  auto value = qx::objects::dxo::read<T>(*tree);
  if (!value)
    return std::unexpected(qx::apiserver::JsonReadError{value.error().syntax, value.error().detail()});
  return std::move(*value);
}

// A read or a delete: the caller, then the path record.
template <template <class> class Form, class Path, qx::apiserver::Responder kind> struct StorePathOnly {
  template <class Service>
  boost::asio::awaitable<qx::apiserver::Response> operator()(Service service, qx::apiserver::Request& request) const {
    QX_CO_TAKE(auto caller, handlers::caller_of<Service>(request));
    QX_CO_TAKE(auto path, store_path<Path>(request));
    auto call = handlers::service_request<Service>(caller, Form<Path>{caller.context, std::move(path)});
    auto served = co_await service.call(std::move(call));
    co_return handlers::service_answer(std::move(served), kind);
  }
};

// A create or an update: the caller, the path record, then the JSON body (none when the body is
// std::monostate).
template <template <class, class> class Form, class Path, class Body, qx::apiserver::Responder kind>
struct StoreWithBody {
  template <class Service>
  boost::asio::awaitable<qx::apiserver::Response> operator()(Service service, qx::apiserver::Request& request) const {
    QX_CO_TAKE(auto caller, handlers::caller_of<Service>(request));
    QX_CO_TAKE(auto path, store_path<Path>(request));
    if constexpr (std::is_same_v<Body, std::monostate>) {
      auto call = handlers::service_request<Service>(caller, Form<Path, Body>{caller.context, std::move(path), {}});
      auto served = co_await service.call(std::move(call));
      co_return handlers::service_answer(std::move(served), kind);
    } else {
      auto text = co_await qx::apiserver::json_body(request);
      QX_CO_TAKE(auto body, qx::apiserver::json_decode_with<Body>(std::move(text), read_store_body<Body>));
      auto call = handlers::service_request<Service>(
          caller, Form<Path, Body>{caller.context, std::move(path), std::move(body)});
      auto served = co_await service.call(std::move(call));
      co_return handlers::service_answer(std::move(served), kind);
    }
  }
};

using qx::apiserver::Responder;
template <class Path = std::monostate>
inline constexpr StorePathOnly<records::ReadRequest, Path, Responder::Get> read{};
template <class Path> inline constexpr StorePathOnly<records::DeleteRequest, Path, Responder::Delete> remove{};
// A delete that answers what it removed, as a read does.
template <class Path> inline constexpr StorePathOnly<records::DeleteRequest, Path, Responder::Get> take{};
template <class Path = std::monostate, class Body = std::monostate>
inline constexpr StoreWithBody<records::CreateRequest, Path, Body, Responder::Create> create{};
template <class Path = std::monostate, class Body = std::monostate>
inline constexpr StoreWithBody<records::UpdateRequest, Path, Body, Responder::Update> update{};

// A list: the caller, the path record, then the list parameters of the query string.
template <class Path = std::monostate> struct StoreList {
  template <class Service>
  boost::asio::awaitable<qx::apiserver::Response> operator()(Service service, qx::apiserver::Request& request) const {
    QX_CO_TAKE(auto caller, handlers::caller_of<Service>(request));
    QX_CO_TAKE(auto path, store_path<Path>(request));
    QX_CO_TAKE(auto params, list_query_extract(request));
    auto call = handlers::service_request<Service>(
        caller, qx::records::ListRequest<Path>{caller.context, std::move(path), std::move(params)});
    auto served = co_await service.call(std::move(call));
    co_return handlers::service_answer(std::move(served), qx::apiserver::Responder::List);
  }
};
template <class Path = std::monostate> inline constexpr StoreList<Path> list{};

// Completes the described store operations where the records' types do not say it all.
void complete_descriptions(std::vector<qx::apiserver::DescribedOperation>& described);

void thread_routes(RouteGroup& routes, const AgentStoreServices& s);
void session_routes(RouteGroup& routes, const AgentStoreServices& s);
void event_routes(RouteGroup& routes, const AgentStoreServices& s);
void history_routes(RouteGroup& routes, const AgentStoreServices& s);
void connection_routes(RouteGroup& routes, const AgentStoreServices& s);
void registry_routes(RouteGroup& routes, const AgentStoreServices& s);

} // namespace qz::aiagent::routes

namespace qx::apiserver::openapi {
template <class P> struct ServeShape<qz::aiagent::routes::StoreList<P>> : ServeShape<handlers::List<P>> {};
template <template <class> class Form, class P, Responder kind>
struct ServeShape<qz::aiagent::routes::StorePathOnly<Form, P, kind>> : ServeShape<handlers::PathOnly<Form, P, kind>> {};
template <template <class, class> class Form, class P, class B, Responder kind>
struct ServeShape<qz::aiagent::routes::StoreWithBody<Form, P, B, kind>>
    : ServeShape<handlers::WithBody<Form, P, B, kind>> {};
} // namespace qx::apiserver::openapi
