// A worker's log files, read through the bridge's worker workspace once the caller may develop in the
// worker's project, and passed on chunk by chunk as the receiver reads.
#include <algorithm>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/queries/daos/workers.hpp"
#include "qx/runs/workers/worker_services.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::runs {

namespace asio = boost::asio;

namespace {

std::string log_file_pattern(objects::LogsExtension extension) {
  if (extension == objects::LogsExtension::All)
    return "*.log";
  return std::string(objects::code(extension)) + "*.log";
}

std::string worker_kind_folder(objects::WorkerType type) {
  switch (type) {
  case objects::WorkerType::FunctionRunner: return "function";
  case objects::WorkerType::CronTrigger: return "crontrigger";
  case objects::WorkerType::StageTrigger: return "stagetrigger";
  }
  return "function";
}

// The runtime's chunks as bytes. Nothing is read ahead: the next chunk is taken only when the
// receiver has consumed the last, so a slow client slows the reading of the files.
class WorkerLogByteStream final : public objects::ByteStream {
public:
  explicit WorkerLogByteStream(std::unique_ptr<bridge::LogStream> source) : source_(std::move(source)) {}

  asio::awaitable<std::expected<std::size_t, objects::StreamError>> read_some(std::span<char> buffer) override {
    if (broken_)
      co_return std::unexpected(objects::StreamError{*broken_});
    while (offset_ == pending_.size()) {
      auto item = co_await source_->next();
      if (!item)
        co_return 0;
      if (!*item) {
        broken_ = std::move(*item).error().message();
        co_return std::unexpected(objects::StreamError{*broken_});
      }
      pending_ = std::move(**item);
      offset_ = 0;
    }
    const std::size_t n = std::min(buffer.size(), pending_.size() - offset_);
    std::memcpy(buffer.data(), pending_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

private:
  std::unique_ptr<bridge::LogStream> source_;
  std::string pending_;
  std::size_t offset_ = 0;
  std::optional<std::string> broken_;
};

enum class LogReading { Files, Tail };

asio::awaitable<Result<WorkerLogStream>> worker_log_steps(WorkerLogsService::Ctx& ctx, LogReading reading) {
  const runs::WorkerLogsParams& params = ctx.request.params;
  QX_CO_TRY(auto worker, co_await queries::worker_row(*ctx.connection, params.worker));
  QX_CO_CHECK(co_await tower::apply_project_scope(ctx.connection, worker.project_id));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::DevelopProject, authz::project_scope(worker.project_id)));
  const bridge::WorkerLogQuery query = worker_log_query(worker, params.extension, params.retry);
  bridge::WorkerWorkspace& workspace = ctx.template provided<bridge::BridgeProvider>().workspace();
  // One await per branch into a named value: g++ 12 destroys the result of an await inside a
  // conditional expression once more after moving it out, which freed the stream the body then read.
  std::expected<std::unique_ptr<bridge::LogStream>, bridge::LogBridgeError> opened;
  if (reading == LogReading::Files)
    opened = co_await workspace.log_files(query);
  else
    opened = co_await workspace.tail(query);
  if (!opened)
    co_return fail(std::move(opened).error());
  co_return WorkerLogStream{std::make_shared<WorkerLogByteStream>(std::move(*opened))};
}

WorkerLogsService worker_log_service(std::shared_ptr<database::ServingPool> pool,
                                     std::shared_ptr<authz::SqlRbacSource> rbac,
                                     std::shared_ptr<bridge::BridgeProvider> bridge, LogReading reading) {
  auto steps = [reading](WorkerLogsService::Ctx& ctx) { return worker_log_steps(ctx, reading); };
  return WorkerLogsService(std::move(pool), std::move(rbac), std::move(bridge), std::move(steps));
}

} // namespace

bridge::WorkerLogQuery worker_log_query(const records::WorkerDB& worker,
                                        const std::vector<objects::LogsExtension>& extensions,
                                        const std::vector<objects::LogsCastNumber>& casts) {
  bridge::WorkerLogQuery query;
  // Folder names carry the id's display form, zero padding included.
  query.worker = std::string(worker.id.text());
  for (objects::LogsExtension extension : extensions)
    query.patterns.push_back(log_file_pattern(extension));
  for (const objects::LogsCastNumber& cast : casts)
    query.casts.push_back(std::to_string(cast.value()));
  query.kind = worker_kind_folder(worker.worker_type);
  return query;
}

WorkerLogsService worker_logs_service(std::shared_ptr<database::ServingPool> pool,
                                      std::shared_ptr<authz::SqlRbacSource> rbac,
                                      std::shared_ptr<bridge::BridgeProvider> bridge) {
  return worker_log_service(std::move(pool), std::move(rbac), std::move(bridge), LogReading::Files);
}

WorkerLogsService worker_tail_service(std::shared_ptr<database::ServingPool> pool,
                                      std::shared_ptr<authz::SqlRbacSource> rbac,
                                      std::shared_ptr<bridge::BridgeProvider> bridge) {
  return worker_log_service(std::move(pool), std::move(rbac), std::move(bridge), LogReading::Tail);
}

} // namespace qx::runs

QX_SERVICE_ENVELOPE(qx::runs::WorkerLogsService);
