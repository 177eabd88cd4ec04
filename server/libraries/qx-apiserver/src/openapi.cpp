/*
 * Builds the server's OpenAPI 3.1 documents from its described operations. An operation starts as
 * the object of operation_frame, gathers its query, body and answers in a Describing, and is put
 * together by finish_operation; documents then sorts the operations into a public, an internal and
 * an agent document and writes each as JSON text. Schemas collect in a Components map and are
 * referred to by name, so within one document a name must stand for one schema, which
 * conflicting_schemas checks. The constant tables supply schemas and texts that a record's own
 * type does not give, and are searched by record name and key.
 */
#include "qx/apiserver/openapi.hpp"

#include <set>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "qx/objects/enums.hpp"
#include "qx/objects/lists/definition.hpp"
#include "qx/objects/permission_type.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/snippet.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/records/lineage.hpp"
#include "qx/records/run_reads.hpp"
#include "qx/records/worker_messages.hpp"
#include "qz/aiagent/lists.hpp"

namespace qx::apiserver::openapi {

namespace {

// error_response puts this on the `default` answer that finish_operation gives each operation, so
// that one text takes the place of a list of error statuses.
constexpr std::string_view error_description =
    "Error response. Any HTTP error status may be returned; the `code` field identifies the specific error.";

// One integer of at least 0 per byte.
json::object byte_array() {
  return json::object{{"type", "array"},
                      {"items", json::object{{"type", "integer"}, {"format", "int32"}, {"minimum", 0}}}};
}

// OpenAPI 3.1 follows JSON Schema, where null is admitted by a list of types. The description is
// part of the schema here; list_query_parameters takes it out again when it makes a query
// parameter of it.
json::object nullable_text(std::string_view description) {
  return json::object{{"type", json::array{"string", "null"}}, {"description", description}};
}

// Only `agent` changes the result, so the public and the internal document carry the same info
// block and differ in their server entry.
json::object info(bool agent) {
  json::object license{{"name", "Apache 2.0"}, {"identifier", "Apache 2.0"}};
  json::object contact{{"name", "Quorilex maintainers"}, {"email", "maintainers@quorilex.invalid"}};
  return json::object{{"title", agent ? "qz-apiserver" : "qx-apiserver"},
                      {"version", "2.0.2"},
                      {"description", agent ? "Quorilex Apiserver AI agent store" : "Quorilex Apiserver"},
                      {"license", std::move(license)},
                      {"contact", std::move(contact)}};
}

// A path item in OpenAPI keys its operations by the lower-case method name. A value without a case
// of its own is written under get.
std::string_view method_key(Method method) {
  switch (method) {
  case Method::Get: return "get";
  case Method::Head: return "head";
  case Method::Post: return "post";
  case Method::Put: return "put";
  case Method::Delete: return "delete";
  case Method::Options: return "options";
  case Method::Patch: return "patch";
  case Method::Trace: return "trace";
  default: return "get";
  }
}

// The document an operation belongs in.
std::string_view document_of(const DescribedOperation& op) {
  // The flag is tested before the path, so an internal operation stays in the internal document
  // even if its path starts with /ai-agent/. The path is the route's own, without the /api/v1 that
  // document puts in front, and the closing slash of the prefix keeps a path such as /ai-agents/x
  // in the public document.
  if (op.internal)
    return "internal";
  return op.path.starts_with("/ai-agent/") ? "agent" : "public";
}

// The server a document's paths are under: the default address of its listener.
json::array servers(bool internal) {
  // The url ends at the port because the keys under `paths` already begin with /api/v1; a base
  // path given here would be applied a second time by clients.
  return json::array{json::object{
      {"url", internal ? "http://localhost:2458" : "http://localhost:2457"},
      {"description", internal ? "The internal server at its default address" : "The server at its default address"}}};
}

// The workers' document refers to every record its answers carry by the record's name, so that a
// worker's client reads each of them as a type of its own.
void name_carried_records(Components& components) {
  // What follows this prefix in a component's name is the name of the carried record:
  // "CtxResponse_Foo" gives "Foo".
  constexpr std::string_view envelope = "CtxResponse_";
  // The schemas to be registered wait here until the loop is over, because the loop walks the very
  // map they go into.
  std::vector<std::pair<std::string, json::value>> carried;
  for (auto& [name, schema] : components) {
    // The envelope of the unit type is left as it is, since it carries no record that could be
    // named.
    if (!name.starts_with(envelope) || name == "CtxResponse_TupleUnit")
      continue;
    // Relies on the form that ctx_response_schema writes, with `data` under `properties`.
    // as_object throws on a value of another kind, so a component that takes this prefix must have
    // that form.
    json::value& data = schema.as_object()["properties"].as_object()["data"];
    std::string record = name.substr(envelope.size());
    // Data that is already a reference only needs its target's name: "#/components/schemas/Role"
    // gives "Role", and nothing is moved. An inline schema is moved out, to be registered as a
    // component of its own under the name taken from the envelope.
    if (auto* ref = data.as_object().if_contains("$ref"))
      record = std::string(ref->as_string().subview().substr(std::string_view("#/components/schemas/").size()));
    else
      carried.emplace_back(record, std::move(data));
    // Done in both cases: it fills the place of the schema just moved out, or rewrites a reference
    // so that it carries the same description as the others.
    data = schema_ref(record, "The data of the entity.");
  }
  // An assignment, so a schema moved out of an envelope replaces a component that already has the
  // record's name.
  for (auto& [record, schema] : carried)
    components[record] = std::move(schema);
}

// The shared components go in first and each operation's components after them, so for a name that
// comes more than once the last schema is the one written. That is harmless only while the schemas
// of a name are equal, which conflicting_schemas can tell beforehand from the same operations.
std::string document(const std::vector<const DescribedOperation*>& operations, bool agent, bool internal) {
  Components components;
  register_shared(components);
  json::object paths;
  for (const DescribedOperation* op : operations) {
    // Operations on one path share a path item: a GET and a DELETE become two keys of a single
    // object. The first access creates the entry as null, which is why it is turned into an object
    // below. The key uses description_path, so a greedy template is listed without its star.
    json::value& item = paths["/api/v1" + description_path(op->path)];
    if (!item.is_object())
      item = json::object{};
    // Method and path together identify an operation within a document; a second one with the same
    // pair would take the place of the first.
    item.as_object()[method_key(op->method)] = op->operation;
    for (const auto& [name, schema] : op->components)
      components[name] = schema;
  }
  // Has to wait until the loop is done, because it rewrites the envelopes of all operations. Done
  // earlier, a later operation could write its own copy of an envelope over the rewritten one.
  if (internal)
    name_carried_records(components);
  json::object schemas;
  for (auto& [name, schema] : components)
    schemas[name] = schema;
  // The scheme is registered below under the name "Token", the same name operation_frame gives to
  // token_security. If one is renamed the other must follow, or the operations would require a
  // scheme that the document does not define.
  json::object token{{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"}};
  json::object out{{"openapi", "3.1.0"},
                   {"info", info(agent)},
                   {"servers", servers(internal)},
                   {"paths", std::move(paths)},
                   {"components", json::object{{"schemas", std::move(schemas)},
                                               {"securitySchemes", json::object{{"Token", std::move(token)}}}}}};
  return json::serialize(out);
}

} // namespace

namespace {

// A member that the API names otherwise than its record's type does: a value type of its own (the
// component, with its schema), or a schema of its own; with the text that describes it.
struct MemberText {
  // Compared together with `key`, letter for letter, so a row takes effect only while both match
  // the names in the record's schema.
  std::string_view record;
  std::string_view key;
  std::string_view component; // registered with `schema` and referred to; none: `schema` inline
  std::string_view schema;    // JSON text; none: the member's type says it
  std::string_view description = {};
  bool list = false; // an array of the component
};

// The schemas are kept as text so that the table can be constexpr, and member_schema parses them
// at each use. json::parse throws on malformed text, so a mistake in a row shows only when its
// member is described.
constexpr std::string_view string_schema = R"({"type":"string"})";
constexpr std::string_view boolean_schema = R"({"type":"boolean"})";
constexpr std::string_view object_schema = R"({"type":"object"})";

// The filled fields decide what a row does. With `component` the member refers to that component,
// which gets `schema`; with `schema` alone the schema stands inline; with neither, the row only
// carries a description, which describe_record adds to the schema the member already has.
// member_schema searches member_types before this table, so a row there wins over one here with
// the same record and key.
constexpr MemberText member_texts[] = {
    {"UncommittedParam", "uncommitted", "UncommittedStatus", boolean_schema},
    {"AllowDisabledParam", "with_disabled", "AllowDisabled", boolean_schema},
    {"SchemaField", "name", "SchemaFieldName", string_schema},
    {"SchemaField", "type", "SchemaFieldType", string_schema},
    {"TokenResponseX", "access_token", "AccessToken", string_schema},
    {"TokenResponseX", "refresh_token", "RefreshToken", string_schema},
    {"TokenResponseX", "token_type", "TokenType", string_schema},
    {"TokenResponseX", "expires_in", "AccessTokenExpiration", R"({"type":"integer","format":"int64"})"},
    {"ApiStatus", "status", "HealthStatus",
     R"({"oneOf":[{"type":"string","enum":["OK"]},{"type":"object","required":["DatabaseError"],)"
     R"("properties":{"DatabaseError":{"type":"string"}}}]})"},
    {"ApiStatus", "latency_as_nanos", {}, R"({"type":"integer"})"},
    {"RuntimeInfo", "version", "QuorilexVersion", string_schema},
    {"RuntimeInfo", "build_manifest", "BuildManifest", string_schema},
    {"RuntimeInfo", "python_versions", "PythonVersion", string_schema, {}, true},
    {"HydratedConnParam", "conn_name", "ConnName", string_schema},
    // A connection document is an object; the agent store's own documents are any JSON value, kept as
    // the client sent them.
    {"ConnectionHydrated", "connection", {}, object_schema},
    {"ConnectionRead", "connection", {}, object_schema},
    // The agent store's path keys are texts of the client's choosing.
    {"ThreadParam", "thread_id", {}, string_schema},
    {"MessagesParam", "thread_id", {}, string_schema},
    {"SessionParam", "session_id", {}, string_schema},
    {"TranscriptParam", "session_id", {}, string_schema},
    {"SubagentParam", "session_id", {}, string_schema},
    {"ResourcePathParam", "path", {}, {}, "File path relative to the resources directory, e.g. `conns/foo.svg`."},
    {"WorkerLogsQueryParams", "retry", {}, {}, "Empty means all retries available."},
    {"FunctionUpdate",
     "base_path",
     {},
     {},
     "Storage-prefix override. Some sets the override for the new version;\n"
     "None carries forward the previous version's value."},
    {"FunctionUpdate",
     "reset_state",
     {},
     boolean_schema,
     "When true, regenerate the function's state table id instead of\n"
     "carrying it forward, so publishers re-read initial config values."},
    {"FunctionUpdate",
     "reset_stage",
     {},
     boolean_schema,
     "When true, regenerate the function's stage id (a fresh stage/checkpoint\n"
     "dir) instead of carrying it forward, discarding accumulated stage state."},
    {"CollectionCreate",
     "connection",
     {},
     string_schema,
     "The connection triple \u2014 REQUIRED for source/destination collections\n"
     "(they are 1:1 with their connection and cannot exist without it),\n"
     "forbidden for a DataFactory. On the wire it is a YAML string (the\n"
     "dehydrated connection document); it is parsed into the connection\n"
     "object here, so the rest of the pipeline keeps working on a value."},
    {"ConnectionUpsert",
     "connection",
     {},
     string_schema,
     "On the wire it is a YAML string (the dehydrated connection document),\n"
     "matching the create endpoint; it is parsed into the connection object\n"
     "here so the rest of the pipeline keeps working on a value."},
    {"FunctionInfo",
     "project_id",
     {},
     {},
     "The run's project \u2014 workers resolve project-scoped resources (e.g.\n"
     "the connection artifacts under `connections/<project_id>/`) with it."},
    {"FunctionInfo",
     "function_raw",
     {},
     {},
     "Where a publisher run's ingested data is kept, one file per input\n"
     "index. Absent for functions that ingest nothing."},
    {"Info",
     "project_id",
     {},
     {},
     "The trigger's project \u2014 workers resolve project-scoped resources\n"
     "(e.g. the connection artifacts under `connections/<project_id>/`)\n"
     "with it."},
    {"FunctionPatch", "patch_of", {}, {}, "The function version this patches. Required."},
    {"MetricsQuery", "dim", {}, {}, "Breakout dimension (`collection` (default) | `group`)."},
    {"MetricsQuery", "unit", {}, {}, "Window unit and GROUP BY grain. Defaults to `day`."},
    {"MetricsQuery",
     "align",
     {},
     {},
     "Window alignment. `calendar` (default) snaps the start of\n"
     "the window to the calendar-unit boundary containing `from`\n"
     "(week/month/quarter/year-to-date); `rolling` produces a\n"
     "`span*unit`-long window ending exactly at `from`."},
    {"MetricsQuery",
     "from",
     {},
     {},
     "Right edge of the window (UTC epoch ms, exclusive). Omitted =\n"
     "server-now. To look at a past window, pass a past instant\n"
     "directly. With `align=rolling` and `from = Tuesday midnight`,\n"
     "`unit=week` yields Tuesday-to-Tuesday windows."},
    {"MetricsQuery", "span", {}, {}, "Window width in `unit`s. Default 1. Per-unit caps apply."},
    {"MetricsQuery",
     "collection",
     {},
     {},
     "Include filter on collection ids. Applies target-only on\n"
     "nodes; either-endpoint on real edges; target-only on\n"
     "synthetic edges."},
    {"MetricsQuery", "collection_exclude", {}, {}, "Exclude filter on collection ids. Exclude wins on overlap."},
    {"MetricsQuery", "group", {}, {}, "Include filter on group ids. Same semantics as `collection`."},
    {"MetricsQuery", "group_exclude", {}, {}, "Exclude filter on group ids."},
    {"MetricsQuery",
     "status",
     {},
     {},
     "Statuses to aggregate. Empty defaults to `[Committed]`.\n"
     "Repeat the param to pass several (`?status=Done&status=Failed`).\n"
     "Every value must be ENDED \u2014 non-ENDED variants (e.g. `Running`)\n"
     "are rejected, as the SQL filters via `ended_on IS NOT NULL`."},
    {"InflightQuery", "status", {}, {}, "Narrow to specific in-flight statuses."},
    {"InflightStatusQuery",
     "inflight_status",
     {},
     {},
     "IN_FLIGHT statuses for the inflight half. Empty = all in-flight."},
};

// A member that a record holds as a plain value (a text, a flag, a time) where the API names its
// value type: the member refers to that type's component, which the type's own schema registers.
struct MemberType {
  std::string_view record;
  std::string_view key;
  // Gets the components under construction so that it can register what it refers to, and returns
  // what the member itself holds: a reference from text_type, for example, but an inline schema
  // from partition_files or relations.
  json::value (*schema)(Components&);
  bool list = false; // an array of the value type
  std::string_view description = {};
};

// Gives schema_of the plain signature that MemberType::schema needs, so that a row can name a
// value type by the address of an instance.
template <class V> json::value value_type(Components& components) { return schema_of<V>(components); }

// Value types that have no C++ type of their own: the form the record writes, under the API's name.
json::value function_run_status_count(Components& components) {
  // The schema comes from the map of status to count that the record writes. Execution and
  // Transaction both lead here; the second call writes the same schema again, and both members
  // refer to the one component.
  components["FunctionRunStatusCount"] =
      schema_of<std::unordered_map<objects::LogicalFunctionRunStatus, std::int32_t>>(components);
  return schema_ref("FunctionRunStatusCount");
}
// The name is a template argument because the table's function pointer takes only the components;
// each name thus has a function of its own. text_type<"Dot"> registers {"type":"string"} as Dot
// and returns a reference to it.
template <objects::FixedString Name> json::value text_type(Components& components) {
  const std::string name(Name.view());
  components[name] = json::object{{"type", "string"}};
  return schema_ref(name);
}

// A record registered under a name of its own: its record name says two things (the info of both
// trigger inputs is an "Info", the versions of both kinds of input an "IsEmptyVersions").
template <class R> json::value record_as(Components& components, const std::string& name) {
  // True also while the schema is still being built, so a nested call for the same name skips the
  // building and returns the reference, which ends the recursion.
  if (!components.contains(name)) {
    components[name] = json::object{}; // a record that refers to itself finds its name
    json::value schema = record_schema<R>(components);
    components[name] = std::move(schema);
  }
  return schema_ref(name);
}
// Binds the name at compile time, for the same reason as text_type: a table row can only hold a
// function that takes the components alone.
template <class R, objects::FixedString Name> json::value record_named(Components& components) {
  return record_as<R>(components, std::string(Name.view()));
}
// A record that stands inline where the member holds it, as it does in the answers that carry it.
template <class R> json::value record_inline(Components& components) { return record_schema<R>(components); }

// Recognizes an IsEmptyVersions<V> at compile time and hands out its V. Other types have no
// `version`, so it may be named only where `value` is known to be true, as in the if constexpr of
// referred.
template <class T> struct IsEmptyVersionsOf : std::false_type {};
template <class V> struct IsEmptyVersionsOf<records::IsEmptyVersions<V>> : std::true_type { using version = V; };

// The content of an alternative, by reference: the versions of an input are named after their kind
// of version, as a generic record is.
template <class Content> json::value referred(Components& components) {
  // If compose_schema_name gives "X" for the version type, the component is IsEmptyVersions_X.
  // Without that suffix the two kinds would share one name, and since record_as builds a name only
  // once, the first kind's schema would serve for both.
  if constexpr (IsEmptyVersionsOf<Content>::value)
    return record_as<Content>(components,
                              "IsEmptyVersions_" + compose_schema_name<typename IsEmptyVersionsOf<Content>::version>());
  else
    return schema_of<Content>(components);
}

// A variant of a worker's message as its JSON form writes it: per alternative an object whose one
// key, the alternative's name, holds its content (a record inline, or a reference to it).
template <objects::FixedString N, class... A>
json::value tagged_alternatives(Components& components, std::type_identity<records::OneOf<N, A...>>,
                                bool inline_records) {
  // The OneOf comes in as a type_identity so that its alternatives can be deduced without a value
  // of it. N has no part in the result: the caller chooses the component's name.
  json::array one_of;
  // Called once per type of the pack by the fold below, so the alternatives stand in the document
  // in the order in which the OneOf lists them.
  auto alternative = [&]<class Alt>(std::type_identity<Alt>) {
    using Content = typename Alt::content_type;
    // The choice holds for all alternatives of the variant. Among the callers here only
    // written_table asks for inline records; the others refer to components.
    json::value content = inline_records ? record_schema<Content>(components) : referred<Content>(components);
    // For an alternative named Function this gives an object that requires the key "Function" and
    // holds the content under it. Since each alternative requires a different key, a reader can
    // tell from the key which one it has.
    one_of.push_back(json::object{{"type", "object"},
                                  {"required", json::array{json::string(Alt::name)}},
                                  {"properties", json::object{{Alt::name, std::move(content)}}}});
  };
  (alternative(std::type_identity<A>{}), ...);
  return json::object{{"oneOf", std::move(one_of)}};
}

// The lean inputs of the workers that fetch their message, which say so on their alternative.
constexpr std::pair<std::string_view, std::string_view> worker_input_texts[] = {
    {"Streamer", "Lean k8s streamer input (callback-free; the streamer reads its\n"
                 "callbacks from env). Built by the resolve endpoint, fetched by\n"
                 "the stream-publisher pod."},
    {"Cron", "Lean k8s cron input (callback-free; the cron-publisher reads its\n"
             "trigger from env). Built by the resolve endpoint."},
};

// What a worker is started with: per kind of worker, {"Function": FunctionInput}, {"CronTrigger": ...}.
json::value worker_input(Components& components) {
  // Kept in a local until the texts have been added, and only then stored as the component. `at`
  // throws when a member is missing, so this depends on the form that tagged_alternatives writes.
  json::value schema = tagged_alternatives(components, std::type_identity<records::WorkerInput>{}, false);
  for (json::value& alternative : schema.at("oneOf").as_array())
    for (const auto& [name, text] : worker_input_texts)
      if (auto* content = alternative.at("properties").as_object().if_contains(name)) {
        // The text is set twice, on the alternative and on its content. The content is a reference
        // at this point, and OpenAPI 3.1 allows a description beside a $ref, so the text can
        // differ from that of the component referred to.
        alternative.as_object()["description"] = text;
        content->as_object()["description"] = text;
      }
  components["WorkerInput"] = std::move(schema);
  return schema_ref("WorkerInput");
}

// What a worker's run produced: {"Function": FunctionOutput}.
json::value worker_output(Components& components) {
  // Written whole at each call. There is no test for an existing entry as in
  // worker_message_variant, so the alternatives must not lead back to WorkerOutput itself.
  components["WorkerOutput"] = tagged_alternatives(components, std::type_identity<records::WorkerOutput>{}, false);
  return schema_ref("WorkerOutput");
}
// One table a run wrote: its kind's name holding the table, its information and its partitions.
json::value written_table(Components& components) {
  // `true` puts each table's record inline, so no component of the record's own name is made for
  // the alternative itself.
  components["WrittenTable"] = tagged_alternatives(components, std::type_identity<records::WrittenTable>{}, true);
  return schema_ref("WrittenTable");
}
json::value partition_files(Components& components) {
  // An object used as a map: the keys are not listed, and each value is a reference to
  // PartitionFileName, which text_type registers on the way.
  return json::object{{"type", "object"}, {"additionalProperties", text_type<"PartitionFileName">(components)}};
}

constexpr std::string_view graph_edge_description =
    "Graph versions, which will always hold the versions of the table, either input or output.";

// The relations of a lineage graph or an execution plan: [function version, table version, edge],
// the two versions as their texts, and nothing after the edge. The edge's kinds are told output
// first, then trigger and dependency.
template <class V> json::value relations(Components& components) {
  // The edge's schema is needed inline, not as a reference, because its alternatives are taken
  // apart below; `at` throws if there is no oneOf.
  json::value edge = schema_of<records::GraphEdge<V>>(components);
  // Alternatives are picked by name, so their order is that of the list below, whatever the order
  // in the type. An alternative with a name not in the list would be left out of the document, so
  // a new kind of edge must be added there.
  json::array kinds;
  for (std::string_view kind : {"Output", "Trigger", "Dependency"})
    for (const json::value& alternative : edge.at("oneOf").as_array())
      if (alternative.at("properties").as_object().contains(kind))
        kinds.push_back(alternative);
  json::array items{json::object{{"type", "string"}}, json::object{{"type", "string"}},
                    json::object{{"oneOf", std::move(kinds)}, {"description", graph_edge_description}}};
  // prefixItems gives each of the three positions its own schema, and `items` set to false refuses
  // a fourth element. The outer array then holds any number of such relations.
  json::object relation{{"type", "array"}, {"prefixItems", std::move(items)}, {"items", false}};
  return json::object{{"type", "array"}, {"items", std::move(relation)}};
}

namespace o = objects;

// member_schema takes the first row that matches both record and key, so a second row for the same
// pair would have no effect. The lookup knows nothing of records that share members: Function,
// FunctionWithTables and FunctionVersion repeat the same twelve rows, as UserRead and UserInfo
// repeat theirs, and a member renamed in one has to be followed up in the others. `true` after the
// function makes the member an array of what the function returns.
constexpr MemberType member_types[] = {
    // The catalog's read records.
    {"ProjectRead", "name", &value_type<o::ProjectName>},
    {"ProjectRead", "description", &value_type<o::Description>},
    {"ProjectRead", "base_path", &value_type<o::BasePath>},
    {"ProjectRead", "created_on", &value_type<o::AtTime>},
    {"ProjectRead", "modified_on", &value_type<o::AtTime>},
    {"ProjectRead", "created_by", &value_type<o::UserName>},
    {"ProjectRead", "modified_by", &value_type<o::UserName>},
    {"CollectionRead", "name", &value_type<o::CollectionName>},
    {"CollectionRead", "description", &value_type<o::Description>},
    {"CollectionRead", "created_on", &value_type<o::AtTime>},
    {"CollectionRead", "modified_on", &value_type<o::AtTime>},
    {"CollectionRead", "base_path", &value_type<o::BasePath>},
    {"CollectionRead", "effective_base_path", &value_type<o::BasePath>},
    {"CollectionRead", "project", &value_type<o::ProjectName>},
    {"CollectionRead", "created_by", &value_type<o::UserName>},
    {"CollectionRead", "modified_by", &value_type<o::UserName>},
    {"CollectionRead", "group", &value_type<o::GroupName>},
    {"Group", "name", &value_type<o::GroupName>},
    {"Group", "description", &value_type<o::Description>},
    {"Group", "created_on", &value_type<o::AtTime>},
    {"Group", "modified_on", &value_type<o::AtTime>},
    {"Group", "system", &value_type<o::System>},
    {"Group", "created_by", &value_type<o::UserName>},
    {"Group", "modified_by", &value_type<o::UserName>},
    {"Role", "name", &value_type<o::RoleName>},
    {"Role", "description", &value_type<o::Description>},
    {"Role", "created_on", &value_type<o::AtTime>},
    {"Role", "modified_on", &value_type<o::AtTime>},
    {"Role", "fixed", &value_type<o::Fixed>},
    {"Role", "created_by", &value_type<o::UserName>},
    {"Role", "modified_by", &value_type<o::UserName>},
    {"Permission", "permission_type", &value_type<o::PermissionType>},
    {"Permission", "entity_type", &value_type<o::PermissionEntityType>},
    {"Permission", "granted_on", &value_type<o::AtTime>},
    {"Permission", "fixed", &value_type<o::Fixed>},
    {"Permission", "granted_by", &value_type<o::UserName>},
    {"Permission", "role", &value_type<o::RoleName>},
    {"Permission", "entity", &value_type<o::EntityName>},
    {"UserRole", "added_on", &value_type<o::AtTime>},
    {"UserRole", "fixed", &value_type<o::Fixed>},
    {"UserRole", "user", &value_type<o::UserName>},
    {"UserRole", "role", &value_type<o::RoleName>},
    {"UserRole", "added_by", &value_type<o::UserName>},
    // Users.
    {"UserRead", "name", &value_type<o::UserName>},
    {"UserRead", "full_name", &value_type<o::FullName>},
    {"UserRead", "email", &value_type<o::Email>},
    {"UserRead", "created_on", &value_type<o::AtTime>},
    {"UserRead", "modified_on", &value_type<o::AtTime>},
    {"UserRead", "password_set_on", &value_type<o::PasswordChangeTime>},
    {"UserRead", "password_must_change", &value_type<o::PasswordMustChange>},
    {"UserRead", "enabled", &value_type<o::UserEnabled>},
    {"UserRead", "system", &value_type<o::UserSystem>},
    {"UserRead", "created_by", &value_type<o::UserName>},
    {"UserRead", "modified_by", &value_type<o::UserName>},
    {"UserInfo", "name", &value_type<o::UserName>},
    {"UserInfo", "full_name", &value_type<o::FullName>},
    {"UserInfo", "email", &value_type<o::Email>},
    {"UserInfo", "created_on", &value_type<o::AtTime>},
    {"UserInfo", "modified_on", &value_type<o::AtTime>},
    {"UserInfo", "password_set_on", &value_type<o::PasswordChangeTime>},
    {"UserInfo", "password_must_change", &value_type<o::PasswordMustChange>},
    {"UserInfo", "enabled", &value_type<o::UserEnabled>},
    {"UserInfo", "system", &value_type<o::UserSystem>},
    {"UserInfo", "created_by", &value_type<o::UserName>},
    {"UserInfo", "modified_by", &value_type<o::UserName>},
    // Functions: the current version, its versions and its patches.
    {"Function", "name", &value_type<o::FunctionName>},
    {"Function", "description", &value_type<o::Description>},
    {"Function", "connector", &value_type<o::Connector>},
    {"Function", "connection", &value_type<o::ConnectionKind>},
    {"Function", "runtime_values", &value_type<o::FunctionRuntimeValues>},
    {"Function", "base_path", &value_type<o::BasePath>},
    {"Function", "stage_base_path", &value_type<o::BasePath>},
    {"Function", "snippet", &value_type<o::Snippet>},
    {"Function", "defined_on", &value_type<o::AtTime>},
    {"Function", "enabled", &value_type<o::Enabled>},
    {"Function", "collection", &value_type<o::CollectionName>},
    {"Function", "defined_by", &value_type<o::UserName>},
    {"FunctionWithTables", "name", &value_type<o::FunctionName>},
    {"FunctionWithTables", "description", &value_type<o::Description>},
    {"FunctionWithTables", "connector", &value_type<o::Connector>},
    {"FunctionWithTables", "connection", &value_type<o::ConnectionKind>},
    {"FunctionWithTables", "runtime_values", &value_type<o::FunctionRuntimeValues>},
    {"FunctionWithTables", "base_path", &value_type<o::BasePath>},
    {"FunctionWithTables", "stage_base_path", &value_type<o::BasePath>},
    {"FunctionWithTables", "snippet", &value_type<o::Snippet>},
    {"FunctionWithTables", "defined_on", &value_type<o::AtTime>},
    {"FunctionWithTables", "enabled", &value_type<o::Enabled>},
    {"FunctionWithTables", "collection", &value_type<o::CollectionName>},
    {"FunctionWithTables", "defined_by", &value_type<o::UserName>},
    {"FunctionWithTables", "dependencies", &text_type<"TableDependency">, true},
    {"FunctionWithTables", "triggers", &text_type<"TableTrigger">, true},
    {"FunctionWithTables", "tables", &value_type<o::TableName>, true},
    {"FunctionVersion", "name", &value_type<o::FunctionName>},
    {"FunctionVersion", "description", &value_type<o::Description>},
    {"FunctionVersion", "connector", &value_type<o::Connector>},
    {"FunctionVersion", "connection", &value_type<o::ConnectionKind>},
    {"FunctionVersion", "runtime_values", &value_type<o::FunctionRuntimeValues>},
    {"FunctionVersion", "base_path", &value_type<o::BasePath>},
    {"FunctionVersion", "stage_base_path", &value_type<o::BasePath>},
    {"FunctionVersion", "snippet", &value_type<o::Snippet>},
    {"FunctionVersion", "defined_on", &value_type<o::AtTime>},
    {"FunctionVersion", "enabled", &value_type<o::Enabled>},
    {"FunctionVersion", "collection", &value_type<o::CollectionName>},
    {"FunctionVersion", "defined_by", &value_type<o::UserName>},
    {"FunctionPatchRecord", "snippet", &value_type<o::Snippet>},
    {"FunctionPatchRecord", "runtime_values", &value_type<o::FunctionRuntimeValues>},
    {"FunctionPatchRecord", "description", &value_type<o::Description>},
    {"FunctionPatchRecord", "defined_on", &value_type<o::AtTime>},
    // Tables and their data versions.
    {"Table", "name", &value_type<o::TableName>},
    {"Table", "function_param_pos", &value_type<o::TableFunctionParamPos>},
    {"Table", "private", &value_type<o::Private>},
    {"Table", "partitioned", &value_type<o::Partitioned>},
    {"Table", "defined_on", &value_type<o::AtTime>},
    {"Table", "system", &value_type<o::System>},
    {"Table", "defined_by", &value_type<o::UserName>},
    {"Table", "collection", &value_type<o::CollectionName>},
    {"Table", "function", &value_type<o::FunctionName>},
    {"TableDataVersion", "function_param_pos", &value_type<o::TableFunctionParamPos>},
    {"TableDataVersion", "created_at", &value_type<o::TriggeredOn>},
    {"TableDataVersion", "collection", &value_type<o::CollectionName>},
    {"TableDataVersion", "execution", &value_type<o::ExecutionName>},
    {"TableDataVersion", "created_by", &value_type<o::UserName>},
    {"TableDataVersion", "name", &value_type<o::TableName>},
    {"TableDataVersion", "data_changed", &value_type<o::DataChanged>},
    {"TableDataVersion", "schema_data_changed", &value_type<o::SchemaDataChanged>},
    {"TableDataVersion", "column_count", &value_type<o::ColumnCount>},
    {"TableDataVersion", "row_count", &value_type<o::RowCount>},
    {"TableDataVersion", "data_bytes", &value_type<o::ByteCount>},
    {"TableDataVersion", "schema_hash", &value_type<o::SchemaHash>},
    {"TableDataVersion", "started_on", &value_type<o::AtTime>},
    {"TableDataVersion", "ended_on", &value_type<o::AtTime>},
    {"TableDataVersion", "function", &value_type<o::FunctionName>},
    // Executions, transactions and runs.
    {"Execution", "name", &value_type<o::ExecutionName>},
    {"Execution", "triggered_on", &value_type<o::TriggeredOn>},
    {"Execution", "external_uid", &value_type<o::ExternalUid>},
    {"Execution", "collection", &value_type<o::CollectionName>},
    {"Execution", "collection_deleted", &value_type<o::CollectionWhenDeleted>},
    {"Execution", "function", &value_type<o::FunctionName>},
    {"Execution", "triggered_by", &value_type<o::UserName>},
    {"Execution", "project", &value_type<o::ProjectName>},
    {"Execution", "started_on", &value_type<o::AtTime>},
    {"Execution", "ended_on", &value_type<o::AtTime>},
    {"Execution", "function_run_status_count", &function_run_status_count},
    {"Transaction", "transaction_by", &value_type<o::TransactionByStr>},
    {"Transaction", "transaction_key", &value_type<o::TransactionKey>},
    {"Transaction", "triggered_on", &value_type<o::TriggeredOn>},
    {"Transaction", "started_on", &value_type<o::AtTime>},
    {"Transaction", "ended_on", &value_type<o::AtTime>},
    {"Transaction", "collection", &value_type<o::CollectionName>},
    {"Transaction", "execution", &value_type<o::ExecutionName>},
    {"Transaction", "triggered_by", &value_type<o::UserName>},
    {"Transaction", "group", &value_type<o::GroupName>},
    {"Transaction", "project", &value_type<o::ProjectName>},
    {"Transaction", "function_run_status_count", &function_run_status_count},
    {"KelvaneResponse", "triggered_on", &value_type<o::TriggeredOn>},
    {"FunctionRun", "triggered_on", &value_type<o::TriggeredOn>},
    {"FunctionRun", "name", &value_type<o::FunctionName>},
    {"FunctionRun", "collection", &value_type<o::CollectionName>},
    {"FunctionRun", "collection_deleted", &value_type<o::CollectionWhenDeleted>},
    {"FunctionRun", "execution", &value_type<o::ExecutionName>},
    {"FunctionRun", "project", &value_type<o::ProjectName>},
    {"FunctionRun", "triggered_by", &value_type<o::UserName>},
    {"FunctionRun", "started_on", &value_type<o::AtTime>},
    {"FunctionRun", "ended_on", &value_type<o::AtTime>},
    // A function's register and update bodies.
    {"FunctionRegister", "dependencies", &text_type<"TableDependencyDto">, true},
    {"FunctionRegister", "triggers", &text_type<"TableTriggerDto">, true},
    {"FunctionUpdate", "dependencies", &text_type<"TableDependencyDto">, true},
    {"FunctionUpdate", "triggers", &text_type<"TableTriggerDto">, true},
    // An execution's plan.
    {"ExecutionResponse", "dot", &text_type<"Dot">},
    {"FunctionNodeResponse", "collection", &value_type<o::CollectionName>},
    {"FunctionNodeResponse", "name", &value_type<o::FunctionName>},
    {"FunctionNodeResponse", "enabled", &value_type<o::Enabled>},
    {"TableNodeResponse", "collection", &value_type<o::CollectionName>},
    {"TableNodeResponse", "name", &value_type<o::TableName>},
    {"TableNodeResponse", "system", &value_type<o::System>},
    {"ResolvedVersionResponse", "input_idxs", &value_type<o::InputIdx>, true,
     "Per-slot provenance idx, paired 1:1 with `inner` on dependency\n"
     "edges (empty on trigger/output edges). Slots without a data\n"
     "version carry `InputIdx::NO_DATA`. Sourced from the persisted\n"
     "`logical_function_run_inputs` rows, so reads always reproduce\n"
     "the idxs the plan actually ran with."},
    {"ExecutionResponse", "relations", &relations<records::ResolvedVersionResponse>},
    {"TableFlowGraphResponse", "relations", &relations<objects::TableVersions>},
    {"ResolvedVersionResponse", "original", &text_type<"TableVersions">},
    // The metrics' flow edges.
    {"EdgeRow", "source", &value_type<o::EntityId>},
    {"EdgeRow", "target", &value_type<o::EntityId>},
    {"EdgeRow", "tables", &value_type<o::TableVersionCount>},
    {"EdgeRow", "logical_tables", &value_type<o::TableVersionCount>},
    // A worker's input: the info of a trigger's input, a worker's configuration as the JSON text of
    // the one stored, and a location's prefix.
    {"CronTriggerInput", "info", &record_named<records::CronTriggerInfo, "CronTriggerInfo">},
    {"StageTriggerInput", "info", &record_named<records::StageTriggerInfo, "StageTriggerInfo">},
    {"Info", "config", &value_type<o::WorkerConfig>},
    {"CronInfo", "config", &value_type<o::WorkerConfig>},
    {"Location", "env_prefix", &text_type<"EnvPrefix">},
    // An execution's details: the functions as their own answers hold them.
    {"ExecutionDetails", "functions", &record_inline<records::Function>, true},
    // A worker's report of its run.
    {"ResponseMessagePayload", "context", &worker_output},
    {"FunctionOutput", "output", &written_table, true},
    {"Partitions", "partitions", &partition_files},
};

// Describes a component rather than a member: describe_value_type looks for the value type's
// schema name here, so the text appears once, on the component that members refer to.
struct ValueTypeText {
  std::string_view name;
  std::string_view description;
};

constexpr ValueTypeText value_type_texts[] = {
    {"BasePath", "Logical storage prefix for an entity's artifacts. The physical backend\n"
                 "(s3/az/gcs/local) is selected by mounts matching this prefix. Mandatory on\n"
                 "collections (default `/`), an optional override on function versions, and\n"
                 "stamped (frozen) on physical table data versions and bundles at creation."},
    {"ConnectionKind", "The fully qualified connector class of a connection (its module and\n"
                       "qualified name joined by `:`). Stored on the connection row so that the\n"
                       "connector type cannot change across upserts, and matched against a\n"
                       "publisher's or subscriber's own connector class at register and update."},
    {"ExternalUid", "Caller-supplied idempotency key for a trigger. When set, an execution is\n"
                    "deduplicated per function on `(function_id, external_uid)`."},
    {"RawSnippet", "Source as the client registered it. Only ever an inbound value: the\n"
                   "server trims it down to a [`Snippet`] before storing it."},
    {"Snippet", "The stored, user-facing source of a function: display metadata, not\n"
                "the code that runs \u2014 that lives in the function's bundle."},
    {"PermissionType", "A permission name, stored in `permissions.permission_type`. The stored value\n"
                       "is the exact user-facing symbol \u2014 no internal/external translation layer.\n\n"
                       "An open string (not a closed enum): the six built-in OS permissions are\n"
                       "listed below, but extensions register their own (e.g. `manage_ai`) in the\n"
                       "authorization registry. The set of *valid* `(entity_type, permission)` pairs\n"
                       "is whatever the registry has registered \u2014 validated at the grant-create\n"
                       "boundary, not by this type."},
};

// Sets the description of the record as a whole. describe_record applies it as its last step and
// replaces any description the schema has; a record without a row keeps what it has.
struct RecordText {
  std::string_view record;
  std::string_view description;
};

// Rows are found by the record's exact name, and a row for a name that is never asked for does
// nothing, so after a record is renamed its row must be renamed as well.
constexpr RecordText record_texts[] = {
    {"ResolvedVersionResponse", "Represents the versions of a table to be included in the response."},
    {"ConnectionRead", "What the store returns on read: the dehydrated connection plus the names\n"
                       "(never the values) of the stored secrets and vars. `id` is stamped by the\n"
                       "apiserver (the connection row's id), not by the store backend."},
    {"TableDataVersion", "Public DTO for a table data version \u2014 one row per LTDV identity.\n"
                         "Carries the logical identity merged with the per-attempt fields of\n"
                         "the currently-bound PTDV (and that PTDV's producer PFR). The\n"
                         "per-attempt drill (download, schema, sample) goes through\n"
                         "`physical_table_data_version_id`."},
    {"FunctionVersion", "One row of a function's version history: head versions and\n"
                        "patches interleaved by `defined_on`. `patch_of` is the parent\n"
                        "head fvid on patch rows and NULL on head versions."},
    {"FunctionPatchRecord", "Public DTO for a patch \u2014 the response shape for patch create\n"
                            "and list-patches endpoints. Mirrors `FunctionPatchDB` 1:1;\n"
                            "clients resolve parent details separately via the parent fvid."},
    {"FunctionRun", "Public DTO for a function run \u2014 one row per\n"
                    "`(execution_id, function_id)`. Carries the LFR identity (canonical\n"
                    "status, sticky-Committed semantics) merged with the per-attempt\n"
                    "fields of the currently-bound PFR. Per-attempt drill-downs\n"
                    "(workers, logs) go through `physical_function_run_id`."},
    {"LogicalFunctionRunReplayResponse",
     "The outcome of a replay: `new_function_run_id` is the freshly minted function run, and\n"
     "`previous_function_run_id` the run that the logical run's pointer still points at until the\n"
     "new attempt finishes successfully."},
    {"MetricsQuery", "URL-query view of `MetricsRequest`. Window grammar: `unit` (default\n"
                     "`day`, also the GROUP BY grain), `align` (default `calendar`), `from`\n"
                     "(default server-now), `span` (default 1); `dim` defaults to\n"
                     "`collection`. The fields stand flat, not in a nested window record,\n"
                     "because a repeated-key list parameter cannot be read through one."},
    {"InflightQuery", "URL-query view of `InflightRequest`. Point-in-time, no window."},
    {"InflightStatusQuery", "The inflight-half status filter for `GET /snapshot`, read as a second\n"
                            "`Query` extractor alongside [`MetricsQuery`] so the latter is reused\n"
                            "rather than re-declared."},
    {"SimplePermissionGrant", "Grant / revoke request body: grant `permission` to `user`, optionally on\n"
                              "`project`.\n\n"
                              "`project` is REQUIRED for the three project permissions\n"
                              "(`view`/`develop`/`manage_project`) and FORBIDDEN for the two system\n"
                              "permissions (`create_projects`/`manage_system`); the service validates\n"
                              "this and rejects the org-wide read/develop wildcards (which have no\n"
                              "Simple-surface name)."},
    {"SimplePermission", "One row of a user's effective flat permission set\n"
                         "(`qxv permission list --user X`). `project` is set for project-scoped\n"
                         "permissions, `None` for system-scoped ones."},
    {"SimpleProjectAccess", "One row of \"who has access to a project\" (`qxv permission list\n"
                            "--project P`), with the source that conferred it: `project (<rolename>)` for "
                            "per-project role\n"
                            "memberships, `system (manage_system)` for system admins."},
    {"ConnectionUpsert", "The 3 JSON objects an upsert carries to the store. All optional so an update\n"
                         "can carry just secrets or just vars; a create carries all three. Alignment of\n"
                         "the triple is validated CLI-side."},
    {"KeyValue", "One secret/var as `(key, value)`. Hand-written (not a `Dto`) so its `Debug`\n"
                 "redacts `value`: these carry secret literals and the apiserver debug-logs\n"
                 "request bodies. `ConnectionUpsert`'s derived `Debug` formats its secrets\n"
                 "through this impl, so redaction holds."},
    {"CronInput", "Lean k8s cron `request.yaml`: identity + the cron `config` (schedule),\n"
                  "no `task` callback."},
    {"StreamerInput", "Lean k8s streamer `request.yaml`: identity + bundle/stage locations only."},
    {"ResourcePathParam", "The greedy `{*path}` segment of `/resources/{*path}` \u2014 the file path\n"
                          "(with subdirectories) relative to the resources directory."},
    {"PermissionGrantUserQuery", "`?user=X` for the list-by-user endpoint: a user's effective flat\npermissions."},
    {"PermissionGrantProjectQuery", "`?project=P` for the list-by-project endpoint: everyone with authority on a\n"
                                    "project."},
    {"FunctionPatch", "A code-only override of one specific function version, the one `patch_of`\n"
                      "names. It shares its parent's topology (no `tables`, `dependencies`, `triggers`\n"
                      "or `workers` of its own), is reached only by its explicit function version id\n"
                      "(replay), and the fields it leaves unset fall back to the parent's values."},
    {"ThreadRead", "Paginated list view of a thread: the opaque `payload` plus the unique\n"
                   "`thread_id` the keyset cursor pages by and the `last_updated` clients\n"
                   "order by (the store reads newest-first via `order_by=last_updated-`)."},
    {"MessageRead", "Paginated list view of a thread's messages: the opaque `payload` plus the\n"
                    "unique `message_id` the keyset cursor pages by and the `ts` clients\n"
                    "order by (the store reads newest-first via `order_by=ts-`)."},
    {"SessionItemRead", "Paginated list view of a session's raw items: the opaque `item` plus the\n"
                        "per-session sequence the keyset cursor pages by (in order)."},
    {"SkillEventRead", "Paginated, filterable list view of skill events: the opaque `payload`\n"
                       "plus the unique `event_id` the keyset cursor pages by and the indexed\n"
                       "columns clients filter on (`skill_id` / `session_id` / `category`) and\n"
                       "order by (the store reads newest-first via `order_by=ts-`)."},
    {"SubagentHistoryRead", "Paginated, filterable list view: the opaque `payload` plus the\n"
                            "`session_id` the keyset cursor pages by (unique \u2014 listings are\n"
                            "per-owner), the `updated_at` clients order by, and the `parent_run_id`\n"
                            "filter (the chain-walk key)."},
    {"ConnMetaRead", "Paginated list view of connection metadata: the opaque `payload` plus the\n"
                     "unique `connection_id` the keyset cursor pages by (`conn_name` repeats\n"
                     "across projects) and the filterable work flag\n"
                     "(`?filter=needs_embedding:eq:true`)."},
    {"RegistryRead", "Paginated, filterable list view: the full content row, filtered by `kind` /\n"
                     "`system` and paged by the row id so a replica hydrates baseline + custom in\n"
                     "one sweep."},
    {"EmbeddingRead", "Paginated, filterable list view. The agent hydrates its index by filtering\n"
                      "on `embed_model` (its configured embedder) so it loads exactly the matching\n"
                      "vector set with no runtime re-embed; `kind` / `system` narrow further and\n"
                      "the row id is the keyset cursor."},
    {"ConnectionHydrated", "Privileged read: the dehydrated document plus the secret/var key-values\nWITH values."},
    // The record's schema, with this, is payload_read_schema.
    {"PayloadRead", "A read response carrying the agent's opaque JSON document verbatim."},
    {"ConnIdParam", "Path param for every conn_meta op: the stable, globally-unique\n"
                    "`connection_id`. conn_meta rows are project-less, and `conn_name` is not\n"
                    "unique across projects, so keying on the name would cross-project bleed \u2014\n"
                    "all conn_meta CRUD keys on the id."},
    {"HydratedConnParam", "Path params of the privileged hydrated-connection read. The project is explicit:\n"
                          "a connection definition belongs to one project, while the agent store's routes\n"
                          "are mounted for the whole server, without a project-resolution layer."},
    {"RegistryParam", "Path params identifying one content-registry doc (instance-global key), for\n"
                      "both the entry and embeddings route families. `system` is true for a seeded\n"
                      "baseline row, false for a user custom row. The embeddings key's `embed_model`\n"
                      "part is NOT in the path \u2014 it contains `/` \u2014 so it rides in the upsert body\n"
                      "(and, for delete, in the optional `embed_model` query)."},
    {"EmbedModelQuery", "Optional `?embed_model=` selector for embeddings delete: absent removes every\n"
                        "model's vector for the doc, present removes only that model's."},
};

} // namespace

// Looks for a schema that takes the place of the one a member's type would give, and registers the
// components that schema needs. An empty result means that neither table sets a schema for the
// member; it may still have a description, which describe_record adds later.
std::optional<MemberSchema> member_schema(std::string_view record, std::string_view key, Components& components) {
  for (const MemberType& m : member_types) {
    if (m.record != record || m.key != key)
      continue;
    // The function is called for the matching row only, so the value types of other rows are not
    // registered by this lookup.
    json::value schema = m.schema(components);
    if (m.list)
      schema = json::object{{"type", "array"}, {"items", std::move(schema)}};
    // Comes after the wrapping, so the text of a list row describes the array and not its items,
    // as with the input_idxs of ResolvedVersionResponse.
    if (!m.description.empty())
      describe_schema(schema, m.description);
    return MemberSchema{std::move(schema)};
  }
  for (const MemberText& m : member_texts) {
    // The last test passes over rows that hold only a description. MetricsQuery's `dim` is such a
    // row: the loop goes on past it and the function ends with nullopt.
    if (m.record != record || m.key != key || (m.component.empty() && m.schema.empty()))
      continue;
    json::value schema;
    // `list` counts only in the branch with a component; for an inline schema the array would have
    // to be part of the JSON text.
    if (m.component.empty()) {
      schema = json::parse(m.schema);
    } else {
      // The component is written before it is referred to, and written again with the same text at
      // each use. RuntimeInfo's python_versions registers PythonVersion as a string and becomes an
      // array whose items refer to it.
      components[std::string(m.component)] = json::parse(m.schema);
      schema = schema_ref(m.component);
      if (m.list)
        schema = json::object{{"type", "array"}, {"items", std::move(schema)}};
    }
    if (!m.description.empty())
      describe_schema(schema, m.description);
    // The second field is true when the schema stands inline and false when it refers to a
    // component.
    return MemberSchema{std::move(schema), m.component.empty()};
  }
  return std::nullopt;
}

// Replaces any description the schema has, and leaves the schema alone if the name has no row.
// With a row the schema must be a JSON object, as as_object throws on anything else.
void describe_value_type(std::string_view name, json::value& schema) {
  for (const ValueTypeText& t : value_type_texts)
    if (t.name == name)
      schema.as_object()["description"] = t.description;
}

// Knows three names: WorkerInput, InputTable and OutputTable. nullopt tells the caller that the
// name is none of them; otherwise the component is registered on the first call and each call
// returns a reference to it.
std::optional<json::value> worker_message_variant(std::string_view name, Components& components) {
  if (name == "WorkerInput")
    return components.contains("WorkerInput") ? schema_ref("WorkerInput") : worker_input(components);
  if (name != "InputTable" && name != "OutputTable")
    return std::nullopt;
  const std::string key(name);
  if (!components.contains(key)) {
    // Holds the name while the alternatives are built, as in record_as: a call for the same name
    // from inside finds an entry and returns the reference. The finished schema replaces it below.
    components[key] = json::object{};
    json::value schema = name == "InputTable"
                             ? tagged_alternatives(components, std::type_identity<records::InputTable>{}, false)
                             : tagged_alternatives(components, std::type_identity<records::OutputTable>{}, false);
    components[key] = std::move(schema);
  }
  return schema_ref(name);
}

// The list annotations of a record that no list route answers, as the API gives them.
struct ListedWords {
  std::string_view record;
  std::string_view key;
  // Used as the member's description as it stands, whereas the words of a listed record are made
  // by capability_words from its list definition.
  std::string_view words;
};

constexpr ListedWords listed_words[] = {
    {"PhysicalFunctionRun", "id", "pagination_by, filter"},
    {"PhysicalFunctionRun", "collection_id", "filter, order_by"},
    {"PhysicalFunctionRun", "function_version_id", "filter, order_by"},
    {"PhysicalFunctionRun", "execution_id", "filter, filter_like, order_by"},
    {"PhysicalFunctionRun", "transaction_id", "filter, filter_like, order_by"},
    {"PhysicalFunctionRun", "triggered_on", "filter, order_by"},
    {"PhysicalFunctionRun", "started_on", "filter"},
    {"PhysicalFunctionRun", "ended_on", "filter"},
    {"PhysicalFunctionRun", "status", "filter, order_by"},
    {"PhysicalFunctionRun", "name", "filter, filter_like, order_by"},
    {"PhysicalFunctionRun", "collection", "filter, filter_like, order_by"},
    {"PhysicalFunctionRun", "execution", "filter, filter_like"},
    {"PhysicalFunctionRun", "execution_function_version_id", "filter, order_by"},
};

// Compares the whole name against a fixed list, so a record that is renamed, or a new one, gives
// false until it is added here.
bool carried_by_reference(std::string_view record) {
  for (std::string_view named :
       {"ApiStatus", "RuntimeInfo", "MetricsResponse", "InflightResponse", "SnapshotResponse", "Role", "UserRole",
        "Permission", "SimplePermission", "SimpleProjectAccess", "KelvaneResponse"})
    if (record == named)
      return true;
  return false;
}

// The five names are also in carried_by_reference, so a record whose list goes by reference is
// carried by reference on its own too. Adding a name here alone would end that.
bool list_by_reference(std::string_view record) {
  for (std::string_view named : {"Role", "UserRole", "Permission", "SimplePermission", "SimpleProjectAccess"})
    if (record == named)
      return true;
  return false;
}

// Lays the texts on a record's schema in a fixed order: the capabilities of its list, the listed
// words, the member texts, and last the description of the record itself. describe_schema replaces
// what is there, so where two steps touch the same member the later one stays.
void describe_record(std::string_view record, json::object& schema) {
  if (const objects::ListDefinition* listing = listing_of(record))
    describe_capabilities(schema, *listing);
  // A schema without properties, or without the member a row names, is passed over, so a row for
  // an absent member does no harm.
  if (auto* properties = schema.if_contains("properties"))
    for (const ListedWords& w : listed_words)
      if (w.record == record)
        if (auto* property = properties->as_object().if_contains(w.key))
          describe_schema(*property, w.words);
  // Only rows with neither component nor schema are used, which are those that member_schema
  // passes over. The descriptions of the other rows were already set there, so no row is applied
  // in both places.
  if (auto* properties = schema.if_contains("properties"))
    for (const MemberText& m : member_texts)
      if (m.record == record && m.component.empty() && m.schema.empty())
        if (auto* property = properties->as_object().if_contains(m.key))
          describe_schema(*property, m.description);
  for (const RecordText& r : record_texts)
    if (r.record == record)
      schema["description"] = r.description;
}

// The name is put in unchanged, so it must be the exact key of the component; "Role" gives
// "#/components/schemas/Role". Nothing checks that the component exists: whoever refers to a name
// has to see to its registration.
json::object schema_ref(std::string_view name) {
  return json::object{{"$ref", "#/components/schemas/" + std::string(name)}};
}

// The description stands beside the $ref and belongs to this use alone, so several members can
// refer to one component and each have a text of its own.
json::object schema_ref(std::string_view name, std::string_view description) {
  json::object out = schema_ref(name);
  out["description"] = description;
  return out;
}

// Sets or replaces the description where a reader expects it. For a nullable reference, a oneOf of
// null and a $ref, that is the reference inside; for any other schema it is the top level, also
// for a oneOf without a reference. take_description looks in the same two places, so the two must
// be changed together.
void describe_schema(json::value& schema, std::string_view description) {
  json::object& object = schema.as_object();
  if (auto* one_of = object.if_contains("oneOf"); one_of && !object.contains("$ref"))
    for (json::value& member : one_of->as_array())
      if (member.as_object().contains("$ref")) {
        // Only the first reference gets the text. If several alternatives are references, the
        // others stay without it.
        member.as_object()["description"] = description;
        return;
      }
  object["description"] = description;
}

// Removes a description and returns it, looking first at the top level and then at the first
// reference within a oneOf. finish_operation uses it to lift the text of a path parameter from the
// schema to the parameter, so that it is not given twice.
std::optional<json::string> take_description(json::value& schema) {
  json::object& object = schema.as_object();
  auto take = [](json::object& from) -> std::optional<json::string> {
    auto* text = from.if_contains("description");
    if (!text)
      return std::nullopt;
    // Copied before the erase, which destroys the member that `text` points to.
    json::string out = text->as_string();
    from.erase("description");
    return out;
  };
  if (auto out = take(object))
    return out;
  // The search ends at the first reference: if that one has no description the result is empty,
  // even if a later alternative has one.
  if (auto* one_of = object.if_contains("oneOf"))
    for (json::value& member : one_of->as_array())
      if (member.as_object().contains("$ref"))
        return take(member.as_object());
  return std::nullopt;
}

// Finds the list definition of a record by the record's plain name, in the catalog first and then
// among the agent store's lists, so the catalog wins if both know a name. nullptr means that no
// list is known for the record, and describe_record then adds no capabilities.
const objects::ListDefinition* listing_of(std::string_view record) {
  using namespace objects;
  // The catalog is written out by hand. A new list definition has to be added here, or the members
  // of its record are described without their list capabilities.
  static const ListDefinition* const catalog[] = {&kelvane_list_definition,
                                                  &transaction_list_definition,
                                                  &execution_list_definition,
                                                  &worker_list_definition,
                                                  &project_list_definition,
                                                  &collection_list_definition,
                                                  &user_list_definition,
                                                  &user_role_list_definition,
                                                  &group_list_definition,
                                                  &role_list_definition,
                                                  &permission_list_definition,
                                                  &function_list_definition,
                                                  &function_version_list_definition,
                                                  &function_patch_list_definition,
                                                  &table_list_definition,
                                                  &table_data_version_list_definition,
                                                  &function_run_list_definition};
  // A definition names its record by its type path; the schema by the last part of it.
  auto named = [&](const ListDefinition& d) {
    const std::string_view path = d.record;
    // For "a::b::Role" the last separator is at 4 and the text from 6 on is "Role". A path without
    // a separator is compared whole. Since only the last part counts, two records with the same
    // last part are not told apart, and the first one found is used.
    const auto cut = path.rfind("::");
    return (cut == std::string_view::npos ? path : path.substr(cut + 2)) == record;
  };
  for (const ListDefinition* d : catalog)
    if (named(*d))
      return d;
  using qz::aiagent::AgentList;
  // Written out as well, so a new value of AgentList takes part only once it is added to this
  // list.
  for (AgentList list : {AgentList::Thread, AgentList::Message, AgentList::SessionItem, AgentList::SkillEvent,
                         AgentList::SubagentHistory, AgentList::ConnMeta, AgentList::Registry, AgentList::Embedding})
    if (const ListDefinition& d = qz::aiagent::list_definition(list); named(d))
      return &d;
  return nullptr;
}

// Gives the members of a listed record their capability words as description, found by the list
// field's name. A field is passed over when the schema has no member of its name, when it is not
// announced or when it yields no words, so an empty description is never written.
void describe_capabilities(json::object& record, const objects::ListDefinition& listing) {
  auto* properties = record.if_contains("properties");
  if (!properties)
    return;
  for (const objects::ListField& field : listing.fields)
    if (auto* property = properties->as_object().if_contains(field.name); property && field.announced)
      if (std::string words = objects::capability_words(field); !words.empty())
        describe_schema(*property, words);
}

// With no `type` this admits any value and only names null as the default. nullable recognizes
// such a schema and returns it unchanged.
json::object unit_schema() { return json::object{{"default", nullptr}}; }

// `items` is the schema of one element. Only list_params, len and data are required, so a client
// must expect each of the four paging members to be absent as well as null.
json::object list_response_schema(json::value items) {
  json::object properties{
      {"list_params", schema_ref("ListParams", "The list parameters of the request.")},
      {"len", json::object{{"type", "integer"}, {"minimum", 0}, {"description", "The length of the result list."}}},
      {"data",
       json::object{{"type", "array"}, {"description", "The data of the result list."}, {"items", std::move(items)}}},
      {"previous", json::object{{"type", json::array{"string", "null"}}}},
      {"previous_pagination_id", json::object{{"type", json::array{"string", "null"}}}},
      {"next", json::object{{"type", json::array{"string", "null"}}}},
      {"next_pagination_id", json::object{{"type", json::array{"string", "null"}}}}};
  return json::object{{"type", "object"},
                      {"description", "Response for list operations.\n\nBesides the data, it includes the "
                                      "[`ListParams`] used for the list operation,\nthe offset and length of the "
                                      "result and a flag indicating if there are more results or not."},
                      {"properties", std::move(properties)},
                      {"required", json::array{"list_params", "len", "data"}}};
}

// name_carried_records depends on this form: it reaches for `data` under `properties`, so the
// member cannot be renamed here alone. The context refers to ReqCtx, which register_shared puts
// into the components.
json::object ctx_response_schema(json::value data) {
  json::object properties{{"version", json::object{{"type", "string"}, {"description", "Version of the API."}}},
                          {"context", schema_ref("ReqCtx", "The context of the response.")},
                          {"data", std::move(data)}};
  return json::object{{"type", "object"},
                      {"description", "Response in given Context."},
                      {"properties", std::move(properties)},
                      {"required", json::array{"version", "context", "data"}}};
}

// Adds null to what a schema admits, in the way its form allows. {"type":"string"} becomes
// {"type":["string","null"]}, while a $ref to X becomes a oneOf of {"type":"null"} and that $ref.
// The branches go from the special to the general, so their order matters.
json::value nullable(json::value schema) {
  // Any value admits null already: a one-of of both would match null twice, and so refuse it.
  if (auto* object = schema.if_object(); object && !object->contains("type") && !object->contains("$ref") &&
                                         !object->contains("oneOf") && !object->contains("enum"))
    return schema;
  if (auto* object = schema.if_object(); object && !object->contains("$ref")) {
    if (auto* type = object->if_contains("type"); type && type->is_string()) {
      // A copy, because the assignment below overwrites the string that `type` points to.
      json::string single = type->as_string();
      *type = json::array{single, "null"};
      return schema;
    }
    // A list of types takes null among them: beside it in a one-of, null would match twice.
    if (auto* types = object->if_contains("type"); types && types->is_array()) {
      json::array& list = types->as_array();
      // A list that already names null stays as it is, so a second call on the result of the
      // branch above changes nothing.
      if (std::find(list.begin(), list.end(), json::value("null")) == list.end())
        list.emplace_back("null");
      return schema;
    }
  }
  // Left for references, for a oneOf or an enum without a type, and for a schema that is not an
  // object. describe_schema and take_description know this form and look for the reference inside
  // it.
  return json::object{{"oneOf", json::array{json::object{{"type", "null"}}, std::move(schema)}}};
}

// Used twice: register_shared stores it as the component ListParams, and list_query_parameters
// makes the query parameters from its properties. A member added here therefore appears in both,
// and none is required.
json::object list_params_schema() {
  json::object properties{
      {"len", json::object{{"type", "integer"},
                           {"minimum", 0},
                           {"description", "The desired length for the result list (for now, default is 50)."}}},
      {"filter", json::object{{"type", "array"},
                              {"items", json::object{{"type", "string"}}},
                              {"description", "The filter to apply when creating the result list."}}},
      {"order_by", nullable_text("The sort order of the result list.")},
      {"previous", nullable_text("The previous value for pagination.")},
      {"next", nullable_text("The next value for pagination.")},
      {"pagination_id", nullable_text("The natural ID of the entity used in pagination.")}};
  return json::object{
      {"type", "object"},
      {"description", "List parameters for list operations defining filtering, sorting and pagination."},
      {"properties", std::move(properties)}};
}

json::array list_query_parameters() {
  json::array out;
  const json::object params = list_params_schema();
  // Boost.JSON objects keep the order of insertion, so the parameters come in the order in which
  // list_params_schema writes them.
  for (const auto& [name, schema] : params.at("properties").as_object()) {
    // A copy that can be changed: the description is taken out of the schema and put on the
    // parameter. Each property must have one, since operator[] would otherwise add a null that
    // then stands as the parameter's description.
    json::object s = schema.as_object();
    json::value description = s["description"];
    s.erase("description");
    out.push_back(json::object{
        {"name", name}, {"in", "query"}, {"required", false}, {"description", description}, {"schema", s}});
  }
  return out;
}

namespace {

// The context of an answer: its errors, warnings and notifications.
json::object req_ctx_schema() {
  // The three lists share this one schema, which refers to Message by name; req_ctx_schemas
  // registers Message together with this record.
  json::object messages{{"type", "array"}, {"items", schema_ref("Message")}};
  return json::object{
      {"type", "object"},
      {"properties", json::object{{"errors", messages}, {"warnings", messages}, {"notifications", messages}}},
      {"required", json::array{"errors", "warnings", "notifications"}}};
}

// ErrorStatus: the error answer's body.
json::object error_status_schema() { return schema_ref("ErrorResponse"); }

// The one security requirement of an operation: the scheme, no scopes.
json::object token_security(std::string_view scheme) { return json::object{{scheme, json::array{}}}; }

} // namespace

// ReqCtx and the Message its three lists hold.
void req_ctx_schemas(Components& components) {
  // This schema only refers to Message, so schema_of is called right after it for the component it
  // registers, and the schema it returns is dropped.
  components["ReqCtx"] = req_ctx_schema();
  (void)schema_of<records::Message>(components);
}

void register_shared(Components& components) {
  // The presence of ReqCtx stands for the whole set, so operation_frame and document can both call
  // this and only the first call on a Components does the work. ReqCtx must therefore not be
  // registered by other means before the rest is in place.
  if (components.contains("ReqCtx"))
    return;
  req_ctx_schemas(components);
  components["ListParams"] = list_params_schema();
  // Only the code is certain: the body of an error leaves out a description it lacks.
  components["ErrorResponse"] = json::object{
      {"type", "object"},
      {"description", "Generic API Server Error response."},
      {"properties", json::object{{"code", json::object{{"type", "string"}}},
                                  {"error", json::object{{"type", json::array{"string", "null"}}}},
                                  {"error_description", json::object{{"type", json::array{"string", "null"}}}}}},
      {"required", json::array{"code"}}};
  // A component that is nothing but a reference to ErrorResponse, so both names lead to the same
  // body and only one schema has to be kept up to date.
  components["ErrorStatus"] = error_status_schema();
}

// OpenAPI has no greedy path segment, so the star is dropped: "/resources/{*path}" becomes
// "/resources/{path}". Each search starts again at the brace just handled, which no longer matches
// once its star is gone.
std::string description_path(std::string_view path_template) {
  std::string out(path_template);
  for (std::size_t at = out.find("{*"); at != std::string::npos; at = out.find("{*", at))
    out.erase(at + 1, 1);
  return out;
}

// Returns the names in the order of the path, and a name that occurs twice is returned twice. In
// "/workers/{worker}/logs" the braces are at 9 and 16, so the name is the 6 characters from 10 on,
// "worker".
std::vector<std::string> template_parameters(std::string_view path_template) {
  std::vector<std::string> out;
  for (std::size_t open = path_template.find('{'); open != std::string_view::npos;
       open = path_template.find('{', open + 1)) {
    auto close = path_template.find('}', open);
    // A brace that is never closed ends the search, and the names found before it are kept.
    if (close == std::string_view::npos)
      break;
    std::string_view name = path_template.substr(open + 1, close - open - 1);
    // The star goes here too, so that the name is the same as the one description_path leaves in
    // the path; a client matches the two by name.
    if (name.starts_with('*'))
      name.remove_prefix(1);
    out.emplace_back(name);
  }
  return out;
}

// The first step of an operation: it sees to the shared components that the answers refer to and
// sets the members that do not depend on parameters, body or responses. finish_operation adds
// those later to the object returned here.
json::object operation_frame(const Operation& op, bool needs_token, Components& components) {
  register_shared(components);
  json::object operation;
  // An empty tag or summary is left out altogether instead of being written as an empty text; the
  // operation's id is always written.
  if (!op.tag.empty())
    operation["tags"] = json::array{json::string(op.tag)};
  if (!op.summary.empty())
    operation["summary"] = op.summary;
  operation["operationId"] = op.id;
  // The empty array says outright that no token is needed, which OpenAPI distinguishes from
  // leaving the member out. "Token" has to be the name under which document defines the scheme.
  operation["security"] = needs_token ? json::array{token_security("Token")} : json::array{};
  return operation;
}

// Each pair is a media type and its schema. A null schema gives an empty object, which names the
// media type and says nothing of its form, and an empty list leaves `content` out, for an answer
// without a described body.
json::object answer(std::string_view description, const std::vector<std::pair<std::string, json::value>>& content) {
  json::object out{{"description", description}};
  if (!content.empty()) {
    json::object media;
    for (const auto& [type, schema] : content)
      media[type] = schema.is_null() ? json::object{} : json::object{{"schema", schema}};
    out["content"] = std::move(media);
  }
  return out;
}

// Offers two forms of the same answer, so a client has to look at the content type before it reads
// the body as JSON.
json::object error_response() {
  return answer(error_description,
                {{"application/json", schema_ref("ErrorResponse")}, {"text/plain", json::object{{"type", "string"}}}});
}

// Registers the form in which an answer is named by its status: for a creation that carries Foo in
// the envelope CtxResponse_Foo, the component CreateStatus_Foo is a oneOf with a single
// alternative, an object whose required key CREATED refers to CtxResponse_Foo. The other kinds use
// the key OK.
void register_status_wrapper(Components& components, Responder kind, std::string_view carried,
                             std::string_view envelope) {
  std::string_view wrapper;
  switch (kind) {
  case Responder::Get: wrapper = "GetStatus_"; break;
  case Responder::List: wrapper = "ListStatus_"; break;
  case Responder::Create: wrapper = "CreateStatus_"; break;
  case Responder::Update: wrapper = "UpdateStatus_"; break;
  case Responder::Delete: wrapper = "DeleteStatus_"; break;
  // A raw answer has no envelope to wrap, so nothing is registered here; register_raw_status
  // writes the wrapper for an answer of that sort.
  case Responder::Raw: return;
  }
  const std::string_view variant = kind == Responder::Create ? "CREATED" : "OK";
  json::object properties;
  properties[variant] = schema_ref(envelope);
  components[std::string(wrapper) + std::string(carried)] =
      json::object{{"oneOf", json::array{json::object{{"type", "object"},
                                                      {"required", json::array{json::string(variant)}},
                                                      {"properties", std::move(properties)}}}}};
}

// `schema` is the name of a component, not JSON text. It is referred to directly, with no envelope
// between, and the key is always OK.
void register_raw_status(Components& components, std::string_view carried, std::string_view schema) {
  json::object properties{{"OK", schema_ref(schema)}};
  components["RawStatus_" + std::string(carried)] = json::object{
      {"oneOf", json::array{json::object{
                    {"type", "object"}, {"required", json::array{"OK"}}, {"properties", std::move(properties)}}}}};
}

// Several kinds share a schema: a 16-bit integer is described as int32 and a float as double, so
// the document does not give the narrower range. Kinds not listed are described as strings, so a
// new numeric kind needs a case of its own.
json::object sql_kind_schema(objects::SqlKind kind) {
  switch (kind) {
  case objects::SqlKind::Bool: return json::object{{"type", "boolean"}};
  case objects::SqlKind::Int16:
  case objects::SqlKind::Int32: return json::object{{"type", "integer"}, {"format", "int32"}};
  case objects::SqlKind::Int64: return json::object{{"type", "integer"}, {"format", "int64"}};
  case objects::SqlKind::Float:
  case objects::SqlKind::Double: return json::object{{"type", "number"}, {"format", "double"}};
  default: return json::object{{"type", "string"}};
  }
}

// Appends without looking for names already there, so it is to be called once per operation;
// finish_operation copies the query parameters into the document as they are.
void add_list_query(Describing& d) {
  for (auto& p : list_query_parameters())
    d.query.push_back(p);
}

// A null schema gives an empty media object, as in answer. The body is replaced as a whole, so an
// operation describes one body with one media type, and that body is always required.
void set_body(Describing& d, std::string_view media_type, json::value schema) {
  json::object content;
  content[media_type] = schema.is_null() ? json::object{} : json::object{{"schema", std::move(schema)}};
  d.body = json::object{{"required", true}, {"content", std::move(content)}};
}

// The success answer of a status wrapper, "200" (or "201" for a creation) with its envelope: for the
// unit type these are ok_unit_response and created_unit_response, for PayloadRead
// ok_payload_read_response.
void add_enveloped(Describing& d, Responder kind, std::string_view envelope, std::string_view carried) {
  // Without the name of what is carried there is nothing to name a wrapper after, so that step is
  // left out; the answer with its envelope is added either way.
  if (!carried.empty())
    register_status_wrapper(d.components, kind, carried, envelope);
  // Keyed by the status, so a second answer with the same status would replace the first. The
  // description is "OK" for a creation too.
  d.responses[std::to_string(success_status(kind))] = answer("OK", {{"application/json", schema_ref(envelope)}});
}

namespace io {
// Bytes have no schema. The body is taken as it is whatever its label says; the media type given is
// the one a client sends.
void Bytes::describe(Describing& d) const {
  // Stays null unless a component is named, and set_body then describes the media type without a
  // schema. With a component, the byte array is registered under that name, with the description
  // if there is one, and the body refers to it.
  json::value schema = nullptr;
  if (!component.empty()) {
    json::object bytes = byte_array();
    if (!description.empty())
      bytes["description"] = description;
    d.components[std::string(component)] = std::move(bytes);
    schema = schema_ref(component);
  }
  set_body(d, media_type, std::move(schema));
}
// Bytes are not JSON: the answer names no schema, and the byte array is the component `Data`.
void File::describe(Describing& d) const {
  // Without media types the answer has no content, and then the byte array is not registered
  // either.
  if (!media_types.empty())
    d.components["Data"] = byte_array();
  // Each type is paired with null, which answer turns into an empty media object, so the client
  // learns the content type and nothing of the bytes' form.
  std::vector<std::pair<std::string, json::value>> content;
  for (std::string_view type : media_types)
    content.emplace_back(std::string(type), nullptr);
  d.responses[status] = answer(description, content);
}
// Describes a header the client may leave out. The headers are kept apart from the query
// parameters because finish_operation lists them after those.
void Header::describe(Describing& d) const {
  d.headers.push_back(json::object{{"name", name},
                                   {"in", "header"},
                                   {"required", false},
                                   {"description", description},
                                   {"schema", json::object{{"type", "string"}}}});
}
} // namespace io

// The last step: it adds parameters, body and responses to the object that operation_frame began.
// The query, headers, body and responses are moved out of `d`, so a Describing serves one
// operation and must not be read afterwards. The path is the route's own template, without the
// /api/v1 prefix.
json::object finish_operation(json::object operation, Describing& d, std::string_view path) {
  json::array parameters;
  for (const std::string& name : template_parameters(path)) {
    // What a name gets if the path record does not describe it, so a parameter of the template is
    // never missing from the operation. Path parameters are always marked required, as OpenAPI
    // demands.
    json::value schema = json::object{{"type", "string"}};
    if (auto* p = d.path_properties.if_contains(name))
      schema = *p;
    json::object parameter{{"name", name}, {"in", "path"}, {"required", true}};
    // `schema` is a copy, so taking the description out of it leaves the path record's properties
    // in `d` as they were.
    if (auto description = take_description(schema))
      parameter["description"] = std::move(*description);
    // The project of a project's route is the shared text parameter; the projects' own routes and
    // the agent store's connection read name it by the type their path record gives.
    if (name == "project" && path != "/projects/{project}" && !path.starts_with("/ai-agent/")) {
      // Placed after the lookup and the taking of the description, so that both the schema and the
      // text here replace what the path record gave. Earlier in the loop they would be overwritten
      // by it.
      schema = json::object{{"type", "string"}};
      parameter["description"] = "Project name or id";
    }
    parameter["schema"] = std::move(schema);
    parameters.push_back(std::move(parameter));
  }
  for (auto& p : d.query)
    parameters.push_back(std::move(p));
  for (auto& p : d.headers)
    parameters.push_back(std::move(p));
  // With no parameters the member is left out instead of being written as an empty array.
  if (!parameters.empty())
    operation["parameters"] = std::move(parameters);
  if (d.body)
    operation["requestBody"] = std::move(*d.body);
  json::object responses = std::move(d.responses);
  // Set after the operation's own responses have been moved in, so each operation has this one as
  // its `default`, even if it brought another under that key.
  responses["default"] = error_response();
  operation["responses"] = std::move(responses);
  return operation;
}

// Returns the component names that stand for different schemas within one document, each as
// "public: Foo". An empty result means that document can merge the components in any order with
// the same outcome.
std::vector<std::string> conflicting_schemas(const std::vector<DescribedOperation>& operations) {
  // The pointers lead into the components of `operations`, so no schema is copied for the
  // comparison; they are not used beyond this call. The outer key keeps the documents apart, since
  // a name may mean something else in another document.
  std::map<std::string, std::map<std::string, const json::value*>> seen; // per document
  std::set<std::string> out;
  for (const DescribedOperation& op : operations)
    for (const auto& [name, schema] : op.components) {
      // emplace keeps the first schema of a name, and later ones are compared with that one. If
      // the first two agree and a third differs, the third is the one that reports the name.
      auto [at, fresh] = seen[std::string(document_of(op))].emplace(name, &schema);
      if (!fresh && *at->second != schema)
        out.insert(std::string(document_of(op)) + ": " + name);
    }
  // The set has sorted the names and dropped repetitions, so the result does not depend on how
  // many operations disagree.
  return {out.begin(), out.end()};
}

namespace {
// The agent store's own document: its info block and the schemas its operations (and the proxy's)
// answer with and take.
std::string agent_store_openapi(const std::vector<const DescribedOperation*>& operations) {
  return document(operations, true, false);
}
} // namespace

// The groups hold pointers to the elements of `operations`, so nothing is copied and the vector
// must stay unchanged until the texts are written. All three documents are returned even if a
// group is empty; such a document has no paths but still has the shared components.
std::vector<std::pair<std::string, std::string>> documents(const std::vector<DescribedOperation>& operations) {
  std::vector<const DescribedOperation*> pub, internal, agent;
  for (const DescribedOperation& op : operations) {
    // Any name other than internal and agent goes to the public group, so a further document needs
    // a branch below as well as a case in document_of.
    const std::string_view name = document_of(op);
    (name == "internal" ? internal : name == "agent" ? agent : pub).push_back(&op);
  }
  return {{"public", document(pub, false, false)},
          {"internal", document(internal, false, true)},
          {"agent", agent_store_openapi(agent)}};
}

} // namespace qx::apiserver::openapi
