// Version expressions, table dependencies and table triggers as function registrations give them.

#include "fuzz_support.hpp"
#include "qx/objects/versions.hpp"

namespace objects = qx::objects;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Six cases make the digits handy selectors for seeds: "0" is 48, and 48 % 6 = 0, up to "5" for
  // the last case.
  auto [index, text] = qx::fuzz::choose(qx::fuzz::text(data, size), 6);
  switch (index) {
  case 0: (void)objects::parse_version(text); break;
  case 1: {
    // An expression that parses is written out and parsed once more. The second result is not
    // compared, so this exercises the writer and the parser on its output.
    auto versions = objects::parse_versions_expression(text);
    if (versions)
      (void)objects::parse_versions_expression(versions->to_string());
    break;
  }
  case 2: (void)objects::parse_table_dependency(text); break;
  case 3: (void)objects::parse_table_dependency_dto(text); break;
  case 4: (void)objects::parse_table_trigger(text); break;
  default: (void)objects::parse_table_trigger_dto(text); break;
  }
  return 0;
}
