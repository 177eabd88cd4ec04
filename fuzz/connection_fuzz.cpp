// Connection documents of collections: a JSON document, or a YAML text in a JSON string, with the
// secrets and variables beside it.

#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "fuzz_support.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/debug_form.hpp"
#include "qx/records/bodies.hpp"

namespace dxo = qx::objects::dxo;
namespace records = qx::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [index, input] = qx::fuzz::choose(qx::fuzz::text(data, size), 3);
  switch (index) {
  case 0: {
    // The text as the YAML of a dehydrated connection.
    const std::string body = "{\"connection\": " + boost::json::serialize(boost::json::string(input)) + "}";
    auto value = dxo::from_json_text<records::ConnectionUpsert>(body);
    if (value)
      (void)value->debug();
    break;
  }
  case 1: {
    auto value = dxo::from_json_text<records::ConnectionUpsert>(input);
    if (value)
      (void)value->debug();
    break;
  }
  default: {
    auto value = dxo::from_json_text<records::CollectionCreate>(input);
    if (value)
      (void)dxo::debug_form(*value);
    break;
  }
  }
  return 0;
}
