// Object names and label values derived from identifiers, the error enumerations with their codes,
// texts and conversions, and the label and phase readers of workloads.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "qx/kubernetes/cluster.hpp"
#include "qx/kubernetes/errors.hpp"
#include "qx/kubernetes/naming.hpp"

namespace kube_names_errors_test {

namespace json = boost::json;
using namespace qx::kubernetes;
using qx::ApiError;
using qx::QxError;

TEST(KubeNames, NameSegmentsKeepLowerCasedAsciiLettersAndDigits) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The literals are split because a hex escape takes in all hex digits that follow, and "b" and
  // "e" are such digits. In the third case the leading character is not ASCII, but its lower case
  // is the letter k. Lower-casing must therefore come before the ASCII filter, or the result would
  // be "elvin".
  for (const Case& c : std::vector<Case>{{"wkr20250101-7", "wkr202501017"},
                                         {"\xC3\x9C"
                                          "bersicht_2",
                                          "bersicht2"},
                                         {"\xE2\x84\xAA"
                                          "elvin",
                                          "kelvin"},
                                         {"ABC.def", "abcdef"}})
    EXPECT_EQ(name_segment(NameSegment::Name, c.in).value(), c.out) << c.in;
  // Nothing is left after filtering, and an empty segment would yield a malformed object name, so
  // this is an error. The message shows the segment's kind and the original value.
  auto dashes = name_segment(NameSegment::WorkerId, "---");
  ASSERT_FALSE(dashes);
  EXPECT_EQ(dashes.error().message(),
            "Name segment 'workerid' value '---' is invalid: must contain at least one ASCII alphanumeric character.");
  EXPECT_EQ(QxError(dashes.error()).code(), "NamingError::0004");
  EXPECT_EQ(QxError(dashes.error()).api_error(), ApiError::InputError);
}

TEST(KubeNames, WorkloadAndConnectionNames) {
  EXPECT_EQ(workload_object_name("pub", "wkr20250101-7").value(), "pub-wkr202501017");
  // A value without a single letter or digit fails as a segment, and the error passes through to
  // the assembled name.
  EXPECT_FALSE(workload_object_name("pub", "-._:"));
  // 253 characters pass, 254 do not.
  EXPECT_TRUE(workload_object_name("pub", std::string(249, 'a')));
  // "pub" and the dash take four characters, so 249 letters make 253 and 250 make 254. The limit
  // applies to the assembled name, not to the segment.
  auto long_name = workload_object_name("pub", std::string(250, 'a'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().variant(), "AssembledIdentifierTooLong");
  EXPECT_NE(long_name.error().message().find("exceeds 253 characters."), std::string::npos);

  EXPECT_EQ(connection_object_name("0S7R03G5L5Q9800K5Q5684508O").value(), "qx-conn-0s7r03g5l5q9800k5q5684508o");
  // The prefix "qx-conn-" has 8 characters and the identifier 26, which makes 34. By the same sum,
  // 245 characters reach the limit of 253 and 246 exceed it.
  EXPECT_EQ(connection_object_name("0s7r03g5l5q9800k5q5684508o")->size(), 34U);
  EXPECT_TRUE(connection_object_name(std::string(245, 'x')));
  EXPECT_EQ(connection_object_name(std::string(246, 'x')).error().variant(), "AssembledIdentifierTooLong");
  // Dashes and dots are allowed inside a name but not at its end.
  EXPECT_FALSE(is_dns_subdomain("abc-"));
  EXPECT_FALSE(is_dns_subdomain("abc."));
  EXPECT_TRUE(is_dns_subdomain("a.b-c"));
}

TEST(KubeNames, LabelValues) {
  // Each unsupported character becomes a dash: the blank and the opening parenthesis give two in a
  // row, and these are not merged. The dash for the closing parenthesis is at the end and is
  // trimmed. Upper case is kept, unlike in object names.
  EXPECT_EQ(label_value("Sales Data (EU)"), "Sales-Data--EU");
  // Kubernetes allows 63 characters in a label value; longer ones are cut, not refused.
  EXPECT_EQ(label_value(std::string(80, 'a')), std::string(63, 'a'));
  // When nothing usable remains, the result is empty, which is a valid label value and no error.
  EXPECT_EQ(label_value("***"), "");
  // Underscores are permitted characters, but a value has to begin and end with a letter or digit.
  EXPECT_EQ(label_value("_x_"), "x");
}

TEST(KubeNames, PlacementLabelsAndResourceRequests) {
  json::value labels = json::parse(R"({"app.kubernetes.io/component":"apiserver","quorilex.io/tier":"ephemeral"})");
  auto [component, tier] = placement_labels(&labels);
  EXPECT_EQ(component, std::optional<std::string>("apiserver"));
  EXPECT_EQ(tier, std::optional<std::string>("ephemeral"));
  // Missing labels are no failure; both parts simply come back empty.
  json::value none = json::parse("{}");
  EXPECT_EQ(placement_labels(&none), (std::pair<std::optional<std::string>, std::optional<std::string>>()));

  json::object container =
      json::parse(R"({"resources":{"requests":{"cpu":"1"},"limits":{"memory":"1Gi"}}})").as_object();
  // Only the memory is set, and it joins the existing requests. The cpu request survives because
  // an empty setting means "leave as it is", and the limits are not touched.
  set_resource_requests(ResourcesSettings{std::nullopt, std::string("64Mi"), std::nullopt}, container);
  EXPECT_EQ(json::serialize(container),
            R"({"resources":{"requests":{"cpu":"1","memory":"64Mi"},"limits":{"memory":"1Gi"}}})");
}

// The values are positional: their order belongs to the variant of the given spec, such as
// namespace, name and cause for ReadFailed.
QxError of(const ErrorSpec& spec, std::string_view variant, std::vector<std::string> values) {
  return QxError(AreaError::make(spec, variant, std::move(values)));
}

TEST(KubeErrors, CodesKindsAndTexts) {
  struct Case {
    const ErrorSpec* spec;
    std::string variant;
    std::vector<std::string> values;
    std::string code;
    ApiError kind;
    std::string message;
  };
  // The same variant name can carry another code or kind in another area: ReadFailed is 5002 for
  // config maps and 5005 for secrets, and NotFound is an InternalError for pods but NotFound for
  // config maps. The values are listed in the order of the variant's fields, not of the sentence,
  // so "ns" precedes "a" although the text names the object first.
  const std::vector<Case> cases{
      {&kube_configmap_error,
       "AlreadyExists",
       {"ns", "a"},
       "KubeConfigMapError::0100",
       ApiError::InputError,
       "ConfigMap 'a' already exists in namespace 'ns'."},
      {&kube_configmap_error,
       "NotFound",
       {"ns", "a"},
       "KubeConfigMapError::1000",
       ApiError::NotFound,
       "ConfigMap 'a' not found in namespace 'ns'."},
      {&kube_configmap_error,
       "ReadFailed",
       {"ns", "a", "boom"},
       "KubeConfigMapError::5002",
       ApiError::InternalError,
       "Could not read ConfigMap 'a' in namespace 'ns': boom."},
      {&kube_secret_error,
       "ReadFailed",
       {"ns", "a", "boom"},
       "KubeSecretError::5005",
       ApiError::InternalError,
       "Could not read Secret 'a' in namespace 'ns': boom."},
      {&kube_secret_error,
       "ReplaceFailed",
       {"ns", "a", "boom"},
       "KubeSecretError::5002",
       ApiError::InternalError,
       "Could not replace Secret 'a' in namespace 'ns': boom."},
      {&kube_secret_error,
       "NotFound",
       {"ns", "a"},
       "KubeSecretError::1000",
       ApiError::NotFound,
       "Secret 'a' not found in namespace 'ns'."},
      // The list text leaves its selector out.
      {&kube_configmap_error,
       "ListFailed",
       {"ns", "a=b", "boom"},
       "KubeConfigMapError::5004",
       ApiError::InternalError,
       "Could not list ConfigMaps in namespace 'ns': boom."},
      {&kube_pod_error,
       "NotFound",
       {"ns", "a=b"},
       "KubePodError::5010",
       ApiError::InternalError,
       "No pod matching 'a=b' found in namespace 'ns'."},
      {&kube_pod_error,
       "MultipleFound",
       {"ns", "a=b", "2"},
       "KubePodError::5011",
       ApiError::InternalError,
       "Expected a single pod matching 'a=b' in namespace 'ns', found 2."},
      {&naming_error,
       "InvalidSegmentCount",
       {"a-b-c-d", "4"},
       "NamingError::0007",
       ApiError::InputError,
       "Kube identifier 'a-b-c-d' has 4 dash-separated segments; expected 2 or 3."},
      {&kube_cluster_error,
       "Unreachable",
       {"refused"},
       "KubeClusterError::5000",
       ApiError::InternalError,
       "Kubernetes cluster is not reachable: refused."},
      {&kube_job_error,
       "DeleteFailed",
       {"ns", "j", "403"},
       "KubeJobError::5007",
       ApiError::InternalError,
       "Could not delete job 'j' in namespace 'ns': 403."},
      {&kube_pod_context_error,
       "EnvironmentVariableMissing",
       {"POD_NAME"},
       "KubePodContextError::0100",
       ApiError::InputError,
       "Required environment variable 'POD_NAME' is not set."},
      {&kube_connection_error,
       "MissingDocument",
       {},
       "KubeConnectionError::0000",
       ApiError::InputError,
       "A connection upsert must include the dehydrated connection."},
      {&kube_connection_error,
       "NotConfigured",
       {},
       "KubeConnectionError::1000",
       ApiError::NotFound,
       "The collection has no connection configured."},
      {&manifest_error,
       "InstanceVersionMismatch",
       {"i", "1", "2"},
       "ManifestError::0002",
       ApiError::InputError,
       "Instance 'i' was initialized with quorilex '1'; the running quorilex SDK is '2'. Use the matching SDK "
       "version, or re-initialize the instance."},
      {&manifest_error,
       "VersionMismatches",
       {"2.0", "a 1.0\nb 1.1"},
       "ManifestError::0001",
       ApiError::InputError,
       "Profile is incompatible with the running quorilex SDK '2.0'. The following entries differ on "
       "major.minor:\na 1.0\nb 1.1\nRun 'qxvserver upgrade <instance>' first."},
      {&resolver_error,
       "MissingPlaceholderCategory",
       {"env", "<config>:a"},
       "ResolverError::5025",
       ApiError::InternalError,
       "The placeholder kind 'env' at '<config>:a' requires a category ('${env:...}')."},
      {&resolver_error,
       "MissingRequiredValue",
       {"literal", "x", "<config>:a"},
       "ResolverError::5026",
       ApiError::InternalError,
       "A value is required for placeholder '${literal:x}' at '<config>:a'."},
      {&cli_error,
       "FileReadFailed",
       {"/f", "gone"},
       "CliError::5006",
       ApiError::InternalError,
       "Could not read file '/f': gone."},
  };
  for (const Case& c : cases) {
    QxError e = of(*c.spec, c.variant, c.values);
    EXPECT_EQ(e.code(), c.code) << c.variant;
    // The domain equals the type name of the spec, which is also the part of the code before the
    // colons.
    EXPECT_EQ(e.domain(), c.spec->type) << c.variant;
    EXPECT_EQ(e.api_error(), c.kind) << c.variant;
    EXPECT_EQ(e.message(), c.message) << c.variant;
  }
}

TEST(KubeErrors, KubeErrorShowsItsCarriedErrorAndCommandStatusesFollowTheKind) {
  // Message and debug text are read before to_qx, because the conversion moves out of the error.
  KubeError error = kube_error(KubeError::Case::ConfigMap, kube_configmap_error, "ReadFailed", {"ns", "a", "x"});
  EXPECT_EQ(error.message(), "Could not read ConfigMap 'a' in namespace 'ns': x.");
  // The debug form names the outer case first, then the variant with its field names, so it shows
  // which positional value belongs to which field.
  EXPECT_EQ(error.debug(), R"(ConfigMap(ReadFailed { namespace: "ns", name: "a", cause: "x" }))");
  QxError converted = std::move(error).to_qx();
  EXPECT_EQ(converted.code(), "KubeConfigMapError::5002");

  using S = CommandError::Status;
  // The statuses 499 and 500 are the two sides of the boundary: below 500 the command ends with
  // QuorilexError, from 500 on with GeneralError.
  EXPECT_EQ(CommandError::from(
                QxError::from_located_error(qx::InlineError::at(ApiError::any(499), "x", {"test::status_499", "test"})))
                .status,
            S::QuorilexError);
  EXPECT_EQ(CommandError::from(
                QxError::from_located_error(qx::InlineError::at(ApiError::any(500), "x", {"test::status_500", "test"})))
                .status,
            S::GeneralError);
  // The same rule with errors of this library: NotFound lies below the boundary, while ReadFailed
  // is an InternalError and lies above it.
  EXPECT_EQ(CommandError::from(of(kube_configmap_error, "NotFound", {"n", "a"})).status, S::QuorilexError);
  EXPECT_EQ(CommandError::from(of(kube_configmap_error, "ReadFailed", {"n", "a", "c"})).status, S::GeneralError);
}

// Malformed text makes json::parse throw, so a typing error in a fixture fails the test instead of
// producing an empty object.
json::value object(std::string_view text) { return json::parse(text); }

TEST(KubeWorkloads, LabelReaders) {
  auto worker = read_worker_id_label(
      object(R"({"metadata":{"name":"w","labels":{"quorilex.io/worker-id":"wkr20250101-0000000007"}}})"));
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->text(), "wkr20250101-0000000007");
  // The error carries the object's name, the label key and the refused value, so a message can
  // point to the workload concerned.
  auto bad = read_worker_id_label(object(R"({"metadata":{"name":"w","labels":{"quorilex.io/worker-id":"nope"}}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().object, "w");
  EXPECT_EQ(bad.error().key, "quorilex.io/worker-id");
  EXPECT_EQ(bad.error().value, "nope");
  // Without any metadata the reader still returns an error instead of throwing, and its value is
  // empty.
  EXPECT_EQ(read_worker_id_label(object("{}")).error().value, "");

  struct Case {
    std::string value;
    std::optional<qx::bridge::WorkloadKind> kind;
  };
  using K = qx::bridge::WorkloadKind;
  // Three decorators share the kind Function, so the decorator cannot be recovered from the kind.
  // The last case shows that the match is case-sensitive.
  for (const Case& c : std::vector<Case>{{"publisher", K::Function},
                                         {"subscriber", K::Function},
                                         {"transformer", K::Function},
                                         {"cron_publisher", K::Cron},
                                         {"stream_publisher", K::Streamer},
                                         {"Publisher", std::nullopt}}) {
    auto kind =
        read_decorator_label(object(R"({"metadata":{"labels":{"quorilex.io/decorator":")" + c.value + R"("}}})"));
    // A failure is turned into an empty optional, so one comparison covers accepted and refused
    // values.
    EXPECT_EQ(kind ? std::optional(*kind) : std::nullopt, c.kind) << c.value;
  }
}

TEST(KubeWorkloads, PodPhasesAndTheirSince) {
  using P = qx::bridge::WorkloadPhase;
  const std::string created = R"("metadata":{"creationTimestamp":"2025-01-01T00:00:00Z"})";
  // Each pod shares the same creation time and differs only in its status, so a result equal to
  // that time shows that the fallback was used.
  auto pod = [&](std::string status) { return object("{" + created + ",\"status\":" + status + "}"); };
  // A missing status reads as Unknown, and so does "running", because phase names must match in
  // their exact case.
  EXPECT_EQ(pod_phase(object("{}")), P::Unknown);
  EXPECT_EQ(pod_phase(pod(R"({"phase":"running"})")), P::Unknown);
  EXPECT_EQ(pod_phase(pod(R"({"phase":"Failed"})")), P::Failed);

  const auto creation = qx::objects::AtTime::parse("2025-01-01T00:00:00Z").value();
  // A pending pod has started nothing yet, so its phase counts from its creation.
  EXPECT_EQ(pod_phase_since(pod(R"({"phase":"Pending"})")), creation);
  // Running with its only container still waiting: the creation time.
  EXPECT_EQ(pod_phase_since(pod(R"({"phase":"Running","containerStatuses":[{"state":{"waiting":{}}}]})")), creation);
  // One started container is enough: the waiting one is passed over and the start time of the
  // other is taken.
  EXPECT_EQ(pod_phase_since(pod(R"({"phase":"Running","containerStatuses":[{"state":{"waiting":{}}},
                                 {"state":{"running":{"startedAt":"2025-01-01T00:01:00Z"}}}]})")),
            qx::objects::AtTime::parse("2025-01-01T00:01:00Z").value());
  // For the phase Unknown, the last change of the Ready condition gives the time.
  EXPECT_EQ(pod_phase_since(pod(R"({"phase":"Unknown","conditions":[{"type":"Ready","status":"False",
                                 "lastTransitionTime":"2025-01-01T00:02:00Z"}]})")),
            qx::objects::AtTime::parse("2025-01-01T00:02:00Z").value());
  // Without a transition time the result is empty; the creation time is not used as a substitute
  // here, unlike for Pending and Running.
  EXPECT_EQ(pod_phase_since(pod(R"({"phase":"Unknown","conditions":[{"type":"Ready","status":"True"}]})")),
            std::nullopt);
  // The status lists no container with an end time, so there is nothing to tell when the pod
  // succeeded, and the result stays empty.
  EXPECT_EQ(pod_phase_since(pod(R"({"phase":"Succeeded"})")), std::nullopt);
}

} // namespace kube_names_errors_test
