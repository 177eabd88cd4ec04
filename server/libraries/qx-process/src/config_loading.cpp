/*
 * Builds the server configuration by laying sources over each other in one untyped tree and
 * reading that tree into a storage::Config once at the end. From weakest to strongest the layers
 * are the built-in defaults, the discovered files, the files named in the request, the environment
 * and the standard input. load_config runs this inside the instance's configuration folder and
 * then goes back; launcher_load_config wraps it for callers that cannot go on without a
 * configuration. The working directory belongs to the whole process, so other threads see the
 * change while a load is running.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include <boost/json/serialize.hpp>

#include <spdlog/spdlog.h>

#include "qx/common/env.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/panic.hpp"
#include "qx/common/settings.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qx/process/launcher.hpp"

// POSIX leaves this declaration to the program. The array holds NAME=value texts and ends with a
// null pointer.
extern char** environ;

namespace qx::process {

namespace {

using objects::dxo::Node;

// Also forms the prefix of the environment variables and the name of the file in the home folder.
// It has to stay in lower case, because environment_layer compares it with names it has lowered.
constexpr std::string_view config_name = "apiserver";
constexpr std::string_view log_target_name = "qx_process::launcher::config";

spdlog::logger& log() { return common::log_target(log_target_name); }

// A source not yet parsed: merging happens once every source has been collected.
struct Source {
  // Shown in error messages: a file path, or a phrase such as "the standard input".
  std::string origin;
  std::string text;
};

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Returns the whole file, or a reason without the path, which the callers add. Text that is not
// valid UTF-8 is refused as a whole and not repaired.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(os_error_text(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(os_error_text(errno));
  if (!common::is_valid_utf8(text))
    return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

// Asks the system's user database for the effective user, so variables such as USER have no
// influence. A missing entry is reported as success with a null result, hence the separate test.
// The name points into buffer, so it must be copied into the returned string before the function
// ends.
std::string user_name() {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr)
    return "unknown";
  return found->pw_name;
}

bool valid_config_name(std::string_view name) {
  // The name is fixed ASCII; letters, digits and dashes pass.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
      return false;
  return true;
}

// Later layers win key by key, down nested tables; anything else replaces the earlier value.
void merge_into(Node& base, Node over) {
  // Only two tables are merged. Lists are not joined: addresses [a, b] under addresses [c] gives
  // [c]. A null in the later layer also replaces what was there.
  if (base.kind != Node::Kind::Object || over.kind != Node::Kind::Object) {
    base = std::move(over);
    return;
  }
  // With jwt {x: 1, y: 2} below and jwt {y: 3} above, the key jwt is found, the call recurses, and
  // the result is {x: 1, y: 3}. The base table keeps its own origin, while the replaced value
  // brings the origin of the later source.
  for (std::size_t k = 0; k < over.keys.size(); ++k) {
    std::size_t at = 0;
    while (at < base.keys.size() && base.keys[at] != over.keys[k])
      ++at;
    if (at == base.keys.size()) {
      // keys, key_positions and items are parallel lists, so a new key must add one entry to each
      // of them.
      base.keys.push_back(over.keys[k]);
      base.key_positions.push_back({});
      base.items.push_back(std::move(over.items[k]));
    } else {
      merge_into(base.items[at], std::move(over.items[k]));
    }
  }
}

// Every value of a source's tree remembers the source, so that a failure names it.
void set_origin(Node& node, const std::shared_ptr<const std::string>& origin) {
  // The nodes share one string, so marking a large tree copies pointers and not text, and the
  // origin lives as long as some node still refers to it.
  node.origin = origin;
  for (Node& item : node.items)
    set_origin(item, origin);
}

Node text_node(std::string text) {
  Node node;
  node.kind = Node::Kind::String;
  node.text = std::move(text);
  return node;
}

// A configuration text without a key: empty, blank or comments only.
bool sets_nothing(const std::string& text) {
  // A text that does not parse gives false, so a broken file is not mistaken for an empty one and
  // goes on to the resolver. A file holding just {} counts as setting nothing.
  auto tree = objects::dxo::parse_yaml(text);
  return tree && tree->kind == Node::Kind::Object && tree->keys.empty();
}

// The variables named apiserver_<key> in any letter case, each a top-level key.
Node environment_layer() {
  static const auto environment_origin = std::make_shared<const std::string>("the environment");
  // Starts as an empty table even if no variable matches. Any other kind would make merge_into
  // replace the whole configuration instead of leaving it alone.
  Node layer;
  layer.kind = Node::Kind::Object;
  const std::string prefix = std::string(config_name) + "_";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos)
      continue;
    // Only the name is lowered; the value keeps its case. APISERVER_SSL_FOLDER=/Certs gives the
    // key ssl_folder with /Certs. Underscores do not open nested tables, so APISERVER_JWT_SECRET
    // gives the top-level key jwt_secret and not secret inside jwt.
    std::string name(variable.substr(0, equals));
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.starts_with(prefix))
      continue;
    std::string value(variable.substr(equals + 1));
    // A variable with an undecodable value is passed over, whereas a file with such content stops
    // the load.
    if (!common::is_valid_utf8(value))
      continue;
    // Goes through merge_into as a one-key table so that names differing only in case end up as
    // one key, with the later entry of environ winning.
    Node one;
    one.kind = Node::Kind::Object;
    one.keys.push_back(name.substr(prefix.size()));
    one.key_positions.push_back({});
    one.items.push_back(text_node(std::move(value)));
    set_origin(one, environment_origin);
    merge_into(layer, std::move(one));
  }
  return layer;
}

// Moves into the instance's configuration folder for the time of one step, and back.
class FolderSwitch {
public:
  // Does not report problems itself. An unknown start folder is remembered as an empty path for
  // restore(), and if the instance gives no configuration folder, or it cannot be entered, the
  // load simply works in the start folder.
  FolderSwitch() {
    std::error_code ec;
    start_ = std::filesystem::current_path(ec);
    if (ec)
      start_.clear();
    if (auto inf = common::read_inf(); inf && !inf->config.empty())
      std::filesystem::current_path(inf->config, ec);
  }

  // Nothing when the start folder is back.
  std::optional<std::string> restore() {
    // Must be called explicitly, since the destructor does not go back. An empty start_ means
    // there is no known folder to return to, which counts as a failure.
    std::error_code ec;
    if (start_.empty())
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else
      std::filesystem::current_path(start_, ec);
    if (ec)
      return ec.message();
    return std::nullopt;
  }

private:
  std::filesystem::path start_;
};

// A LoadFailure carries two texts: one to log and one to stop with. An empty first text means
// there is nothing to log.
std::expected<storage::Config, LoadFailure> load_in_folder(const LoadRequest& request) {
  if (!valid_config_name(config_name))
    return std::unexpected(LoadFailure{
        {}, fmt::format("Invalid config name, must be an alphanumeric word, it may have '-' dashes: {}", config_name)});

  // The secrets are written out in the clear because this tree is read back as the lowest layer;
  // masked ones would come back as the mask itself.
  boost::json::value defaults = storage::config_to_json(default_config(), common::SecretForm::Revealed);
  storage::drop_absent_keys(defaults);
  // The defaults are our own JSON; reading them back cannot fail.
  Node merged = *objects::dxo::parse_json(boost::json::serialize(defaults));

  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  if (ec)
    return std::unexpected(LoadFailure{{}, "Failed to get current directory"});
  auto home = common::try_user_home_dir();
  if (!home)
    return std::unexpected(LoadFailure{{}, "Failed to get user home dir"});

  std::vector<Source> files;
  // Listed from weakest to strongest, because a later file overrides an earlier one. A file that
  // does not exist is skipped, but one that exists and cannot be read stops the load.
  for (const std::filesystem::path& path : {folder / "config.yaml", folder / user_config_file_name(user_name()),
                                            *home / ".quorilex" / (std::string(config_name) + ".yaml")}) {
    if (!std::filesystem::exists(path, ec))
      continue;
    auto text = read_file(path);
    if (!text)
      return std::unexpected(LoadFailure{fmt::format("Failed to build config: {}: {}", path.string(), text.error()),
                                         "Exiting due to configuration builder failure."});
    // Discovered files are kept as written: placeholders are replaced only in the explicitly named
    // files below.
    files.push_back({path.string(), std::move(*text)});
  }

  // The folder has already been switched, so a relative path is looked up from the configuration
  // folder. Unlike a discovered file, a named file that is missing is an error.
  for (const std::filesystem::path& path : request.config_files) {
    log().info("Loading configuration from explicit file: {}", path.string());
    auto text = read_file(path);
    if (!text)
      return std::unexpected(
          LoadFailure{fmt::format("Failed to read config file '{}': {}", path.string(), text.error()),
                      "Exiting due to configuration read failure."});
    // In a container the file goes through the placeholder resolver, which reads one YAML document; a
    // file that sets nothing (empty, or comments only) holds none and is the empty mapping it is
    // outside a container.
    if (common::env_text("CONTAINER_ROOT") && !sets_nothing(*text)) {
      // Without a resolver this becomes a failure, so unresolved placeholders do not slip into the
      // configuration.
      std::expected<std::string, std::string> resolved =
          request.resolver ? request.resolver("<config>", *text)
                           : std::unexpected(std::string("no placeholder resolver is available"));
      if (!resolved)
        return std::unexpected(LoadFailure{
            fmt::format("Failed to resolve placeholders in config file '{}': {}", path.string(), resolved.error()),
            "Exiting due to configuration placeholder resolution failure."});
      files.push_back({path.string(), std::move(*resolved)});
    } else {
      // Replacement happens on the text before it is parsed as YAML, so the inserted value takes
      // part in the parse: request_timeout: ${env:T} with T=30 reads as the number 30.
      files.push_back({path.string(), replace_env_placeholders(*text)});
    }
  }

  Node environment = environment_layer();

  std::optional<Source> standard_input;
  if (request.stdin_config) {
    log().info("Reading from stdin as an additional source of configuration");
    // Reads until the end of the stream, so the load waits until the writer closes it.
    std::istream& in = request.input != nullptr ? *request.input : std::cin;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
      return std::unexpected(LoadFailure{"Failed to read stdin config: input could not be read",
                                         "Exiting due to configuration ingestion failure."});
    if (!common::is_valid_utf8(text))
      return std::unexpected(LoadFailure{"Failed to read stdin config: stream did not contain valid UTF-8",
                                         "Exiting due to configuration ingestion failure."});
    standard_input = Source{"the standard input", std::move(text)};
  }

  // Insists on a table at the top, because merge_into would let a lone value or a list replace
  // everything merged so far. The origin is set before merging, since afterwards the nodes of
  // different sources can no longer be told apart.
  auto add_yaml = [&](const Source& source) -> std::optional<LoadFailure> {
    auto tree = objects::dxo::parse_yaml(source.text);
    std::string problem;
    if (!tree)
      problem = tree.error().detail();
    else if (tree->kind != Node::Kind::Object)
      problem = fmt::format("invalid type: {}, expected a map", objects::dxo::found_text(*tree));
    if (!problem.empty())
      return LoadFailure{fmt::format("Failed to build config: {} in {}", problem, source.origin),
                         "Exiting due to configuration builder failure."};
    set_origin(*tree, std::make_shared<const std::string>(source.origin));
    merge_into(merged, std::move(*tree));
    return std::nullopt;
  };
  for (const Source& source : files)
    if (auto failure = add_yaml(source))
      return std::unexpected(std::move(*failure));
  // Placed between the files and the standard input, and this position is what gives the
  // environment its rank.
  merge_into(merged, std::move(environment));
  if (standard_input)
    if (auto failure = add_yaml(*standard_input))
      return std::unexpected(std::move(*failure));

  // Types are checked only on the merged result, so a table may be completed by several sources,
  // and a wrong value in a weak layer does no harm if a stronger one replaces it.
  auto config = storage::read_server_config(merged);
  if (!config)
    return std::unexpected(LoadFailure{fmt::format("Failed to deserialize config: {}", config.error().message()),
                                       "Exiting due to configuration deserialization failure."});
  return std::move(*config);
}

} // namespace

// Copies the text and puts in the values of ${env:NAME}. For a${env:X}b with X=1, start is 1 and
// close is 8, the name is the single character at 7, and the result is a1b. Inserted values are
// not searched again. A placeholder whose variable is not set stays as written, and so does
// everything from an unclosed one onwards.
std::string replace_env_placeholders(std::string_view text) {
  constexpr std::string_view open = "${env:";
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t start = text.find(open, at);
    if (start == std::string_view::npos)
      break;
    std::size_t close = text.find('}', start + open.size());
    if (close == std::string_view::npos)
      break;
    out.append(text.substr(at, start - at));
    std::string name(text.substr(start + open.size(), close - start - open.size()));
    if (auto value = common::env_text(name))
      out += *value;
    else
      out.append(text.substr(start, close + 1 - start));
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

// The user "build bot" gives config_build-bot.yaml. replace_extension cuts at the last dot, so
// "build.bot" gives config_build.yaml.
std::string user_config_file_name(std::string_view user) {
  std::string name = "config_" + std::string(user);
  for (char& c : name)
    if (std::isspace(static_cast<unsigned char>(c)))
      c = '-';
  return std::filesystem::path(name).replace_extension("yaml").string();
}

std::expected<storage::Config, LoadFailure> load_config(const LoadRequest& request) {
  log().info("process.launcher: loading config config={:?} stdin={}", config_name, request.stdin_config);
  FolderSwitch folder;
  // The result is held until the folder is restored, so the way back is taken after a failed load
  // too. A failure to return outranks the result, whether that was a configuration or an error.
  auto config = load_in_folder(request);
  if (auto failure = folder.restore())
    return std::unexpected(LoadFailure{{}, fmt::format("Fatal error moving back to current dir: {}", *failure)});
  if (config)
    log().debug("process.launcher: config loaded config={:?}", config_name);
  return config;
}

storage::Config launcher_load_config(const LoadRequest& request) {
  auto config = load_config(request);
  if (!config) {
    // The log line comes first because panic ends the normal flow; the dereference below depends
    // on it not returning.
    if (!config.error().logged.empty())
      log().error("{}", config.error().logged);
    common::panic(config.error().stop);
  }
  return std::move(*config);
}

} // namespace qx::process
