#pragma once
// The caller throttle: who the records written while a request is served come from, and the limit on
// the records of callers nobody vouches for.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qx::common {

namespace detail {
class GatedLogger;
}

// Who the records written while a request is served come from. Until the request has shown a
// credential that the server accepts, its caller could be anyone, as often as it likes: the records
// it causes are then written at most `unvouched_records_per_second` a second of each kind (a target
// at one level), and the records left out of a second are counted in one line of that kind,
// written within a second after it. Once the caller is authenticated its records are written as
// they come. A request's log span carries its caller (LogSpan::caller); records written outside
// any request are never limited.
//
// A request that shows a credential is undecided until the credential is checked: its records wait
// (with their times and spans; the first few dozen, the later ones pass the limit at once) and are
// written once it is known whether they are limited. A request that shows none is limited from the
// start.
class LogCaller {
public:
  explicit LogCaller(bool credential_shown);
  ~LogCaller();
  LogCaller(const LogCaller&) = delete;
  LogCaller& operator=(const LogCaller&) = delete;

  bool authenticated() const { return state_.load(std::memory_order_acquire) == State::Authenticated; }
  // The credential was accepted: the waiting records are written as they are, and the later ones too.
  void authenticate();
  // The request is over, or its credential was not accepted: the waiting records, and the later
  // ones, are limited. Nothing changes for an authenticated caller.
  void finish();

private:
  friend class detail::GatedLogger;
  enum class State : std::uint8_t { Anonymous, Undecided, Authenticated };
  struct Held;
  // Keeps a record of an undecided caller; false when the caller is decided, or too many wait.
  bool hold(std::unique_ptr<Held> record);
  void write_held(bool limited);

  std::atomic<State> state_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Held>> held_;
};

// How many records of one kind the requests of unauthenticated callers write a second, all
// together.
inline constexpr std::size_t unvouched_records_per_second = 5;

// The caller of the request whose span is entered on this thread, or null.
LogCaller* current_log_caller();
// Marks the current request's caller authenticated (nothing outside a request).
void authenticate_log_caller();

// Writes now the counts of records left out in seconds that have ended (they are otherwise written
// within a second of their end).
void write_left_out_counts();

} // namespace qx::common
