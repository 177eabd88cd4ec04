/*
 * Holds the error catalogue as constant tables and turns an entry with its values into text. A
 * table row gives a variant's name, its code, a message pattern and the names of its fields; an
 * ErrorSpec joins a table to the name of its error type. AreaError::make finds the row by name and
 * keeps pointers to spec and row beside the values, from which message() and debug() build their
 * texts on demand. KubeError puts a case in front of such an error, and CommandError wraps a
 * QxError with the status of a command.
 */
#include "qx/kubernetes/errors.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace qx::kubernetes {

namespace {

// "namespace,name" gives two names, and an empty text gives none. Blanks are not trimmed, so the
// lists in the tables have to be written without them. The results are views into the argument;
// that works for the tables because their texts are literals.
std::vector<std::string_view> split_fields(std::string_view fields) {
  std::vector<std::string_view> out;
  while (!fields.empty()) {
    const std::size_t comma = fields.find(',');
    out.push_back(fields.substr(0, comma));
    if (comma == std::string_view::npos)
      break;
    fields.remove_prefix(comma + 1);
  }
  return out;
}

// Positional fields are named "0", "1" and so on. Only the first name is examined, so a row must
// not mix positional and named fields. The distinction matters to debug() alone; render treats a
// digit like any other name.
bool is_tuple(const VariantSpec& v) { return !v.fields.empty() && v.fields[0] >= '0' && v.fields[0] <= '9'; }

// The pattern with each "{field}" replaced by the field's text; other braces stay as written.
std::string render(const VariantSpec& v, const std::vector<std::string>& values) {
  const auto names = split_fields(v.fields);
  std::string out;
  std::string_view p = v.pattern;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '{') {
      // Takes the nearest closing brace, so in "${{0}:{1}}" the first "{" yields the name "{0",
      // which matches no field, and is copied as it stands. The next "{" yields "0" and is
      // replaced. With the values "env" and "HOME" the result is "${env:HOME}", the last brace
      // being plain text.
      const std::size_t close = p.find('}', i);
      if (close != std::string_view::npos) {
        const std::string_view name = p.substr(i + 1, close - i - 1);
        bool replaced = false;
        // The whole name has to match, so {worker} and {worker_id} cannot be confused. The second
        // bound skips a field for which there is no value.
        for (std::size_t n = 0; n < names.size() && n < values.size(); ++n)
          if (names[n] == name) {
            // The value goes straight to the output and is not scanned again, so braces inside a
            // path or a cause stay as they are.
            out += values[n];
            replaced = true;
            break;
          }
        if (replaced) {
          // Continues behind the closing brace; the loop's own increment steps over it.
          i = close;
          continue;
        }
      }
    }
    out += p[i];
  }
  return out;
}

using V = VariantSpec;

// In each table the last text fixes the order in which callers must pass the values, whatever
// order the pattern uses them in. Variants are looked up by name at run time, so renaming one here
// means changing the callers too, without help from the compiler.
constexpr V client_variants[] = {
    {"BuildFailed", 5000, "Could not build the Kubernetes client: {0}.", "0"},
    {"ContextSerializeFailed", 5001, "Could not serialize the active context: {0}.", "0"},
    {"InclusterConfigFailed", 5002, "Could not load in-cluster Kubernetes config: {0}.", "0"},
};
// Codes repeat from table to table: 5000 is Unreachable here and BuildFailed above. A code
// therefore says something only together with its error type.
constexpr V cluster_variants[] = {{"Unreachable", 5000, "Kubernetes cluster is not reachable: {0}.", "0"}};
constexpr V stamp_variants[] = {
    {"ResolveFailed", 5000, "Could not resolve the version to stamp on the resource: {cause}.", "cause"}};

// One set of rows for both object stores, with the kind pasted into the literals. The codes for
// reading and replacing are parameters because the two stores number them differently. The
// namespace comes first in the field lists though the texts name the object first: the values
// "prod" and "cfg" give "ConfigMap 'cfg' not found in namespace 'prod'." ListFailed also carries a
// label_selector that its pattern does not use, so it shows up in debug() only but still needs its
// place among the values.
#define QX_OBJECT_STORE_VARIANTS(KIND, KINDS, READ, REPLACE)                                                           \
  {                                                                                                                    \
    {"AlreadyExists", 100, KIND " '{name}' already exists in namespace '{namespace}'.", "namespace,name"},             \
        {"NotFound", 1000, KIND " '{name}' not found in namespace '{namespace}'.", "namespace,name"},                  \
        {"QueryFailed", 5000, "Could not query " KIND " '{name}' in namespace '{namespace}': {cause}.",                \
         "namespace,name,cause"},                                                                                      \
        {"CreateFailed", 5001, "Could not create " KIND " '{name}' in namespace '{namespace}': {cause}.",              \
         "namespace,name,cause"},                                                                                      \
        {"ReadFailed", READ, "Could not read " KIND " '{name}' in namespace '{namespace}': {cause}.",                  \
         "namespace,name,cause"},                                                                                      \
        {"DeleteFailed", 5003, "Could not delete " KIND " '{name}' in namespace '{namespace}': {cause}.",              \
         "namespace,name,cause"},                                                                                      \
        {"ListFailed", 5004, "Could not list " KINDS " in namespace '{namespace}': {cause}.",                          \
         "namespace,label_selector,cause"},                                                                            \
        {"ReplaceFailed", REPLACE, "Could not replace " KIND " '{name}' in namespace '{namespace}': {cause}.",         \
         "namespace,name,cause"},                                                                                      \
        {"StampFailed", 5006,                                                                                          \
         "Could not label " KIND " '{name}' in namespace '{namespace}' with version '{version}': {cause}.",            \
         "namespace,name,version,cause"},                                                                              \
  }

constexpr V configmap_variants[] = QX_OBJECT_STORE_VARIANTS("ConfigMap", "ConfigMaps", 5002, 5005);
// Reading is 5005 and replacing 5002, the reverse of the ConfigMap table.
constexpr V secret_variants[] = QX_OBJECT_STORE_VARIANTS("Secret", "Secrets", 5005, 5002);
#undef QX_OBJECT_STORE_VARIANTS

// Written out instead of using the workload macro below, because the codes differ: DeleteFailed is
// 5003 here and 5007 there, AwaitFailed 5004 here and 5001 there.
constexpr V cronjob_variants[] = {
    {"ApplyFailed", 5000, "Could not apply cronjob in namespace '{namespace}': {cause}.", "namespace,cause"},
    {"DeleteCollectionFailed", 5001,
     "Could not delete cronjobs matching '{label_selector}' in namespace '{namespace}': {cause}.",
     "namespace,label_selector,cause"},
    {"ListFailed", 5002, "Could not list cronjobs matching '{label_selector}' in namespace '{namespace}': {cause}.",
     "namespace,label_selector,cause"},
    {"DeleteFailed", 5003, "Could not delete cronjob '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
    {"AwaitFailed", 5004, "Could not await cronjob '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
};

// Expands to six rows without braces around them, so that a table can add its own rows after them.
// The macro takes 5000 to 5004 and 5007; rows added by a table have to keep clear of these. KIND
// is the lower-case word inside a sentence, with the plural formed by a pasted "s", and TITLE the
// capitalised one that opens it.
#define QX_WORKLOAD_VARIANTS(KIND, TITLE)                                                                              \
  {"ApplyFailed", 5000, "Could not apply " KIND " in namespace '{namespace}': {cause}.", "namespace,cause"},           \
      {"AwaitFailed", 5001, "Could not await " KIND " '{name}' in namespace '{namespace}': {cause}.",                  \
       "namespace,name,cause"},                                                                                        \
      {"DeleteCollectionFailed", 5002,                                                                                 \
       "Could not delete " KIND "s matching '{label_selector}' in namespace '{namespace}': {cause}.",                  \
       "namespace,label_selector,cause"},                                                                              \
      {"ListFailed", 5003,                                                                                             \
       "Could not list " KIND "s matching '{label_selector}' in namespace '{namespace}': {cause}.",                    \
       "namespace,label_selector,cause"},                                                                              \
      {"MissingName", 5004, TITLE " from '{key}' was created without a metadata.name.", "key"}, {                      \
    "DeleteFailed", 5007, "Could not delete " KIND " '{name}' in namespace '{namespace}': {cause}.",                   \
        "namespace,name,cause"                                                                                         \
  }

// The added rows fill the gap the macro leaves at 5005 and 5006 and go on at 5008.
constexpr V job_variants[] = {
    QX_WORKLOAD_VARIANTS("job", "Job"),
    {"DeletedBeforeCompletion", 5005, "Job '{name}' was deleted before completion.", "name"},
    {"Failed", 5006, "Job '{name}' failed.", "name"},
    {"GetFailed", 5008, "Could not get job '{name}' in namespace '{namespace}': {cause}.", "namespace,name,cause"},
};
// 5005 and 5006 again mean deleted too early and failed, as for jobs, but 5008 is the missing
// selector here and GetFailed there.
constexpr V deployment_variants[] = {
    QX_WORKLOAD_VARIANTS("deployment", "Deployment"),
    {"DeletedBeforeAvailable", 5005, "Deployment '{name}' was deleted before becoming available.", "name"},
    {"Failed", 5006, "Deployment '{name}' failed to progress.", "name"},
    {"MissingSelector", 5008, "Deployment '{name}' in namespace '{namespace}' has no pod selector.", "namespace,name"},
    {"PodResolutionFailed", 5009,
     "Could not resolve the pod of deployment '{name}' in namespace '{namespace}': {cause}.", "namespace,name,cause"},
};
// NotFound and MultipleFound describe a search by label, so they carry the selector instead of a
// pod name. The count is passed as text like any other value: with "2" the message ends in "found
// 2."
constexpr V pod_variants[] = {
    QX_WORKLOAD_VARIANTS("pod", "Pod"),
    {"DeletedBeforeReady", 5005, "Pod '{name}' was deleted before becoming ready.", "name"},
    {"Failed", 5006, "Pod '{name}' failed.", "name"},
    {"LogStreamFailed", 5008, "Could not stream logs of pod '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
    {"WatchFailed", 5009, "Could not watch pod '{name}' in namespace '{namespace}': {cause}.", "namespace,name,cause"},
    {"NotFound", 5010, "No pod matching '{label_selector}' found in namespace '{namespace}'.",
     "namespace,label_selector"},
    {"MultipleFound", 5011,
     "Expected a single pod matching '{label_selector}' in namespace '{namespace}', found {count}.",
     "namespace,label_selector,count"},
};
#undef QX_WORKLOAD_VARIANTS

// MissingName has an empty field list: its message is fixed, and values passed for it are dropped
// by make.
constexpr V disruption_variants[] = {
    {"UpsertFailed", 5000, "Could not apply pod disruption budget '{name}': {cause}.", "name,cause"},
    {"DeleteFailed", 5001, "Could not delete the pod disruption budgets: {cause}.", "cause"},
    {"MissingName", 5002, "Pod disruption budget manifest declares no metadata.name.", ""},
};
// Positional fields from here: the path is value 0 and the cause value 1 where both occur, so
// swapped arguments would only show in the text.
constexpr V kubeconfig_variants[] = {
    {"LoadFailed", 5000, "Could not load Kubernetes configuration: {0}.", "0"},
    {"ReadFailed", 5001, "Could not read kubeconfig at '{0}': {1}.", "0,1"},
    {"ParseFailed", 5002, "Could not parse kubeconfig: {0}.", "0"},
    {"WriteFailed", 5003, "Could not write kubeconfig at '{0}': {1}.", "0,1"},
    {"DeleteFailed", 5004, "Could not delete kubeconfig at '{0}': {1}.", "0,1"},
};
// The only table of cluster messaging texts; its fields are named, and the worker always comes
// before its id in the value list.
constexpr V messaging_variants[] = {
    {"TemplateNotFound", 1000, "No pod template found for component '{component}'.", "component"},
    {"StartMissingCallback", 0,
     "Start message for worker '{worker}' id '{worker_id}' is missing the responder callback.", "worker,worker_id"},
    {"UnsupportedTemplateKind", 5000, "Pod template for component '{component}' has unsupported kind '{kind}'.",
     "component,kind"},
    {"TemplateNotUtf8", 5001, "Pod template configmap '{configmap}' entry '{key}' is not valid UTF-8.",
     "configmap,key"},
    {"UnsupportedCallbackVariant", 5002,
     "Start message for worker '{worker}' id '{worker_id}' carries a callback variant other than HTTP.",
     "worker,worker_id"},
    {"ConnectionNameDerivationFailed", 5003,
     "Could not derive the kubernetes name for connection '{connection_id}': {cause}.", "connection_id,cause"},
};
constexpr V namespace_variants[] = {
    {"NotFound", 1000, "Namespace '{0}' does not exist in the cluster.", "0"},
    {"QueryFailed", 5000, "Could not verify namespace '{0}': {1}.", "0,1"},
};
// Positional and named rows stand side by side here. That is allowed, as the style is decided for
// each row and not for the table.
constexpr V pod_context_variants[] = {
    {"EnvironmentVariableMissing", 100, "Required environment variable '{0}' is not set.", "0"},
    {"NamespaceFileMissing", 1000, "Namespace file '{0}' not found.", "0"},
    {"NamespaceFileReadFailed", 5000, "Could not read namespace file '{path}': {cause}.", "path,cause"},
};
// The three apply variants name the kind of object in their text. QueryFailed and DeleteFailed do
// not, so their message alone leaves open whether a service account, a role or a binding was
// meant.
constexpr V rbac_variants[] = {
    {"ServiceAccountApplyFailed", 5000, "Could not apply service account '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
    {"RoleApplyFailed", 5001, "Could not apply role '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
    {"RoleBindingApplyFailed", 5002, "Could not apply role binding '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
    {"QueryFailed", 5003, "Could not query '{name}' in namespace '{namespace}': {cause}.", "namespace,name,cause"},
    {"DeleteFailed", 5004, "Could not delete '{name}' in namespace '{namespace}': {cause}.", "namespace,name,cause"},
    {"ListFailed", 5005, "Could not list authorization resources in namespace '{namespace}': {cause}.",
     "namespace,cause"},
    {"MissingName", 5006, "Authorization manifest declares no metadata.name.", ""},
};
// ListFailed is bound to one namespace, while ListEverywhereFailed covers a listing across all of
// them and so has only a cause.
constexpr V service_variants[] = {
    {"ApplyFailed", 5000, "Could not apply service '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
    {"ReplaceFailed", 5001, "Could not replace service '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
    {"QueryFailed", 5002, "Could not query service '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
    {"DeleteFailed", 5003, "Could not delete service '{name}' in namespace '{namespace}': {cause}.",
     "namespace,name,cause"},
    {"ListFailed", 5004, "Could not list services in namespace '{namespace}': {cause}.", "namespace,cause"},
    {"MissingName", 5005, "Service manifest declares no metadata.name.", ""},
    {"ListEverywhereFailed", 5006, "Could not list services of every namespace: {cause}.", "cause"},
};
// The placeholder and the field list have to spell a name alike, as with {qsegments}: if only one
// of them is changed, the braces appear unreplaced in the message.
constexpr V naming_variants[] = {
    {"PodMissingOwnerMetadata", 2, "Pod is missing metadata field '{field}'.", "field"},
    {"JobMissingOwnerMetadata", 3, "Job is missing metadata field '{field}'.", "field"},
    {"InvalidNameSegment", 4, "Name segment '{segment}' value '{value}' is invalid: {reason}.", "segment,value,reason"},
    {"AssembledIdentifierTooLong", 5, "Assembled kube identifier '{identifier}' exceeds {limit} characters.",
     "identifier,limit"},
    {"AssembledIdentifierInvalid", 6, "Assembled kube identifier '{identifier}' is not valid.", "identifier"},
    {"InvalidSegmentCount", 7,
     "Kube identifier '{identifier}' has {qsegments} dash-separated segments; expected 2 or 3.",
     "identifier,qsegments"},
    {"InvalidConfigmapName", 8,
     "Assembled configmap name '{name}' is not a valid DNS-1123 subdomain (lowercase alphanumeric, '-', '.' only).",
     "name"},
    {"CronJobMissingOwnerMetadata", 9, "CronJob is missing metadata field '{field}'.", "field"},
    {"DeploymentMissingOwnerMetadata", 10, "Deployment is missing metadata field '{field}'.", "field"},
};
// MissingDocument and NotConfigured need no values, and their debug text is the bare variant name.
constexpr V connection_variants[] = {
    {"MissingDocument", 0, "A connection upsert must include the dehydrated connection.", ""},
    {"NotConfigured", 1000, "The collection has no connection configured.", ""},
    {"NameDerivationFailed", 5000, "Could not derive the kubernetes name for the connection: {cause}.", "cause"},
    {"DocumentSerializationFailed", 5002, "Could not serialize the connection document: {cause}.", "cause"},
    {"SecretNotUtf8", 5004, "Stored secret '{key}' is not valid UTF-8: {cause}.", "key,cause"},
    {"DocumentKeyMissing", 5005, "Connection document configmap is missing the '{key}' entry.", "key"},
    {"DocumentCorrupt", 5006, "Corrupt connection document: {cause}.", "cause"},
};
// Mind the value order where it departs from the sentence: ConfigmapMissing takes the instance
// first and the configmap second, although the text names the configmap first. The entries of
// VersionMismatches form one value, already joined by the caller, which the pattern places on
// lines of its own.
constexpr V manifest_variants[] = {
    {"VersionMismatch", 0, "Manifest entry '{path}' is at version '{found}'; running quorilex SDK is '{running}'.",
     "path,found,running"},
    {"VersionMismatches", 1,
     "Profile is incompatible with the running quorilex SDK '{running}'. The following entries differ on "
     "major.minor:\n{entries}\nRun 'qxvserver upgrade <instance>' first.",
     "running,entries"},
    {"InstanceVersionMismatch", 2,
     "Instance '{instance}' was initialized with quorilex '{found}'; the running quorilex SDK is '{running}'. Use the "
     "matching SDK version, or re-initialize the instance.",
     "instance,found,running"},
    {"EntryMissing", 1000, "Manifest is missing entry '{0}'.", "0"},
    {"VersionParseFailed", 5000, "Could not parse version '{0}': {1}.", "0,1"},
    {"ParseFailed", 5001, "Could not parse manifest: {0}.", "0"},
    {"SerializeFailed", 5002, "Could not serialize manifest: {0}.", "0"},
    {"QuorilexVersionResolveFailed", 5003, "Could not resolve the quorilex package version: {0}.", "0"},
    {"ConfigmapMissing", 5004,
     "The manifest configmap '{configmap}' was not found; instance '{instance}' is not "
     "initialized.",
     "instance,configmap"},
};
// Several patterns show placeholder syntax to the reader and so contain braces that must survive.
// MissingPlaceholderCategory writes "${{0}:...}", which for the kind "env" comes out as
// "${env:...}". A closing brace put next to the outer opening one would change how render pairs
// them.
constexpr V resolver_variants[] = {
    {"ParseFailed", 5001, "Could not parse configuration file '{0}' as YAML: {1}.", "0,1"},
    {"EnvironmentVariableNotFound", 5003, "Environment variable '{0}' not found.", "0"},
    {"UnsupportedSystemKey", 5008, "Unsupported system key '{0}'. Supported keys: {1}.", "0,1"},
    {"MissingSystemValue", 5010, "System value '{0}' was not provided to the resolver.", "0"},
    {"UnknownPlaceholderKind", 5011, "Unknown placeholder kind '{0}' in '{1}'. Supported kinds: {2}.", "0,1,2"},
    {"UnsupportedPlaceholderKind", 5012, "Placeholder kind '{0}' is not yet supported (in '{1}').", "0,1"},
    {"SequenceMixedItems", 5013, "A list at '{0}' mixes placeholder and non-mapping items (item {1}).", "0,1"},
    {"SequenceEmptyItem", 5014, "A list item at '{0}' (item {1}) is an empty mapping.", "0,1"},
    {"SequenceFirstKeyMismatch", 5015,
     "A list at '{0}' has items with differing first keys ('{1}' vs '{2}' at item {3}); it cannot carry "
     "placeholders.",
     "0,1,2,3"},
    {"SequenceDuplicateFirstValues", 5016,
     "A list at '{0}' has a duplicated first value '{1}' (items {2} and {3}); it cannot carry placeholders.",
     "0,1,2,3"},
    {"SequenceFirstValueNonScalar", 5017, "A list item's identity key at '{0}' (item {1}) is not a scalar.", "0,1"},
    {"PlaceholderAsIdentity", 5018, "A list item's identity value at '{0}' is itself a placeholder.", "0"},
    {"MissingPlaceholderCategory", 5025, "The placeholder kind '{0}' at '{1}' requires a category ('${{0}:...}').",
     "0,1"},
    {"MissingRequiredValue", 5026, "A value is required for placeholder '${{0}:{1}}' at '{2}'.", "0,1,2"},
    {"SecretKeyEncodingFailed", 5028, "Could not encode the secret key at '{0}': {1}.", "0,1"},
};
constexpr V cli_variants[] = {
    {"ArgumentRequired", 0, "Argument '--{0}' is required: {1}.", "0,1"},
    {"InvalidCommandLine", 1, "Invalid command line.", ""},
    {"InvalidShellCommand", 2, "Invalid shell command.", ""},
    {"UvModeUnsupported", 3,
     "Environment variable '{0}' has unsupported value '{1}'; supported values are: {2}. Leave it unset to resolve "
     "packages from the uv index environment variables, or from the uv defaults if those are unset too.",
     "0,1,2"},
    {"ArgumentNoLongerSupported", 4,
     "Argument '--{0}' is no longer supported by 'qxvserver quickstart'. To declare additional packages for any of "
     "the quorilex base virtual environments, either run 'qxvserver venv update', which works both with 'qxvserver "
     "quickstart' and on an already created instance, or edit the requirements-*.txt init assets after 'qxvserver "
     "init' and before 'qxvserver create'.",
     "0"},
    {"RequirementsInvalid", 5, "File '{0}' is not a valid pip requirements file; line {1}: {2}.", "0,1,2"},
    {"FolderNotFound", 1000, "Folder '{0}' does not exist.", "0"},
    {"FolderNotEmpty", 1001, "Folder '{0}' is not empty.", "0"},
    {"FolderEmpty", 1002, "Folder '{0}' is empty.", "0"},
    {"ShellLineEditorFailed", 5000, "Shell line editor failed: {0}.", "0"},
    {"ShellCommandFailed", 5001, "Shell command '{0}' failed: {1}.", "0,1"},
    {"ChangeDirectoryFailed", 5002, "Could not change directory: {0}.", "0"},
    {"FolderReadFailed", 5003, "Could not read folder '{0}': {1}.", "0,1"},
    {"FileWriteFailed", 5004, "Could not write file '{0}': {1}.", "0,1"},
    {"FolderCreateFailed", 5005, "Could not create folder '{0}': {1}.", "0,1"},
    {"FileReadFailed", 5006, "Could not read file '{0}': {1}.", "0,1"},
    {"FileNotUtf8", 5007, "File '{0}' is not valid UTF-8: {1}.", "0,1"},
    {"FileParseFailed", 5008, "Could not parse file '{0}': {1}.", "0,1"},
    {"FileSerializeFailed", 5009, "Could not serialize file '{0}': {1}.", "0,1"},
    {"FileEntryMissing", 5010, "File '{0}' has no '{1}' entry to set.", "0,1"},
    {"FolderRemoveFailed", 5011, "Could not remove folder '{0}': {1}.", "0,1"},
};
// Only the variants the server raises; the rest belong to the cluster tool.
constexpr V provider_variants[] = {
    {"PythonScriptsFolderResolveFailed", 5100, "Could not resolve the Python scripts folder: {0}.", "0"},
    {"PythonScriptsFolderNameInvalid", 5101, "Could not extract the Python scripts folder name from '{0}'.", "0"},
};
// "${secret}" is literal text here: "secret" is not in the field list, so render copies it with
// its braces.
constexpr V instance_config_variants[] = {
    {"EmptyPathSegment", 3,
     "Empty path segment is not a valid env-var name: config '{0}' has a '${secret}' value at path '{1}' where one "
     "segment is empty. Rename the offending YAML key to a non-empty identifier.",
     "0,1"},
};
// The BackendError message is the cause and nothing else, without a sentence around it. Its debug
// text still names the variant: for the cause "timeout" it is BackendError { cause: "timeout" }.
constexpr V observer_variants[] = {
    {"BackendError", 5000, "{cause}", "cause"},
    {"UnmappedWorkload", 5001, "Workload '{workload}' has label '{label}' with unmapped value '{value}'.",
     "workload,label,value"},
};

} // namespace

// An AreaError keeps the address of its spec and of the row inside it, which is why these are
// constants at namespace scope that last as long as the program. A spec built as a local variable
// would leave the error with dangling pointers.
const ErrorSpec kube_client_error{"KubeClientError", client_variants};
const ErrorSpec kube_cluster_error{"KubeClusterError", cluster_variants};
const ErrorSpec kube_configmap_error{"KubeConfigMapError", configmap_variants};
const ErrorSpec kube_secret_error{"KubeSecretError", secret_variants};
const ErrorSpec kube_cronjob_error{"KubeCronJobError", cronjob_variants};
const ErrorSpec kube_job_error{"KubeJobError", job_variants};
const ErrorSpec kube_deployment_error{"KubeDeploymentError", deployment_variants};
const ErrorSpec kube_pod_error{"KubePodError", pod_variants};
const ErrorSpec kube_disruption_error{"KubeDisruptionError", disruption_variants};
const ErrorSpec kube_stamp_error{"KubeStampError", stamp_variants};
const ErrorSpec kubeconfig_error{"KubeconfigError", kubeconfig_variants};
const ErrorSpec kube_messaging_error{"KubeMessagingError", messaging_variants};
const ErrorSpec kube_namespace_error{"KubeNamespaceError", namespace_variants};
const ErrorSpec kube_pod_context_error{"KubePodContextError", pod_context_variants};
const ErrorSpec kube_rbac_error{"KubeRbacError", rbac_variants};
const ErrorSpec kube_service_error{"KubeServiceError", service_variants};
const ErrorSpec naming_error{"NamingError", naming_variants};
// This type has no case in KubeError, and neither have the six after it; case_name lists none for
// them. They travel as plain AreaError values.
const ErrorSpec kube_connection_error{"KubeConnectionError", connection_variants};
const ErrorSpec manifest_error{"ManifestError", manifest_variants};
const ErrorSpec resolver_error{"ResolverError", resolver_variants};
const ErrorSpec cli_error{"CliError", cli_variants};
const ErrorSpec provider_error{"ProviderError", provider_variants};
const ErrorSpec instance_config_error{"InstanceConfigError", instance_config_variants};
const ErrorSpec observer_error{"ObserverError", observer_variants};

// Searches the rows in order for an exact name. The values have to come in the order of the row's
// field list.
AreaError AreaError::make(const ErrorSpec& spec, std::string_view variant, std::vector<std::string> values) {
  for (const VariantSpec& v : spec.variants)
    if (v.name == variant) {
      AreaError e;
      e.spec_ = &spec;
      e.variant_ = &v;
      e.values_ = std::move(values);
      // Makes the number of values equal to the number of fields, which debug() relies on when it
      // indexes them. Missing values become empty texts and surplus ones are dropped: a ConfigMap
      // NotFound given only "prod" reads "ConfigMap '' not found in namespace 'prod'."
      e.values_.resize(split_fields(v.fields).size());
      return e;
    }
  // Reached only when the caller's variant name is not in the table. That is a mistake in the
  // program and not a runtime condition, hence an exception instead of an error value.
  throw std::logic_error(fmt::format("{} has no variant {}", spec.type, variant));
}

// Rendered anew on each call from the stored row and values; no text is cached.
std::string AreaError::message() const { return render(*variant_, values_); }

// Follows the look of a Rust debug print. Positional fields give FolderReadFailed("/a", "denied");
// named ones give NotFound { namespace: "prod", name: "cfg" }, in the order of the field list. The
// code and the error type are not part of it.
std::string AreaError::debug() const {
  const auto names = split_fields(variant_->fields);
  if (names.empty())
    return std::string(variant_->name);
  std::string out(variant_->name);
  const bool tuple = is_tuple(*variant_);
  out += tuple ? "(" : " { ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += ", ";
    if (!tuple)
      out += fmt::format("{}: ", names[i]);
    // The debug format quotes and escapes the value, so a cause of several lines stays on one line
    // with \n written out.
    out += fmt::format("{:?}", values_[i]);
  }
  out += tuple ? ")" : " }";
  return out;
}

std::string_view case_name(KubeError::Case which) {
  using C = KubeError::Case;
  switch (which) {
  case C::Client: return "Client";
  case C::Cluster: return "Cluster";
  case C::ConfigMap: return "ConfigMap";
  case C::CronJob: return "CronJob";
  case C::Deployment: return "Deployment";
  case C::Disruption: return "Disruption";
  case C::Job: return "Job";
  case C::Stamp: return "Stamp";
  case C::Kubeconfig: return "Kubeconfig";
  case C::Messaging: return "Messaging";
  case C::Namespace: return "Namespace";
  case C::Pod: return "Pod";
  case C::PodContext: return "PodContext";
  case C::Rbac: return "Rbac";
  case C::Secret: return "Secret";
  case C::Service: return "Service";
  case C::Naming: return "Naming";
  }
  // Reached only for a value outside the listed cases. A new case needs its line above, or its
  // errors print as Unknown.
  return "Unknown";
}

// Wraps the inner text in the case, for example ConfigMap(NotFound { namespace: "prod", name:
// "cfg" }).
std::string KubeError::debug() const { return fmt::format("{}({})", case_name(case_), error_.debug()); }

// The case and the spec are passed separately and not compared here, so the caller must pair them,
// such as Case::Secret with kube_secret_error. A wrong variant name throws from AreaError::make.
KubeError kube_error(KubeError::Case which, const ErrorSpec& spec, std::string_view variant,
                     std::vector<std::string> values) {
  return KubeError(which, AreaError::make(spec, variant, std::move(values)));
}

std::string_view command_status_name(CommandError::Status status) {
  using S = CommandError::Status;
  switch (status) {
  case S::Success: return "Success";
  case S::NoAction: return "NoAction";
  case S::Cancelled: return "Cancelled";
  case S::Aborted: return "Aborted";
  case S::GeneralError: return "GeneralError";
  case S::QuorilexError: return "QuorilexError";
  case S::QuorilexSigInt: return "QuorilexSigInt";
  case S::QuorilexSigKill: return "QuorilexSigKill";
  case S::QuorilexSigTerm: return "QuorilexSigTerm";
  }
  // A value outside the listed ones is reported as a general error.
  return "GeneralError";
}

// Chooses between two statuses only; the remaining ones have to be set by whoever builds the
// CommandError directly.
CommandError CommandError::from(QxError error) {
  // Worked out before the return statement because the error is moved there and must not be read
  // afterwards.
  const bool server_side = api_error_is_server_error(error.api_error());
  return CommandError{server_side ? Status::GeneralError : Status::QuorilexError, std::move(error)};
}

// The doubled braces are how fmt writes single ones. Without a source the text is, for example,
// CommandError { status: Cancelled, source: None }; with one, the debug text of the error stands
// inside Some(...).
std::string CommandError::debug() const {
  return fmt::format("CommandError {{ status: {}, source: {} }}", command_status_name(status),
                     source ? "Some(" + source->debug() + ")" : std::string("None"));
}

} // namespace qx::kubernetes
