#pragma once
// The agent store's routes, one file per family of records. Every route is declared once: method,
// path, operation id with its tag and summary, the service and the handler's pipeline.

#include "qx/apiserver/route_binder.hpp"
#include "qz/aiagent/body_reading.hpp"
#include "qz/aiagent/store_services.hpp"

namespace qz::aiagent::routes {

namespace handlers = qx::apiserver::handlers;
using handlers::RouteGroup;

// The tag of every agent-store operation in the API description.
inline constexpr std::string_view store_tag = "AI Agent Store";

// The list parameters of a query string: "len" (an unsigned decimal, 50 when absent), "filter" or
// its alias "search" (repeatable), "order_by" or "order-by", "previous", "next" and "pagination_id"
// (an empty value counts as absent); other keys are ignored. A refusal names the member it concerns.
std::expected<qx::objects::ListParams, std::string> read_list_query(std::string_view query);
// The same from the request, a refusal answered 400 in plain text.
std::expected<qx::objects::ListParams, qx::apiserver::Response>
list_query_extract(const qx::apiserver::Request& request);

// A list: the caller, the path record, then the list parameters of the query string.
template <class Path = std::monostate> struct StoreList {
  template <class Service>
  boost::asio::awaitable<qx::apiserver::Response> operator()(Service service, qx::apiserver::Request& request) const {
    QX_CO_TAKE(auto caller, handlers::caller_of<Service>(request));
    QX_CO_TAKE(auto path, handlers::path_input<Path>(request));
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
} // namespace qx::apiserver::openapi
