// The client's configuration (kubeconfig, in-cluster, base64), the documents of a cluster installation
// (instance settings, pod configuration, instance manifest), the pod templates and the pod context.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "qx/kubernetes/client.hpp"
#include "qx/kubernetes/cluster.hpp"
#include "qx/kubernetes/config_records.hpp"
#include "qx/kubernetes/gateway.hpp"
#include "qx/kubernetes/yaml_json.hpp"

namespace kube_config_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace qx::kubernetes;

// Gives each test a folder of its own. Process id and test name are both part of the path, so
// neither parallel runs nor the tests of one run share files.
class TempFolder : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("qx-kube-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  // GoogleTest also calls this after a failed ASSERT in the test body, so the folder is removed in
  // that case too.
  void TearDown() override { fs::remove_all(folder_); }
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the next line of a test reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(folder_ / name) << text; }
  fs::path folder_;
};

using Kubeconfig = TempFolder;

// The current context is the second entry, and so are its cluster and user. Picking the first
// entry of any list instead of following the names would fail the expectations below.
TEST_F(Kubeconfig, TheCurrentContextNamesClusterAndCredentials) {
  // The kubeconfig names this file by a relative path, which is resolved against the folder passed
  // to config_from_kubeconfig.
  write("ca.pem", "CA");
  const std::string text = R"(
apiVersion: v1
kind: Config
current-context: second
clusters:
- name: one
  cluster: {server: "https://10.0.0.1:6443"}
- name: two
  cluster:
    server: https://127.0.0.1:8443/prefix/
    certificate-authority: ca.pem
users:
- name: token-user
  user: {token: abc}
- name: cert-user
  user:
    client-certificate-data: Q0VSVA==
    client-key-data: S0VZ
contexts:
- name: first
  context: {cluster: one, user: token-user}
- name: second
  context: {cluster: two, user: cert-user, namespace: qx}
)";
  auto config = config_from_kubeconfig(text, folder_);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->scheme, "https");
  EXPECT_EQ(config->host, "127.0.0.1");
  EXPECT_EQ(config->port, "8443");
  // The server URL ends in "/prefix/"; the closing slash is dropped.
  EXPECT_EQ(config->base_path, "/prefix");
  EXPECT_EQ(config->ca_pem, std::optional<std::string>("CA"));
  // Certificate and key are given inline as base64 and must arrive decoded, while the CA above is
  // read from a file.
  EXPECT_EQ(config->client_certificate_pem, std::optional<std::string>("CERT"));
  EXPECT_EQ(config->client_key_pem, std::optional<std::string>("KEY"));
  // The file does hold a token, but it belongs to token-user, whom the current context does not
  // name.
  EXPECT_EQ(config->token, std::nullopt);
  EXPECT_EQ(config->default_namespace, std::optional<std::string>("qx"));
}

TEST_F(Kubeconfig, DocumentsMergeAndFailuresCarryNoCredential) {
  // Context, cluster and user are spread over separate YAML documents and have to be joined before
  // the lookup. User u occurs in two of them with different tokens, and the first definition wins.
  const std::string merged = "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n---\n"
                             "clusters: [{name: k, cluster: {server: 'http://localhost:8080'}}]\n"
                             "users: [{name: u, user: {token: first}}]\n---\n"
                             "users: [{name: u, user: {token: second}}]\n";
  auto config = config_from_kubeconfig(merged, folder_);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->token, std::optional<std::string>("first"));
  EXPECT_EQ(config->port, "8080");

  struct Case {
    std::string text;
    std::string expected;
  };
  // The texts fail at successive stages: no current context, an unknown one, an unsupported
  // credential kind, bad base64, broken YAML, too many documents. In the base64 case, symbol 33 is
  // the ASCII code of the "!" at offset 0.
  for (const Case& c :
       std::vector<Case>{{"kind: Config\n", "the kubeconfig has no current context"},
                         {"current-context: x\n", "failed to find the context 'x' in the kubeconfig"},
                         {"current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
                          "clusters: [{name: k, cluster: {server: 'https://a'}}]\n"
                          "users: [{name: u, user: {exec: {command: secret-helper}}}]\n",
                          "credential plug-ins and auth providers are not supported"},
                         {"current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
                          "clusters: [{name: k, cluster: {server: 'https://a', certificate-authority-data: '!!'}}]\n",
                          "failed to decode certificate-authority-data: Invalid symbol 33, offset 0"},
                         {"{ broken", "failed to parse kubeconfig: "},
                         // Found by fuzzing: the YAML reader yielded empty documents for it until memory ran out.
                         {",", "failed to parse kubeconfig: more than 1000 documents"}}) {
    auto failed = config_from_kubeconfig(c.text, folder_);
    ASSERT_FALSE(failed) << c.text;
    // Only the beginning is compared, because after "failed to parse kubeconfig: " the YAML
    // reader's own wording may follow.
    EXPECT_EQ(failed.error().substr(0, c.expected.size()), c.expected) << c.text;
  }
}

TEST_F(Kubeconfig, InClusterConfigurationComesFromTheServiceAccount) {
  ::setenv("KUBERNETES_SERVICE_HOST", "10.96.0.1", 1);
  ::setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  // Both variables are set but the folder is still empty, so this failure comes from the missing
  // service account files.
  auto missing = incluster_config(folder_);
  ASSERT_FALSE(missing);
  write("token", "t0ken\n");
  write("ca.crt", "CA");
  auto config = incluster_config(folder_);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->host, "10.96.0.1");
  // The configuration refers to the token by its path, so the expectation compares the file's
  // location rather than its text.
  EXPECT_EQ(config->token_file, std::optional<fs::path>(folder_ / "token"));
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  // Port variable and files are still in place, so the missing host variable alone causes this
  // error.
  auto unset = incluster_config(folder_);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "failed to read an incluster environment variable: environment variable not found");
  ::unsetenv("KUBERNETES_SERVICE_PORT");
}

using PodContextRead = TempFolder;

// An empty POD_NAMESPACE counts as not given and leads to the file. The variables belong to the
// whole process, so each step builds on what the steps before it have set.
TEST_F(PodContextRead, NamespaceFromTheVariableOrTheFile) {
  write("namespace", "from-file\n");
  ::setenv("POD_NAMESPACE", "", 1);
  ::setenv("POD_NAME", "", 1);
  ::setenv("POD_SERVICE_ACCOUNT", "sa", 1);
  ::setenv("POD_QUORILEX_INSTANCE", "i", 1);
  auto context = read_pod_context((folder_ / "namespace").string());
  ASSERT_TRUE(context) << context.error().message();
  // The line break at the end of the file is removed from the namespace.
  EXPECT_EQ(context->namespace_, "from-file");
  // An empty POD_NAME is passed on as it is; unlike the namespace it has no fallback and causes no
  // error.
  EXPECT_EQ(context->pod_name, "");
  ::setenv("POD_NAMESPACE", " given ", 1);
  // A namespace from the variable wins over the file and keeps its blanks, in contrast to the text
  // read from the file.
  EXPECT_EQ(read_pod_context((folder_ / "namespace").string())->namespace_, " given ");

  ::setenv("POD_NAMESPACE", "", 1);
  // With the variable empty again and no such file, no source is left. The error names the path
  // that was tried.
  auto absent = read_pod_context((folder_ / "nothing").string());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code(), 1000);
  EXPECT_EQ(absent.error().message(), "Namespace file '" + (folder_ / "nothing").string() + "' not found.");
  ::unsetenv("POD_SERVICE_ACCOUNT");
  ::unsetenv("POD_QUORILEX_INSTANCE");
  // Two required variables are missing now, and the service account is the one reported. The
  // namespace file exists again, so it cannot be the cause.
  auto unset = read_pod_context((folder_ / "namespace").string());
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(), "Required environment variable 'POD_SERVICE_ACCOUNT' is not set.");
  ::unsetenv("POD_NAMESPACE");
  ::unsetenv("POD_NAME");
}

TEST(KubeYaml, PlainScalarsTakeTheirTypeQuotedOnesStayTexts) {
  // The last number is 2^64 - 1, the largest unsigned 64-bit value. It has to stay an integer,
  // since a double could not hold it exactly. 1.5E0 is just how Boost.JSON writes 1.5.
  auto value = yaml_to_json("a: 1\nb: '1'\nc: true\nd: ~\ne: 1.5\nf: x\ng: 18446744073709551615\n");
  ASSERT_TRUE(value);
  EXPECT_EQ(json::serialize(*value), R"({"a":1,"b":"1","c":true,"d":null,"e":1.5E0,"f":"x","g":18446744073709551615})");
  // The second argument decides about repeated keys: true refuses the document, false accepts it.
  EXPECT_FALSE(yaml_to_json("a: 1\na: 2\n", true));
  EXPECT_TRUE(yaml_to_json("a: 1\na: 2\n", false));
  // Exactly one document is expected: two are refused, and so is an empty text.
  EXPECT_FALSE(yaml_to_json("a: 1\n---\nb: 2\n"));
  EXPECT_FALSE(yaml_to_json(""));
}

TEST(KubeYaml, AliasesThatExpandWithoutEndOrBeyondTheLimitsAreRefused) {
  // An alias inside its own anchor makes the node graph a cycle; nested aliases of aliases grow ten
  // times a level (ten levels: 10^10 values). Either used to run until the stack or memory ran out.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level 1 reads "a1: &a1 [*a0, *a0, ...]" with ten aliases. a0 stands for 10 values, a1 for 100
  // and a5 for 1,000,000, so the node limit is passed halfway up although the text stays short.
  for (int level = 1; level <= 10; ++level) {
    const std::string below = "*a" + std::to_string(level - 1);
    laughs += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i)
      laughs += (i == 0 ? "" : ", ") + below;
    laughs += "]\n";
  }
  const std::string refused = "the document expands beyond 1000000 nodes or a depth of 256";
  // The two texts meet different limits. The cycle adds little per level but never stops
  // descending, so it reaches the depth of 256 first; the nested lists are only about a dozen
  // levels deep and exceed the node count.
  for (const std::string& text : {std::string("n: &anchor\n  inner: *anchor\n"), laughs}) {
    auto one = yaml_to_json(text);
    ASSERT_FALSE(one) << text.substr(0, 60);
    EXPECT_EQ(one.error().message, refused);
    // The reader for several documents has to apply the same limits, so both entry points are
    // checked with the same text.
    auto all = yaml_documents_to_json(text);
    ASSERT_FALSE(all) << text.substr(0, 60);
    EXPECT_EQ(all.error().message, refused);
  }
  // An alias of an earlier, finished node is just its value again.
  auto shared = yaml_to_json("a: &x {b: 1}\nc: *x\n");
  ASSERT_TRUE(shared) << shared.error().message;
  EXPECT_EQ(json::serialize(*shared), R"({"a":{"b":1},"c":{"b":1}})");
}

TEST(KubeYaml, WrittenValuesReadBackTheSame) {
  // Keys past the bound of an implicit key (1,024 characters), a NUL inside one, and nesting.
  const std::string long_key(1100, 'k');
  const std::string long_escaped_key = "a" + std::string(300, '\0') + "b";
  json::object nested;
  nested[long_key] = json::array{1, "x", nullptr};
  // The first entry holds texts that would change if written plainly: "~" would read back as null,
  // and the quotes and the colon would break the syntax. The 998 letters of the last entry make
  // 1,000 characters with their quotes, still within the bound.
  const std::vector<json::value> values{
      json::object{{"a", 1}, {"b", "two \"quoted\" : text"}, {"c", json::array{true, 1.5, "~"}}},
      json::object{{long_key, 1}, {"short", 2}},
      json::object{{long_escaped_key, nullptr}},
      json::array{json::object{{long_key, "value"}}, json::object{{"outer", nested}}},
      json::object{{"exactly", json::object{{std::string(998, 'e'), 0}}}},
  };
  for (const json::value& value : values) {
    const std::string written = json_to_yaml(value);
    auto again = yaml_to_json(written);
    // Failure output is cut to 80 characters because some of the written texts run to thousands.
    ASSERT_TRUE(again) << written.substr(0, 80) << ": " << again.error().message;
    EXPECT_EQ(*again, value) << written.substr(0, 80);
  }
  // Pins the written form for an ordinary short key: one line, braces and a quoted key.
  EXPECT_EQ(json_to_yaml(json::object{{"a", 1}}), R"({"a": 1})");
}

TEST(KubeManifest, EveryKeyRequiredUnknownOnesSkipped) {
  // The schema is 2^32 - 1, the largest value accepted; one more is refused among the cases below.
  // Timestamps may be plain or quoted, with Z or an offset. Unknown keys are skipped at the top
  // level (other) as well as inside a version (extra).
  auto parsed = parse_manifest("schema: 4294967295\nversion: '2.1'\ncreated: 2025-01-01T00:00:00Z\n"
                               "updated: 2025-01-02T00:00:00Z\nother: [1, 2]\nentries:\n"
                               "  a: {state: active, version: '1.0', created: 2025-01-01T00:00:00Z, source: s,\n"
                               "      versions: [{version: '1.0', when: '2025-01-01T00:00:00+01:00', changed: true,\n"
                               "                  extra: 1}]}\n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->version, "2.1");
  EXPECT_EQ(parsed->schema, 4294967295U);
  EXPECT_TRUE(parsed->entries.at("a").versions.at(0).changed);

  struct Case {
    std::string text;
    std::string error;
  };
  // Unknown keys are tolerated, but a known key given twice is an error. State names are
  // case-sensitive, and a plain yes is a text rather than a boolean, hence "invalid type" for
  // changed. The last case fails on its second document before any missing field is reported.
  const std::vector<Case> cases{
      {"schema: 1\nversion: a\ncreated: 2025-01-01T00:00:00Z\nentries: {}\n", "missing field `updated`"},
      {"schema: -1\nversion: a\ncreated: 2025-01-01T00:00:00Z\nupdated: 2025-01-01T00:00:00Z\nentries: {}\n",
       "invalid value"},
      {"schema: 4294967296\nversion: a\ncreated: 2025-01-01T00:00:00Z\nupdated: 2025-01-01T00:00:00Z\nentries: {}\n",
       "invalid value"},
      {"schema: 1\nversion: a\ncreated: 2025-01-01T00:00:00Z\nupdated: 2025-01-01T00:00:00Z\nentries: []\n",
       "invalid type"},
      {"schema: 1\nschema: 2\nversion: a\ncreated: 2025-01-01T00:00:00Z\nupdated: 2025-01-01T00:00:00Z\n"
       "entries: {}\n",
       "duplicate field `schema`"},
      {"schema: 1\nversion: a\ncreated: 2025-01-01T00:00:00Z\nupdated: 2025-01-01T00:00:00Z\nentries:\n"
       "  a: {state: Active, version: '1', created: 2025-01-01T00:00:00Z, source: s, versions: []}\n",
       "unknown variant `Active`"},
      {"schema: 1\nversion: a\ncreated: 2025-01-01T00:00:00Z\nupdated: 2025-01-01T00:00:00Z\nentries:\n"
       "  a: {state: active, version: '1', created: 2025-01-01T00:00:00Z, source: s, versions: [{version: '1', "
       "when: 2025-01-01T00:00:00Z, changed: yes}]}\n",
       "invalid type"},
      {"schema: 1\nversion: a\ncreated: 2025-01-01T00:00:00Z\nupdated: 2025-01-01T00:00:00Z\nentries:\n"
       "  a: {state: active, version: '1', created: 2025-01-01T00:00:00Z, source: s}\n",
       "missing field `versions`"},
      {"schema: 1\n---\nschema: 2\n", "more than one document"},
  };
  for (const Case& c : cases) {
    auto failed = parse_manifest(c.text);
    ASSERT_FALSE(failed) << c.text;
    // Searches for the expected part only, so the rest of the message may say more, such as a
    // position.
    EXPECT_NE(failed.error().find(c.error), std::string::npos) << failed.error();
  }
}

TEST(KubeInstanceSettings, TheDocumentAndItsRules) {
  // The closing brace is left off on purpose so that each case can append fields before closing
  // the object. The x inside cluster shows that unknown keys are skipped there.
  const std::string base = R"({"state":"created","name":"i","provider":"eks","locality":"remote",
    "cluster":{"provided":{},"adjusted":{},"resolved":{"namespace":"qx","cluster":"c"},"x":1},
    "version":"1","folder":"/f")";
  auto settings = read_instance_settings(base + "}");
  ASSERT_TRUE(settings) << settings.error();
  // ports may be absent, which means an empty list, but an explicit null is refused below.
  // loglevel differs: both absent and null are accepted.
  EXPECT_TRUE(settings->ports.empty());
  EXPECT_FALSE(settings->cluster.provided.current);
  EXPECT_EQ(settings->cluster.resolved.namespace_, std::optional<std::string>("qx"));
  EXPECT_EQ(settings->loglevel, std::nullopt);
  auto with_ports = read_instance_settings(base + R"(,"ports":[{"role":"database_port","caption":"d","port":5432},
    {"role":"other","caption":"o","port":1}],"loglevel":null})");
  ASSERT_TRUE(with_ports) << with_ports.error();
  // The reader keeps the unknown role "other"; sorting out roles is left to the code that uses the
  // ports, as worker_runtime_values does.
  EXPECT_EQ(with_ports->ports.size(), 2U);

  struct Case {
    std::string text;
    std::string error;
  };
  // Provider and log level are matched case-sensitively, and port 65536 is one above the 16-bit
  // range. The last case has text after the closing brace; its expected part is empty and matches
  // any message, so only the failure itself is checked.
  const std::vector<Case> cases{
      {base + R"(,"ports":null})", "invalid type"},
      {base + R"(,"loglevel":"INFO"})",
       "unknown variant `INFO`, expected one of `trace`, `debug`, `info`, `warn` or `error`"},
      {R"({"state":"created","name":"i","provider":"Eks","locality":"remote","cluster":{"provided":{},"adjusted":{},
         "resolved":{}},"version":"1","folder":"/f"})",
       "unknown variant `Eks`"},
      {R"({"state":"created","name":"i","provider":"eks","locality":"remote","cluster":{"provided":{},
         "adjusted":{}},"version":"1","folder":"/f"})",
       "missing field `resolved`"},
      {R"({"state":"created","name":"i","provider":"eks","locality":"remote","cluster":{"provided":{"current":null},
         "adjusted":{},"resolved":{}},"version":"1","folder":"/f"})",
       "invalid type"},
      {base + R"(,"ports":[{"role":"r","caption":"c","port":65536}]})", "invalid value"},
      {base + "} x", ""},
  };
  for (const Case& c : cases) {
    auto failed = read_instance_settings(c.text);
    ASSERT_FALSE(failed) << c.text;
    EXPECT_NE(failed.error().find(c.error), std::string::npos) << failed.error();
  }
}

TEST(KubePodConfiguration, RecordsByComponentAndTheirApplication) {
  const std::string text = R"(
pods:
  global:
    envs: {a: "text", b: 8080, c: 1.5, d: true, e: null}
  service:
    resources: {cpu: 2}
    apiserver:
      placement:
        selectors: {disk: ssd}
        tolerations: [{key: k, operator: Exists, effect: NoSchedule, toleration_seconds: 30}]
      priority: high
  function:
    resources: {memory: 64Mi}
)";
  auto config = read_quorilex_config(text);
  ASSERT_TRUE(config) << config.error();
  // The null entry e counts too: it is kept as a variable, not dropped.
  EXPECT_EQ(config->pods.envs.size(), 5U);
  // The YAML holds the number 2, but quantities are kept as texts, so it arrives as "2".
  EXPECT_EQ(config->pods.service.service.resources.cpu, std::optional<std::string>("2"));
  // A named component does not inherit the service-level record.
  EXPECT_FALSE(config->pods.service.database.resources.any());

  using O = std::optional<std::string>;
  // The addresses are compared, not the contents, so the function must return a reference to the
  // record inside config. That also tells apart records that happen to be equal, such as two empty
  // ones.
  EXPECT_EQ(&component_config_for(*config, O("database"), O()), &config->pods.service.database);
  // A known component name takes precedence over the ephemeral tier. Without a component, the tier
  // selects the function record; an unknown component such as worker falls back to the
  // service-level record.
  EXPECT_EQ(&component_config_for(*config, O("apiserver"), O("ephemeral")), &config->pods.service.apiserver);
  EXPECT_EQ(&component_config_for(*config, O(), O("ephemeral")), &config->pods.function);
  EXPECT_EQ(&component_config_for(*config, O("worker"), O()), &config->pods.service.service);

  json::object spec = json::parse(R"({"containers":[{"name":"a","resources":{"limits":{"cpu":"1"}}}],
    "initContainers":[{"name":"i"}],"tolerations":[{"key":"old"}]})")
                          .as_object();
  // The function record sets memory only. The request is added to containers and init containers
  // alike, the existing cpu limit stays, and a container without resources gets them created.
  apply_component_config(config->pods.function, spec);
  EXPECT_EQ(json::serialize(spec.at("containers").at(0).at("resources")),
            R"({"limits":{"cpu":"1"},"requests":{"memory":"64Mi"}})");
  EXPECT_EQ(json::serialize(spec.at("initContainers").at(0).at("resources")), R"({"requests":{"memory":"64Mi"}})");
  // A record without tolerations leaves those of the template alone.
  EXPECT_EQ(json::serialize(spec.at("tolerations")), R"([{"key":"old"}])");
  // Applied to the same spec, a record with tolerations replaces the old list instead of appending
  // to it. The key toleration_seconds turns into the Kubernetes spelling tolerationSeconds.
  apply_component_config(config->pods.service.apiserver, spec);
  EXPECT_EQ(json::serialize(spec.at("tolerations")),
            R"([{"key":"k","operator":"Exists","effect":"NoSchedule","tolerationSeconds":30}])");
  EXPECT_EQ(json::serialize(spec.at("nodeSelector")), R"({"disk":"ssd"})");
  EXPECT_EQ(json::serialize(spec.at("priorityClassName")), R"("high")");

  // An empty mapping and a pods key without a value are valid and leave everything at its
  // defaults; a text without any document, in the list below, is not.
  EXPECT_TRUE(read_quorilex_config("{}"));
  EXPECT_TRUE(read_quorilex_config("pods:\n"));
  // The refused texts are a nested mapping as a variable's value, a second document, an empty text
  // and a repeated key.
  for (const char* bad : {"pods: {global: {envs: {a: {b: 1}}}}", "a: 1\n---\nb: 2\n", "",
                          "pods: {service: {resources: {cpu: 1}, resources: {cpu: 2}}}"}) {
    auto failed = read_quorilex_config(bad);
    EXPECT_FALSE(failed) << bad;
  }
  EXPECT_EQ(read_quorilex_config("pods: {global: {envs: {a: [1]}}}").error(),
            "data did not match any variant of untagged enum EnvValue");
}

// Wraps the entries as one listed config map named "templates", the name that turns up in the
// UTF-8 error below. The order of the entries is kept, which matters when two of them claim the
// same component.
FamilyListing listing(std::vector<std::pair<std::string, std::string>> entries) {
  return FamilyListing{{"templates", std::move(entries)}};
}

TEST(KubePodTemplates, WorkloadKindsEnterServiceKindsAreSkippedOthersRefused) {
  // A fragment to be pasted behind the kind of each entry; its component label "c" becomes the key
  // in the resulting map.
  const std::string label = R"("metadata":{"labels":{"app.kubernetes.io/component":"c"}})";
  // Only a and e are taken. The Service, the text that does not parse and the Pod without a
  // component label are passed over without an error.
  auto templates = load_pod_templates(listing({{"a", R"({"kind":"Job",)" + label + "}"},
                                               {"b", R"({"kind":"Service",)" + label + "}"},
                                               {"c", "not: [valid"},
                                               {"d", R"({"kind":"Pod","metadata":{}})"},
                                               {"e", R"({"kind":"CronJob",)" + label + "}"}}));
  ASSERT_TRUE(templates);
  // Job and CronJob both carry component c, so two accepted templates leave a single entry.
  ASSERT_EQ(templates->size(), 1U);
  // The later entry replaces the earlier one.
  EXPECT_EQ(templates->at("c").kind, TemplateKind::CronJob);

  // A labelled workload of an unsupported kind stops the loading, unlike a Service. A missing kind
  // is handled the same way and shown as an empty name.
  auto stateful = load_pod_templates(listing({{"a", R"({"kind":"StatefulSet",)" + label + "}"}}));
  ASSERT_FALSE(stateful);
  EXPECT_EQ(stateful.error().message(), "Pod template for component 'c' has unsupported kind 'StatefulSet'.");
  auto kindless = load_pod_templates(listing({{"a", "{" + label + "}"}}));
  ASSERT_FALSE(kindless);
  EXPECT_EQ(kindless.error().message(), "Pod template for component 'c' has unsupported kind ''.");
  // Bytes that are not UTF-8 are an error, whereas valid text that is no YAML, as in entry c
  // above, is merely skipped.
  auto binary = load_pod_templates(listing({{"bin", "\xff\xfe"}}));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), "Pod template configmap 'templates' entry 'bin' is not valid UTF-8.");
  // The conversion takes the error as an rvalue, so it comes last, after the message has been
  // read.
  EXPECT_EQ(std::move(binary).error().to_qx().code(), "KubeMessagingError::5001");
}

} // namespace kube_config_test
