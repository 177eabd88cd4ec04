// What the request loop keeps between its reads of the ready runs: the scope of each read, and the
// wake it leaves for the next full read after a narrower one.

#include <algorithm>
#include <utility>

#include <boost/system/error_code.hpp>

#include "qx/execution/scheduler/scheduler.hpp"

namespace qx::execution {

namespace {
// A full read may take this share of the request loop's time at most (one in ten).
constexpr int full_read_spacing = 10;
} // namespace

ReadyRunsMemory::ReadyRunsMemory(std::shared_ptr<functions::SchedulerNotify> notify,
                                 std::chrono::milliseconds check_frequency)
    : notify_(std::move(notify)), check_frequency_(check_frequency) {}

ReadyRunsMemory::~ReadyRunsMemory() = default;

ReadyRunsScope ReadyRunsMemory::next_scope(Clock::time_point now) {
  functions::SchedulerReadScope woken = notify_->take_read_scope();
  // A read that never came back (its tick timed out) took its scope with it.
  if (reading_)
    full_due_.reset();
  reading_ = true;
  if (woken.every_run || !full_due_ || now >= *full_due_)
    return ReadyRunsScope{true, {}, {}, {}, {}};
  return ReadyRunsScope{false, std::move(woken.done), std::move(woken.executions), carried_, walk_from_};
}

void ReadyRunsMemory::record(const ReadyCandidates* found, Clock::time_point started, Clock::time_point ended,
                             const asio::any_io_executor& executor) {
  reading_ = false;
  if (!found) {
    full_due_.reset();
    carried_.clear();
    walk_from_.reset();
    return;
  }
  carried_ = found->ids;
  carried_.insert(carried_.end(), found->left.begin(), found->left.end());
  walk_from_ = found->walk_from;
  if (found->every_run) {
    full_due_ = ended + std::min<Clock::duration>(check_frequency_, (ended - started) * full_read_spacing);
    if (due_wake_)
      due_wake_->cancel();
    return;
  }
  // A run made ready by anything the wakes did not name is found by the next full read: its wake is
  // left for when it is due, in case nothing else wakes the loop by then.
  if (!full_due_)
    return; // no full read yet: the next read is one
  if (!due_wake_)
    due_wake_ = std::make_unique<asio::steady_timer>(executor);
  due_wake_->expires_at(*full_due_);
  due_wake_->async_wait([notify = notify_](const boost::system::error_code& error) {
    if (!error)
      notify->notify_scheduler();
  });
}

} // namespace qx::execution
