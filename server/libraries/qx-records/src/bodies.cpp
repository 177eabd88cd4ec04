/*
 * Reads a connection sent either as plain JSON or as YAML text inside a JSON string, and renders
 * request bodies as debug text. Both input forms end in the same ConnectionDocument, so writing it
 * back gives JSON even where YAML came in.
 */
#include "qx/records/bodies.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace qx::records {

JsonResult<ConnectionDocument> read_json(const boost::json::value& json, std::type_identity<ConnectionDocument>) {
  // Every other JSON kind, null included, is kept as it came. The string "host: a" goes on to the
  // YAML parser and becomes an object with one key.
  if (!json.is_string())
    return ConnectionDocument{json};
  const boost::json::string& text = json.get_string();
  // A connection document is small; aliases must not expand a body into a huge tree.
  constexpr YamlLimits connection_limits{10'000, 64};
  auto tree = parse_yaml(std::string_view(text.data(), text.size()), connection_limits);
  // Only errors that are not about syntax get the prefix; a syntax error is passed on in the
  // parser's own words.
  if (!tree && !tree.error().syntax)
    return std::unexpected(JsonRead("invalid dehydrated connection: " + tree.error().message));
  if (!tree)
    return std::unexpected(JsonRead(tree.error().message));
  return ConnectionDocument{to_boost_json(*tree)};
}

void json_write(boost::json::value& out, const ConnectionDocument& value) { out = value.document; }

std::string ConnectionDocument::debug() const { return boost::json::serialize(document); }

std::string RefreshRequestX::debug() const {
  return fmt::format("RefreshRequestX {{ grant_type: {}, refresh_token: \"***\" }}", code(grant_type));
}

namespace {
// An absent list prints None and an empty one prints [], so the two stay distinguishable.
std::string key_values_debug(const std::optional<std::vector<KeyValue>>& list) {
  if (!list)
    return "None";
  std::string out = "[";
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i != 0)
      out += ", ";
    out += (*list)[i].debug();
  }
  return out + "]";
}
} // namespace

std::string ConnectionUpsert::debug() const {
  return fmt::format("ConnectionUpsert {{ connection: {}, secrets: {}, vars: {} }}",
                     connection ? boost::json::serialize(connection->document) : std::string("None"),
                     key_values_debug(secrets), key_values_debug(vars));
}

} // namespace qx::records
