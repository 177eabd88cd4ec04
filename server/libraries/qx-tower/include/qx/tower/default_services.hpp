#pragma once
// The envelope of a service. A service is one coroutine that runs its steps in order on the
// request's HandlerCtx; the envelope around it, fixed by the service's type, is, outermost first:
//
//   ContextService      the request and an empty ReqCtx in; CtxResponse or the logged QxError out
//   ProvideService      values given once at start-up, shared by every request
//   ConnectionService   a read-only transaction, never committed: services that read or plan
//   | TransactionService  a transaction committed when every step succeeded, then the
//                         post-commit actions in order: services that write
//   ProjectScopeService the transaction scoped to the request's project (ScopedRequest in)
//   | SystemScopeService  the transaction sees every project
//
// A service is declared by one line naming its layers, for example
//
//   using FunctionDeleteService = ContextService<DeleteRequest<FunctionParam>, std::monostate,
//       ProvideService<SqlRbacSource, SchedulerNotify>, TransactionService, ProjectScopeService>;
//
// and built once at start-up from its pools, its provided values and its steps:
//
//   asio::awaitable<Result<std::monostate>> delete_function(FunctionDeleteService::Ctx& ctx) {
//     QX_CO_CHECK(co_await authz::require_step(ctx, requirements::DevelopProject, project_scope(ctx.project_id)));
//     ...                                                   // one named step after the other
//     wake_scheduler_naming_no_run_after_commit(ctx.post_commit, ctx.provided_handle<SchedulerNotify>());
//     co_return std::monostate{};
//   }
//   FunctionDeleteService service(pool, rbac, notify, delete_function);
//
// The steps find everything the envelope gives as members of the HandlerCtx; whatever it does not
// give they cannot name.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/tower/ctx_service.hpp"
#include "qx/tower/errors.hpp"
#include "qx/tower/handler_ctx.hpp"
#include "qx/tower/post_commit.hpp"
#include "qx/tower/project_scope.hpp"

namespace qx::tower {

namespace detail {
// The one log event of a finished request, under "qx_tower::default_services".
void log_service_failure(const QxError& error);
void log_service_success();

// Begins the request's transaction: on the read-only pool for ConnectionService (CannotGetConnection
// on failure), on the read-write pool for TransactionService (CannotBeginTransaction).
asio::awaitable<Result<database::PgTransaction>> begin_request_read(const database::ServingPool& pool);
asio::awaitable<Result<database::PgTransaction>> begin_request_write(const database::ServingPool& pool);
// Begins the request's transaction together with its scope, in one round trip: the failures are those
// of beginning it (above) and of applying the scope (apply_project_scope, apply_system_scope).
// `project` scopes it to that project, none lets it see every project.
asio::awaitable<Result<database::PgTransaction>> begin_request_scoped(const database::ServingPool& pool, bool write,
                                                                      const objects::ProjectId* project);

// Commits, then runs the actions in order. Once begun it runs to its end even when the request is
// cancelled or its client has gone, so a committed write never loses its actions.
asio::awaitable<Result<void>> commit_then_run_actions(database::PgTransaction transaction, PostCommitActions actions);

// A request keeps the time it was admitted at. A write that reaches the writer after another write
// ended (this process's writes take their turns on one connection) may have been admitted before that
// one stamped its rows: it would read the catalog as it was before them and file its own rows behind
// them. Such a write takes its time anew once it holds the writer; any other keeps its own.
objects::UtcDateTime write_time(objects::UtcDateTime admitted);
// A write's steps are done: every time it stamped is earlier than what this notes.
void note_write_done();

template <class R>
concept CarriesRequestContext = requires(R& request) {
  { request.context } -> std::same_as<records::RequestContext&>;
};

// The database layer of an envelope.
enum class EnvelopeDatabase { None, Read, Write };

// One request's run through the layers of its envelope, with what the layers need of the service
// type-erased, so that the layers' coroutine is compiled once rather than once per service.
struct EnvelopeRun {
  EnvelopeDatabase database = EnvelopeDatabase::None;
  const database::ServingPool* pool = nullptr;
  // The project that scopes the transaction; null for a system service.
  const objects::ProjectId* project = nullptr;
  // Where the request's connection goes; null without a database.
  ConnectionHolder* connection = nullptr;
  // The actions a writing service queued; null for the others.
  PostCommitActions* post_commit = nullptr;
  // The request's time, taken anew by a write when needed (write_time); null when it has none.
  objects::UtcDateTime* request_time = nullptr;
  // The service's steps: runs them and keeps their data where the service finds it.
  void* steps_state = nullptr;
  asio::awaitable<Result<void>> (*steps)(void* steps_state) = nullptr;
};

// Acquires the connection or begins the transaction with its scope, runs the steps, and for a write
// commits and then runs the post-commit actions. Defined once, in default_services.cpp.
asio::awaitable<Result<void>> run_envelope(EnvelopeRun run);
} // namespace detail

template <class R, class T, class Provide = ProvideService<>, class Database = NoDatabase, class Scope = NoScope>
class ContextService;

template <class R, class T, class... P, class Database, class Scope>
class ContextService<R, T, ProvideService<P...>, Database, Scope> {
  static constexpr bool has_database = !std::is_same_v<Database, NoDatabase>;
  static constexpr bool project_scoped = std::is_same_v<Scope, ProjectScopeService>;
  static_assert(std::is_same_v<Database, NoDatabase> || std::is_same_v<Database, ConnectionService> ||
                std::is_same_v<Database, TransactionService>);
  static_assert(has_database ? (project_scoped || std::is_same_v<Scope, SystemScopeService>)
                             : std::is_same_v<Scope, NoScope>,
                "a service with a database layer has exactly one scope layer, one without has none");

public:
  using Ctx = HandlerCtx<R, ProvideService<P...>, Database, Scope>;
  // What the handler passes: the request, paired with its resolved project for a project's service.
  using Request = std::conditional_t<project_scoped, ScopedRequest<R>, R>;
  using Response = CtxResponse<T>;
  // The service's pipeline: its steps, in the order they run, as one coroutine over the context,
  // answering the response's data. A step is a plain call in it, reading its inputs from the
  // context's members and giving its output as its result, so no layer is built around a step
  // (from_fn).
  using PipelineService = std::move_only_function<asio::awaitable<Result<T>>(Ctx&) const>;
  // What a service's factory builds at start-up and its service object holds.
  using BoxedPipeline = PipelineService;

  ContextService(std::shared_ptr<database::ServingPool> pool, std::shared_ptr<P>... provided,
                 PipelineService pipeline) requires has_database
      : providing_(std::make_shared<const ProvidingService>(std::move(pool), std::tuple(std::move(provided)...),
                                                            std::move(pipeline))) {}

  explicit ContextService(std::shared_ptr<P>... provided, PipelineService pipeline) requires(!has_database)
      : providing_(std::make_shared<const ProvidingService>(nullptr, std::tuple(std::move(provided)...),
                                                            std::move(pipeline))) {}

  // Runs one request. Copies of a service share its service object; a call holds it until it ends.
  // The body is in service_envelope.hpp, compiled once in the file that defines the service.
  // A service is always ready: a request waits for its connection inside the call, so there is no
  // readiness to wait for before it (poll_ready).
  asio::awaitable<Result<Response>> call(Request request) const;

private:
  // The service object of the operation: its pipeline with the pool and the values it provides to
  // every request, built once at start-up.
  struct ProvidingService {
    std::shared_ptr<database::ServingPool> pool;
    std::tuple<std::shared_ptr<P>...> provided;
    BoxedPipeline pipeline;
  };
  // One call's context and, once its steps succeeded, their data and the messages they reported.
  struct Running {
    const ProvidingService* service;
    Ctx* ctx;
    std::optional<std::pair<T, ReqCtx>> done;
  };

  // The project of a project's service, for its steps (ctx_insert_scope_project_id).
  static auto scope_part(const Request& request) {
    if constexpr (project_scoped)
      return detail::ScopePart<Scope>{request.project_id};
    else
      return detail::ScopePart<Scope>{};
  }
  // The request the steps read (ctx_insert_request).
  static R&& inner_request(Request& request) {
    if constexpr (project_scoped)
      return std::move(request.request);
    else
      return std::move(request);
  }

  static asio::awaitable<Result<void>> run_steps(void* state) {
    Running& running = *static_cast<Running*>(state);
    // The response's data is the pipeline's result, so it cannot be missing after a success
    // (ctx_take_service_output, and ctx_take_unit for a unit response): there is no missing-output
    // error to hand on (result_or_from_handler_error).
    QX_CO_TRY(auto data, co_await running.service->pipeline(*running.ctx));
    // The pipeline's end (PipelineEnd): the context never left the envelope, so only the data and
    // the messages the steps reported come back, taken out of it (ctx_take_req_ctx).
    running.done.emplace(std::move(data), std::move(running.ctx->req_ctx));
    co_return Result<void>{};
  }

  static detail::EnvelopeRun envelope_run(const ProvidingService& service, Ctx& ctx, Running& running) {
    detail::EnvelopeRun run;
    run.steps_state = &running;
    run.steps = &run_steps;
    if constexpr (has_database) {
      run.pool = service.pool.get();
      run.connection = &ctx.connection;
      if constexpr (std::is_same_v<Database, TransactionService>) {
        run.database = detail::EnvelopeDatabase::Write;
        run.post_commit = &ctx.post_commit;
        if constexpr (detail::CarriesRequestContext<R>)
          run.request_time = &ctx.request.context.time;
      } else {
        run.database = detail::EnvelopeDatabase::Read;
      }
      if constexpr (project_scoped)
        run.project = &ctx.project_id;
    }
    return run;
  }

  std::shared_ptr<const ProvidingService> providing_;
};

} // namespace qx::tower
