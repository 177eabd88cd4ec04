/*
 * Tests logging from configuration text to written lines: parsing, the choice of profile and
 * folder, filters, writers, subscribers with their sinks, the limits on unauthenticated callers
 * and the full set-up. Subscriber tests log through loggers made by a LogSubscriber and compare
 * the text that arrives in a temporary file or on a captured stream; notices are read from
 * captured standard error. Environment and working directory belong to the process, so scoped
 * objects restore them. Switching notices off cannot be undone, so tests that expect notices must
 * not run after that one in the same process.
 */
#include "qx/common/logging.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "fixtures.hpp"
#include "qx/common/log_caller.hpp"
#include "qx/common/log_span.hpp"
#include "qx/common/random_text.hpp"
#include "qx/common/settings.hpp"
#include "qx/common/tls_provider.hpp"

namespace qx::common {
namespace logging_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// For documents a test expects to be good. A bad one is recorded as a failure and gives an empty
// LogConfig, so the test goes on; a following at("p") would then throw.
LogConfig config_of(std::string_view yaml) {
  auto config = parse_log_config(yaml);
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(config.has_value()) << config.error();
  return config.value_or(LogConfig{});
}

// Lines of a log file.
std::vector<std::string> lines_of(const fs::path& file) {
  // A missing file reads as empty text and so gives no lines, and the newline at the end of the
  // file adds no empty line.
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Nothing from the process's environment changes the filters or the colours of these tests.
struct QuietEnvironment {
  // A test declares this object before its own ScopedEnv objects. They are then undone first, and
  // these members put the process's real values back last.
  ScopedEnv filter{"SPDLOG_LEVEL", std::nullopt};
  ScopedEnv ansi{"QX_log_with_ansi", "false"};
  ScopedEnv profile{"QX_LOG_PROFILE", std::nullopt};
  // This variable and PYTEST_CURRENT_TEST each move the log folder, as the LogDirectory test
  // shows, so a value inherited from the shell would change its results.
  ScopedEnv work{"QX_URI_WORK", std::nullopt};
  ScopedEnv pytest{"PYTEST_CURRENT_TEST", std::nullopt};
  ScopedEnv log_config{"QX_LOG_CONFIG", std::nullopt};
};

TEST(LogConfigParse, ReadsProfilesSinksAndDefaults) {
  // The field "ignored" shows that an unknown name at the top level is passed over. The production
  // profile leaves out output, format and sinks to show their defaults.
  LogConfig config = config_of(R"(
profile: dev
ignored: 1
profiles:
  production:
    level: info
    directives: []
  dev:
    level: DEBUG
    directives: ["qx_common=trace", "hyper=warn"]
    output: stdout
    format: cri
    sinks:
      - file: audit.log
        directives: ["qx_common::server_runner=trace"]
        format: compactcolored
        without_time: true
      - output: stdout
)");
  EXPECT_EQ(config.profile, "dev");
  ASSERT_EQ(config.profiles.size(), 2u);
  const LogProfile& production = config.profiles.at("production");
  EXPECT_EQ(production.level, "info");
  EXPECT_TRUE(production.sinks.empty());
  EXPECT_EQ(production.output, LogProfileOutput::File);
  EXPECT_EQ(production.format, LogFormat::full);

  const LogProfile& dev = config.profiles.at("dev");
  // The level is kept as written, capitals included; parsing stores the text and does not turn it
  // into a LogLevel.
  EXPECT_EQ(dev.level, "DEBUG");
  EXPECT_EQ(dev.directives, (std::vector<std::string>{"qx_common=trace", "hyper=warn"}));
  EXPECT_EQ(dev.output, LogProfileOutput::Stdout);
  EXPECT_EQ(dev.format, LogFormat::cri);
  ASSERT_EQ(dev.sinks.size(), 2u);
  EXPECT_EQ(dev.sinks[0].file, "audit.log");
  EXPECT_EQ(dev.sinks[0].output, LogSinkOutput::File);
  EXPECT_EQ(dev.sinks[0].format, LogFormat::compactcolored);
  EXPECT_EQ(dev.sinks[0].without_time, true);
  // What a sink does not name stays nullopt instead of turning into a default here, so the code
  // that builds the sinks can still tell "not given" from a chosen value.
  EXPECT_EQ(dev.sinks[1].file, std::nullopt);
  EXPECT_EQ(dev.sinks[1].output, LogSinkOutput::Stdout);
  EXPECT_EQ(dev.sinks[1].format, std::nullopt);
  EXPECT_EQ(dev.sinks[1].without_time, std::nullopt);
}

TEST(LogConfigParse, RejectsMalformedDocuments) {
  struct Case {
    std::string yaml, error;
  };
  // Has no "profile" line, so the cases can put one in front or leave it out. It ends inside
  // profile p, so text indented by four blanks adds fields to that profile.
  const std::string ok_profile = "profiles:\n  p:\n    level: info\n    directives: []\n";
  // Variant names are matched with their case: "output: File" is refused, while the test above
  // reads "output: stdout". A repeated field and a second document are errors too, not overrides.
  for (const Case& c : {
           Case{"", "EOF"},
           Case{"profile: p\n", "missing field `profiles`"},
           Case{ok_profile, "missing field `profile`"},
           Case{"profile: p\nprofiles:\n  p:\n    directives: []\n", "missing field `level`"},
           Case{"profile: p\nprofiles:\n  p:\n    level: info\n", "missing field `directives`"},
           Case{"profile: p\n" + ok_profile + "    format: fancy\n", "unknown variant `fancy`"},
           Case{"profile: p\n" + ok_profile + "    output: File\n", "unknown variant `File`"},
           Case{"profile: p\nprofile: q\n" + ok_profile, "duplicate field `profile`"},
           Case{"profile: p\n" + ok_profile + "---\nprofile: q\n", "more than one document"},
           Case{"profile: p\n" + ok_profile + "    sinks:\n      - without_time: maybe\n", "expected a boolean"},
           Case{"profile: [p\n", ""},
       }) {
    auto result = parse_log_config(c.yaml);
    // ASSERT rather than EXPECT, because error() may be called only on a result without a value.
    ASSERT_FALSE(result.has_value()) << c.yaml;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
  EXPECT_TRUE(parse_log_config("profile: p\nprofiles: {}\n").has_value()); // no profiles at all is fine
}

TEST(LogConfigFile, MissingIsSilentOtherFailuresGiveANotice) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_log_config_file(dir / "absent.yaml").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Well-formed YAML without the required profiles field, so the file is read and the failure
  // comes from parsing.
  write_file(dir / "bad.yaml", "profile: p\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_log_config_file(dir / "bad.yaml").has_value());
  std::string notice = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      notice.starts_with("[logging] Failed to parse log configuration file '" + (dir / "bad.yaml").string() + "': "))
      << notice;
  EXPECT_TRUE(notice.ends_with(". Falling back to defaults.\n")) << notice;

  // A folder in place of the file makes reading fail without relying on permissions, which would
  // not stop a test run as root.
  fs::create_directories(dir / "folder.yaml");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_log_config_file(dir / "folder.yaml").has_value());
  notice = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      notice.starts_with("[logging] Failed to read log configuration file '" + (dir / "folder.yaml").string() + "': "))
      << notice;

  write_file(dir / "good.yaml", "profile: p\nprofiles:\n  p:\n    level: info\n    directives: []\n");
  auto config = read_log_config_file(dir / "good.yaml");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->profile, "p");
}

TEST(LogProfileChoice, ProfileDefined) {
  // Without a configuration there is nothing to check a name against, so the name counts as
  // defined.
  EXPECT_TRUE(profile_defined("anything", std::nullopt));
  // A configuration that is present but has no profiles defines nothing, not even the profile it
  // names itself.
  EXPECT_FALSE(profile_defined("production", config_of("profile: production\nprofiles: {}\n")));
  LogConfig config = config_of("profile: x\nprofiles:\n  dev:\n    level: info\n    directives: []\n");
  EXPECT_TRUE(profile_defined("dev", config));
  // Profile names are compared with their case.
  EXPECT_FALSE(profile_defined("Dev", config));
}

TEST(LogProfileChoice, FollowsTheCandidateOrder) {
  QuietEnvironment quiet;
  TempDir dir;
  // The instance descriptor "inf" is looked for in the working directory. The test therefore
  // starts in an empty folder and writes the file only for its last part.
  ScopedCwd cwd(dir.path());
  const LogConfig both = config_of(R"(
profile: dev
profiles:
  production: {level: info, directives: []}
  dev: {level: debug, directives: []}
)");
  const LogConfig dev_only = config_of("profile: dev\nprofiles:\n  dev: {level: debug, directives: []}\n");
  const LogConfig dev_only_naming_other =
      config_of("profile: other\nprofiles:\n  dev: {level: debug, directives: []}\n");

  struct Case {
    std::optional<LogConfig> config;
    std::optional<std::string> env_profile, input;
    std::string expected, notice;
  };
  // With neither variable nor input, production is taken if it is defined, even though the
  // document in "both" names dev. If it is not, the document's own choice is taken when defined,
  // as for dev_only. Failing that the answer is production all the same, as for
  // dev_only_naming_other.
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, std::nullopt, "production", ""},
           Case{std::nullopt, "anything", std::nullopt, "anything", ""},
           Case{both, std::nullopt, std::nullopt, "production", ""},
           Case{both, "dev", std::nullopt, "dev", ""},
           Case{both, "nope", std::nullopt, "production",
                "[logging] Ignoring QX_LOG_PROFILE 'nope' because it is not defined.\n"},
           Case{both, std::nullopt, "dev", "dev", ""},
           Case{both, std::nullopt, "nope", "production",
                "[logging] Input log profile 'nope' is not defined. Ignoring it.\n"},
           Case{dev_only, std::nullopt, std::nullopt, "dev", ""},
           Case{dev_only_naming_other, std::nullopt, std::nullopt, "production", ""},
       }) {
    // Made anew for each case and unset for nullopt, so no case sees the variable of the one
    // before.
    ScopedEnv env("QX_LOG_PROFILE", c.env_profile);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_log_profile(c.input, c.config), c.expected);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.notice);
  }

  // The instance's own variable wins over QX_LOG_PROFILE.
  write_file(dir / "inf", "name: w1\nconfig: c\nwork: w\nqueue: q\netc: e\n");
  // From here on the name w1 in "inf" brings QX_LOG_PROFILE_w1 into play; this general variable is
  // the one it has to beat.
  ScopedEnv global("QX_LOG_PROFILE", "production");
  {
    ScopedEnv worker("QX_LOG_PROFILE_w1", "dev");
    EXPECT_EQ(resolve_log_profile(std::nullopt, both), "dev");
  }
  {
    ScopedEnv worker("QX_LOG_PROFILE_w1", "ghost");
    ::testing::internal::CaptureStderr();
    // An undefined profile in the instance's variable gives a notice and the search goes on, here
    // to the general variable's production.
    EXPECT_EQ(resolve_log_profile(std::nullopt, both), "production");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[logging] Worker-specific log profile 'ghost' is not defined.\n");
  }
  // Looking a profile up by name has no fallback: resolve_log_profile may answer production for a
  // document without it, and this call then gives nothing.
  EXPECT_FALSE(log_profile_by_name(dev_only, "production").has_value());
  EXPECT_EQ(log_profile_by_name(dev_only, "dev")->level, "debug");
}

TEST(LogDirectory, TakesTheFirstAvailableBase) {
  QuietEnvironment quiet;
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // Asks for the folder after the change instead of using dir.path(), because the temporary path
  // may contain a symbolic link and the results are compared as paths.
  const fs::path here = fs::current_path();
  // The arguments are kept for the whole process, so those set by an earlier test have to go
  // before the first check.
  set_program_arguments({});

  // A relative folder needs a base, and none is available yet; the absolute one on the next line
  // does without.
  EXPECT_EQ(resolve_log_directory("."), std::nullopt);
  EXPECT_EQ(resolve_log_directory("/var/qx"), fs::path("/var/qx/log"));
  {
    ScopedEnv pytest("PYTEST_CURRENT_TEST", "t");
    EXPECT_EQ(resolve_log_directory("."), here / "target" / "qxudf" / "log");
  }
  {
    ScopedEnv work("QX_URI_WORK", "/srv/work");
    // The parts are joined without being normalised, so the "." stays in the result.
    EXPECT_EQ(resolve_log_directory("."), fs::path("/srv/work/./log"));
    // A second setting of the same variable. It is destroyed before work, so /srv/work comes back
    // first and then the variable's state before the block. A relative value is resolved against
    // the working directory.
    ScopedEnv relative("QX_URI_WORK", "rel");
    EXPECT_EQ(resolve_log_directory("sub"), here / "rel" / "sub" / "log");

    const std::vector<std::string> args{"serve", "--work", "/from/args"};
    set_program_arguments(args);
    // The --work argument wins over QX_URI_WORK, which is still "rel" here.
    EXPECT_EQ(resolve_log_directory("."), fs::path("/from/args/./log"));
    // --work as the last argument has no value. It is passed over, and the variable decides again.
    const std::vector<std::string> dangling{"serve", "--work"};
    set_program_arguments(dangling);
    EXPECT_EQ(resolve_log_directory("."), here / "rel" / "." / "log");

    // Once an instance descriptor exists, its work folder is taken ahead of the variable.
    write_file(dir / "inf", "name: w1\nconfig: c\nwork: /inst/work\nqueue: q\netc: e\n");
    EXPECT_EQ(resolve_log_directory("."), fs::path("/inst/work/./log"));
  }
  // No scoped object looks after the arguments, so they are cleared by hand for the tests that
  // follow in the same process.
  set_program_arguments({});
}

TEST(LogConfigArgument, FirstNamingArgumentWins) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> path;
  };
  // Both spellings, with a blank or with "=", count equally and the first in the list decides. The
  // next argument is taken as the value whatever it looks like: "--log-config -c f.yaml" gives
  // "-c". A flag with nothing after it and a longer name such as --log-configx give no path.
  for (const Case& c : {
           Case{{}, std::nullopt},
           Case{{"serve", "--log-config", "a.yaml"}, "a.yaml"},
           Case{{"-c", "b.yaml", "--log-config", "a.yaml"}, "b.yaml"},
           Case{{"--log-config=c.yaml"}, "c.yaml"},
           Case{{"-c=d.yaml", "-c", "e.yaml"}, "d.yaml"},
           Case{{"-c=", "-c", "e.yaml"}, ""}, // an empty value is still the value
           Case{{"x", "--log-config"}, std::nullopt},
           Case{{"--log-config", "-c", "f.yaml"}, "-c"},
           Case{{"--log-configx", "g.yaml"}, std::nullopt},
       }) {
    EXPECT_EQ(log_config_path_argument(c.args), c.path) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(LogLevels, ParseWordsAndNumbers) {
  struct Case {
    std::string_view text;
    std::optional<LogLevel> level;
  };
  // Words are read in either case, and numbers run from 1 for error to 5 for trace. Neither "0"
  // nor "off" is a level here, although a directive may end in "=off", and "warning" is not taken
  // for "warn".
  for (const Case& c : {Case{"trace", LogLevel::Trace}, Case{"DEBUG", LogLevel::Debug}, Case{"Info", LogLevel::Info},
                        Case{"warn", LogLevel::Warn}, Case{"error", LogLevel::Error}, Case{"1", LogLevel::Error},
                        Case{"5", LogLevel::Trace}, Case{"3", LogLevel::Info}, Case{"0", std::nullopt},
                        Case{"off", std::nullopt}, Case{"warning", std::nullopt}, Case{"loud", std::nullopt}}) {
    auto level = parse_log_level(c.text);
    // Turns the parse result into an optional, so that a refused text and an expected nullopt
    // compare as equal.
    EXPECT_EQ(level.has_value() ? std::optional(*level) : std::nullopt, c.level) << c.text;
  }
}

TEST(LogDirectives, ParseTargetsAndLevels) {
  struct Case {
    std::string_view text;
    bool ok;
    std::optional<std::string> target;
    LogLevel level;
  };
  // A lone word is a level if it reads as one, otherwise a target at trace: "info" sets the
  // default, "tower_http" opens that target fully. Blanks around the parts, a second "=", an empty
  // target and a span in brackets are all refused.
  for (const Case& c : {
           Case{"info", true, std::nullopt, LogLevel::Info},
           Case{"qx_common=trace", true, "qx_common", LogLevel::Trace},
           Case{"qx_common::settings=off", true, "qx_common::settings", LogLevel::Off},
           Case{" hyper = WARN ", false, std::nullopt, LogLevel::Trace},
           Case{"hyper=WARN", true, "hyper", LogLevel::Warn},
           Case{"tower_http", true, "tower_http", LogLevel::Trace},
           Case{"a=loud", false, std::nullopt, LogLevel::Trace},
           Case{"=info", false, std::nullopt, LogLevel::Trace},
           Case{"a=b=c", false, std::nullopt, LogLevel::Trace},
           Case{"a[span]=info", false, std::nullopt, LogLevel::Trace},
       }) {
    auto d = parse_log_directive(c.text);
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    // For a refused text there is no directive to look into, so the target and level columns count
    // only for accepted ones.
    if (!c.ok)
      continue;
    EXPECT_EQ(d->target, c.target) << c.text;
    EXPECT_EQ(d->level, c.level) << c.text;
  }
}

TEST(LogFilters, MostSpecificTargetWinsAndLaterReplacesEarlier) {
  LogFilter filter;
  // Without a target the directive is the default for targets that no other one matches.
  filter.add({std::nullopt, LogLevel::Info});
  filter.add({"qx_common", LogLevel::Debug});
  filter.add({"qx_common::settings", LogLevel::Error});
  filter.add({"hyper", LogLevel::Trace});
  // The same target a second time: the later level stands, so hyper ends at warn, not at trace.
  filter.add({"hyper", LogLevel::Warn});

  struct Case {
    std::string_view target;
    LogLevel threshold;
  };
  // A target covers itself and what follows it after "::". So qx_common::runner gets debug from
  // qx_common, while qx_commonx shares only the letters and falls back to info. For
  // qx_common::settings::x the longer match, error, wins over debug.
  for (const Case& c : {Case{"qx_server", LogLevel::Info}, Case{"qx_common", LogLevel::Debug},
                        Case{"qx_common::runner", LogLevel::Debug}, Case{"qx_common::settings", LogLevel::Error},
                        Case{"qx_common::settings::x", LogLevel::Error}, Case{"qx_commonx", LogLevel::Info},
                        Case{"hyper", LogLevel::Warn}}) {
    EXPECT_EQ(filter.threshold(c.target), c.threshold) << c.target;
  }
  EXPECT_TRUE(filter.enabled("qx_common", LogLevel::Debug));
  EXPECT_FALSE(filter.enabled("qx_common", LogLevel::Trace));

  LogFilter empty;
  // Without a default and without a match nothing passes, not even errors.
  EXPECT_FALSE(empty.enabled("x", LogLevel::Error));
}

TEST(LogFilters, EnvironmentDirectivesComeFirstAndBadListedOnesGiveANotice) {
  // One good directive, one with a bad level and one bare level. The bad one is skipped without a
  // notice because it comes from the variable; the same mistake in the listed directives is
  // reported.
  ScopedEnv env("SPDLOG_LEVEL", "qx_common=trace,bad=loud,warn");
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> listed{"qx_common::settings=error", "nope=x"};
  // The last argument says whether SPDLOG_LEVEL is read. Its directives go in before the base
  // level and the listed ones, which can therefore replace them.
  LogFilter filter = build_log_filter(LogLevel::Info, listed, true);
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("[logging] Unable to parse log directive 'nope=x': "), std::string::npos) << errors;
  EXPECT_NE(errors.find(". Ignoring directive.\n"), std::string::npos);
  EXPECT_EQ(errors.find("[logging] Unable to parse log directive 'bad=loud'"), std::string::npos);
  EXPECT_EQ(filter.threshold("qx_common::x"), LogLevel::Trace);
  // The listed directive is the more specific one, so it holds for this target although the
  // variable opened qx_common to trace.
  EXPECT_EQ(filter.threshold("qx_common::settings"), LogLevel::Error);
  EXPECT_EQ(filter.threshold("other"), LogLevel::Info); // the base level replaces the variable's default

  LogFilter sink_filter = build_log_filter(LogLevel::Off, {}, false);
  // The variable still says qx_common=trace, but with false as last argument it is not read, so
  // the base level Off remains.
  EXPECT_EQ(sink_filter.threshold("qx_common::x"), LogLevel::Off);
}

TEST(LogWriters, FallBackToStandardOutputWithANotice) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  // No profile means output to a file, and without a folder there is no place for one.
  EXPECT_TRUE(log_file_writer(std::nullopt, std::nullopt)->is_stdout());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[logging] Log directory not resolved for file output; defaulting to stdout.\n");

  LogProfile to_stdout{"info", {}, {}, LogProfileOutput::Stdout, LogFormat::full};
  // A profile that asks for standard output gets it even when a folder is available.
  EXPECT_TRUE(log_file_writer(to_stdout, dir.path())->is_stdout());

  // The folder "log" does not exist yet; opening the writer creates it.
  auto file = log_file_writer(std::nullopt, dir / "log");
  file->write("a line\n");
  file->flush();
  EXPECT_EQ(read_file(dir / "log" / "qx.log"), "a line\n");

  // A plain file where a parent folder is needed makes creating the folder fail, whoever runs the
  // test.
  write_file(dir / "blocker", "a file where a folder should be");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(open_log_file_writer(dir / "blocker" / "sub" / "x.log")->is_stdout());
  std::string notice = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      notice.starts_with("[logging] Failed to create log directory '" + (dir / "blocker" / "sub").string() + "': "))
      << notice;
  EXPECT_TRUE(notice.ends_with(". Defaulting to stdout.\n")) << notice;

  // Here the parent folder exists and the log's own path is a folder, so the failure comes from
  // opening the file and gives the other notice.
  fs::create_directories(dir / "is-a-folder.log");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(open_log_file_writer(dir / "is-a-folder.log")->is_stdout());
  notice = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(notice.starts_with("[logging] Unable to open log file '" + (dir / "is-a-folder.log").string() + "': "))
      << notice;
}

TEST(LogWriters, AppendToExistingFiles) {
  TempDir dir;
  // The writer has to open the file for appending; truncating it would lose the lines of an
  // earlier run.
  write_file(dir / "log" / "qx.log", "earlier line\n");
  open_log_file_writer(dir / "log" / "qx.log")->write("later line\n");
  EXPECT_EQ(read_file(dir / "log" / "qx.log"), "earlier line\nlater line\n");
}

// A profile with level info and one file sink that wants trace events of one target.
TEST(LogSubscriber, SinkDirectivesSeeTraceEventsTheMainLayerDrops) {
  QuietEnvironment quiet;
  TempDir dir;
  const fs::path log = dir / "log";
  LogProfile profile = config_of(R"(
profile: p
profiles:
  p:
    level: info
    directives: []
    sinks:
      - file: runner.log
        directives: ["qx_common::server_runner=trace"]
)")
                           .profiles.at("p");
  // The loggers must let trace events through although the profile says info, since each output
  // filters for itself: the main file by the profile, runner.log by its own directives.
  LogSubscriber subscriber = build_log_subscriber({}, profile, log, log_file_writer(profile, log));
  auto runner = subscriber.make_logger("qx_common::server_runner");
  // Not named in the configuration; the sink takes it because its target lies below
  // qx_common::server_runner.
  auto child = subscriber.make_logger("qx_common::server_runner::task");
  auto other = subscriber.make_logger("qx_common::settings");
  runner->trace("runner trace");
  child->debug("child debug");
  runner->info("runner info");
  // Neither output wants this event: the main layer stops at info, and the sink names a different
  // target.
  other->trace("other trace");
  other->info("other info");
  subscriber.flush();

  auto main_lines = lines_of(log / "qx.log");
  // Just the two info events; the trace and debug events of the runner targets go to the sink
  // alone.
  ASSERT_EQ(main_lines.size(), 2u);
  EXPECT_NE(main_lines[0].find(" INFO qx_common::server_runner: runner info"), std::string::npos) << main_lines[0];
  EXPECT_NE(main_lines[1].find(" INFO qx_common::settings: other info"), std::string::npos) << main_lines[1];

  auto sink_lines = lines_of(log / "runner.log");
  // Three of the five events. "other info" is missing, because a sink with directives takes what
  // they name and not the profile's info level on top.
  ASSERT_EQ(sink_lines.size(), 3u);
  EXPECT_NE(sink_lines[0].find("TRACE qx_common::server_runner: runner trace"), std::string::npos);
  EXPECT_NE(sink_lines[1].find("DEBUG qx_common::server_runner::task: child debug"), std::string::npos);
  EXPECT_NE(sink_lines[2].find(" INFO qx_common::server_runner: runner info"), std::string::npos);
}

TEST(LogSubscriber, WithoutProfileLogsDebugInTheFullFormat) {
  QuietEnvironment quiet;
  TempDir dir;
  // Without a profile and without a level in the options the threshold is debug.
  LogSubscriber subscriber =
      build_log_subscriber({}, std::nullopt, dir / "log", log_file_writer(std::nullopt, dir / "log"));
  auto logger = subscriber.make_logger("qx_server");
  logger->trace("hidden");
  logger->debug("shown");
  auto lines = lines_of(dir / "log" / "qx.log");
  ASSERT_EQ(lines.size(), 1u);
  // The full format writes UTC with six digits after the second. The pattern has to match the
  // whole line, so nothing may follow the message.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG qx_server: shown)")))
      << lines[0];

  LoggingOptions options;
  // A level in the options takes the place of the debug default, so info is now hidden.
  options.level = LogLevel::Warn;
  options.without_time = true;
  LogSubscriber quieter =
      build_log_subscriber(options, std::nullopt, std::nullopt, open_log_file_writer(dir / "w.log"));
  auto warn = quieter.make_logger("qx_server");
  warn->info("hidden");
  warn->warn("careful");
  // Without the time a line begins with the level, padded to five characters, which is where the
  // leading blank comes from.
  EXPECT_EQ(read_file(dir / "w.log"), " WARN qx_server: careful\n");
}

TEST(LogSubscriber, FormatsAndColours) {
  QuietEnvironment quiet;
  TempDir dir;
  const fs::path log = dir / "log";
  LogProfile profile = config_of(R"(
profile: p
profiles:
  p:
    level: trace
    directives: []
    sinks:
      - {file: cri.log, format: cri}
      - {file: colored.log, format: compactcolored}
      - {file: plain.log, format: compact}
      - {file: timeless.log, without_time: true}
      - {file: timed.log}
)")
                           .profiles.at("p");
  // Replaces the "false" from QuietEnvironment for this test; declared later, so it is undone
  // first.
  ScopedEnv ansi("QX_log_with_ansi", "true");
  LoggingOptions options;
  options.without_time = true; // as when the configuration was named on the command line
  LogSubscriber subscriber = build_log_subscriber(options, profile, log, log_file_writer(profile, log));
  auto logger = subscriber.make_logger("qx_common::x");
  logger->warn("first");
  logger->info("second");

  // The main layer follows log_with_ansi even though it writes to a file, and leaves the time out.
  auto main = lines_of(log / "qx.log");
  ASSERT_EQ(main.size(), 2u);
  // Yellow for the padded level and dim for the target with its colon, each closed by a reset, so
  // the message itself stays uncoloured.
  EXPECT_EQ(main[0], "\x1b[33m WARN\x1b[0m \x1b[2mqx_common::x:\x1b[0m first");

  auto cri = lines_of(log / "cri.log");
  ASSERT_EQ(cri.size(), 2u);
  // The cri format keeps its time, with nine digits, although the options leave the time out.
  // Instead of a level it names a stream: the warning goes as stderr, the info event below as
  // stdout. Neither level nor target is written.
  EXPECT_TRUE(std::regex_match(cri[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z stderr F first)")))
      << cri[0];
  EXPECT_TRUE(std::regex_match(cri[1], std::regex(R"(\S+Z stdout F second)"))) << cri[1];

  // compactcolored colours its output even in a file, whereas plain compact in the next check does
  // not, with the same variable set.
  EXPECT_NE(read_file(log / "colored.log").find("\x1b["), std::string::npos);
  EXPECT_EQ(read_file(log / "plain.log").find("\x1b["), std::string::npos); // a file sink: no colour
  EXPECT_EQ(lines_of(log / "timeless.log")[0], " WARN qx_common::x: first");
  EXPECT_EQ(lines_of(log / "timed.log")[0], " WARN qx_common::x: first"); // takes the default without_time

  // Colour is on only for the exact text "true".
  ScopedEnv upper("QX_log_with_ansi", "True");
  // A new subscriber, built after the variable has changed, with a file of its own, so earlier
  // coloured output cannot be mistaken for its own.
  LogSubscriber plain = build_log_subscriber({}, std::nullopt, std::nullopt, open_log_file_writer(dir / "p.log"));
  plain.make_logger("t")->error("x");
  EXPECT_EQ(read_file(dir / "p.log").find("\x1b["), std::string::npos);
}

TEST(LogSubscriber, StandardOutputSinksAreColouredBySetting) {
  QuietEnvironment quiet;
  ScopedEnv ansi("QX_log_with_ansi", "true");
  TempDir dir;
  // One sink to standard output in the compact format, while the profile's own output is a file.
  // The text captured below is therefore the sink's alone.
  LogProfile profile{"info",
                     {},
                     {LogSinkConfig{std::nullopt, {}, LogSinkOutput::Stdout, LogFormat::compact, {}}},
                     LogProfileOutput::File,
                     LogFormat::full};
  LogSubscriber subscriber = build_log_subscriber({}, profile, dir.path(), open_log_file_writer(dir / "qx.log"));
  ::testing::internal::CaptureStdout();
  subscriber.make_logger("t")->info("hello");
  std::string out = ::testing::internal::GetCapturedStdout();
  // Green for the info level: a sink on standard output follows log_with_ansi, where a compact
  // sink on a file stays without colour.
  EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out;
}

TEST(LogSubscriber, SetUpProblemsGiveNoticesAndFallBack) {
  QuietEnvironment quiet;
  // One mistake for each step of the set-up: a level that is no level, a directive that does not
  // parse, a file sink without a file and a file sink that needs a folder when none is given.
  LogProfile profile = config_of(R"(
profile: p
profiles:
  p:
    level: loud
    directives: ["x=nope"]
    output: stdout
    sinks:
      - output: file
      - file: relative.log
)")
                           .profiles.at("p");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // No log folder is passed, so relative.log has nothing to be relative to. The main writer is not
  // affected, as the profile sends it to standard output.
  LogSubscriber subscriber = build_log_subscriber({}, profile, std::nullopt, log_file_writer(profile, std::nullopt));
  auto logger = subscriber.make_logger("t");
  logger->debug("dropped");
  logger->info("kept");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(errors.find("[logging] Unable to parse log level 'loud': "), std::string::npos) << errors;
  EXPECT_NE(errors.find(". Falling back to INFO.\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("[logging] File sink declared without 'file'; defaulting to stdout.\n"), std::string::npos);
  EXPECT_NE(errors.find("[logging] Could not resolve directory for sink 'relative.log'; defaulting to stdout.\n"),
            std::string::npos);
  // One notice per filter that lists the directive: the main layer's and the global one.
  std::size_t first = errors.find("[logging] Unable to parse log directive 'x=nope'");
  // Has to stop the test: npos + 1 is 0, so the second search would start from the beginning and
  // prove nothing.
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(errors.find("[logging] Unable to parse log directive 'x=nope'", first + 1), std::string::npos);

  // "loud" falls back to INFO, which hides the debug event and lets the info event pass.
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  // The main layer and both sinks write to standard output.
  std::size_t count = 0;
  for (std::size_t at = out.find("kept"); at != std::string::npos; at = out.find("kept", at + 1))
    ++count;
  // One for the main layer and one for each of the two sinks that fell back, so a fallback loses
  // no output.
  EXPECT_EQ(count, 3u) << out;
}

// --- Records of unauthenticated callers -------------------------------------------------------

// Waits until a second of the steady clock has just begun, so that what follows falls in one.
void at_the_start_of_a_second() {
  using namespace std::chrono;
  // Whole seconds since the steady clock's epoch; two calls differ as soon as a boundary lies
  // between them.
  const auto second = [] { return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count(); };
  const auto now = second();
  // Checks about every millisecond and waits up to a second. Nearly a full second is then left for
  // the test's events, so the limit does not start afresh in the middle of them.
  while (second() == now)
    std::this_thread::sleep_for(milliseconds(1));
}

// The time as the full format writes it, for comparisons as text.
std::string utc_text(std::chrono::system_clock::time_point when) {
  // Rounds down to the whole second, so the remainder lies between 0 and 999999 microseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  // Padding to six digits makes text order the same as time order: 42 microseconds become .000042
  // and sort before .000100.
  return fmt::format("{}.{:06}Z", date, micros);
}

// Counts lines equal to the text as a whole, so one with an extra span or a different ending is
// not counted.
std::size_t count_of(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; }));
}

TEST(LogCallers, UnauthenticatedRequestsWriteAFewRecordsOfEachKindASecondAndTheRestIsCounted) {
  QuietEnvironment quiet;
  TempDir dir;
  LoggingOptions options;
  // Without the time equal events give equal lines, which count_of needs.
  options.without_time = true;
  LogSubscriber subscriber = build_log_subscriber(options, std::nullopt, std::nullopt, open_log_file_writer(dir / "l"));
  auto t = subscriber.make_logger("t");
  auto u = subscriber.make_logger("u");
  // Made with false, its records are limited at once; made with true, as in the next test, they
  // are held until the credential has been checked.
  auto anyone = std::make_shared<LogCaller>(false);
  auto known = std::make_shared<LogCaller>(true);
  // Done before the first event, so this caller's records neither wait nor count against a limit.
  known->authenticate();
  // A request's span without text: the records show none.
  LogSpanPtr unknown_request = LogSpan::root_text({}, anyone);
  LogSpanPtr known_request = LogSpan::root_text("request{id=2}", known);

  // The 24 warnings and 4 info events must fall within one second; a boundary among them would let
  // more than five of a kind through.
  at_the_start_of_a_second();
  {
    EnteredLogSpan entered(unknown_request.get());
    // Two loggers with the same level and text count as two kinds. Of the twelve from each, 5 are
    // written and 12 - 5 = 7 are left out.
    for (int i = 0; i < 12; ++i) {
      t->warn("refused");
      u->warn("refused");
    }
    // Info events of t are another kind than its warnings and start from zero. These three and the
    // one in the step below make four, under the limit of five.
    for (int i = 0; i < 3; ++i)
      t->info("asked");
    // A span inside the request is the request's too.
    LogSpanPtr step = LogSpan::child("step", "n=1");
    EnteredLogSpan in_step(step.get());
    t->info("asked");
  }
  {
    // Neither an authenticated request nor work outside requests is limited.
    EnteredLogSpan entered(known_request.get());
    for (int i = 0; i < 12; ++i)
      t->warn("served");
  }
  for (int i = 0; i < 12; ++i)
    t->warn("ticked");
  // Writes one line for each kind that had records left out. Without this call the counts would
  // not yet be in the file.
  write_left_out_counts();
  subscriber.flush();

  const auto lines = lines_of(dir / "l");
  EXPECT_EQ(count_of(lines, " WARN t: refused"), unvouched_records_per_second) << fmt::format("{}", lines);
  EXPECT_EQ(count_of(lines, " WARN u: refused"), 5U);
  EXPECT_EQ(count_of(lines, " INFO t: asked"), 3U);
  EXPECT_EQ(count_of(lines, " INFO step{n=1}: t: asked"), 1U);
  EXPECT_EQ(count_of(lines, " WARN request{id=2}: t: served"), 12U);
  EXPECT_EQ(count_of(lines, " WARN t: ticked"), 12U);
  for (std::string_view target : {"t", "u"})
    EXPECT_EQ(count_of(lines, fmt::format(" WARN {}: 7 records of this kind left out: requests without a valid "
                                          "credential write at most 5 a second",
                                          target)),
              1U)
        << fmt::format("{}", lines);
  // The sum, 40 lines, shows that nothing else was written, in particular no count for the info
  // events, of which none was left out.
  EXPECT_EQ(lines.size(), 5U + 5 + 3 + 1 + 12 + 12 + 2);
}

TEST(LogCallers, RecordsOfAShownCredentialWaitForItsCheckWithTheirTimesAndSpans) {
  QuietEnvironment quiet;
  TempDir dir;
  LogSubscriber subscriber = build_log_subscriber({}, std::nullopt, std::nullopt, open_log_file_writer(dir / "l"));
  auto t = subscriber.make_logger("t");
  // The groups are time, level, spans if there are some, and the first word of the message. For a
  // line about left-out records that first word is the number.
  const std::regex line(R"((\S+) +(\w+) (?:(\S+): )?t: (\w+).*)");
  struct Line {
    std::string time, level, spans, text;
  };
  // Returns what was written since the last call: it flushes, splits the lines into their parts
  // and then empties the file. The writer appends, so the next line starts at the beginning of the
  // emptied file.
  auto read_lines = [&] {
    subscriber.flush();
    std::vector<Line> out;
    for (const std::string& text : lines_of(dir / "l")) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(text, m, line)) << text;
      out.push_back({m[1], m[2], m[3], m[4]});
    }
    std::filesystem::resize_file(dir / "l", 0);
    return out;
  };

  // Accepted: what waited is written as it was made, in order, and what follows at once.
  auto accepted = std::make_shared<LogCaller>(true);
  LogSpanPtr request = LogSpan::root_text("request{id=1}", accepted);
  {
    EnteredLogSpan entered(request.get());
    t->debug("started");
    // Sets the two held records clearly apart in time, so the comparison further down does not
    // depend on the clock's resolution.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
      LogSpanPtr step = LogSpan::child("session", "");
      EnteredLogSpan in_step(step.get());
      t->debug("looked");
    }
    // Nothing is in the file yet, not even the first event: with a credential still unchecked the
    // records are held in memory.
    EXPECT_TRUE(read_lines().empty());
    // Taken after both events and before the check, so a held record stamped when it is written
    // out would not be earlier than this.
    const auto before = std::chrono::system_clock::now();
    // Takes no argument: it finds the caller through the span entered here, as the check of
    // accepted below confirms.
    authenticate_log_caller();
    t->info("answered");
    auto lines = read_lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ((std::vector<std::string>{lines[0].level, lines[0].spans, lines[0].text}),
              (std::vector<std::string>{"DEBUG", "request{id=1}", "started"}));
    // The step's span had been left before the record was written, yet its path is complete, so
    // the path is kept together with the record.
    EXPECT_EQ((std::vector<std::string>{lines[1].spans, lines[1].text}),
              (std::vector<std::string>{"request{id=1}:session", "looked"}));
    EXPECT_EQ(lines[2].text, "answered");
    // Their own times: the first before the wait, both before the check.
    EXPECT_LT(lines[0].time, lines[1].time);
    // The times have a fixed width, so comparing them as text compares the moments.
    EXPECT_LT(lines[1].time, utc_text(before));
    EXPECT_TRUE(accepted->authenticated());
  }

  // Never accepted: what waited is written when the request is over, within the limit of its kind.
  at_the_start_of_a_second();
  auto refused = std::make_shared<LogCaller>(true);
  LogSpanPtr other = LogSpan::root_text("request{id=2}", refused);
  {
    EnteredLogSpan entered(other.get());
    // More than the limit of five, but few enough to be held, so none shows until finish is
    // called.
    for (int i = 0; i < 8; ++i)
      t->warn("refused");
    EXPECT_TRUE(read_lines().empty());
    // Ends the wait without a valid credential: five of the eight are written and three are
    // counted. The warning after it is no longer held and goes straight to the limit, which is
    // used up.
    refused->finish();
    t->warn("refused");
  }
  EXPECT_EQ(read_lines().size(), unvouched_records_per_second);
  EXPECT_FALSE(refused->authenticated());
  write_left_out_counts();
  auto counted = read_lines();
  ASSERT_EQ(counted.size(), 1U);
  // Nine warnings less the five written.
  EXPECT_EQ(counted[0].text, "4");

  // No more than a few dozen wait: the ones after them pass the limit at once, and the ones that
  // waited are still written whole once the credential is accepted.
  at_the_start_of_a_second();
  auto flooding = std::make_shared<LogCaller>(true);
  LogSpanPtr third = LogSpan::root_text("request{id=3}", flooding);
  {
    EnteredLogSpan entered(third.get());
    // The first records fill the waiting room and stay there. The ones after it go to the limit
    // directly, where five pass and the others are counted.
    for (int i = 0; i < 100; ++i)
      t->error("flood");
  }
  const std::size_t passed = read_lines().size();
  EXPECT_EQ(passed, unvouched_records_per_second);
  // Called on the object itself, outside the span; the held records are written all the same.
  flooding->authenticate();
  const std::size_t waited = read_lines().size();
  // More than five at once proves that held records skip the limit once the credential is
  // accepted.
  EXPECT_GT(waited, unvouched_records_per_second);
  write_left_out_counts();
  counted = read_lines();
  ASSERT_EQ(counted.size(), 1U);
  // The three shares add up to 100. If 40 had been held, 100 - 5 - 40 = 55 would be reported.
  EXPECT_EQ(counted[0].text, std::to_string(100 - passed - waited));

  // Records still waiting when a request is dropped unanswered are written, within the limit.
  at_the_start_of_a_second();
  {
    // Neither authenticate nor finish is called. At the end of the block the guard goes first,
    // then the span and this last reference to the caller, and the held record must be written at
    // that point.
    auto dropped = std::make_shared<LogCaller>(true);
    LogSpanPtr fourth = LogSpan::root_text("request{id=4}", dropped);
    EnteredLogSpan entered(fourth.get());
    t->info("dropped");
    EXPECT_TRUE(read_lines().empty());
  }
  auto last = read_lines();
  ASSERT_EQ(last.size(), 1U);
  EXPECT_EQ((std::vector<std::string>{last[0].spans, last[0].text}),
            (std::vector<std::string>{"request{id=4}", "dropped"}));
}

TEST(LoggingNotices, AreSilencedOnlyWhenSwitchedOff) {
  ::testing::internal::CaptureStderr();
  logging_notice("before");
  // The first setting holds for the rest of the process, so notices stay off after this test.
  // Tests that compare notices have to run earlier or in a process of their own.
  set_log_notices_enabled(false);
  logging_notice("after");
  set_log_notices_enabled(true); // a second setting does not count
  logging_notice("still silent");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[logging] before\n");
}

TEST(RandomAlphanumeric, DrawsThirtyTwoCharactersFromTheAlphabet) {
  std::set<char> seen;
  std::set<std::string> texts;
  // 200 texts of 32 characters make 6400 draws, about 103 for each of 62 characters, so one that
  // never turns up points to a faulty alphabet and not to chance.
  for (int i = 0; i < 200; ++i) {
    std::string text = random_alphanumeric_32();
    ASSERT_EQ(text.size(), 32u);
    for (char c : text) {
      // The cast matters where char is signed: passing a negative value to isalnum is undefined.
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << text;
      seen.insert(c);
    }
    texts.insert(text);
  }
  // 26 capitals, 26 small letters and 10 digits: the whole alphabet was used.
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_EQ(texts.size(), 200u);
}

TEST(TlsCryptoProvider, IsInPlaceAfterInstallation) {
  ASSERT_TRUE(install_tls_crypto_provider());
  // A repeated installation has to report success too, so callers need not know whether it was
  // done before.
  EXPECT_TRUE(install_tls_crypto_provider());

  // The installed provider answers for the process: a digest fetched from it gives the known value.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(EVP_MD_fetch(nullptr, "SHA2-256", nullptr), EVP_MD_free);
  // The fetched digest is dereferenced on the following line, so the test must stop if the fetch
  // failed.
  ASSERT_NE(sha256, nullptr);
  const std::string provider = OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(sha256.get()));
  // The system's OpenSSL set-up may supply either provider, and both are accepted.
  EXPECT_TRUE(provider == "default" || provider == "fips") << provider;
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, provider.c_str()), 1);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &size, sha256.get(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  // The standard SHA-256 test value for "abc". A result of another length would differ as well,
  // since size decides how many bytes are turned into hex.
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The whole start-up sequence; it installs the process-wide logging, so it is the only test that does.
TEST(LoggingSetUp, InstanceDescriptorChoosesConfigurationProfileAndFolder) {
  QuietEnvironment quiet;
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const fs::path instance = dir / "alpha";
  // The descriptor in the working directory gives the instance its name w1 and says where its
  // configuration and work folders are. log.yaml is then found in the one, and qx.log is written
  // below the other.
  write_file(dir / "inf", fmt::format("name: w1\nconfig: {}\nwork: {}\nqueue: q\netc: e\n",
                                      (instance / "config").string(), (instance / "work").string()));
  write_file(instance / "config" / "log.yaml", R"(
profile: production
profiles:
  production: {level: info, directives: []}
  worker: {level: debug, directives: ["qx_common::settings=debug"], format: compact}
)");
  // The document names production; this variable, built from the name in "inf", picks worker
  // instead. Its debug level is what lets the settings events below reach the file.
  ScopedEnv worker("QX_LOG_PROFILE_w1", "worker");
  ScopedEnv path_instance("QX_PATH_INSTANCE", instance.string());
  // Points the home folder into the temporary one, so files of the user running the test cannot
  // influence the start-up.
  ScopedEnv home("HOME", (dir / "home").string());

  // A logger taken before the installation writes once logging is in place.
  spdlog::logger& early = log_target("qx_server::early");
  // Not among the lines expected at the end: it is logged before there is an output to write it
  // to.
  early.info("before installation");

  ::testing::internal::CaptureStderr();
  setup_logging(std::vector<std::string>{"serve"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Uses the reference obtained before the set-up, which must therefore stay valid and now lead to
  // the installed outputs.
  early.info("after installation");
  spdlog::trace("through the default logger, too verbose");
  log_target("qx_server::early").trace("too verbose");

  // A changed settings file is reloaded and the new settings logged at debug level.
  InstanceSettings settings;
  write_file(instance / "settings.yaml", "env_log_mode: \"value\"\n");
  // Moves the file's time five seconds ahead, so it counts as changed even where file times are
  // coarse or the settings were read a moment ago.
  fs::last_write_time(instance / "settings.yaml", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  // Unsets the variable that could override this setting, so the value must come from the file.
  ScopedEnv no_override("QX_env_log_mode", std::nullopt);
  // The read itself notices the changed file and reloads it, which produces the two settings lines
  // in the log.
  EXPECT_EQ(settings.get("env_log_mode"), "value");
  spdlog::info("through the default logger");
  // Has to come before the file is read, so that what is still buffered has been written.
  shutdown_logging();

  auto lines = lines_of(instance / "work" / "log" / "qx.log");
  // One line from early, two from the reload, whose message contains a line break, and one from
  // the default logger. The early event and both trace events are missing.
  ASSERT_EQ(lines.size(), 4u) << read_file(instance / "work" / "log" / "qx.log");
  EXPECT_TRUE(lines[3].ends_with(" INFO spdlog: through the default logger")) << lines[3];
  EXPECT_TRUE(lines[0].ends_with(" INFO qx_server::early: after installation")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("DEBUG qx_common::settings: Loaded new instance settings. Current settings:"))
      << lines[1];
  EXPECT_EQ(lines[2], "- 'env_log_mode': 'value'");
}

// What a spinner format's writer puts on a terminal (its other end, read raw) or a pipe, for a line.
std::string written_through_progress_writer(bool terminal, const char* term) {
  // Set before the writer is made, since the value of TERM decides whether a spinner is shown.
  ScopedEnv env{"TERM", term ? std::optional<std::string>(term) : std::nullopt};
  int reader = -1;
  std::FILE* stream = nullptr;
  if (terminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    reader = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(reader, 0);
    // The other end can be opened by its name only after it has been granted and unlocked.
    EXPECT_EQ(::grantpt(reader), 0);
    EXPECT_EQ(::unlockpt(reader), 0);
    stream = std::fopen(::ptsname(reader), "w");
    // In its usual mode the terminal would turn "\n" into "\r\n" on the way; raw mode passes the
    // bytes on as written, so they can be compared exactly.
    termios raw{};
    ::tcgetattr(::fileno(stream), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(::fileno(stream), TCSANOW, &raw);
  } else {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    reader = ends[0];
    // The stream takes over the writing end, and fclose closes it with the stream.
    stream = ::fdopen(ends[1], "w");
  }
  EXPECT_NE(stream, nullptr);
  LogWriter::progress_writer(stream)->write("a line\n"); // the last holder gone, the spinner goes too
  // Closed before reading, so all text has left the buffer and the loop below finds the end of the
  // data.
  std::fclose(stream);
  ::fcntl(reader, F_SETFL, O_NONBLOCK);
  std::string out;
  char buffer[256];
  // Ends on 0, the end of the pipe, and on a negative result, which a terminal gives when its
  // other end is closed or nothing is left to read.
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(reader);
  return out;
}

TEST(ProgressWriter, ASpinnerOnATerminalGivesWayToEachLine) {
  // Back to the start of the line, then clear the whole line: five bytes.
  const std::string erase = "\r\x1b[2K";
  const std::string shown = written_through_progress_writer(true, "xterm");
  // The line where the spinner stood, the spinner below it (and maybe turned meanwhile), then gone.
  ASSERT_TRUE(shown.starts_with(erase + "a line\n" + erase)) << shown;
  // Two erasures of 5 bytes and "a line\n" with 7 make 17, the index of the first character after
  // the second erasure, where the spinner is drawn.
  EXPECT_TRUE(std::string("-\\|/").find(shown[erase.size() * 2 + 7]) != std::string::npos) << shown;
  // The spinner's last act is to clear its own line, so nothing of it remains once the writer is
  // gone.
  EXPECT_TRUE(shown.ends_with(erase)) << shown;
  // No terminal, or one that cannot move its cursor: the line alone.
  EXPECT_EQ(written_through_progress_writer(true, "dumb"), "a line\n");
  // A pipe is not a terminal, so even a capable TERM gives no spinner and no control codes.
  EXPECT_EQ(written_through_progress_writer(false, "xterm"), "a line\n");
}

} // namespace logging_test
} // namespace qx::common
