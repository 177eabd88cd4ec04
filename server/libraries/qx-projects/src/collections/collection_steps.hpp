#pragma once
// The steps that the collection writes share: the read-back, the second authorization of connected
// collections and the work that must not be cut short by the request's end.

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qx/authz/rbac/layers.hpp"
#include "qx/error.hpp"
#include "qx/projects/collection_services.hpp"

namespace qx::projects::collection_steps {

using Db = tower::ApiConnection;

// Source and destination collections carry a connection, so changing them also takes manage rights.
template <class Ctx>
asio::awaitable<Result<void>> require_manage_when_connected(Ctx& ctx, objects::CollectionType type) {
  if (type == objects::CollectionType::DataFactory)
    co_return Result<void>{};
  co_return co_await authz::require_step(ctx, authz::requirements::ManageProject, authz::project_scope(ctx.project_id));
}

// The collection as the request's own transaction sees it, with its names.
asio::awaitable<Result<records::CollectionRead>> read_back_collection(Db& db, const objects::CollectionId& id);

// Runs the work to its end even when the request is cancelled or its client has gone: once the
// connection store has been changed, the catalog write and its undo must not be dropped half-way.
template <class T> asio::awaitable<T> run_to_end(asio::awaitable<T> work) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(executor, std::move(work),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

} // namespace qx::projects::collection_steps

namespace qx::projects {

// Instantiated once, in the source file of each service.
template <class Plan, class Write, class Data, AfterPlan after>
PlanThenWriteService<Plan, Write, Data, after>::PlanThenWriteService(Plan plan, Write write,
                                                                     bridge::BridgeProviderHandle bridge, Finish finish)
    : plan_(std::move(plan)), write_(std::move(write)), bridge_(std::move(bridge)), finish_(finish) {}

template <class Plan, class Write, class Data, AfterPlan after>
asio::awaitable<Result<typename PlanThenWriteService<Plan, Write, Data, after>::Response>>
PlanThenWriteService<Plan, Write, Data, after>::call(Request request) const {
  records::RequestContext context = request.request.context;
  const objects::ProjectId project_id = request.project_id;
  QX_CO_TRY(auto planned, co_await plan_.call(std::move(request)));
  auto finishing = finish_(write_, bridge_, std::move(context), project_id, std::move(planned.data));
  if constexpr (after == AfterPlan::RunsToEnd)
    co_return co_await collection_steps::run_to_end(std::move(finishing));
  else
    co_return co_await std::move(finishing);
}

} // namespace qx::projects

namespace qx::projects::collection_steps {

// The log of the collection services' compensations.
void log_store_warning(std::string_view message, const QxError& error);

} // namespace qx::projects::collection_steps
