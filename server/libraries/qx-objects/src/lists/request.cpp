#include "qx/objects/lists/request.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "qx/objects/lists/agent_store_query.hpp"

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

using Pairs = std::span<const std::pair<std::string, std::string>>;

ListParams params_of(ListQueryRecord record) {
  return ListParams{.len = record.len,
                    .filter = std::move(record.filter),
                    .order_by = std::move(record.order_by),
                    .previous = std::move(record.previous),
                    .next = std::move(record.next),
                    .pagination_id = std::move(record.pagination_id)};
}

// The agent store's second names of two members.
struct Alias {
  std::string_view alias;
  std::string_view member;
};
constexpr Alias agent_aliases[] = {{"search", "filter"}, {"order-by", "order_by"}};

std::string_view member_named(std::string_view key) {
  for (const Alias& a : agent_aliases)
    if (key == a.alias)
      return a.member;
  return key;
}

// A member given under both of its names.
std::optional<std::string> names_conflict(Pairs pairs) {
  for (const Alias& a : agent_aliases) {
    const auto named = [&](std::string_view name) {
      return std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == name; });
    };
    if (named(a.alias) && named(a.member))
      return fmt::format("duplicate field `{}`", a.member);
  }
  return std::nullopt;
}

// An empty text is no text.
void drop_empty(std::optional<std::string>& text) {
  if (text && text->empty())
    text.reset();
}

} // namespace

// The general query-string decoder reads them, as every route's query string.
Result<ListParams> ListParams::from_query(Pairs pairs) {
  auto record = dxo::detail::read_named<ListQueryRecord>(pairs);
  if (!record)
    return fail(dxo::QueryStringError{std::move(record).error()});
  return params_of(std::move(*record));
}

// The same decoder, with the agent store's names and texts around it.
Result<ListParams> agent_store_list_params(Pairs pairs) {
  dxo::QueryPairs named(pairs.begin(), pairs.end());
  for (auto& pair : named)
    pair.first = std::string(member_named(pair.first));
  const auto first = [&](std::size_t count) { return Pairs(named).first(count); };
  auto record = dxo::detail::read_named<ListQueryRecord>(Pairs(named));
  if (!record || names_conflict(pairs)) {
    // The refusal is that of the pair which makes the pairs up to it fail, found by halving: pairs
    // that fail still fail with more pairs after them.
    const auto fails = [&](std::size_t count) {
      return names_conflict(pairs.first(count)) || !dxo::detail::read_named<ListQueryRecord>(first(count));
    };
    std::size_t passing = 0, failing = pairs.size();
    while (failing - passing > 1) {
      const std::size_t middle = passing + (failing - passing) / 2;
      (fails(middle) ? failing : passing) = middle;
    }
    if (auto conflict = names_conflict(pairs.first(failing)))
      return fail(dxo::QueryStringError{std::move(*conflict)});
    auto refused = dxo::detail::read_named<ListQueryRecord>(first(failing));
    return fail(dxo::QueryStringError{fmt::format("{}: {}", named[failing - 1].first, refused.error())});
  }
  ListParams params = params_of(std::move(*record));
  drop_empty(params.order_by);
  drop_empty(params.previous);
  drop_empty(params.next);
  drop_empty(params.pagination_id);
  return params;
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

} // namespace qx::objects
