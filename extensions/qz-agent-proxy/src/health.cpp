#include "qz/agent_proxy/health.hpp"

#include <algorithm>
#include <optional>

namespace qz::agent_proxy {

namespace {
std::string key_of(std::string_view authority) {
  std::string key(authority);
  std::ranges::transform(key, key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return key;
}
} // namespace

std::string HealthTracker::select(const std::vector<std::string>& authorities, Clock::time_point now) {
  const std::string* best = nullptr;
  Clock::time_point best_at{};
  for (const std::string& authority : authorities) {
    auto it = last_success_.find(key_of(authority));
    if (it == last_success_.end())
      continue;
    auto elapsed = it->second > now ? Clock::duration::zero() : now - it->second;
    if (elapsed > fresh_window)
      continue;
    if (best == nullptr || it->second > best_at) {
      best = &authority;
      best_at = it->second;
    }
  }
  if (best != nullptr)
    return *best;
  const std::string& turn = authorities[round_robin_next_ % authorities.size()];
  ++round_robin_next_;
  return turn;
}

void HealthTracker::record_success(std::string_view authority, Clock::time_point now) {
  last_success_[key_of(authority)] = now;
}

LockedHealthTracker health_tracker_lock() {
  static std::mutex mutex;
  static HealthTracker tracker;
  return LockedHealthTracker{std::unique_lock<std::mutex>(mutex), tracker};
}

} // namespace qz::agent_proxy
