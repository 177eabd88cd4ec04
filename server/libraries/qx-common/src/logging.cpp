// The process-wide logging: the subscriber of a set-up, its installation and the loggers of targets.
#include "qx/common/logging.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "log_internals.hpp"
#include "qx/common/env.hpp"
#include "qx/common/log_caller.hpp"
#include "qx/common/panic.hpp"
#include "qx/common/settings.hpp"
#include "qx/common/tls_provider.hpp"

namespace qx::common {

namespace fs = std::filesystem;

namespace {

// A format listed neither here nor in always_coloured, such as cri, gets no colour whatever the
// setting says.
bool colour_follows_setting(LogFormat format) {
  return format == LogFormat::full || format == LogFormat::compact || format == LogFormat::compactspinner;
}

bool always_coloured(LogFormat format) {
  return format == LogFormat::compactcolored || format == LogFormat::compactcoloredspinner;
}

LogWriterPtr sink_writer(const LogSinkConfig& sink, const std::optional<fs::path>& log_folder) {
  if (sink.output == LogSinkOutput::Stdout)
    return LogWriter::stdout_writer();
  if (!sink.file) {
    logging_notice("File sink declared without 'file'; defaulting to stdout.");
    return LogWriter::stdout_writer();
  }
  fs::path file(*sink.file);
  // An absolute path needs no log folder. A relative one is joined to it, so "audit.log" lands
  // inside the folder and falls back to standard output when there is none.
  if (file.is_absolute())
    return open_log_file_writer(file);
  if (!log_folder) {
    logging_notice(fmt::format("Could not resolve directory for sink '{}'; defaulting to stdout.", *sink.file));
    return LogWriter::stdout_writer();
  }
  return open_log_file_writer(*log_folder / file);
}
} // namespace

// A record passes two stages: `global` decides the level of its logger, then each sink applies a
// filter of its own. A sink can therefore only drop more, never bring back what `global` refused.
struct LogSubscriber::Layers {
  LogFilter global;
  std::vector<spdlog::sink_ptr> sinks;
};

std::shared_ptr<spdlog::logger> LogSubscriber::make_logger(std::string_view target) const {
  auto logger = make_gated_logger(std::string(target), layers_->sinks);
  // The threshold is worked out once, when the logger is made, so each target needs its own
  // logger.
  logger->set_level(to_spdlog(layers_->global.threshold(target)));
  return logger;
}

void LogSubscriber::flush() const {
  for (const auto& sink : layers_->sinks)
    sink->flush();
}

// Puts together the global filter, the main layer described by the options and one further layer
// for each sink of the profile. Since layers can only narrow the global filter, it has to be at
// least as open as the most detailed of them.
LogSubscriber build_log_subscriber(const LoggingOptions& options, const std::optional<LogProfile>& profile,
                                   const std::optional<fs::path>& log_folder, LogWriterPtr default_writer) {
  const bool ansi = instance_setting("log_with_ansi") == "true";
  auto layers = std::make_shared<LogSubscriber::Layers>();

  LogFilter main_filter;
  if (!profile) {
    // Without a profile the global filter and the main layer's filter are built alike, so the
    // second one drops nothing more.
    LogLevel base = options.level.value_or(LogLevel::Debug);
    layers->global = build_log_filter(base, {}, true);
    main_filter = build_log_filter(base, {}, true);
  } else {
    auto level = parse_log_level(profile->level);
    main_filter = build_log_filter(level.value_or(LogLevel::Info), profile->directives, true);
    bool sinks_have_directives = std::any_of(profile->sinks.begin(), profile->sinks.end(),
                                             [](const LogSinkConfig& s) { return !s.directives.empty(); });
    // Sinks with directives may want more detail than the profile's level. With level "info" and a
    // sink asking for debug of one target, a base of Trace lets the debug record reach that sink,
    // while the main layer's filter still works from Info.
    LogLevel global_base = LogLevel::Trace;
    if (!sinks_have_directives) {
      if (!level)
        logging_notice(
            fmt::format("Unable to parse log level '{}': {}. Falling back to INFO.", profile->level, level.error()));
      global_base = level.value_or(LogLevel::Info);
    }
    layers->global = build_log_filter(global_base, profile->directives, true);
  }

  LineStyle main_style{options.format, false, false};
  main_style.ansi = always_coloured(options.format) || (colour_follows_setting(options.format) && ansi);
  main_style.without_time = options.format == LogFormat::full && options.without_time;
  bool spinner = options.format == LogFormat::compactspinner || options.format == LogFormat::compactcoloredspinner;
  // A spinner format writes to standard error and leaves `default_writer` unused.
  LogWriterPtr main_writer = spinner ? LogWriter::progress_writer(stderr) : std::move(default_writer);
  layers->sinks.push_back(make_layer_sink(std::move(main_filter), main_style, std::move(main_writer)));

  if (profile) {
    for (const LogSinkConfig& sink : profile->sinks) {
      LogWriterPtr writer = sink_writer(sink, log_folder);
      // A sink without directives takes Info and above. With directives the base is Off, so it
      // receives only what they name.
      LogFilter filter =
          build_log_filter(sink.directives.empty() ? LogLevel::Info : LogLevel::Off, sink.directives, false);
      LineStyle style;
      style.format = sink.format.value_or(options.format);
      // The writer is asked, not the configuration, so a file sink that fell back to standard
      // output is coloured like one declared for it. This must come before the writer is moved
      // into the layer below.
      style.ansi =
          always_coloured(style.format) || (colour_follows_setting(style.format) && ansi && writer->is_stdout());
      // The sink's own choice wins over the option, and either counts only for the full format.
      style.without_time = style.format == LogFormat::full && sink.without_time.value_or(options.without_time);
      layers->sinks.push_back(make_layer_sink(std::move(filter), style, std::move(writer)));
    }
  }
  return LogSubscriber(std::move(layers));
}

// --- The process-wide installation -------------------------------------------------------------

namespace {
struct Installation {
  std::mutex mutex;
  std::optional<LogSubscriber> subscriber;
  // log_target hands out references to these loggers, so an entry must not be removed or replaced.
  // std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Installation& installation() {
  static Installation* state = new Installation(); // lives until exit, also for events during exit
  return *state;
}
} // namespace

// Returns the one logger of a target, making it on first use. Before the installation it gets no
// sinks and the level off; init_logging later changes that same object, so references held by
// callers stay valid and begin to write.
spdlog::logger& log_target(std::string_view target) {
  Installation& state = installation();
  std::lock_guard lock(state.mutex);
  if (auto it = state.loggers.find(target); it != state.loggers.end())
    return *it->second;
  std::shared_ptr<spdlog::logger> logger;
  if (state.subscriber) {
    logger = state.subscriber->make_logger(target);
  } else {
    logger = make_gated_logger(std::string(target));
    logger->set_level(spdlog::level::off);
  }
  spdlog::logger& ref = *logger;
  state.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  if (this != &other) {
    // A guard that is already active shuts its logging down before it takes over the other's duty.
    if (active_)
      shutdown_logging();
    // The source is left inactive, so only one of the two guards shuts logging down.
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

LoggingGuard::~LoggingGuard() {
  if (active_)
    shutdown_logging();
}

// Installs the subscriber for the whole process; a second installation panics. The returned guard
// must be kept for as long as logging is wanted, because its destruction runs shutdown_logging.
LoggingGuard init_logging(const LoggingOptions& options, const std::optional<LogProfile>& profile,
                          const std::optional<fs::path>& log_folder, LogWriterPtr default_writer) {
  LogSubscriber subscriber = build_log_subscriber(options, profile, log_folder, std::move(default_writer));
  Installation& state = installation();
  {
    std::lock_guard lock(state.mutex);
    if (state.subscriber)
      panic("failed to set global default subscriber: a global default trace dispatcher has already been set");
    // Loggers handed out before the installation start writing now.
    for (auto& [target, logger] : state.loggers) {
      // The sinks come before the level: a logger from before the installation is off until its
      // level is set.
      logger->sinks() = subscriber.layers().sinks;
      logger->set_level(to_spdlog(subscriber.layers().global.threshold(target)));
    }
    // Events sent through spdlog's own default logger pass the same filters and layers.
    spdlog::set_default_logger(subscriber.make_logger("spdlog"));
    // Moved only now, since the steps above still read its layers. From here on log_target makes
    // its loggers from it.
    state.subscriber = std::move(subscriber);
  }
  LoggingGuard guard;
  guard.active_ = true;
  return guard;
}

void shutdown_logging() {
  // Comes before the lock because log_target takes the same mutex, which cannot be locked twice by
  // one thread, and before the flush so that anything written here is flushed too.
  write_left_out_counts();
  Installation& state = installation();
  std::lock_guard lock(state.mutex);
  if (state.subscriber)
    state.subscriber->flush();
  // Does nothing when no spinner is shown or it has already ended, so shutting down more than once
  // does no harm here.
  end_progress_display();
}

void setup_logging(std::span<const std::string> args) {
  static std::once_flag once;
  // Filled once, by the one installation, and kept until the process exits.
  static std::optional<LoggingGuard> LOGGING_GUARD;
  // Only the first call has an effect; the arguments of later ones are ignored. Calls made at the
  // same time wait until the first has finished.
  std::call_once(once, [&] {
    set_log_notices_enabled(true);
    set_program_arguments(args);

    std::optional<std::string> config_path = log_config_path_argument(args);

    std::optional<LogConfig> config;
    if (config_path) {
      // A path given in the arguments is the only one tried: if it cannot be read, the set-up goes
      // on without a configuration and does not look at the places below.
      config = read_log_config_file(*config_path);
      if (!config)
        logging_notice(fmt::format("Failed to load log config from '{}'; falling back to defaults.", *config_path));
    } else {
      // The log.yaml of the installation comes first. QX_LOG_CONFIG is looked at only when that
      // gave no configuration.
      if (std::optional<Inf> inf = read_inf())
        config = read_log_config_file(inf->config / "log.yaml");
      if (!config) {
        if (std::optional<std::string> path = env_text("QX_LOG_CONFIG"))
          config = read_log_config_file(*path);
      }
    }

    std::string profile_name = resolve_log_profile(std::nullopt, config);
    // Without a configuration there is no profile, which leads to the full format and file output
    // below.
    std::optional<LogProfile> profile = config ? log_profile_by_name(*config, profile_name) : std::nullopt;
    std::optional<fs::path> log_folder = resolve_log_directory(".");
    LogWriterPtr writer = log_file_writer(profile, log_folder);

    LoggingOptions options;
    options.format = profile ? profile->format : LogFormat::full;
    // Times are left out when the configuration path came from the arguments, and then only in the
    // full format.
    options.without_time = config_path.has_value();
    LOGGING_GUARD = init_logging(options, profile, log_folder, std::move(writer));

    // Installed after init_logging, so that the logger it asks for has sinks. panic() ends in
    // abort(), which runs no destructors, so LOGGING_GUARD would not flush; the hook calls
    // shutdown_logging itself.
    set_panic_hook([](const PanicInfo& info) {
      spdlog::logger& logger = log_target("qx_common::logging");
      logger.error("panic at {}:{}:{}: {}", info.location.file_name(), info.location.line(), info.location.column(),
                   info.message);
      shutdown_logging();
    });
    install_tls_crypto_provider();
  });
}

} // namespace qx::common
