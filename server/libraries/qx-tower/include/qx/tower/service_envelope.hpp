#pragma once
// The body of a service's envelope (`ContextService::call`). Only the file that defines a service
// includes it, and instantiates the service's envelope there, once, beside its steps:
//
//   QX_SERVICE_ENVELOPE(qx::functions::FunctionDeleteService);
//
// Every other file (the handlers, the tests) sees the declaration alone and calls that one copy, so the
// envelope is compiled once per service and not in every file that calls it. A service whose envelope
// is not instantiated fails at link time, naming `call`.

#include "qx/tower/default_services.hpp"

namespace qx::tower {

template <class R, class T, class... P, class Database, class Scope>
asio::awaitable<Result<typename ContextService<R, T, ProvideService<P...>, Database, Scope>::Response>>
ContextService<R, T, ProvideService<P...>, Database, Scope>::call(Request request) const {
  std::shared_ptr<const ProvidingService> service = providing_;
  Result<void> outcome;
  std::optional<std::pair<T, ReqCtx>> done;
  {
    // Everything the steps leave in the context, the open transaction included, is dropped at the
    // end of this block, before the request's log event; a transaction dropped open is rolled back.
    // It starts with the request, an empty ReqCtx (ctx_insert_req_ctx), the project and the provided
    // values; the database layer puts the connection in. A step without a result returns the unit
    // value as any other, so no unit value is kept for it (ctx_insert_marker).
    Ctx ctx{{}, scope_part(request), inner_request(request), ReqCtx{}, service->provided};
    Running running{service.get(), &ctx, std::nullopt};
    outcome = co_await detail::run_envelope(envelope_run(*service, ctx, running));
    done = std::move(running.done);
  }
  if (!outcome) {
    detail::log_service_failure(outcome.error());
    co_return std::unexpected(std::move(outcome).error());
  }
  detail::log_service_success();
  co_return records::ctx_response(std::move(done->first), std::move(done->second)); // ctx_response_new
}

} // namespace qx::tower

#define QX_SERVICE_ENVELOPE(Service)                                                                                   \
  template ::boost::asio::awaitable<::qx::Result<Service::Response>> Service::call(Service::Request) const
