#pragma once
// Logging of the server process: a YAML log configuration with named profiles, the choice of the
// active profile, the log folder, and one process-wide set of spdlog loggers (one per target) whose
// sinks each apply their own target=level directives. Problems of the set-up never stop the start:
// they fall back to a default and print a "[logging] " notice on standard error.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace qx::common {

// Severity, most verbose first; Off lets nothing through.
enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

enum class LogFormat : std::uint8_t { full, compact, compactcolored, compactspinner, compactcoloredspinner, cri };
// Written "stdout" and "file" in the configuration; `stdout` itself is a macro of the C library.
enum class LogProfileOutput : std::uint8_t { Stdout, File };
enum class LogSinkOutput : std::uint8_t { Stdout, File };

struct LogSinkConfig {
  std::optional<std::string> file;
  std::vector<std::string> directives;
  LogSinkOutput output = LogSinkOutput::File;
  std::optional<LogFormat> format;
  std::optional<bool> without_time;
};

struct LogProfile {
  std::string level;
  std::vector<std::string> directives;
  std::vector<LogSinkConfig> sinks;
  LogProfileOutput output = LogProfileOutput::File;
  LogFormat format = LogFormat::full;
};

struct LogConfig {
  std::string profile;
  std::map<std::string, LogProfile> profiles;
};

// --- Notices -----------------------------------------------------------------------------------

// Prints "[logging] <text>" on standard error unless notices were switched off.
void logging_notice(std::string_view text);
// Sets the notice switch (LOG_NOTICES_ENABLED); only the first call counts.
void set_log_notices_enabled(bool enabled);

// --- Configuration -----------------------------------------------------------------------------

// Parses one YAML document; the error is the YAML reader's text.
std::expected<LogConfig, std::string> parse_log_config(std::string_view text);

// Reads and parses the file. A missing file gives nothing silently; other failures give a notice.
std::optional<LogConfig> read_log_config_file(const std::filesystem::path& path);

bool profile_defined(std::string_view name, const std::optional<LogConfig>& config);

// The active profile's name: QX_LOG_PROFILE_<instance>, QX_LOG_PROFILE, the input profile,
// "production", the configuration's own profile, and "production" when none of them is defined.
std::string resolve_log_profile(const std::optional<std::string>& input_profile,
                                const std::optional<LogConfig>& config);

std::optional<LogProfile> log_profile_by_name(const LogConfig& config, std::string_view name);

// The program's arguments after the program name, as the log set-up reads them.
void set_program_arguments(std::span<const std::string> args);

// "log" under the first base folder found: an absolute sub-path itself, else the instance's work
// folder, the argument after "--work", QX_URI_WORK (each joined with the sub-path), or
// "target/qxudf" in the current folder under a test harness.
std::optional<std::filesystem::path> resolve_log_directory(const std::filesystem::path& sub_path);

// --- Levels and directives ---------------------------------------------------------------------

// "trace".."error" in any case, or 1 (error) to 5 (trace).
std::expected<LogLevel, std::string> parse_log_level(std::string_view text);

// One target=level rule. Without a target it is the default; without a level it means trace.
struct LogDirective {
  std::optional<std::string> target;
  LogLevel level = LogLevel::Trace;
};

std::expected<LogDirective, std::string> parse_log_directive(std::string_view text);

// The directives of a filter. The most specific target wins (a target covers itself and its
// "::" children); between equal targets the later directive wins.
class LogFilter {
public:
  void add(LogDirective directive);
  // The least severe level that passes for the target; Off when nothing does.
  LogLevel threshold(std::string_view target) const;
  bool enabled(std::string_view target, LogLevel level) const;

private:
  std::vector<LogDirective> directives_;
};

// A filter from the SPDLOG_LEVEL directives (only when `with_environment`), the base level as default
// directive, and the listed directives; each listed directive that does not parse gives a notice.
LogFilter build_log_filter(LogLevel base, std::span<const std::string> directives, bool with_environment);

// --- Writers and set-up ------------------------------------------------------------------------

// Where a layer writes: standard output, standard error or a file opened for appending. A line is
// written in one piece.
class LogWriter {
public:
  struct Target;
  static std::shared_ptr<LogWriter> stdout_writer();
  // The writer of the spinner formats, on the stream: on a terminal whose TERM is not "dumb" it keeps a
  // spinner below the last line, which it takes away while it writes a line and draws again after it;
  // elsewhere it writes the lines alone. The writers on standard error share one spinner, which
  // end_progress_display takes away.
  static std::shared_ptr<LogWriter> progress_writer(std::FILE* stream);

  explicit LogWriter(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  void write(std::string_view line);
  void flush();
  bool is_stdout() const;

private:
  std::shared_ptr<Target> target_;
};
using LogWriterPtr = std::shared_ptr<LogWriter>;

// Creates the file's folders and opens it for appending; standard output with a notice on failure.
LogWriterPtr open_log_file_writer(const std::filesystem::path& path);

// "qx.log" in the log folder for a file profile (or no profile), otherwise standard output.
LogWriterPtr log_file_writer(const std::optional<LogProfile>& profile,
                             const std::optional<std::filesystem::path>& log_folder);

struct LoggingOptions {
  std::optional<LogLevel> level; // replaces the base level used without a profile
  LogFormat format = LogFormat::full;
  bool without_time = false; // the default for full-format layers
};

// The sinks and the global filter of one logging set-up. Loggers made from it write through all
// its sinks; the logger's level is the global filter's threshold for its target.
class LogSubscriber {
public:
  struct Layers;
  explicit LogSubscriber(std::shared_ptr<Layers> layers) : layers_(std::move(layers)) {}

  std::shared_ptr<spdlog::logger> make_logger(std::string_view target) const;
  void flush() const;
  const Layers& layers() const { return *layers_; }

private:
  std::shared_ptr<Layers> layers_;
};

LogSubscriber build_log_subscriber(const LoggingOptions& options, const std::optional<LogProfile>& profile,
                                   const std::optional<std::filesystem::path>& log_folder, LogWriterPtr default_writer);

// Flushes the sinks when dropped. The process keeps one until it exits (LOGGING_GUARD, in
// setup_logging).
class LoggingGuard {
public:
  LoggingGuard() = default;
  LoggingGuard(LoggingGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  LoggingGuard& operator=(LoggingGuard&& other) noexcept;
  ~LoggingGuard();

private:
  friend LoggingGuard init_logging(const LoggingOptions&, const std::optional<LogProfile>&,
                                   const std::optional<std::filesystem::path>&, LogWriterPtr);
  bool active_ = false;
};

// Builds the subscriber and makes it the process-wide one; a second installation ends the process.
LoggingGuard init_logging(const LoggingOptions& options, const std::optional<LogProfile>& profile,
                          const std::optional<std::filesystem::path>& log_folder, LogWriterPtr default_writer);

// Flushes every sink of the installed logging and takes the progress display away.
void shutdown_logging();

// The log configuration file named by the first "--log-config"/"-c" argument (the next argument) or
// "--log-config=<path>"/"-c=<path>"; nothing when the first such argument is the last one.
std::optional<std::string> log_config_path_argument(std::span<const std::string> args);

// The whole start-up sequence of the program: notices on, configuration from the command line, "inf"
// or QX_LOG_CONFIG, profile, log folder, installation, the panic hook and the TLS crypto provider.
// Runs at most once; later calls do nothing.
void setup_logging(std::span<const std::string> args);

// The logger of a target such as "qx_common::settings". Before logging is installed its events go
// nowhere.
spdlog::logger& log_target(std::string_view target);

} // namespace qx::common
