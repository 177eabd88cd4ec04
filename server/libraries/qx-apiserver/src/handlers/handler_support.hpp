#pragma once
// What the area handler files share. Each handler takes its inputs from the request in a fixed order
// (the caller's context, the resolved project, the path, the query, the body), calls its service once
// and answers through its responder kind; the first input that cannot be taken is the answer.

#include <expected>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/error_status.hpp"
#include "qx/apiserver/extractors.hpp"
#include "qx/apiserver/http.hpp"
#include "qx/apiserver/responses.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/params.hpp"

namespace qx::apiserver::handlers {

namespace asio = boost::asio;
namespace dxo = objects::dxo;

template <class Area> using AreaHandle = std::shared_ptr<const Area>;

// A service's outcome: its CtxResponse in the responder kind's status, or its error's answer. Handlers
// await the service themselves and answer through this plain function: a coroutine here would be
// compiled once more for every service.
template <class Outcome> Response service_answer(Outcome outcome, Responder kind) {
  if (!outcome)
    return error_response(std::move(outcome).error());
  return json_success(kind, objects::dxo::to_json_text(*outcome));
}

// The inputs of a project's route, in the order they are taken: the caller's context, the project
// the project layer resolved, the path record.
template <class Path> struct ScopedInputs {
  dxo::RequestContext context;
  objects::ProjectId project;
  Path path;
};

template <class Path> std::expected<ScopedInputs<Path>, Response> scoped_inputs(const Request& request) {
  auto context = QX_TRY(request_context_extract(request));
  auto project = QX_TRY(project_id_extract(request));
  auto path = QX_TRY(path_extract<Path>(request));
  return ScopedInputs<Path>{std::move(context), std::move(project), std::move(path)};
}

// A read of the caller's own context only. `area` keeps `service` alive until the call ends.
template <class Area, class Service>
asio::awaitable<Response> context_read([[maybe_unused]] AreaHandle<Area> area, const Service& service,
                                       Request request) {
  auto context = request_context_extract(request);
  if (!context)
    co_return std::move(context).error();
  dxo::ReadRequest<> read{*context, {}};
  auto served = co_await service.call(std::move(read));
  co_return service_answer(std::move(served), Responder::Get);
}

// The list parameters of the whole query string, or 400.
std::expected<objects::ListParams, Response> list_params_extract(const Request& request);

// The caller's context, then the path record, or the first input's rejection.
template <class Path> struct PathInputs {
  dxo::RequestContext context;
  Path path;
};

template <class Path> std::expected<PathInputs<Path>, Response> path_inputs(const Request& request) {
  auto context = request_context_extract(request);
  if (!context)
    return std::unexpected(std::move(context).error());
  if constexpr (std::is_same_v<Path, std::monostate>) {
    return PathInputs<Path>{std::move(*context), {}};
  } else {
    auto path = path_extract<Path>(request);
    if (!path)
      return std::unexpected(std::move(path).error());
    return PathInputs<Path>{std::move(*context), std::move(*path)};
  }
}

// The calls of an entity the caller manages through the area's services: each takes the caller's
// context, then the path record, then the JSON body, and calls the area's `service` once.
// Requests are named before the co_await: this compiler mishandles temporaries inside one.
// A list takes the caller's context, then the path record (when the list is of something the path
// names), then the list parameters.
template <class Path = std::monostate, class Area, class Service>
asio::awaitable<Response> list_call(AreaHandle<Area> area, Service Area::*service, Request request) {
  auto in = path_inputs<Path>(request);
  if (!in)
    co_return std::move(in).error();
  auto params = list_params_extract(request);
  if (!params)
    co_return std::move(params).error();
  dxo::ListRequest<Path> list{std::move(in->context), std::move(in->path), std::move(*params)};
  auto served = co_await ((*area).*service).call(std::move(list));
  co_return service_answer(std::move(served), Responder::List);
}

template <class Path, class Area, class Service>
asio::awaitable<Response> read_call(AreaHandle<Area> area, Service Area::*service, Request request) {
  auto in = path_inputs<Path>(request);
  if (!in)
    co_return std::move(in).error();
  dxo::ReadRequest<Path> read{in->context, std::move(in->path)};
  auto served = co_await ((*area).*service).call(std::move(read));
  co_return service_answer(std::move(served), Responder::Get);
}

template <class Body, class Path = std::monostate, class Area, class Service>
asio::awaitable<Response> create_call(AreaHandle<Area> area, Service Area::*service, Request request) {
  auto in = path_inputs<Path>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<Body>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::CreateRequest<Path, Body> create{in->context, std::move(in->path), std::move(*body)};
  auto served = co_await ((*area).*service).call(std::move(create));
  co_return service_answer(std::move(served), Responder::Create);
}

template <class Path, class Body, class Area, class Service>
asio::awaitable<Response> update_call(AreaHandle<Area> area, Service Area::*service, Request request) {
  auto in = path_inputs<Path>(request);
  if (!in)
    co_return std::move(in).error();
  auto body_text = co_await json_body(request);
  auto body = json_decode<Body>(std::move(body_text));
  if (!body)
    co_return json_rejection_to_error_status(std::move(body).error());
  dxo::UpdateRequest<Path, Body> update{in->context, std::move(in->path), std::move(*body)};
  auto served = co_await ((*area).*service).call(std::move(update));
  co_return service_answer(std::move(served), Responder::Update);
}

template <class Path, class Area, class Service>
asio::awaitable<Response> delete_call(AreaHandle<Area> area, Service Area::*service, Request request) {
  auto in = path_inputs<Path>(request);
  if (!in)
    co_return std::move(in).error();
  dxo::DeleteRequest<Path> remove{in->context, std::move(in->path)};
  auto served = co_await ((*area).*service).call(std::move(remove));
  co_return service_answer(std::move(served), Responder::Delete);
}

} // namespace qx::apiserver::handlers
