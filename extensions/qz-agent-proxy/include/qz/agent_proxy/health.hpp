#pragma once
// Which configured agent address takes the next request: the one that answered 2xx most recently
// within the last minute, else the next one in turn.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz::agent_proxy {

class HealthTracker {
public:
  using Clock = std::chrono::steady_clock;
  // A success this old or younger still counts.
  static constexpr std::chrono::seconds fresh_window{60};

  // The authority to use among `authorities` (configured order, at least one). Falls back to
  // rotation, advancing the turn, when none answered 2xx within the window.
  std::string select(const std::vector<std::string>& authorities, Clock::time_point now);
  // Notes a 2xx answer of the authority.
  void record_success(std::string_view authority, Clock::time_point now);

private:
  // Authorities compare without regard to ASCII case: keys are lower case.
  std::unordered_map<std::string, Clock::time_point> last_success_;
  std::uint64_t round_robin_next_ = 0;
};

// The process-wide tracker, created on first use, locked for as long as the guard lives. Hold it for
// the look-ups only, never across a wait.
struct LockedHealthTracker {
  std::unique_lock<std::mutex> guard;
  HealthTracker& tracker;
};
LockedHealthTracker health_tracker_lock();

} // namespace qz::agent_proxy
