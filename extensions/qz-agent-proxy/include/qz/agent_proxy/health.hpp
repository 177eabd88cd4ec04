#pragma once
// Which configured agent address takes the next request: the one that answered 2xx most recently
// within the last minute, else the next one in turn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qz::agent_proxy {

// Asked and told on every proxied request, from every connection thread at once: the look-ups and
// the records take no lock (a lock shared by every thread made them wait for each other).
class HealthTracker {
public:
  using Clock = std::chrono::steady_clock;
  // A success this old or younger still counts.
  static constexpr std::chrono::seconds fresh_window{60};

  HealthTracker() = default;
  ~HealthTracker();
  HealthTracker(const HealthTracker&) = delete;
  HealthTracker& operator=(const HealthTracker&) = delete;

  // The authority to use among `authorities` (configured order, at least one). Falls back to
  // rotation, advancing the turn, when none answered 2xx within the window.
  std::string select(const std::vector<std::string>& authorities, Clock::time_point now);
  // Notes a 2xx answer of the authority.
  void record_success(std::string_view authority, Clock::time_point now);

private:
  static constexpr Clock::rep never = std::numeric_limits<Clock::rep>::min();
  // An authority's last 2xx answer. Entries are only added, in front, and live as long as the
  // tracker, so that readers walk them without a lock.
  struct Entry {
    std::string key; // authorities compare without regard to ASCII case: keys are lower case
    std::atomic<Clock::rep> last_success{never};
    Entry* next = nullptr;
  };
  Entry* find(std::string_view authority) const;

  std::atomic<Entry*> entries_{nullptr};
  std::mutex adding_;
  std::atomic<std::uint64_t> round_robin_next_{0};
};

// The process-wide tracker, created on first use.
HealthTracker& health_tracker();

} // namespace qz::agent_proxy
