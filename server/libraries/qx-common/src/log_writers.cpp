// Where log lines go (standard streams, files, a terminal's spinner) and how a layer formats them.
#include "qx/common/logging.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "log_internals.hpp"
#include "qx/common/log_span.hpp"

namespace qx::common {

namespace fs = std::filesystem;

// --- Writers -----------------------------------------------------------------------------------

struct LogWriter::Target {
  // Guards the stream and the spinner's state. Log lines and the ticker thread both take it, so a
  // spinner is never drawn in the middle of a line.
  std::mutex mutex;
  // When this is null, lines go to `fd` instead.
  std::FILE* stream = nullptr; // standard output or error
  int fd = -1;                 // a log file, opened for appending
  bool is_stdout = false;
  // The progress display of a terminal: a spinner turned by `ticker`, drawn below the last line.
  bool progress = false;
  std::size_t frame = 0;
  std::jthread ticker;

  // The ticker thread works through a plain pointer to this object, so it has to be joined before
  // the members go away.
  ~Target() {
    end_progress();
    if (fd >= 0)
      ::close(fd);
  }

  // The spinner stops and is erased; later lines are written alone.
  void end_progress() {
    // There is no thread to join when no spinner was started or when it has already been ended, so
    // a repeated call does nothing.
    if (!ticker.joinable())
      return;
    ticker.request_stop();
    // Joined before the mutex is taken: the ticker locks the same mutex to draw, and waiting for
    // it while holding the lock could block both for good.
    ticker.join();
    std::lock_guard lock(mutex);
    progress = false;
    std::fputs(erase_spinner, stream);
    std::fflush(stream);
  }

  static constexpr const char* erase_spinner = "\r\x1b[2K";
  static constexpr std::string_view spinner_frames = "-\\|/";

  // With the mutex held.
  void draw_spinner() {
    std::fputs(erase_spinner, stream);
    // The frames repeat every four draws: frame 5 shows index 1, the backslash.
    std::fputc(spinner_frames[frame++ % spinner_frames.size()], stream);
    std::fflush(stream);
  }
};

namespace {
bool shows_progress(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  // An unset TERM still counts as a terminal that can show the spinner; only "dumb" rules it out.
  return ::isatty(::fileno(stream)) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

std::shared_ptr<LogWriter::Target> progress_target(std::FILE* stream) {
  auto t = std::make_shared<LogWriter::Target>();
  t->stream = stream;
  // Without a usable terminal the target keeps its stream but has no ticker, and write() takes its
  // plain path.
  if (!shows_progress(stream))
    return t;
  t->progress = true;
  // The thread gets a plain pointer because a shared one would keep the target alive from its own
  // thread, and the destructor that stops the thread would not run.
  t->ticker = std::jthread([target = t.get()](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any tick;
    std::unique_lock held(m);
    // The wait returns the predicate's value: false after 100 ms, which draws the next frame, and
    // true once a stop is requested, which ends the thread without waiting out the interval. The
    // mutex `m` is local because nothing else takes part in this wait.
    while (!tick.wait_for(held, stop, std::chrono::milliseconds(100), [&stop] { return stop.stop_requested(); })) {
      std::lock_guard lock(target->mutex);
      target->draw_spinner();
    }
  });
  return t;
}
} // namespace

std::shared_ptr<LogWriter> LogWriter::stdout_writer() {
  // Made once and shared by all standard output writers, so that their lines pass through one
  // mutex.
  static const auto target = [] {
    auto t = std::make_shared<Target>();
    t->stream = stdout;
    t->is_stdout = true;
    return t;
  }();
  return std::make_shared<LogWriter>(target);
}

namespace {
// Standard error's progress display, made when a spinner format first asks for it.
std::mutex stderr_progress_mutex;
// Shared by all writers for standard error, so only one spinner is drawn there. After its display
// has ended it stays in use as a plain stream.
std::shared_ptr<LogWriter::Target> stderr_progress;
} // namespace

std::shared_ptr<LogWriter> LogWriter::progress_writer(std::FILE* stream) {
  // Other streams get a target, and so a spinner, of their own with each call.
  if (stream != stderr)
    return std::make_shared<LogWriter>(progress_target(stream));
  std::lock_guard lock(stderr_progress_mutex);
  if (!stderr_progress)
    stderr_progress = progress_target(stderr);
  return std::make_shared<LogWriter>(stderr_progress);
}

void end_progress_display() {
  std::lock_guard lock(stderr_progress_mutex);
  if (stderr_progress)
    stderr_progress->end_progress();
}

void LogWriter::write(std::string_view line) {
  std::lock_guard lock(target_->mutex);
  if (target_->progress) {
    // The spinner gives way to the line and comes back below it.
    std::fputs(Target::erase_spinner, target_->stream);
    std::fwrite(line.data(), 1, line.size(), target_->stream);
    // Drawing erases the terminal line the cursor is on, so the text must end with a newline, as
    // format_line's does; otherwise it would be wiped here.
    target_->draw_spinner();
    return;
  }
  if (target_->stream != nullptr) {
    std::fwrite(line.data(), 1, line.size(), target_->stream);
    std::fflush(target_->stream);
    return;
  }
  // One write call per line, so that lines of several writers appending to one file never mix.
  while (!line.empty()) {
    ssize_t n = ::write(target_->fd, line.data(), line.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return; // a log line that cannot be written is lost; there is nowhere to report it
    // A short write continues with the rest: if 60 of 100 bytes were taken, the next call gets the
    // last 40.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LogWriter::flush() {
  std::lock_guard lock(target_->mutex);
  // Log files need no flush here, since write() passes their bytes to the system without a buffer
  // in the process.
  if (target_->stream != nullptr)
    std::fflush(target_->stream);
}

bool LogWriter::is_stdout() const { return target_->is_stdout; }

LogWriterPtr open_log_file_writer(const fs::path& path) {
  // A bare file name such as "qx.log" has no parent folder, so nothing is created for it.
  if (fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      logging_notice(fmt::format("Failed to create log directory '{}': {}. Defaulting to stdout.", folder.string(),
                                 os_error_text(ec)));
      return LogWriter::stdout_writer();
    }
  }
  // O_APPEND places each write at the current end of the file, also when another process writes to
  // it. O_CLOEXEC keeps the descriptor out of programs started by this one.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    logging_notice(
        fmt::format("Unable to open log file '{}': {}. Defaulting to stdout.", path.string(), os_error_text(errno)));
    return LogWriter::stdout_writer();
  }
  auto target = std::make_shared<LogWriter::Target>();
  target->fd = fd;
  return std::make_shared<LogWriter>(std::move(target));
}

LogWriterPtr log_file_writer(const std::optional<LogProfile>& profile, const std::optional<fs::path>& log_folder) {
  // Only a profile that asks for standard output avoids the file; having no profile means file
  // output.
  if (profile && profile->output == LogProfileOutput::Stdout)
    return LogWriter::stdout_writer();
  if (!log_folder) {
    logging_notice("Log directory not resolved for file output; defaulting to stdout.");
    return LogWriter::stdout_writer();
  }
  return open_log_file_writer(*log_folder / "qx.log");
}

// --- Layers ------------------------------------------------------------------------------------

namespace {

// "2025-01-15T10:20:30.123456Z" with the given number of fraction digits.
std::string utc_time(std::chrono::system_clock::time_point when, int digits) {
  auto since_epoch = when.time_since_epoch();
  // floor rounds towards the past, so the remainder is never negative: 0.25 s before the epoch
  // becomes second -1 and 750,000,000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long long fraction = nanos;
  // Digits are cut, not rounded: 123456789 ns with 6 digits takes three divisions and gives
  // 123456. The format below restores leading zeros, so 5 ms with 3 digits is "005".
  for (int i = digits; i < 9; ++i)
    fraction /= 10;
  return fmt::format("{}.{:0{}}Z", date, fraction, digits);
}

// Each text is five characters wide, so that what follows lines up.
std::string_view level_text(LogLevel level) {
  switch (level) {
  case LogLevel::Trace: return "TRACE";
  case LogLevel::Debug: return "DEBUG";
  case LogLevel::Info: return " INFO";
  case LogLevel::Warn: return " WARN";
  default: return "ERROR";
  }
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
  case LogLevel::Trace: return "\x1b[35m";
  case LogLevel::Debug: return "\x1b[34m";
  case LogLevel::Info: return "\x1b[32m";
  case LogLevel::Warn: return "\x1b[33m";
  default: return "\x1b[31m";
  }
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string format_line(const LineStyle& style, const spdlog::details::log_msg& msg) {
  LogLevel level = from_spdlog(msg.level);
  std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  std::string_view message(msg.payload.data(), msg.payload.size());

  if (style.format == LogFormat::cri) {
    // The stream column follows from the level, not from where the writer sends the line. The
    // comparison relies on LogLevel being ordered by severity. "F" marks a complete line in the
    // CRI log format.
    std::string_view stream = level >= LogLevel::Warn ? "stderr" : "stdout";
    return fmt::format("{} {} F {}\n", utc_time(msg.time, 9), stream, message);
  }

  bool ansi = style.ansi;
  std::string line;
  // Only the full format can drop its time; the others ignore the setting.
  bool with_time = style.format != LogFormat::full || !style.without_time;
  if (with_time) {
    std::string time = utc_time(msg.time, style.format == LogFormat::full ? 6 : 3);
    line += ansi ? fmt::format("{}{}{} ", dim, time, reset) : time + " ";
  }
  line += ansi ? fmt::format("{}{}{} ", level_colour(level), level_text(level), reset)
               : fmt::format("{} ", level_text(level));
  // The spans entered when the event was written, outermost first, before the target.
  if (const LogSpan* span = current_log_span(); span != nullptr && !span->path().empty())
    line += ansi ? fmt::format("\x1b[1m{}\x1b[0m{}:{} ", span->path(), dim, reset) : span->path() + ": ";
  line += ansi ? fmt::format("{}{}:{} ", dim, target, reset) : fmt::format("{}: ", target);
  line += message;
  line += '\n';
  return line;
}

// One layer: its own filter, line style and writer.
class LayerSink final : public spdlog::sinks::sink {
public:
  LayerSink(LogFilter filter, LineStyle style, LogWriterPtr writer)
      : filter_(std::move(filter)), style_(style), writer_(std::move(writer)) {}

  // format_line reads the span of the current thread, so this has to run on the thread that logged
  // the event; on another one the path would be missing or belong to other work.
  void log(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (!filter_.enabled(target, from_spdlog(msg.level)))
      return;
    writer_->write(format_line(style_, msg)); // formatted completely, written in one piece
  }
  void flush() override { writer_->flush(); }
  // Ignored, like the formatter below: format_line lays out every line, so a pattern set through
  // spdlog has no effect on a layer.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
  LogFilter filter_;
  LineStyle style_;
  LogWriterPtr writer_;
};

} // namespace

spdlog::sink_ptr make_layer_sink(LogFilter filter, LineStyle style, LogWriterPtr writer) {
  return std::make_shared<LayerSink>(std::move(filter), style, std::move(writer));
}

} // namespace qx::common
