#include "qx/projects/metrics_keeper.hpp"

#include <string_view>

#include <spdlog/logger.h>

#include "qx/common/logging.hpp"
#include "qx/queries/daos/metrics.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

spdlog::logger& keeper_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::metrics");
  return logger;
}

// The grains kept: a day, a week, a month (a quarter and a year are folded from months). An hour's
// windows are short enough to read, and a year of its buckets would keep a row per table an hour.
struct KeptGrain {
  std::uint8_t granularity;
  std::string_view name;
};
constexpr KeptGrain kept_grains[] = {{1, "day"}, {2, "week"}, {3, "month"}};
// By collection, then by group.
constexpr bool kept_dimensions[] = {false, true};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// One pass over every grain and dimension; a failure is logged and the next grain goes on. Its end is logged
// when it kept something, and after the first pass, which tells that what was kept before the start is
// caught up with.
asio::awaitable<void> keep_pass(const database::ServingPool& pool, const common::ShutdownReceiver& shutdown,
                                bool first) {
  spdlog::logger& log = keeper_log();
  const auto started = std::chrono::steady_clock::now();
  std::size_t buckets = 0;
  auto stopping = [&shutdown] { return shutdown.has_changed(); };
  for (const KeptGrain& grain : kept_grains)
    for (const bool by_group : kept_dimensions) {
      if (stopping())
        co_return;
      const std::string_view dim = by_group ? "group" : "collection";
      const auto at = std::chrono::steady_clock::now();
      auto kept = co_await queries::keep_closed_buckets(pool, grain.granularity, by_group, stopping);
      if (!kept) {
        log.warn("Metrics answers not kept in the background grain={} dim={} error=\"{}\"", grain.name, dim,
                 kept.error().message());
        continue;
      }
      if (kept->buckets == 0)
        continue;
      buckets += kept->buckets;
      log.info("Metrics answers kept in the background grain={} dim={} buckets={} statements={} elapsed_ms={}",
               grain.name, dim, kept->buckets, kept->statements, since(at).count());
    }
  if (buckets > 0 || first)
    log.info("Metrics keeper pass done buckets={} elapsed_ms={}", buckets, since(started).count());
}

} // namespace

asio::awaitable<common::ServerOutcome> MetricsKeeper::run(common::ShutdownReceiver shutdown) {
  spdlog::logger& log = keeper_log();
  for (bool first = true;; first = false) {
    co_await keep_pass(*pool_, shutdown, first);
    if (co_await common::stopped_within(shutdown, period_)) {
      log.debug("Metrics keeper shutting down...");
      co_return common::ServerOutcome{};
    }
  }
}

} // namespace qx::projects
