#include "qx/projects/metrics_keeper.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

// The projects whose own scope is kept too: those with 25,000 attempts that ended or more. The first
// request of a year in a scope not kept reads every attempt of the year, some 20 us each (0.9 s for a
// project of 40,000); a smaller project's stays near half a second. A pass then keeps at most 40 scopes of
// projects per million attempts, and they hold no more attempts together than every project's scope.
constexpr std::int64_t many_attempts = 25'000;

// One pass: the changes of the deletions noted since the last are counted, then every grain and dimension
// of every scope kept is kept; a failure is logged and the next goes on.
// Its end is logged when it kept something, and after the first pass, which tells that what was kept
// before the start is caught up with.
asio::awaitable<void> keep_pass(const database::ServingPool& pool, const common::ShutdownReceiver& shutdown,
                                bool first) {
  spdlog::logger& log = keeper_log();
  const auto started = std::chrono::steady_clock::now();
  std::size_t buckets = 0;
  auto stopping = [&shutdown] { return shutdown.has_changed(); };
  // The deletions first: until they are counted no kept answer holds.
  const auto deletions_at = std::chrono::steady_clock::now();
  if (auto counted = co_await queries::count_deletions(pool, stopping); !counted)
    log.warn("Metrics changes of deletions not counted error=\"{}\"", counted.error().message());
  else if (counted->deletions > 0)
    log.info("Metrics changes of deletions counted deletions={} buckets={} elapsed_ms={}", counted->deletions,
             counted->buckets, since(deletions_at).count());
  std::vector<queries::KeptScopeOf> scopes = {queries::KeptScopeOf{}};
  if (auto large = co_await queries::projects_of_many_attempts(pool, many_attempts); !large)
    log.warn("Metrics keeper found no projects to keep error=\"{}\"", large.error().message());
  else
    for (std::string& project : *large)
      scopes.push_back(queries::KeptScopeOf{std::move(project)});
  for (const queries::KeptScopeOf& scope : scopes)
    for (const KeptGrain& grain : kept_grains)
      for (const bool by_group : kept_dimensions) {
        if (stopping())
          co_return;
        const std::string_view scope_text = scope.project ? std::string_view(*scope.project) : std::string_view();
        const std::string_view dim = by_group ? "group" : "collection";
        const auto at = std::chrono::steady_clock::now();
        auto kept = co_await queries::keep_closed_buckets(pool, scope, grain.granularity, by_group, stopping);
        if (!kept) {
          log.warn("Metrics answers not kept in the background scope=\"{}\" grain={} dim={} error=\"{}\"", scope_text,
                   grain.name, dim, kept.error().message());
          continue;
        }
        if (kept->buckets == 0)
          continue;
        buckets += kept->buckets;
        log.info("Metrics answers kept in the background scope=\"{}\" grain={} dim={} buckets={} statements={} "
                 "elapsed_ms={}",
                 scope_text, grain.name, dim, kept->buckets, kept->statements, since(at).count());
      }
  if (buckets > 0 || first)
    log.info("Metrics keeper pass done buckets={} elapsed_ms={}", buckets, since(started).count());
}

} // namespace

asio::awaitable<common::ServerOutcome> MetricsKeeper::run(common::ShutdownReceiver shutdown) {
  spdlog::logger& log = keeper_log();
  for (bool first = true;; first = false) {
    co_await keep_pass(*pool_, shutdown, first);
    const auto next = std::chrono::steady_clock::now() + period_;
    for (auto now = std::chrono::steady_clock::now(); now < next; now = std::chrono::steady_clock::now()) {
      const auto wait = std::min<std::chrono::steady_clock::duration>(glance_, next - now);
      if (co_await common::stopped_within(shutdown, std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
        log.debug("Metrics keeper shutting down...");
        co_return common::ServerOutcome{};
      }
      // A look that fails leaves it to the pass, which logs what fails.
      if (auto noted = co_await queries::deletions_noted(*pool_); noted && *noted)
        break;
    }
  }
}

} // namespace qx::projects
