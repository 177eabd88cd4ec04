// Query strings and path segments read into the records the routes take, and the list parameters.

#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "qx/objects/dxo/query.hpp"
#include "qx/objects/lists/request.hpp"
#include "qx/records/metrics.hpp"
#include "qx/records/params.hpp"

namespace dxo = qx::objects::dxo;

namespace {

template <class T> void read_query(std::string_view query) {
  auto value = dxo::read_query<T>(query);
  if (!value)
    (void)value.error().message();
  auto strict = dxo::read_query<T>(query, true);
  if (!strict)
    (void)strict.error().message();
}

// The lines are the path's segments, decoded as the router gives them.
template <class T> void read_path(std::string_view input) {
  static const char* names[] = {"project", "collection", "function", "table", "group", "role", "user"};
  std::vector<std::pair<std::string, std::string>> segments;
  std::size_t i = 0;
  for (auto line : qx::fuzz::lines(input))
    segments.emplace_back(names[i++ % std::size(names)], dxo::url_decode(line));
  auto value = dxo::read_path<T>(segments);
  if (!value)
    (void)value.error().message();
}

void list_params(std::string_view query) {
  auto params = qx::objects::ListParams::from_query(dxo::parse_query_string(query));
  if (params)
    (void)qx::objects::to_json(*params);
  else
    (void)params.error().message();
}

using Reader = void (*)(std::string_view);
constexpr Reader readers[] = {
    &list_params,
    &read_query<dxo::AtTimeParam>,
    &read_query<dxo::UncommittedParam>,
    &read_query<dxo::AllowDisabledParam>,
    &read_query<dxo::SampleOffsetLenParam>,
    &read_query<dxo::SqlParam>,
    &read_query<dxo::FileFormatParam>,
    &read_query<dxo::WorkerLogsQueryParams>,
    &read_query<dxo::PermissionGrantUserQuery>,
    &read_query<dxo::PermissionGrantProjectQuery>,
    &read_query<dxo::MetricsQuery>,
    &read_query<dxo::InflightQuery>,
    &read_path<dxo::ProjectParam>,
    &read_path<dxo::CollectionParam>,
    &read_path<dxo::FunctionParam>,
    &read_path<dxo::TableParam>,
    &read_path<dxo::GroupParam>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [index, input] = qx::fuzz::choose(qx::fuzz::text(data, size), std::size(readers));
  readers[index](input);
  return 0;
}
