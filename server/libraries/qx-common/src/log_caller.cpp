// The caller throttle: the records of requests whose caller nobody vouches for, limited per kind.
#include "qx/common/log_caller.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "log_internals.hpp"
#include "qx/common/log_span.hpp"

namespace qx::common {

// --- Records of unauthenticated callers ----------------------------------------------------------

namespace detail {
class GatedLogger;
}

namespace {

// The loggers whose records were left out, and the thread that writes their counts once a second.
// Started with the first record left out; it lives, as the loggers do, until the process exits.
class LeftOutCounts {
public:
  static LeftOutCounts& get() {
    static LeftOutCounts* counts = new LeftOutCounts(); // used until exit, by loggers that live as long
    return *counts;
  }

  void add(detail::GatedLogger* logger) {
    std::lock_guard lock(mutex_);
    loggers_.insert(logger);
  }
  void remove(detail::GatedLogger* logger) {
    std::lock_guard lock(mutex_);
    loggers_.erase(logger);
  }
  // A record was left out: its count is due within a second after its second.
  void due() {
    std::lock_guard lock(mutex_);
    if (due_)
      return;
    due_ = true;
    if (!writer_.joinable())
      writer_ = std::thread([this] { run(); });
    else
      wake_.notify_one();
  }
  void write_ended(bool all);

private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  std::set<detail::GatedLogger*> loggers_;
  std::thread writer_;
};

std::int64_t steady_second() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::size_t level_index(spdlog::level::level_enum level) { return static_cast<std::size_t>(from_spdlog(level)); }

// At most this many records of one undecided caller wait; the ones after them pass the limit at
// once, so that what waits stays small whatever a request writes before its credential is checked.
constexpr std::size_t max_held_records = 32;

} // namespace

// A record of an undecided caller, as it was made: it is written later as it would have been then.
struct LogCaller::Held {
  detail::GatedLogger* target;
  spdlog::level::level_enum level;
  std::chrono::system_clock::time_point time;
  std::string message;
  std::string span; // the path of the spans entered when it was made
};

namespace detail {

// A logger whose records, when an unauthenticated caller's request writes them, pass a limit per
// level: at most so many a second; the ones left out are counted, and the count is written as a
// record of the same target and level. The records of an undecided caller wait for its decision.
class GatedLogger final : public spdlog::logger {
public:
  template <class It> GatedLogger(std::string name, It begin, It end) : spdlog::logger(std::move(name), begin, end) {
    LeftOutCounts::get().add(this);
  }
  explicit GatedLogger(std::string name) : spdlog::logger(std::move(name)) { LeftOutCounts::get().add(this); }
  ~GatedLogger() override { LeftOutCounts::get().remove(this); }
  GatedLogger(const GatedLogger&) = delete;
  GatedLogger& operator=(const GatedLogger&) = delete;

  // Writes the counts of seconds that have ended (every count when `all`); true while records are
  // still being left out in the current second.
  bool write_ended(std::int64_t now, bool all) {
    bool ongoing = false;
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      std::uint64_t left_out = 0;
      {
        Window& w = windows_[i];
        std::lock_guard lock(w.mutex);
        if (w.second != now || all) {
          w.ended += w.left_out;
          w.left_out = 0;
        }
        ongoing = ongoing || w.left_out > 0;
        left_out = std::exchange(w.ended, 0);
      }
      if (left_out > 0)
        write_count(static_cast<LogLevel>(i), left_out);
    }
    return ongoing;
  }

  // A record that waited for its caller's decision, in the spans it was made in.
  void write_held(const LogCaller::Held& held, bool limited) {
    if (limited && !admit(held.level))
      return;
    const LogSpanPtr span = held.span.empty() ? nullptr : LogSpan::root_text(held.span);
    EnteredLogSpan entered(span.get());
    spdlog::logger::sink_it_(spdlog::details::log_msg(held.time, spdlog::source_loc{}, name(), held.level,
                                                      spdlog::string_view_t(held.message)));
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogCaller* caller = current_log_caller();
    if (caller != nullptr && !caller->authenticated()) {
      if (caller->state_.load(std::memory_order_acquire) == LogCaller::State::Undecided) {
        const LogSpan* span = current_log_span();
        auto held = std::make_unique<LogCaller::Held>(
            LogCaller::Held{this, msg.level, msg.time, std::string(msg.payload.data(), msg.payload.size()),
                            span != nullptr ? span->path() : std::string()});
        if (caller->hold(std::move(held)))
          return;
        // Decided meanwhile, or too many wait: written now, within the limit unless accepted.
        if (caller->authenticated()) {
          spdlog::logger::sink_it_(msg);
          return;
        }
      }
      if (!admit(msg.level))
        return;
    }
    spdlog::logger::sink_it_(msg);
  }

private:
  struct Window {
    std::mutex mutex;
    std::int64_t second = 0;
    std::size_t written = 0;
    std::uint64_t left_out = 0; // in the current second
    std::uint64_t ended = 0;    // in seconds that ended, not yet written
  };

  bool admit(spdlog::level::level_enum level) {
    Window& w = windows_[level_index(level)];
    const std::int64_t now = steady_second();
    {
      std::lock_guard lock(w.mutex);
      if (w.second != now) {
        w.ended += w.left_out;
        w.left_out = 0;
        w.written = 0;
        w.second = now;
      }
      if (w.written < unvouched_records_per_second) {
        ++w.written;
        return true;
      }
      ++w.left_out;
    }
    LeftOutCounts::get().due();
    return false;
  }

  void write_count(LogLevel level, std::uint64_t count) {
    // The count belongs to no request: it is written outside every span.
    EnteredLogSpan outside(nullptr);
    const std::string text =
        fmt::format("{} records of this kind left out: requests without a valid credential write at most {} a second",
                    count, unvouched_records_per_second);
    spdlog::logger::sink_it_(spdlog::details::log_msg(name(), to_spdlog(level), text));
  }

  std::array<Window, 6> windows_;
};

} // namespace detail

namespace {

void LeftOutCounts::write_ended(bool all) {
  std::lock_guard lock(mutex_);
  const std::int64_t now = steady_second();
  bool ongoing = false;
  for (detail::GatedLogger* logger : loggers_)
    ongoing = logger->write_ended(now, all) || ongoing;
  due_ = ongoing;
}

void LeftOutCounts::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return due_; });
    // The count of a second is written once the second has ended.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    write_ended(false);
    lock.lock();
  }
}

} // namespace

LogCaller::LogCaller(bool credential_shown) : state_(credential_shown ? State::Undecided : State::Anonymous) {}

// A request dropped before it was answered (its work destroyed, not finished) may leave records
// waiting: they are written as an unaccepted caller's.
LogCaller::~LogCaller() { write_held(true); }

bool LogCaller::hold(std::unique_ptr<Held> record) {
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_acquire) != State::Undecided || held_.size() >= max_held_records)
    return false;
  held_.push_back(std::move(record));
  return true;
}

void LogCaller::authenticate() {
  {
    std::lock_guard lock(mutex_);
    state_.store(State::Authenticated, std::memory_order_release);
  }
  write_held(false);
}

void LogCaller::finish() {
  {
    std::lock_guard lock(mutex_);
    State undecided = State::Undecided;
    state_.compare_exchange_strong(undecided, State::Anonymous, std::memory_order_acq_rel);
  }
  write_held(!authenticated());
}

void LogCaller::write_held(bool limited) {
  std::vector<std::unique_ptr<Held>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (const auto& record : held)
    record->target->write_held(*record, limited);
}

void write_left_out_counts() { LeftOutCounts::get().write_ended(true); }

std::shared_ptr<spdlog::logger> make_gated_logger(std::string target, const std::vector<spdlog::sink_ptr>& sinks) {
  return std::make_shared<detail::GatedLogger>(std::move(target), sinks.begin(), sinks.end());
}

std::shared_ptr<spdlog::logger> make_gated_logger(std::string target) {
  return std::make_shared<detail::GatedLogger>(std::move(target));
}

} // namespace qx::common
