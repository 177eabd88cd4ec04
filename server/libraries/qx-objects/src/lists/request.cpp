#include "qx/objects/lists/request.hpp"

#include <boost/json.hpp>

#include "qx/objects/dxo/query.hpp"

namespace qx::objects {

namespace {

// The query record of list parameters, read by the decoder every query string goes through.
struct ListQueryRecord {
  std::uint64_t len = ListParams::default_len;
  std::vector<std::string> filter;
  std::optional<std::string> order_by;
  std::optional<std::string> previous;
  std::optional<std::string> next;
  std::optional<std::string> pagination_id;
};
QX_RECORD(ListQueryRecord, (len, filter, order_by, previous, next, pagination_id))
QX_RECORD_DEFAULTS(ListQueryRecord, "len")

} // namespace

// The general query-string decoder reads them, as every route's query string.
Result<ListParams> ListParams::from_query(std::span<const std::pair<std::string, std::string>> pairs) {
  auto record = dxo::detail::read_named<ListQueryRecord>(pairs);
  if (!record)
    return fail(dxo::QueryStringError{std::move(record).error()});
  return ListParams{.len = record->len,
                    .filter = std::move(record->filter),
                    .order_by = std::move(record->order_by),
                    .previous = std::move(record->previous),
                    .next = std::move(record->next),
                    .pagination_id = std::move(record->pagination_id)};
}

boost::json::object to_json(const ListParams& params) {
  auto text = [](const std::optional<std::string>& t) -> boost::json::value {
    return t ? boost::json::value(*t) : boost::json::value(nullptr);
  };
  boost::json::object o;
  o["len"] = params.len;
  boost::json::array filters;
  for (const std::string& f : params.filter)
    filters.emplace_back(f);
  o["filter"] = std::move(filters);
  o["order_by"] = text(params.order_by);
  o["previous"] = text(params.previous);
  o["next"] = text(params.next);
  o["pagination_id"] = text(params.pagination_id);
  return o;
}

boost::json::object list_response_json(const ListParams& params, boost::json::array data,
                                       const std::optional<std::string>& previous,
                                       const std::optional<std::string>& previous_pagination_id,
                                       const std::optional<std::string>& next,
                                       const std::optional<std::string>& next_pagination_id) {
  auto text = [](const std::optional<std::string>& t) -> boost::json::value {
    return t ? boost::json::value(*t) : boost::json::value(nullptr);
  };
  boost::json::object o;
  o["list_params"] = to_json(params);
  o["len"] = static_cast<std::uint64_t>(data.size());
  o["data"] = std::move(data);
  o["previous"] = text(previous);
  o["previous_pagination_id"] = text(previous_pagination_id);
  o["next"] = text(next);
  o["next_pagination_id"] = text(next_pagination_id);
  return o;
}

} // namespace qx::objects
