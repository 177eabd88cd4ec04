/*
 * Reads and writes the log level and the database entry of the configuration. An entry is first
 * read as a `ComponentConfigShape` and then turned into a `DbConfig`, which requires its postgres
 * part. Writing goes through the generic JSON form, in which the secrets are then masked unless
 * the caller asks for them revealed.
 */
#include "qx/common/database_config.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace qx::common {

namespace {
// The position of a name is the numeric value of its `LogLevel`, for reading and writing alike, so
// the two orders must change together.
constexpr std::string_view level_names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"};
constexpr std::string_view no_backend = "A database entry needs exactly one backend key (`sqlite:`, `postgres:`, or "
                                        "`mysql:`) holding its connection options.";
} // namespace

ConfigResult<LogLevel> config_read_value(const Node& node, std::type_identity<LogLevel>) {
  if (node.kind != Node::Kind::String)
    return std::unexpected(ConfigIssue::invalid_type(node, "a string"));
  std::string upper(node.text);
  // Makes the match ignore letter case: "warn" becomes "WARN", index 3. The unsigned char
  // parameter matters, as toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (std::size_t i = 0; i < std::size(level_names); ++i)
    if (level_names[i] == upper)
      return static_cast<LogLevel>(i);
  return std::unexpected(ConfigIssue::plain("attempted to convert a string that doesn't match an existing log level"));
}

void json_write(boost::json::value& out, LogLevel level) {
  auto i = static_cast<std::size_t>(level);
  // A value beyond the table is written as "OFF" instead of reading past its end.
  out = i < std::size(level_names) ? level_names[i] : std::string_view("OFF");
}

ConfigResult<DbConfig> db_config_from_shape(ComponentConfigShape shape) {
  if (!shape.postgres)
    return std::unexpected(ConfigIssue::plain(std::string(no_backend)));
  return DbConfig{std::move(*shape.postgres), std::move(shape.schema), std::move(shape.app_role), shape.pool};
}

ConfigResult<DbConfig> config_read_value(const Node& node, std::type_identity<DbConfig>) {
  auto shape = QX_TRY(objects::dxo::config_read<ComponentConfigShape>(node));
  return db_config_from_shape(std::move(shape));
}

// Never yields an empty optional: an entry that is present must be a complete one, and its issues
// are passed on.
ConfigResult<std::optional<DbConfig>> config_read_value(const Node& node, std::type_identity<std::optional<DbConfig>>) {
  auto entry = QX_TRY(config_read_value(node, std::type_identity<DbConfig>{}));
  return std::optional<DbConfig>(std::move(entry));
}

boost::json::value db_config_to_json(const DbConfig& config, SecretForm form) {
  boost::json::value out = objects::dxo::to_json(config);
  if (form == SecretForm::Masked) {
    // A reference into `out`, so the masking below edits the result in place.
    boost::json::object& postgres = out.as_object()["postgres"].as_object();
    for (std::string_view key : {"password", "ssl_root_cert_pem", "ssl_client_cert_pem", "ssl_client_key_pem"})
      if (!postgres[key].is_null())
        postgres[key] = JwtSecret::mask;
    // Server options may carry credentials too: their names are shown, their values never.
    if (boost::json::value& options = postgres["options"]; options.is_object())
      for (auto& entry : options.as_object())
        entry.value() = JwtSecret::mask;
  }
  return out;
}

} // namespace qx::common
