/*
 * Checks the launcher's command line: which arguments are refused, what the accepted ones turn
 * into, and how the line is masked for the log. Most cases go through two helpers, one that keeps
 * the parser's raw result and one that insists on a successful parse. The parser reports refusals,
 * help and version as a value holding a status and texts, so the tests can inspect an exit without
 * the process ending.
 */
#include <gtest/gtest.h>

#include "qx/process/launcher.hpp"

namespace qx::process {
namespace cli_test {

// The parser expects the program name as its first element, so it is put in front here and the
// cases list only the options.
std::variant<CliParser, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qx-server");
  return parse_command_line(args);
}

// ADD_FAILURE does not stop the function. On an unexpected exit it records the status and error
// text, and std::get then throws std::bad_variant_access, which ends the test with the reason
// already reported.
CliParser parsed(std::vector<std::string> args) {
  auto result = parse(args);
  if (auto* exit = std::get_if<CliExit>(&result))
    ADD_FAILURE() << "exited " << exit->status << ": " << exit->err;
  return std::get<CliParser>(std::move(result));
}

// An IPv6 address is written without brackets, so "[::1]:2458" on the command line comes out as
// "::1:2458" in the expected lists.
std::vector<std::string> address_texts(const objects::AddressList& list) {
  std::vector<std::string> out;
  for (const auto& address : list)
    out.push_back(address.address().to_string() + ":" + std::to_string(address.port()));
  return out;
}

// The cases cover options that conflict with --config, values in the wrong letter case, missing or
// malformed values, unknown options and stray words. Numbers must be plain decimals without
// spaces, and 99999999999999999999 and -9223372036854775809 fail because they do not fit in 64
// signed bits. A second --jwt-secret is an error, whereas list options may be repeated.
TEST(LauncherCommandLine, UsageErrorsExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--config", "default", "--request-timeout", "5"},
      {"--config", "current", "--stdin-config", "true"},
      {"--config", "both"},
      {"--config", "Default"},
      {"--transaction-by", "f"},
      {"--security-mode", "RBAC"},
      {"--orchestrator", "docker"},
      {"--stdin-config"},
      {"--stdin-config", "yes"},
      {"--bogus"},
      {"-a", "localhost:80"},
      {"-a", "127.0.0.1"},
      {"-i", "::1:2458"},
      {"--tick-timeout", "soon"},
      {"--request-timeout", "0x10"},
      {"--request-timeout", " 5"},
      {"--request-timeout", "5 "},
      {"--request-timeout", "99999999999999999999"},
      {"--request-timeout", "-9223372036854775809"},
      {"--check-frequency", "1e3"},
      {"--check-frequency", "2.5"},
      {"--check-frequency", ""},
      {"--check-frequency", "-"},
      {"--jwt-secret", "a", "--jwt-secret", "b"},
      {"--agent-address", ""},
      {"stray"},
  };
  for (const auto& args : cases) {
    auto result = parse(args);
    // This has to be an ASSERT: if a case were accepted, the std::get below would throw instead of
    // naming the argument.
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << args.front();
    const CliExit& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, 2) << args.front();
    EXPECT_TRUE(exit.err.starts_with("error: ")) << exit.err;
    EXPECT_NE(exit.err.find("\nUsage: qx-process [OPTIONS]\n"), std::string::npos) << exit.err;
    // Usage errors belong on the error stream alone, so the launcher must have nothing to write to
    // standard output.
    EXPECT_TRUE(exit.out.empty()) << args.front();
  }
}

TEST(LauncherCommandLine, HelpAndVersionExitWithStatusZero) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"--version"}, {"-V"}}) {
    auto result = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    EXPECT_EQ(std::get<CliExit>(result).status, 0);
    EXPECT_FALSE(std::get<CliExit>(result).out.empty());
  }
  const std::string help = std::get<CliExit>(parse({"--help"})).out;
  EXPECT_NE(help.find("CLI parameters that overlay the YAML [`Config`]"), std::string::npos);
  EXPECT_NE(help.find("RBAC Mode View"), std::string::npos);
  EXPECT_NE(help.find("--max-recoveries-per-tick"), std::string::npos);
}

// The last two cases are the exact limits of the type, one step inside the values refused as usage
// errors. Leading zeros do not switch to octal: "007" is 7.
TEST(LauncherCommandLine, NumbersAreSigned64BitDecimals) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  const Case cases[] = {{"5", 5},
                        {"-5", -5},
                        {"+7", 7},
                        {"007", 7},
                        {"9223372036854775807", INT64_MAX},
                        {"-9223372036854775808", INT64_MIN}};
  for (const Case& c : cases)
    EXPECT_EQ(parsed({"--request-timeout", c.text}).params.request_timeout, c.value) << c.text;
}

TEST(LauncherCommandLine, VersionNamesTheProgram) {
  const std::string out = std::get<CliExit>(parse({"--version"})).out;
  EXPECT_TRUE(out.starts_with("qx-process ")) << out;
  // "qx-process " takes 11 characters, so index 11 is the first character of the version. A size
  // above 12 leaves room for at least one digit and the newline, and guards the index.
  EXPECT_TRUE(out.size() > 12 && std::isdigit(static_cast<unsigned char>(out[11])) && out.ends_with("\n")) << out;
}

TEST(LauncherCommandLine, ConfigPrintAlone) {
  EXPECT_EQ(parsed({"--config", "default"}).config, ConfigPrint::Default);
  EXPECT_EQ(parsed({"--config", "current"}).config, ConfigPrint::Current);
  EXPECT_EQ(parsed({}).config, std::nullopt);
}

// A list grows both by commas inside one value and by repeating the option, so two values plus one
// give three addresses. An agent address may be a host name or lack a port, which -a refuses. The
// file order matters because later files override earlier ones when loaded.
TEST(LauncherCommandLine, ListsCollectEveryValueInOrder) {
  CliParser cli =
      parsed({"-a", "127.0.0.1:1,127.0.0.1:2", "-a", "127.0.0.1:3", "--internal-address", "[::1]:2458",
              "--agent-address", "agent.local:2459,10.0.0.1", "--config-file", "b.yaml", "--config-file", "a.yaml"});
  ASSERT_TRUE(cli.params.address);
  EXPECT_EQ(address_texts(*cli.params.address),
            (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"}));
  ASSERT_TRUE(cli.params.internal_address);
  EXPECT_EQ(address_texts(*cli.params.internal_address), (std::vector<std::string>{"::1:2458"}));
  ASSERT_TRUE(cli.params.extended.agent_address);
  EXPECT_EQ(
      std::vector<std::string>(cli.params.extended.agent_address->begin(), cli.params.extended.agent_address->end()),
      (std::vector<std::string>{"agent.local:2459", "10.0.0.1"}));
  EXPECT_EQ(cli.config_file, (std::vector<std::filesystem::path>{"b.yaml", "a.yaml"}));
}

// Both spellings, "--name value" and "--name=value", are mixed on purpose. A negative number is
// given with the equals sign, and 0 must arrive as a present value rather than as an absent one.
TEST(LauncherCommandLine, ValuesReachTheirFields) {
  CliParser cli = parsed({"--storage-url",
                          "file:///data",
                          "--ssl-folder",
                          "ssl",
                          "--resources-folder",
                          "res",
                          "--jwt-secret=s3cret",
                          "--access-jwt-expiration",
                          "10",
                          "--request-timeout",
                          "0",
                          "--tick-timeout=-3",
                          "--max-running-time",
                          "30",
                          "--transaction-by",
                          "F",
                          "--etc",
                          "etc",
                          "--msg",
                          "msg",
                          "--orchestrator",
                          "kubernetes",
                          "--security-mode",
                          "rbac",
                          "--stdin-config",
                          "false",
                          "-c",
                          "log.yaml"});
  const Params& p = cli.params;
  EXPECT_EQ(p.storage_url, "file:///data");
  EXPECT_EQ(p.ssl_folder, std::filesystem::path("ssl"));
  EXPECT_EQ(p.resources_folder, std::filesystem::path("res"));
  EXPECT_EQ(p.jwt_secret, "s3cret");
  EXPECT_EQ(p.access_jwt_expiration, 10);
  EXPECT_EQ(p.request_timeout, 0);
  EXPECT_EQ(p.tick_timeout, -3);
  EXPECT_EQ(p.max_running_time, 30);
  // The one numeric option left out above, to show that its neighbours do not fill it.
  EXPECT_EQ(p.check_frequency, std::nullopt);
  EXPECT_EQ(p.transaction_by, objects::TransactionBy::Function);
  EXPECT_EQ(p.etc, "etc");
  EXPECT_EQ(p.msg, "msg");
  EXPECT_EQ(p.orchestrator, objects::Orchestrator::Kubernetes);
  EXPECT_EQ(p.security_mode, objects::SecurityMode::Rbac);
  EXPECT_EQ(cli.stdin_config, false);
  EXPECT_EQ(cli.log_config, std::filesystem::path("log.yaml"));
  EXPECT_EQ(parsed({"--transaction-by", "C"}).params.transaction_by, objects::TransactionBy::Collection);
  EXPECT_EQ(parsed({"--stdin-config", "true"}).stdin_config, true);
}

// Absence has to stay distinguishable from a given value, so the whole record is compared with an
// empty one.
TEST(LauncherCommandLine, NothingGivenLeavesEveryParameterAbsent) {
  CliParser cli = parsed({});
  EXPECT_EQ(cli.params, Params{});
  EXPECT_EQ(cli.stdin_config, std::nullopt);
  EXPECT_TRUE(cli.config_file.empty());
}

// The secret is hidden in both spellings while the rest of the line stays readable. Only the exact
// option name counts: "--jwt-secrets" keeps its value, and a trailing "--jwt-secret" without a
// value gains no mask.
TEST(LauncherCommandLine, TheLoggedCommandLineMasksTheJwtSecret) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"qx-server", "--jwt-secret", "s3cret", "-a", "127.0.0.1:1"}, "qx-server --jwt-secret *** -a 127.0.0.1:1"},
      {{"qx-server", "--jwt-secret=s3cret"}, "qx-server --jwt-secret=***"},
      {{"qx-server", "--jwt-secret"}, "qx-server --jwt-secret"},
      {{"qx-server", "--jwt-secrets", "x"}, "qx-server --jwt-secrets x"},
      {{"qx-server"}, "qx-server"},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(masked_command_line(args), expected);
}

} // namespace cli_test
} // namespace qx::process
