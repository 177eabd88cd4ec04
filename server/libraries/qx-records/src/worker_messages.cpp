#include "qx/records/worker_messages.hpp"

#include <charconv>
#include <chrono>

#include <boost/url/parse.hpp>
#include <yaml-cpp/yaml.h>

namespace qx::records {

ReadError variant_without_content(const Node& node, std::string_view type_name) {
  return custom_error(node, fmt::format("invalid type: unit variant \"{}\", expected a variant of enum {} with content",
                                        node.text, type_name));
}

std::expected<AbsoluteUrl, AbsoluteUrl::Error> AbsoluteUrl::parse(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url)
    return std::unexpected(Error{url.error().message()});
  return AbsoluteUrl(std::string(text));
}

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::expected<WorkerId, IdLError> parse_worker_id(std::string_view text) {
  auto fault = [&] { return std::unexpected(IdLError::cannot_parse(WorkerId::key, text)); };
  const std::size_t n = text.size();
  if (n == 26) {
    auto id = WorkerId::parse(text);
    if (!id || !id->is_legacy())
      return fault();
    return id;
  }
  if (n < 12 || n > 22)
    return fault();
  for (std::size_t cut : {std::size_t{3}, std::size_t{11}, std::size_t{12}})
    if (is_continuation(static_cast<unsigned char>(text[cut])))
      return fault();
  std::string_view date = text.substr(3, 8);
  std::string_view counter = text.substr(12);
  if (text.substr(0, 3) != "wkr" || !all_digits(date))
    return fault();
  auto digit = [&](std::size_t i) { return date[i] - '0'; };
  std::chrono::year_month_day ymd{std::chrono::year(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3)),
                                  std::chrono::month(static_cast<unsigned>(digit(4) * 10 + digit(5))),
                                  std::chrono::day(static_cast<unsigned>(digit(6) * 10 + digit(7)))};
  std::uint64_t count = 0;
  auto [end, ec] = std::from_chars(counter.data(), counter.data() + counter.size(), count);
  if (!ymd.ok() || !all_digits(counter) || ec != std::errc{} || end != counter.data() + counter.size())
    return fault();
  auto id = WorkerId::parse(fmt::format("wkr{}-{}", date, count));
  if (!id)
    return fault();
  return id;
}

namespace {

template <class V, class Single, class Many> InputTable input_table_of(std::vector<V> versions) {
  if (versions.size() == 1 && versions[0].version_pos.value() == -1)
    return InputTable{Single{std::move(versions[0])}};
  bool is_empty = versions.size() == 1 && versions[0].version_pos.value() == -2;
  return InputTable{Many{IsEmptyVersions<V>{is_empty, NullableList<V>(std::move(versions))}}};
}

} // namespace

InputTable input_table(std::vector<InputTableVersion> versions) {
  return input_table_of<InputTableVersion, Variant<"Table", InputTableVersion>,
                        Variant<"TableVersions", IsEmptyVersions<InputTableVersion>>>(std::move(versions));
}

namespace detail {

Node scalar_node(const boost::json::value& value) {
  Node out;
  switch (value.kind()) {
  case boost::json::kind::null: break;
  case boost::json::kind::bool_:
    out.kind = Node::Kind::Bool;
    out.boolean = value.get_bool();
    break;
  case boost::json::kind::int64:
    out.kind = Node::Kind::Int;
    out.int_value = value.get_int64();
    break;
  case boost::json::kind::uint64:
    out.kind = Node::Kind::UInt;
    out.uint_value = value.get_uint64();
    break;
  case boost::json::kind::double_:
    out.kind = Node::Kind::Float;
    out.float_value = value.get_double();
    break;
  case boost::json::kind::string:
    out.kind = Node::Kind::String;
    out.text = value.get_string();
    break;
  default:
    // Only scalars reach here; a type written as a container keeps its JSON text.
    out.kind = Node::Kind::String;
    out.text = boost::json::serialize(value);
    break;
  }
  return out;
}

} // namespace detail

namespace {

void emit(YAML::Emitter& e, const Node& node) {
  if (!node.tag.empty())
    e << YAML::LocalTag(node.tag);
  switch (node.kind) {
  case Node::Kind::Null: e << YAML::Null; break;
  case Node::Kind::Bool: e << node.boolean; break;
  case Node::Kind::Int: e << static_cast<long long>(node.int_value); break;
  case Node::Kind::UInt: e << static_cast<unsigned long long>(node.uint_value); break;
  case Node::Kind::Float: e << node.float_value; break;
  // Texts are always quoted, so that none reads back as a number, a boolean or null.
  case Node::Kind::String: e << YAML::DoubleQuoted << node.text; break;
  case Node::Kind::Array:
    if (node.items.empty())
      e << YAML::Flow;
    e << YAML::BeginSeq;
    for (const Node& item : node.items)
      emit(e, item);
    e << YAML::EndSeq;
    break;
  case Node::Kind::Object:
    if (node.items.empty())
      e << YAML::Flow;
    e << YAML::BeginMap;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      e << YAML::Key << YAML::DoubleQuoted << node.keys[i] << YAML::Value;
      emit(e, node.items[i]);
    }
    e << YAML::EndMap;
    break;
  }
}

} // namespace

std::string emit_yaml(const Node& node) {
  YAML::Emitter e;
  emit(e, node);
  return e.c_str();
}

} // namespace qx::records
