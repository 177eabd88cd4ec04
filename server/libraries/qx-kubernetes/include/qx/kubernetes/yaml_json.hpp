#pragma once
// YAML documents as JSON values: templates, kubeconfigs and stored documents are YAML, the cluster
// speaks JSON. Plain scalars take their YAML 1.2 core-schema type; quoted scalars stay texts; mapping
// keys keep their order. JSON text is itself YAML, so JSON is also what is written back.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace YAML {
class Node;
}

namespace qx::kubernetes {

struct YamlFailure {
  std::string message;
};

// Exactly one document; none, or a second one, fails. A key repeated in one mapping fails with
// "duplicate field `<key>`" when `refuse_duplicates`, else the later value wins.
std::expected<boost::json::value, YamlFailure> yaml_to_json(std::string_view text, bool refuse_duplicates = false);

// Every document of the text, in order (for kubeconfigs of several documents); more than 1,000 fail.
std::expected<std::vector<boost::json::value>, YamlFailure> yaml_documents_to_json(std::string_view text);

// The text of a scalar node as YAML 1.2 core schema types it.
boost::json::value plain_scalar(std::string_view text);

// The value written as YAML on one line: JSON text, but for a key too long to be an implicit one,
// which is written as an explicit key.
std::string json_to_yaml(const boost::json::value& value);

} // namespace qx::kubernetes
