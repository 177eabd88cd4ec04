/*
 * Converts the server's configuration between its parsed tree, its typed form and JSON. The
 * config_read_value overloads validate single values and report a problem as an issue instead of
 * throwing, while the json_write overloads produce their output form. config_normalize replaces
 * unusable numbers in a Config that has been read. config_to_json starts from the generic
 * conversion and then overwrites the parts that hold secrets in the form the caller chose.
 */
#include "qx/storage/server_config.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace qx::common {

ConfigResult<JwtSecret> config_read_value(const Node& node, std::type_identity<JwtSecret>) {
  auto text = QX_TRY(objects::dxo::config_text(node));
  return JwtSecret(std::move(text));
}

// The generic conversion thus never prints the secret; config_to_json replaces the whole "jwt"
// entry when another form is asked for.
void json_write(boost::json::value& out, const JwtSecret&) { out = JwtSecret::mask; }

} // namespace qx::common

namespace qx::objects {

namespace {
// Accepts an IP address with a port and does no name lookup, so "localhost:80" is rejected.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon is the separator, since a v6 address has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed)
    host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  // The 16-bit type makes "65536" fail as out of range, and comparing end rejects trailing text as
  // in "80a". Port 0 is accepted.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size())
    return std::nullopt;
  boost::system::error_code bad;
  auto address = boost::asio::ip::make_address(std::string(host), bad);
  // A v6 literal needs its brackets, a v4 one must not have them.
  if (bad || address.is_v6() != bracketed)
    return std::nullopt;
  return SocketAddress(address, port);
}

// The reverse of parse_socket_address: v6 gets its brackets back, so the text can be read again.
std::string socket_address_text(const SocketAddress& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}
} // namespace

// All or nothing: the first bad entry fails the list, and its index is attached so the message can
// point to it.
dxo::ConfigResult<AddressList> config_read_value(const dxo::Node& node, std::type_identity<AddressList>) {
  auto texts = QX_TRY(dxo::config_read<std::vector<std::string>>(node));
  if (texts.empty())
    return std::unexpected(
        dxo::ConfigIssue::plain("the vector provided was empty, NonEmpty needs at least one element"));
  std::vector<SocketAddress> addresses;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto address = parse_socket_address(texts[i]);
    if (!address)
      return std::unexpected(dxo::ConfigIssue::plain("invalid socket address syntax").within_index(i));
    addresses.push_back(*address);
  }
  // value() would throw on a refused list; the emptiness check above has already returned for an
  // empty one.
  return AddressList::try_from(std::move(addresses)).value();
}

void json_write(boost::json::value& out, const AddressList& addresses) {
  boost::json::array& array = out.emplace_array();
  for (const SocketAddress& address : addresses)
    array.emplace_back(socket_address_text(address));
}

// The rules for authorities lie in try_from; its message is passed on as the issue.
dxo::ConfigResult<AuthorityList> config_read_value(const dxo::Node& node, std::type_identity<AuthorityList>) {
  auto texts = QX_TRY(dxo::config_read<std::vector<std::string>>(node));
  auto list = AuthorityList::try_from(std::move(texts));
  if (!list)
    return std::unexpected(dxo::ConfigIssue::plain(list.error().message()));
  return std::move(*list);
}

void json_write(boost::json::value& out, const AuthorityList& authorities) {
  boost::json::array& array = out.emplace_array();
  for (const std::string& authority : authorities)
    array.emplace_back(authority);
}

} // namespace qx::objects

namespace qx::storage {

// Zero and negative numbers count as not set: a check_frequency of -5 becomes 60, while 1 stays.
// Running it twice changes nothing more.
void config_normalize(Config& config) {
  auto positive_or = [](std::int64_t& value, std::int64_t fallback) {
    if (value <= 0)
      value = fallback;
  };
  positive_or(config.check_frequency, 60);
  positive_or(config.stuck_requested_timeout, 1800);
  positive_or(config.max_functions_per_tick, 50);
  positive_or(config.tick_timeout, 10);
  positive_or(config.recovery_tick_timeout, 60);
  positive_or(config.dispatch_grace, 120);
  positive_or(config.max_pre_running_time, 600);
  positive_or(config.max_completion_time, 600);
  positive_or(config.max_recoveries_per_tick, 50);
  // The byte limits default to 64 MiB, 1 GiB and 256 MiB.
  positive_or(config.sample_max_bytes, 64 * 1024 * 1024);
  positive_or(config.sample_max_temp_bytes, 1024 * 1024 * 1024);
  positive_or(config.bundle_max_bytes, 256 * 1024 * 1024);
  // This one has no default: a value of zero or less turns into no limit given.
  if (config.max_running_time && *config.max_running_time <= 0)
    config.max_running_time.reset();
}

Result<Config> read_server_config(const objects::dxo::Node& tree) { return objects::dxo::read_config<Config>(tree); }

// The order matters: the generic output comes first, and the entries with secrets are then written
// over it.
boost::json::value config_to_json(const Config& config, common::SecretForm form) {
  boost::json::value out = objects::dxo::to_json(config);
  boost::json::object& root = out.as_object();
  root["jwt"] = common::jwt_config_to_json(config.jwt, form);
  boost::json::object& database = root["database"].as_object();
  for (const auto& [name, entry] : config.database)
    database[name] = common::db_config_to_json(entry, form);
  if (config.database_server)
    root["database_server"] = common::db_config_to_json(*config.database_server, form);
  // Each option value of a mount is masked whatever its name, so a harmless one such as a region
  // is hidden too, but a new secret option cannot slip through. The keys stay readable.
  if (form == common::SecretForm::Masked && config.storage && config.storage->mounts) {
    for (boost::json::value& mount : root["storage"].as_object()["mounts"].as_array())
      if (boost::json::value& options = mount.as_object()["options"]; options.is_object())
        for (auto& entry : options.as_object())
          entry.value() = common::JwtSecret::mask;
  }
  return out;
}

// Removes null members of objects at every depth. Nulls in arrays stay, since removing them would
// shift the other items: {"a":null,"b":{"c":null},"d":[null]} becomes {"b":{},"d":[null]}.
void drop_absent_keys(boost::json::value& value) {
  if (value.is_array()) {
    for (boost::json::value& item : value.as_array())
      drop_absent_keys(item);
    return;
  }
  if (!value.is_object())
    return;
  // Rebuilt rather than erased in place: erasing moves the last key into the gap.
  boost::json::object kept;
  for (auto& [key, item] : value.as_object()) {
    if (item.is_null())
      continue;
    // Cleaned before the move, so what lands in kept is already finished.
    drop_absent_keys(item);
    kept.emplace(key, std::move(item));
  }
  value = std::move(kept);
}

} // namespace qx::storage
