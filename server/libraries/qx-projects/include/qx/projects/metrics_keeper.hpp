#pragma once
// The keeper of the metrics answers of closed buckets: a server of the process that keeps the answers of
// the days, weeks and months that closed, by collection and by group, as they close and whenever what was
// kept of them no longer holds: for every project, and in the scope of each project that holds a large
// share of the runs. A request for a long window then reads what was kept instead of every run of it; a
// request still keeps what it reads that was not kept (a smaller project's scope, an hour's grain, a
// bucket that changed since the keeper's last pass).

#include <chrono>
#include <memory>
#include <string_view>

#include "qx/common/server_runner.hpp"

namespace qx::database {
struct ServingPool;
} // namespace qx::database

namespace qx::projects {

class MetricsKeeper final : public common::Server {
public:
  // A pass at the start, then one every `period`, and one as soon as a look, every `glance`, finds a deletion
  // of a collection or project noted (until its changes are counted, no kept answer holds).
  static constexpr std::chrono::minutes default_period{5};
  static constexpr std::chrono::seconds default_glance{5};

  explicit MetricsKeeper(std::shared_ptr<database::ServingPool> pool, std::chrono::milliseconds period = default_period,
                         std::chrono::milliseconds glance = default_glance)
      : pool_(std::move(pool)), period_(period), glance_(glance) {}
  std::string_view type_name() const override { return "qx_apiserver::metrics::MetricsKeeper"; }
  // Passes until the shutdown: a pass in progress ends before its next read.
  boost::asio::awaitable<common::ServerOutcome> run(common::ShutdownReceiver shutdown) override;

private:
  std::shared_ptr<database::ServingPool> pool_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds glance_;
};

} // namespace qx::projects
