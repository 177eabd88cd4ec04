#include "qx/functions/worker_layer.hpp"

#include <span>
#include <string_view>

#include <spdlog/spdlog.h>

#include "qx/common/logging.hpp"
#include "qx/functions/error_codes.hpp"
#include "qx/records/cron_trigger_config.hpp"
#include "qx/records/function_bodies.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
using objects::WorkerStatus;
using Db = queries::CatalogConnection;

spdlog::logger& layer_log() {
  static spdlog::logger& logger = common::log_target("qx_services::function::layers::register");
  return logger;
}

bool stoppable(WorkerStatus status) {
  return status == WorkerStatus::Scheduled || status == WorkerStatus::Requested || status == WorkerStatus::Running;
}

// The refusal keeps the code and domain the check has always answered with.
QxError multiple_workers() {
  return QxError::from_located_error(
      InlineError::at(ApiError::InputError, "Multiple workers are not supported.", codes::multiple_workers));
}

Result<records::WorkerDB> build_worker(records::WorkerDBBuilder builder, objects::WorkerType type,
                                       std::optional<objects::WorkerConfig> config) {
  builder.set(&records::WorkerDB::worker_type, type);
  builder.set(&records::WorkerDB::worker_config, std::move(config));
  return builder.build();
}

// A cron trigger's schedule is judged when it is stored: one that no worker can follow would end the
// trigger silently at its first minute. The text itself is stored as it came.
Result<void> check_cron_schedule(const records::WorkerDB& row) {
  if (row.worker_type != objects::WorkerType::CronTrigger)
    return {};
  auto checked = records::check_cron_trigger_config(row.worker_config ? row.worker_config->view() : std::string_view());
  if (checked)
    return {};
  return fail(records::RegisterFunctionError{records::RegisterFunctionError::Kind::InvalidCronTriggerConfig,
                                             std::move(checked.error().member),
                                             std::move(checked.error().reason),
                                             {},
                                             {}});
}
} // namespace

asio::awaitable<Result<std::uint64_t>>
stop_previous_workers(Db& db, const std::optional<objects::FunctionVersionId>& previous) {
  if (!previous)
    co_return std::uint64_t{0};
  QX_CO_TRY(auto found, co_await queries::workers_of_function_version(db, *previous));
  std::vector<objects::WorkerId> ids;
  for (const records::WorkerDB& worker : found) {
    if (stoppable(worker.status)) {
      layer_log().debug("Stopping worker {} with status {}", worker.id.text(), worker.status);
      ids.push_back(worker.id);
    } else {
      layer_log().debug("Ignoring stop of worker {}, as it is already in status {}", worker.id.text(), worker.status);
    }
  }
  QX_CO_TRY(auto updated, co_await queries::set_workers_status(db, ids, WorkerStatus::StopScheduled));
  layer_log().debug("Set stopped status in {} workers for function version {}.", updated, previous->text());
  co_return updated;
}

records::WorkerDBBuilder seed_worker_builder(const records::FunctionDB& stored) {
  records::WorkerDBBuilder builder;
  builder.set(&records::WorkerDB::collection_id, stored.collection_id);
  builder.set(&records::WorkerDB::function_version_id, stored.id);
  builder.set(&records::WorkerDB::worker_enabled, stored.enabled);
  return builder;
}

records::WorkerDBBuilder with_worker_project(records::WorkerDBBuilder builder, const objects::ProjectId& project) {
  builder.set(&records::WorkerDB::project_id, project);
  return builder;
}

asio::awaitable<Result<std::vector<records::WorkerDB>>>
new_workers(Db& db, const std::optional<objects::FunctionVersionId>& previous, const records::WorkerDBBuilder& builder,
            const RequestedWorkers& requested) {
  std::vector<records::WorkerDB> rows;
  if (requested) {
    if (requested->size() > 1) {
      layer_log().error("Multiple workers specified. This is not supported.");
      co_return fail(multiple_workers());
    }
    if (requested->empty()) {
      layer_log().debug("No workers specified.");
    } else {
      const auto& [kind, config] = *requested->begin();
      const auto type = objects::from_code<objects::WorkerType>(objects::code(kind));
      QX_CO_TRY(auto row, build_worker(builder, *type, config));
      QX_CO_CHECK(check_cron_schedule(row));
      layer_log().debug("function.register: new worker created worker_type={}", kind);
      rows.push_back(std::move(row));
    }
  } else if (previous) {
    // Every trigger worker of the previous version gets a successor, whatever its status. A function
    // runner belongs to the one run it was made for: a copy would never be started.
    QX_CO_TRY(auto found, co_await queries::workers_of_function_version(db, *previous));
    for (const records::WorkerDB& worker : found) {
      if (worker.worker_type == objects::WorkerType::FunctionRunner)
        continue;
      QX_CO_TRY(auto row, build_worker(builder, worker.worker_type, worker.worker_config));
      // A schedule stored before it was judged is judged when its function is to run again; a
      // disabled successor is left as it is, so that a broken trigger can always be switched off.
      if (row.worker_enabled)
        QX_CO_CHECK(check_cron_schedule(row));
      rows.push_back(std::move(row));
    }
  }
  layer_log().debug("Created {} new workers.", rows.size());
  co_return rows;
}

asio::awaitable<Result<std::uint64_t>> insert_workers(Db& db, const std::vector<records::WorkerDB>& rows) {
  co_return co_await queries::insert_worker_rows(db, rows);
}

asio::awaitable<Result<objects::FunctionVersionId>>
worker_layer(Db& db, const std::optional<objects::FunctionVersionId>& previous, const records::FunctionDB& stored,
             const objects::ProjectId& project, const RequestedWorkers& requested) {
  QX_CO_CHECK(co_await stop_previous_workers(db, previous));
  const records::WorkerDBBuilder builder = with_worker_project(seed_worker_builder(stored), project);
  QX_CO_TRY(auto rows, co_await new_workers(db, previous, builder, requested));
  QX_CO_CHECK(co_await insert_workers(db, rows));
  co_return stored.id;
}

} // namespace qx::functions
