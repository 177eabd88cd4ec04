#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "handlers/agent_store/families.hpp"
#include "qx/objects/dxo/query.hpp"

namespace qz::aiagent::routes {

namespace {

// An unsigned decimal with an optional leading "+", or the reason it is not one.
std::expected<std::uint64_t, std::string_view> parse_len(std::string_view text) {
  if (text.empty())
    return std::unexpected("cannot parse integer from empty string");
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range)
    return std::unexpected("number too large to fit in target type");
  return value;
}

} // namespace

std::expected<qx::objects::ListParams, std::string> read_list_query(std::string_view query) {
  qx::objects::ListParams params;
  bool len_seen = false, filter_seen = false, search_seen = false;
  // Which of a member's names was used: 1 for the first, 2 for the alias; a repeat of the same name
  // is a second value for a single-valued member.
  int order_by_name = 0;
  bool previous_seen = false, next_seen = false, pagination_id_seen = false;
  auto text = [](std::string_view name, bool& seen, std::optional<std::string>& member,
                 std::string value) -> std::optional<std::string> {
    if (seen)
      return fmt::format("{}: unsupported value", name);
    seen = true;
    if (!value.empty())
      member = std::move(value);
    return std::nullopt;
  };
  for (auto& [key, value] : qx::objects::dxo::parse_query_string(query)) {
    std::optional<std::string> failure;
    if (key == "len") {
      if (len_seen)
        return std::unexpected("len: unsupported value");
      len_seen = true;
      auto len = parse_len(value);
      if (!len)
        return std::unexpected(fmt::format("len: {}", len.error()));
      params.len = *len;
    } else if (key == "filter" || key == "search") {
      (key == "filter" ? filter_seen : search_seen) = true;
      if (filter_seen && search_seen)
        return std::unexpected("duplicate field `filter`");
      params.filter.push_back(std::move(value));
    } else if (key == "order_by" || key == "order-by") {
      const int name = key == "order_by" ? 1 : 2;
      if (order_by_name != 0 && order_by_name != name)
        return std::unexpected("duplicate field `order_by`");
      bool seen = order_by_name != 0;
      order_by_name = name;
      failure = text("order_by", seen, params.order_by, std::move(value));
    } else if (key == "previous") {
      failure = text("previous", previous_seen, params.previous, std::move(value));
    } else if (key == "next") {
      failure = text("next", next_seen, params.next, std::move(value));
    } else if (key == "pagination_id") {
      failure = text("pagination_id", pagination_id_seen, params.pagination_id, std::move(value));
    }
    if (failure)
      return std::unexpected(std::move(*failure));
  }
  return params;
}

std::expected<qx::objects::ListParams, qx::apiserver::Response>
list_query_extract(const qx::apiserver::Request& request) {
  auto params = read_list_query(request.query());
  if (!params)
    return std::unexpected(qx::apiserver::rejection(400, "Failed to deserialize query string: " + params.error(),
                                                    "FailedToDeserializeQueryString"));
  return std::move(*params);
}

} // namespace qz::aiagent::routes
