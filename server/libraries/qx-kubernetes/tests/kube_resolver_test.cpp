// Worker templates resolved: placeholder kinds, retyping of whole-value placeholders, lists addressed by
// identity, secret names from paths; and the package index settings of the worker runtime values.

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "qx/kubernetes/resolver.hpp"
#include "qx/kubernetes/yaml_json.hpp"

namespace kube_resolver_test {

namespace json = boost::json;
using namespace qx::kubernetes;

SystemValues values() {
  SystemValues v;
  v[SystemKey::qxv_database_port] = "5432";
  v[SystemKey::qxv_uv_index] = "";
  v[SystemKey::qxv_instance_name] = "18446744073709551615";
  v[SystemKey::qxv_namespace_name] = "-7";
  v[SystemKey::qxv_cluster_name] = "TRUE";
  v[SystemKey::qxv_database_name] = "1.0";
  v[SystemKey::qxv_quorilex_version] = "true";
  return v;
}

// The resolved template as compact JSON.
std::string resolved(const std::string& text, const SystemValues& v = values()) {
  auto out = resolve_template(text, v);
  if (!out)
    return "ERROR " + std::string(out.error().variant()) + ": " + out.error().message();
  return json::serialize(yaml_to_json(*out).value());
}

TEST(KubeResolver, WholeValuePlaceholdersTakeTheirNaturalType) {
  struct Case {
    std::string template_text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"port: ${{system:qxv_database_port}}", R"({"port":5432})"},
      {"port: x${{system:qxv_database_port}}", R"({"port":"x5432"})"},
      {"ports: ['${{system:qxv_database_port}}']", R"({"ports":["5432"]})"},
      {"big: ${{system:qxv_instance_name}}", R"({"big":18446744073709551615})"},
      {"negative: ${{system:qxv_namespace_name}}", R"({"negative":-7})"},
      {"upper: ${{system:qxv_cluster_name}}", R"({"upper":"TRUE"})"},
      {"float: ${{system:qxv_database_name}}", R"({"float":"1.0"})"},
      {"bool: ${{systemAuto:qxv_quorilex_version}}", R"({"bool":true})"},
      {"empty: ${{system:qxv_uv_index}}", R"({"empty":""})"},
      {"brace: ${{system:qxv_database_port}}}", R"({"brace":"5432}"})"},
      {"text: '${{ env:X}}'", R"({"text":"${{ env:X}}"})"},
      {"${{system:qxv_database_port}}: key", R"({"${{system:qxv_database_port}}":"key"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolved(c.template_text), c.expected) << c.template_text;
}

TEST(KubeResolver, KindsAndTheirFailures) {
  ::unsetenv("QX_RESOLVER_TEST_UNSET");
  ::setenv("QX_RESOLVER_TEST_SET", "value", 1);
  struct Case {
    std::string template_text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"a: ${{env:QX_RESOLVER_TEST_SET}}", R"({"a":"value"})"},
      {"a: ${{env:QX_RESOLVER_TEST_UNSET?}}", R"({"a":""})"},
      {"a: ${{env:QX_RESOLVER_TEST_UNSET}}",
       "ERROR EnvironmentVariableNotFound: Environment variable 'QX_RESOLVER_TEST_UNSET' not found."},
      {"a: ${{env}}", "ERROR MissingPlaceholderCategory: The placeholder kind 'env' at '<config>:a' requires a "
                      "category ('${env:...}')."},
      {"a: ${{system}}", "ERROR MissingPlaceholderCategory: The placeholder kind 'system' at '<config>:a' requires a "
                         "category ('${system:...}')."},
      {"a:\n  b: ${{config:x}}", "ERROR UnsupportedPlaceholderKind: Placeholder kind 'config' is not yet supported (in "
                                 "'a.b')."},
      {"a: ${{Env:X}}", "ERROR UnknownPlaceholderKind: Unknown placeholder kind 'Env' in 'a'. Supported kinds: "
                        "literal, literalAuto, secret, secretAuto, system, systemAuto, env."},
      {"a: ${{literalAuto}}", R"({"a":""})"},
      {"a: ${{literal:x?}}", R"({"a":""})"},
      {"a: ${{literal:x}}", "ERROR MissingRequiredValue: A value is required for placeholder '${literal:x}' at "
                            "'<config>:a'."},
      {"a: ${{system:qxv_repository_path}}",
       "ERROR MissingSystemValue: System value 'qxv_repository_path' was not provided to the resolver."},
      {"a: [", "ERROR ParseFailed: "},
  };
  for (const Case& c : cases) {
    const std::string got = resolved(c.template_text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.template_text;
  }
  // The unsupported key lists all 33 in their order.
  const std::string unsupported = resolved("a: ${{system:qxv_nothing}}");
  EXPECT_TRUE(unsupported.starts_with(
      "ERROR UnsupportedSystemKey: Unsupported system key 'qxv_nothing'. Supported keys: qxv_repository_url, "))
      << unsupported;
  EXPECT_NE(unsupported.find("qxv_uv_index, qxv_uv_index_strategy."), std::string::npos);
}

TEST(KubeResolver, SecretsAreReadFromTheirEncodedPath) {
  EXPECT_EQ(encode_secret_path({"spec", "db-pass", "0"}).value(), "SPEC__DB_PASS___0");
  EXPECT_EQ(encode_secret_path({"a", "b-c"}).value(), encode_secret_path({"a", "b_c"}).value());
  EXPECT_EQ(encode_secret_path({"9lives"}).value(), "_9LIVES");
  EXPECT_EQ(encode_secret_path({"\xC3\xA9\xC3\xA9"}).value(), "__");
  auto empty = encode_secret_path({"a", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), 3);

  ::setenv("CONTAINERS__MAIN__DB_PASS", "s3cret", 1);
  const std::string with_main_first = "containers: [{name: main, db-pass: '${{secret}}'}, {name: side}]";
  const std::string with_main_second = "containers: [{name: side}, {name: main, db-pass: '${{secret}}'}]";
  EXPECT_EQ(resolved(with_main_first), R"({"containers":[{"name":"main","db-pass":"s3cret"},{"name":"side"}]})");
  EXPECT_EQ(resolved(with_main_second), R"({"containers":[{"name":"side"},{"name":"main","db-pass":"s3cret"}]})");
  ::unsetenv("CONTAINERS__MAIN__DB_PASS");
}

TEST(KubeResolver, ConfigurationFilesKnowNoSystemValueAndNameTheirLabel) {
  // A resolved file is compared as JSON; a refusal by its message, whole or (for the parser's words) its start.
  enum class Outcome { Json, Message, MessageStart };
  struct Case {
    std::string text;
    std::string label;
    Outcome outcome;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"jwt:\n  secret: ${{env:QX_RESOLVER_TEST_SET}}\ntimeout: 30\n", "<config>", Outcome::Json,
       R"({"jwt":{"secret":"value"},"timeout":30})"},
      {"request_timeout: 30\n", "<config>", Outcome::Json, R"({"request_timeout":30})"},
      {"a: ${{system:qxv_instance_name}}", "<config>", Outcome::Message,
       "System value 'qxv_instance_name' was not provided to the resolver."},
      {"a: ${{literal:x}}", "<file>", Outcome::Message,
       "A value is required for placeholder '${literal:x}' at '<file>:a'."},
      {"a: [", "<file>", Outcome::MessageStart, "Could not parse configuration file '<file>' as YAML: "},
  };
  ::setenv("QX_RESOLVER_TEST_SET", "value", 1);
  for (const Case& c : cases) {
    auto done = resolve_config_placeholders(c.text, c.label);
    if (c.outcome == Outcome::Json) {
      ASSERT_TRUE(done) << c.text << ": " << done.error().message();
      EXPECT_EQ(json::serialize(yaml_to_json(*done).value()), c.expected) << c.text;
      continue;
    }
    ASSERT_FALSE(done) << c.text;
    if (c.outcome == Outcome::Message)
      EXPECT_EQ(done.error().message(), c.expected) << c.text;
    else
      EXPECT_TRUE(done.error().message().starts_with(c.expected)) << c.text << ": " << done.error().message();
  }
  ::unsetenv("QX_RESOLVER_TEST_SET");
}
TEST(KubeResolver, ListsWithPlaceholdersAreAddressedByIdentity) {
  struct Case {
    std::string template_text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"l: [{name: a, v: '${{literalAuto}}'}, {id: b}]",
       "ERROR SequenceFirstKeyMismatch: A list at 'l' has items with differing first keys ('name' vs 'id' at item 1); "
       "it cannot carry placeholders."},
      {"l: [{name: a, v: '${{literalAuto}}'}, {name: a}]",
       "ERROR SequenceDuplicateFirstValues: A list at 'l' has a duplicated first value 'a' (items 0 and 1); it cannot "
       "carry placeholders."},
      {"l: [{name: 1, v: '${{literalAuto}}'}, {name: '1'}]", "ERROR SequenceDuplicateFirstValues: "},
      {"l: [{name: '${{literalAuto}}'}]",
       "ERROR PlaceholderAsIdentity: A list item's identity value at 'l' is itself a placeholder."},
      // Without a placeholder, nothing is checked.
      {"l: [{name: a}, {name: a}]", R"({"l":[{"name":"a"},{"name":"a"}]})"},
  };
  for (const Case& c : cases) {
    const std::string got = resolved(c.template_text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.template_text;
  }
}

class UvSettings : public ::testing::Test {
protected:
  void TearDown() override {
    for (const char* name : {"QX_KUBE_UV_MODE", "UV_INDEX", "UV_DEFAULT_INDEX"})
      ::unsetenv(name);
  }
};

TEST_F(UvSettings, ModesAndReaches) {
  ::setenv("QX_KUBE_UV_MODE", "  PyPI ", 1);
  EXPECT_EQ(uv_mode().value(), UvMode::Pypi);
  EXPECT_EQ(uv_index(IndexReach::Host).value(), "");
  EXPECT_EQ(uv_default_index(IndexReach::Host).value(), "https://pypi.org/simple/");
  EXPECT_EQ(uv_index_strategy().value(), "unsafe-best-match");
  ::setenv("QX_KUBE_UV_MODE", "   ", 1);
  EXPECT_EQ(uv_mode().value(), UvMode::Unset);
  ::setenv("QX_KUBE_UV_MODE", "Conda", 1);
  auto refused = uv_index(IndexReach::Host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 3);
  EXPECT_TRUE(refused.error().message().starts_with("Environment variable 'QX_KUBE_UV_MODE' has unsupported value "
                                                    "'conda'; supported values are: local, devpi, pypi. Leave it"));
  ::setenv("QX_KUBE_UV_MODE", "local", 1);
  EXPECT_EQ(uv_index(IndexReach::InCluster).value(), "");
  EXPECT_EQ(uv_default_index(IndexReach::InCluster).value(), "");
  ::setenv("QX_KUBE_UV_MODE", "devpi", 1);
  EXPECT_EQ(uv_index(IndexReach::InCluster).value(),
            "http://devpi.quorilex.svc.cluster.local:14159/quorilex/qx/+simple/");

  ::unsetenv("QX_KUBE_UV_MODE");
  ::setenv("UV_INDEX", " http://127.0.0.1:3141/root/pypi/+simple/ ", 1);
  EXPECT_EQ(uv_index(IndexReach::LocalContainers).value(), "http://host.docker.internal:3141/root/pypi/+simple/");
  EXPECT_EQ(uv_index(IndexReach::Host).value(), "http://127.0.0.1:3141/root/pypi/+simple/");
  EXPECT_EQ(uv_index(IndexReach::InCluster).value(), "");
  ::setenv("UV_INDEX", "http://mirror.example:3141/simple/", 1);
  EXPECT_EQ(uv_index(IndexReach::LocalContainers).value(), "http://mirror.example:3141/simple/");
  ::setenv("UV_DEFAULT_INDEX", "http://localhost/simple/", 1);
  EXPECT_EQ(uv_default_index(IndexReach::LocalContainers).value(), "http://localhost/simple/");
  EXPECT_EQ(uv_default_index(IndexReach::InCluster).value(), "https://pypi.org/simple/");
}

TEST(KubeRuntimeValues, NeedTheContainerRoot) {
  ::unsetenv("CONTAINER_ROOT");
  EXPECT_EQ(worker_runtime_values().error(),
            "environment variable 'CONTAINER_ROOT' is not set: environment variable not found");
}

} // namespace kube_resolver_test
