// Configuration files: the server configuration's YAML (files, standard input) read into its record,
// the instance's settings file and the log configuration.

#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "qx/common/logging.hpp"
#include "qx/common/settings.hpp"
#include "qx/objects/dxo/tree.hpp"
#include "qx/storage/server_config.hpp"

namespace dxo = qx::objects::dxo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [index, input] = qx::fuzz::choose(qx::fuzz::text(data, size), 3);
  if (index == 0) {
    auto tree = dxo::parse_yaml(input);
    if (!tree)
      return 0;
    auto config = qx::storage::read_server_config(*tree);
    if (!config)
      (void)config.error().message();
    return 0;
  }
  if (index == 2) {
    (void)qx::common::parse_log_config(input);
    return 0;
  }
  std::istringstream reader{std::string(input)};
  (void)qx::common::inf_from_yaml_reader(reader);
  return 0;
}
