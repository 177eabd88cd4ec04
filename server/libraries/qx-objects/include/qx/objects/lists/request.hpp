#pragma once
// List parameters as a request gives them and the shape of a list answer with its cursors.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "qx/error.hpp"

namespace qx::objects {

struct ListParams {
  static constexpr std::uint64_t default_len = 50;

  // The API description of each member.
  static constexpr std::string_view len_description =
      "The desired length for the result list (for now, default is 50).";
  static constexpr std::string_view filter_description = "The filter to apply when creating the result list.";
  static constexpr std::string_view order_by_description = "The sort order of the result list.";
  static constexpr std::string_view previous_description = "The previous value for pagination.";
  static constexpr std::string_view next_description = "The next value for pagination.";
  static constexpr std::string_view pagination_id_description = "The natural ID of the entity used in pagination.";

  std::uint64_t len = default_len;
  std::vector<std::string> filter;
  std::optional<std::string> order_by;
  std::optional<std::string> previous;
  std::optional<std::string> next;
  std::optional<std::string> pagination_id;

  // From decoded query-string pairs: "filter" any number of times, the other five keys at most
  // once, other keys ignored.
  static Result<ListParams> from_query(std::span<const std::pair<std::string, std::string>> pairs);

  friend bool operator==(const ListParams&, const ListParams&) = default;
};

// {"len", "filter", "order_by", "previous", "next", "pagination_id"}, absent texts as null.
boost::json::object to_json(const ListParams& params);

template <class T> struct ListResponse {
  ListParams list_params;
  std::uint64_t len = 0;
  std::vector<T> data;
  std::optional<std::string> previous;
  std::optional<std::string> previous_pagination_id;
  std::optional<std::string> next;
  std::optional<std::string> next_pagination_id;
};

} // namespace qx::objects
