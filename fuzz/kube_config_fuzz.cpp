// The Kubernetes configuration documents: a kubeconfig (several YAML documents, its current context),
// the instance settings (JSON), the pod configuration (YAML) applied to a pod spec, the instance
// manifest, and YAML documents as JSON values, whose written form must read back to the same value
// (for UTF-8 texts).

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "fuzz_support.hpp"
#include "qx/common/env.hpp"
#include "qx/kubernetes/client.hpp"
#include "qx/kubernetes/cluster.hpp"
#include "qx/kubernetes/config_records.hpp"
#include "qx/kubernetes/yaml_json.hpp"

namespace kube = qx::kubernetes;
namespace json = boost::json;

namespace {

void kubeconfig(std::string_view text) {
  // A kubeconfig may name files to read; special files that never end are not the reader's concern.
  for (std::string_view special : {"dev", "proc", "sys"})
    if (text.find(special) != std::string_view::npos)
      return;
  auto config = kube::config_from_kubeconfig(text, std::filesystem::path("/nonexistent-fuzz-folder"));
  if (config)
    (void)config->default_namespace;
}

void pod_configuration(std::string_view text) {
  auto config = kube::read_quorilex_config(text);
  if (!config)
    return;
  static const json::object spec =
      json::parse(R"({"containers":[{"name":"a","resources":{"limits":{"cpu":"1"}}},{"name":"b"}],
                      "initContainers":[{"name":"i","resources":null}],"tolerations":[{"key":"old"}]})")
          .as_object();
  using Label = std::optional<std::string>;
  for (const auto& [component, tier] : {std::pair<Label, Label>{},
                                        {Label("database"), Label()},
                                        {Label("apiserver"), Label("ephemeral")},
                                        {Label(), Label("ephemeral")}}) {
    json::object copy = spec;
    kube::apply_component_config(kube::component_config_for(*config, component, tier), copy);
  }
}

bool holds_nan(const json::value& value) {
  if (value.is_double())
    return value.get_double() != value.get_double();
  if (value.is_array()) {
    for (const json::value& item : value.get_array())
      if (holds_nan(item))
        return true;
  } else if (value.is_object()) {
    for (const auto& entry : value.get_object())
      if (holds_nan(entry.value()))
        return true;
  }
  return false;
}

void yaml_values(std::string_view text) {
  (void)kube::yaml_documents_to_json(text);
  auto value = kube::yaml_to_json(text, text.size() % 2 == 0);
  // The documents the cluster holds are UTF-8; other bytes are not carried through unchanged.
  if (!value || !qx::common::is_valid_utf8(text))
    return;
  const std::string written = kube::json_to_yaml(*value);
  auto again = kube::yaml_to_json(written);
  // NaN is the one value unequal to itself.
  if (!again || (!holds_nan(*value) && *again != *value))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [index, input] = qx::fuzz::choose(qx::fuzz::text(data, size), 5);
  switch (index) {
  case 0: kubeconfig(input); break;
  case 1: (void)kube::read_instance_settings(input); break;
  case 2: pod_configuration(input); break;
  case 3: (void)kube::parse_manifest(input); break;
  default: yaml_values(input); break;
  }
  return 0;
}
