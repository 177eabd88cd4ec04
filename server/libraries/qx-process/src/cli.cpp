/*
 * Turns the program arguments into either a CliParser holding the chosen settings or a CliExit
 * holding the text and code to end with. CLI11 first writes the option values as plain text into
 * one Raw object and runs the checks on them. After a successful parse, that text is converted
 * into typed Params, and the conversions rely on those checks, so a checked option and its
 * conversion have to change together. Whether an option was given is decided by its count, which
 * keeps absent settings unset so that they do not override the configuration.
 */
#include <algorithm>
#include <charconv>
#include <sstream>

#include <CLI/CLI.hpp>

#include "qx/common/tokens.hpp"
#include "qx/objects/dxo/config_reader.hpp"
#include "qx/process/launcher.hpp"

namespace qx::process {

namespace {

constexpr std::string_view description =
    "CLI parameters that overlay the YAML [`Config`]. Database configuration is not among them: the apiserver "
    "sources its entire database setup from the `database:` section of its config file, and both the server "
    "lifecycle and schema management are the `qx_dbmanager` command's job, so there are no `--database-*` / "
    "`--db-schema` flags";

// Builds the same kind of tree that a parsed configuration text gives, an array of string nodes,
// so that command-line values can go through config_read like values from a file.
objects::dxo::Node text_list(const std::vector<std::string>& texts) {
  objects::dxo::Node list;
  list.kind = objects::dxo::Node::Kind::Array;
  for (const std::string& text : texts) {
    objects::dxo::Node item;
    item.kind = objects::dxo::Node::Kind::String;
    item.text = text;
    list.items.push_back(std::move(item));
  }
  return list;
}

// Wraps one text in a one-item list and tries to read it as List. An empty result means the text
// is accepted, which is the convention CLI11 validators use; otherwise the reader's message
// becomes the parse error.
template <class List> std::string list_problem(const std::string& text) {
  auto list = objects::dxo::config_read<List>(text_list({text}));
  return list ? std::string() : list.error().message;
}

// Dereferences the result without a test, so the texts must come from an option whose check was
// list_problem with the same List type.
template <class List> List read_list(const std::vector<std::string>& texts) {
  // Every value passed its check while parsing.
  return std::move(*objects::dxo::config_read<List>(text_list(texts)));
}

// Landing place for the option texts. CLI11 keeps references to these members, so the object has
// to outlive the parse and must not be moved before it.
struct Raw {
  std::string config;
  std::string storage_url, ssl_folder, resources_folder, jwt_secret, transaction_by, etc, msg, orchestrator,
      security_mode, stdin_config, log_config;
  std::vector<std::string> address, internal_address, agent_address, config_file;
  // Entry i belongs to number_options[i] here and to slots[i] in parse_command_line.
  std::array<std::string, 12> numbers{};
};

// A signed 64-bit decimal number: an optional sign and digits, nothing else (no blanks, no other
// base, no value beyond the range).
std::optional<std::int64_t> decimal_int64(std::string_view text) {
  // A second view loses the sign for the digit test, while text keeps it for the conversion below.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
    digits.remove_prefix(1);
  // Turns down an empty text, a lone sign and a doubled sign. For "+-5" the view holds "-5" and
  // the dash fails the digit test; without this test the plus would be stripped below and
  // from_chars would accept -5.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // text cannot be empty here, because at least one digit was found, so front() is valid.
  if (text.front() == '+')
    text.remove_prefix(1); // from_chars takes no plus sign
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits are known to be good, so a failure here means the range: 9223372036854775808 is
  // refused, while -9223372036854775808 passes because the minus is still part of the converted
  // text.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// The order is a contract with the slots array in parse_command_line, which has the target fields
// in the same sequence. All targets have the same type, so a row moved or inserted in just one of
// the two would compile and store values in the wrong settings.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> number_options{{
    {"--access-jwt-expiration", "JWT Access token expiration time in seconds"},
    {"--request-timeout", "Request timeout in seconds"},
    {"--check-frequency", "Failover polling interval in seconds for the scheduler loops"},
    {"--stuck-requested-timeout",
     "Seconds a dispatched function run may go without a worker callback before the scheduler auto-recovers it; "
     "`<= 0` falls back to the default (the sweep cannot be disabled)"},
    {"--max-functions-per-tick",
     "Maximum function runs dispatched per scheduler tick; `<= 0` falls back to the default"},
    {"--tick-timeout",
     "Seconds a scheduler tick may run before it is cancelled and retried; `<= 0` falls back to the default"},
    {"--recovery-tick-timeout",
     "Seconds a recovery tick may run before it is cancelled and retried; `<= 0` falls back to the default"},
    {"--dispatch-grace", "Seconds a dispatched run must be old before recovery may judge its missing workload dead; "
                         "`<= 0` falls back to the default"},
    {"--max-pre-running-time", "Seconds a function workload may spend before its run reports Running before recovery "
                               "kills the attempt; `<= 0` falls back to the default"},
    {"--max-running-time", "Optional cap in seconds on a function run's execution time; `<= 0` keeps it disabled"},
    {"--max-completion-time", "Seconds a finished function workload may go without its terminal callback landing "
                              "before recovery kills the attempt; `<= 0` falls back to the default"},
    {"--max-recoveries-per-tick",
     "Maximum recovery actions of each kind per recovery tick; `<= 0` falls back to the default"},
}};

// "--tick-timeout" gives "TICK_TIMEOUT".
std::string value_name(std::string_view option) {
  // Drops the two leading dashes, so the option must be a long name; a text shorter than two
  // characters would make substr throw.
  std::string name(option.substr(2));
  for (char& c : name)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Looks at the count and not at the text, because Raw's strings start out empty and an empty text
// alone does not tell whether the option was given.
std::optional<std::string> given(const CLI::Option* option, std::string value) {
  if (option->count() == 0)
    return std::nullopt;
  return value;
}

} // namespace

// Works in three stages: register the options, parse, then convert the texts. The first argument
// is taken to be the program name and is skipped. Help and version requests also come back as a
// CliExit, with code 0, so the caller does the printing and ending.
std::variant<CliParser, CliExit> parse_command_line(std::span<const std::string> args) {
  CLI::App app{std::string(description), "qx-process"};
  app.set_version_flag("-V,--version", std::string("qx-process ") + QX_PACKAGE_VERSION);
  // Shapes the text that app.exit writes for parse errors; help and version output do not pass
  // through it.
  app.failure_message([](const CLI::App* command, const CLI::Error& e) {
    return fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", e.what(),
                       command->get_name());
  });
  Raw raw;
  // Collects the options that may not appear together with --config. An option registered without
  // one of the two helpers below has to be added by hand, as the numbers and --config-file are.
  std::vector<CLI::Option*> others;
  // For options that take one value: a repeated option such as --etc a --etc b is an error, so
  // neither value wins silently.
  auto single = [&](std::string names, std::string& into, std::string_view help) {
    CLI::Option* option = app.add_option(std::move(names), into, std::string(help));
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    others.push_back(option);
    return option;
  };
  // For options that may be repeated and may hold several values split at commas: -a x,y -a z
  // gives three entries. Extra arguments are off so that each occurrence takes just one word and
  // does not swallow the words after it.
  auto list = [&](std::string names, std::vector<std::string>& into, std::string_view help) {
    CLI::Option* option = app.add_option(std::move(names), into, std::string(help));
    option->delimiter(',')->allow_extra_args(false);
    others.push_back(option);
    return option;
  };
  // The check runs on each entry after the comma split, so the error concerns the one bad address
  // and not the whole list.
  CLI::Validator socket_address([](std::string& text) { return list_problem<objects::AddressList>(text); }, "",
                                "socket address");
  CLI::Validator authority([](std::string& text) { return list_problem<objects::AuthorityList>(text); }, "",
                           "authority");

  // Registered directly and not through single, because it must stay out of others: the loop
  // further down would otherwise make the option exclude itself, which CLI11 rejects.
  CLI::Option* config = app.add_option("--config", raw.config, "Print the current or default configuration");
  config->type_name("CONFIG")->check(CLI::IsMember({"default", "current"}));
  CLI::Option* storage_url =
      single("--storage-url", raw.storage_url, "Storage location (it must be a file:// URI)")->type_name("STORAGE_URL");
  CLI::Option* address = list("-a,--address", raw.address, "List of addresses to bind the server to");
  address->type_name("ADDRESS")->check(socket_address);
  CLI::Option* internal_address =
      list("-i,--internal-address", raw.internal_address, "List of internal addresses to bind the server to");
  internal_address->type_name("INTERNAL_ADDRESS")->check(socket_address);
  CLI::Option* ssl_folder = single("--ssl-folder", raw.ssl_folder, "SSL folder path")->type_name("SSL_FOLDER");
  CLI::Option* resources_folder =
      single("--resources-folder", raw.resources_folder,
             "Directory served by `GET /api/v1/resources/{*path}`. Overrides the config file's `resources_folder`; "
             "when unset the route returns 404")
          ->type_name("RESOURCES_FOLDER");
  CLI::Option* jwt_secret = single("--jwt-secret", raw.jwt_secret, "JWT Secret")->type_name("JWT_SECRET");
  // Uses the same function as the conversion after the parse, which is what makes the unchecked
  // dereference there valid.
  CLI::Validator decimal(
      [](std::string& text) {
        return decimal_int64(text) ? std::string() : "'" + text + "' is not a signed 64-bit decimal number";
      },
      "", "decimal");
  // Keeps the option handles in table order so that their counts can be asked for by index later.
  std::array<CLI::Option*, 12> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    numbers[i] =
        app.add_option(std::string(number_options[i].first), raw.numbers[i], std::string(number_options[i].second));
    numbers[i]
        ->type_name(value_name(number_options[i].first))
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->check(decimal);
    others.push_back(numbers[i]);
  }
  CLI::Option* transaction_by = single("--transaction-by", raw.transaction_by, "Transaction by");
  transaction_by->type_name("TRANSACTION_BY")->check(CLI::IsMember({"F", "C"}));
  CLI::Option* etc = single("--etc", raw.etc, "The etc directory")->type_name("ETC");
  CLI::Option* msg = single("--msg", raw.msg, "The supervisor message queue directory")->type_name("MSG");
  CLI::Option* orchestrator =
      single("--orchestrator", raw.orchestrator, "Orchestrator backend the apiserver dispatches workloads to");
  orchestrator->type_name("ORCHESTRATOR")->check(CLI::IsMember({"supervisor", "kubernetes"}));
  CLI::Option* security_mode = single(
      "--security-mode", raw.security_mode,
      "Security view the apiserver exposes: `simple` (default) or `rbac`\n"
      "  simple: Simple Security Mode View \u2014 flat permissions, `/permission-grants` facade available, RBAC "
      "management endpoints blocked\n"
      "  rbac: RBAC Mode View \u2014 role/permission/user-role management endpoints available, `/permission-grants` "
      "facade blocked");
  security_mode->type_name("SECURITY_MODE")->check(CLI::IsMember({"simple", "rbac"}));
  CLI::Option* agent_address =
      list("--agent-address", raw.agent_address, "List of authorities the agent is reachable at");
  agent_address->type_name("AGENT_ADDRESS")->check(authority);
  CLI::Option* stdin_config =
      single("--stdin-config", raw.stdin_config, "Whether to ingest additional config from stdin");
  stdin_config->type_name("STDIN_CONFIG")->check(CLI::IsMember({"true", "false"}));
  // Does not use the list helper, because a path may contain a comma: a,b.yaml stays one path.
  // Repeated options keep their order, which decides which file wins.
  CLI::Option* config_file = app.add_option(
      "--config-file", raw.config_file,
      "Path to a YAML configuration file. Repeatable; the files are applied as the highest-precedence YAML sources in "
      "the given order (each later file overriding earlier ones), after the discovered files and before env vars and "
      "stdin.");
  config_file->type_name("CONFIG_FILE")->allow_extra_args(false);
  others.push_back(config_file);
  CLI::Option* log_config =
      single("-c,--log-config", raw.log_config, "Path to a logging config YAML.")->type_name("LOG_CONFIG");
  // Makes --config stand alone among the settings: --config default --etc x ends in a parse error.
  // CLI11 applies an exclusion in both directions, so the order on the command line does not
  // matter.
  for (CLI::Option* other : others)
    config->excludes(other);

  // CLI11 takes the arguments of a vector from its back, so they are handed over in reverse. An
  // empty span has no program name to skip, hence the test before adding one.
  std::vector<std::string> reversed(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // The streams catch what CLI11 would otherwise print itself. It has a separate code for each
    // kind of error; they are all folded into 2 below.
    int code = app.exit(e, out, err);
    return CliExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }

  CliParser cli;
  // The membership check leaves just two possible words, so testing for one is enough here. The
  // other two-word options below are converted in the same way.
  if (config->count() > 0)
    cli.config = raw.config == "default" ? ConfigPrint::Default : ConfigPrint::Current;
  Params& p = cli.params;
  p.storage_url = given(storage_url, raw.storage_url);
  // Converted only when given: an absent option would otherwise produce a set but empty list, and
  // apply_params would replace the configured addresses with it.
  if (address->count() > 0)
    p.address = read_list<objects::AddressList>(raw.address);
  if (internal_address->count() > 0)
    p.internal_address = read_list<objects::AddressList>(raw.internal_address);
  if (ssl_folder->count() > 0)
    p.ssl_folder = raw.ssl_folder;
  if (resources_folder->count() > 0)
    p.resources_folder = raw.resources_folder;
  p.jwt_secret = given(jwt_secret, raw.jwt_secret);
  // Pointers into cli.params, in the order of number_options. They stay valid because cli is not
  // moved before the loop below has finished.
  std::array<std::optional<std::int64_t>*, 12> slots{
      &p.access_jwt_expiration,  &p.request_timeout,  &p.check_frequency,       &p.stuck_requested_timeout,
      &p.max_functions_per_tick, &p.tick_timeout,     &p.recovery_tick_timeout, &p.dispatch_grace,
      &p.max_pre_running_time,   &p.max_running_time, &p.max_completion_time,   &p.max_recoveries_per_tick};
  // Zero and negative numbers are stored as they are, since the check covers form and range but
  // not sign; resolve_config, for one, replaces a request timeout that is not positive.
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (numbers[i]->count() > 0)
      *slots[i] = *decimal_int64(raw.numbers[i]); // checked while parsing
  if (transaction_by->count() > 0)
    p.transaction_by =
        raw.transaction_by == "F" ? objects::TransactionBy::Function : objects::TransactionBy::Collection;
  p.etc = given(etc, raw.etc);
  p.msg = given(msg, raw.msg);
  if (orchestrator->count() > 0)
    p.orchestrator =
        raw.orchestrator == "kubernetes" ? objects::Orchestrator::Kubernetes : objects::Orchestrator::Supervisor;
  if (security_mode->count() > 0)
    p.security_mode = raw.security_mode == "rbac" ? objects::SecurityMode::Rbac : objects::SecurityMode::Simple;
  if (agent_address->count() > 0)
    p.extended.agent_address = read_list<objects::AuthorityList>(raw.agent_address);
  if (stdin_config->count() > 0)
    cli.stdin_config = raw.stdin_config == "true";
  // Needs no count test, because an empty list already says that no file was named.
  cli.config_file.assign(raw.config_file.begin(), raw.config_file.end());
  if (log_config->count() > 0)
    cli.log_config = raw.log_config;
  return cli;
}

} // namespace qx::process
