// Query strings and path segments read into the records the routes take, and the list parameters.

#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "qx/objects/dxo/query.hpp"
#include "qx/objects/lists/request.hpp"
#include "qx/objects/percent_encoding.hpp"
#include "qx/records/metrics.hpp"
#include "qx/records/params.hpp"

namespace dxo = qx::objects::dxo;
namespace records = qx::records;

namespace {

// The same query is read twice, first with the default mode and then with the flag set. The two
// reads are independent and their outcomes are not compared, so they may differ.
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
  // Names are given by position and wrap after seven, so an eighth line is a second "project". The
  // lines "p", "c", "f" become project=p, collection=c, function=f; "group" is first filled by the
  // fifth line.
  static const char* names[] = {"project", "collection", "function", "table", "group", "role", "user"};
  std::vector<std::pair<std::string, std::string>> segments;
  std::size_t i = 0;
  // `lines` yields at least one entry, so even an empty input gives one segment, "project" with an
  // empty value. Decoding happens after the split, so an encoded line break (%0A) stays inside its
  // segment.
  for (auto line : qx::fuzz::lines(input))
    segments.emplace_back(names[i++ % std::size(names)], qx::objects::percent_decode(line).text);
  auto value = dxo::read_path<T>(segments);
  if (!value)
    (void)value.error().message();
}

// Parameters that read are also written out as JSON, which covers the writer with values taken
// from the input. This is a plain function because it has no record type to vary, yet it fits the
// same `Reader` signature.
void list_params(std::string_view query) {
  auto params = qx::objects::ListParams::from_query(dxo::parse_query_string(query));
  if (params)
    (void)qx::objects::to_json(*params);
  else
    (void)params.error().message();
}

using Reader = void (*)(std::string_view);
// The first byte modulo 17 picks the entry: "A" is 65, and 65 % 17 = 14 selects the
// `FunctionParam` path reader. New readers change the modulus, and with it the meaning of existing
// inputs.
constexpr Reader readers[] = {
    &list_params,
    &read_query<records::AtTimeParam>,
    &read_query<records::UncommittedParam>,
    &read_query<records::AllowDisabledParam>,
    &read_query<records::SampleOffsetLenParam>,
    &read_query<records::SqlParam>,
    &read_query<records::FileFormatParam>,
    &read_query<records::WorkerLogsQueryParams>,
    &read_query<records::PermissionGrantUserQuery>,
    &read_query<records::PermissionGrantProjectQuery>,
    &read_query<records::MetricsQuery>,
    &read_query<records::InflightQuery>,
    &read_path<records::ProjectParam>,
    &read_path<records::CollectionParam>,
    &read_path<records::FunctionParam>,
    &read_path<records::TableParam>,
    &read_path<records::GroupParam>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [index, input] = qx::fuzz::choose(qx::fuzz::text(data, size), std::size(readers));
  readers[index](input);
  return 0;
}
