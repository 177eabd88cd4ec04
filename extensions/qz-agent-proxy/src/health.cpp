/*
 * Picks the agent address with the latest success, or takes turns when none has a fresh one.
 * Successes sit in a linked list that grows only at its head and shrinks only in the destructor,
 * so select and record_success walk it without a lock; the mutex orders additions alone.
 */
#include "qz/agent_proxy/health.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>

namespace qz::agent_proxy {

namespace {
std::string key_of(std::string_view authority) {
  std::string key(authority);
  std::ranges::transform(key, key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return key;
}
} // namespace

// No other thread may still be using the tracker, as its entries are freed without the lock.
HealthTracker::~HealthTracker() {
  for (Entry* e = entries_.load(std::memory_order_acquire); e != nullptr;) {
    Entry* next = e->next;
    delete e;
    e = next;
  }
}

HealthTracker::Entry* HealthTracker::find(std::string_view authority) const {
  for (Entry* e = entries_.load(std::memory_order_acquire); e != nullptr; e = e->next)
    if (boost::beast::iequals(e->key, authority))
      return e;
  return nullptr;
}

std::string HealthTracker::select(const std::vector<std::string>& authorities, Clock::time_point now) {
  const std::string* best = nullptr;
  Clock::time_point best_at{};
  for (const std::string& authority : authorities) {
    const Entry* entry = find(authority);
    if (entry == nullptr)
      continue;
    const Clock::rep recorded = entry->last_success.load(std::memory_order_relaxed);
    if (recorded == never)
      continue;
    const Clock::time_point at{Clock::duration(recorded)};
    // A success later than now counts as zero elapsed; one exactly fresh_window old still
    // qualifies.
    auto elapsed = at > now ? Clock::duration::zero() : now - at;
    if (elapsed > fresh_window)
      continue;
    // The strict comparison leaves a tie to the address listed first.
    if (best == nullptr || at > best_at) {
      best = &authority;
      best_at = at;
    }
  }
  if (best != nullptr)
    return *best;
  // The list must not be empty. The counter moves only here: at 3 with two addresses, 3 % 2 picks
  // the second.
  return authorities[round_robin_next_.fetch_add(1, std::memory_order_relaxed) % authorities.size()];
}

void HealthTracker::record_success(std::string_view authority, Clock::time_point now) {
  const Clock::rep at = now.time_since_epoch().count();
  Entry* entry = find(authority);
  if (entry == nullptr) {
    std::lock_guard lock(adding_);
    // Another thread may have added this authority since the unlocked search; without a second
    // look it would be listed twice.
    entry = find(authority);
    if (entry == nullptr) {
      // Complete before readers can reach it.
      auto* added = new Entry{key_of(authority)};
      added->last_success.store(at, std::memory_order_relaxed);
      added->next = entries_.load(std::memory_order_relaxed);
      // Pairs with the acquire load in find, so a reader that sees the entry also sees its key,
      // time and next.
      entries_.store(added, std::memory_order_release);
      return;
    }
  }
  entry->last_success.store(at, std::memory_order_relaxed);
}

HealthTracker& health_tracker() {
  static HealthTracker tracker;
  return tracker;
}

} // namespace qz::agent_proxy
