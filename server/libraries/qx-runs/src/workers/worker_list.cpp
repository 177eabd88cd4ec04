// The page of workers of every project the caller holds a grant on.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/functions/function_lookup.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/queries/daos/workers.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/runs/workers/worker_services.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

// Answers one page of workers. The caller's visible projects are resolved first, because they
// become the condition on project_id under which the rows are read. The request's list parameters
// are then built into a query, the rows are read with both, and each row is copied field by field
// into the Worker the API returns. The shared list response builder receives the page together
// with a function that gives any worker's cursor text.
Worker worker_from_row(const records::WorkerDBWithNames& row) {
  return Worker{.id = row.id,
                .project_id = row.project_id,
                .collection_id = row.collection_id,
                .execution_id = row.execution_id,
                .transaction_id = row.transaction_id,
                .physical_function_run_id = row.physical_function_run_id,
                .function_version_id = row.function_version_id,
                .message_status = row.message_status,
                .started_on = row.started_on,
                .ended_on = row.ended_on,
                .status = row.status,
                .logical_function_run_id = row.logical_function_run_id,
                .collection = row.collection,
                .execution = row.execution,
                .function = row.function,
                .worker_type = row.worker_type,
                .function_version_patch_id = row.function_version_patch_id,
                .project = row.project};
}

} // namespace qx::runs

namespace qx::runs {

namespace asio = boost::asio;

namespace {

// The value of a worker in the column the page is ordered by, as its cursor carries it.
std::string worker_cursor_text(const runs::Worker& row, std::string_view column) {
  std::optional<std::string> text;
  // Fields are matched by their described name, so an ordering column needs a Worker field of
  // exactly that name: "started_on" yields the start time's text.
  boost::mp11::mp_for_each<boost::describe::describe_members<runs::Worker, boost::describe::mod_public>>(
      [&](auto member) {
        // The walk over the members cannot stop early, so once a text is found the remaining
        // members are skipped here.
        if (!text && column == member.name)
          text = objects::detail::cursor_value_text(row.*member.pointer);
      });
  // Without a text from the ordering column, the worker's id stands in, so a cursor can still be
  // formed.
  return text ? std::move(*text) : std::string(row.id.text());
}

asio::awaitable<Result<objects::ListResponse<runs::Worker>>> list_workers(WorkerListService::Ctx& ctx) {
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  const objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::worker_list_definition));
  // The project condition travels beside the query, not inside it, so it holds whatever filters
  // the request carries.
  const std::vector<objects::ListCondition> own = authz::visible_projects_condition(visible, "project_id");
  QX_CO_TRY(auto rows, co_await queries::worker_list_page(*ctx.connection, query, own));
  std::vector<runs::Worker> page;
  page.reserve(rows.size());
  for (const records::WorkerDBWithNames& row : rows)
    page.push_back(runs::worker_from_row(row));
  co_return functions::function_lookup::function_list_response<runs::Worker>(params, query, std::move(page),
                                                                             worker_cursor_text);
}

} // namespace

WorkerListService worker_list_service(std::shared_ptr<database::ServingPool> pool,
                                      std::shared_ptr<authz::SqlRbacSource> rbac) {
  return WorkerListService(std::move(pool), std::move(rbac), list_workers);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::WorkerListService);
