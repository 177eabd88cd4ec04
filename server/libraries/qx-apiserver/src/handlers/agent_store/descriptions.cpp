// What the route binder cannot read from the records' types: the plain-text path parameters, the
// body members that take the clock's time when absent (a time, never null), the opaque documents
// (any JSON value), the bodies' descriptions and the query of the embeddings delete.
#include <optional>

#include <boost/json/value.hpp>

#include "handlers/agent_store/families.hpp"

namespace qz::aiagent::routes {

namespace {

namespace json = boost::json;
namespace openapi = qx::apiserver::openapi;

constexpr std::string_view message_insert_description =
    "Insert body for one message. `title` is the candidate thread title (derived\n"
    "from the first user message client-side); the server applies it only when\n"
    "the thread has none yet.";
constexpr std::string_view doc_upsert_description =
    "Upsert body for the simple `conn_name -> payload` connection-metadata\n"
    "documents. `updated_on` is stamped server-side from the request time \u2014 never\n"
    "taken from the client. `needs_embedding` is optional: `None` (absent) leaves\n"
    "the stored value untouched, so a payload-only merge-patch does not reset it;\n"
    "`Some(_)` sets the flag.";
constexpr std::string_view enrichment_description =
    "Upsert body for a connection's full enrichment, written atomically (one\n"
    "transaction). Unlike `DocUpsert` (a single-field merge-patch), this carries\n"
    "the whole enrichment trio so `enrich()` persists it in a single call.\n"
    "`entities` is required; `classification`/`index_doc` are `None` \u2192 the key\n"
    "is cleared (a re-enrich that produced neither must not leave a stale one).\n"
    "`connection_id`/`project_id` are the denormalized identity the agent stamps\n"
    "from the connection's collection (required \u2014 the enrichment write is the row\n"
    "creator). `name` and `_schema_version` are stamped server-side; `updated_on`\n"
    "too (the server uses the request time, never a client value).";
constexpr std::string_view needs_embedding_description =
    "Re-embed queue flag. A content writer sets it `true` to enqueue the doc\n"
    "for the janitor; the janitor re-upserts with `false` to clear it.";
constexpr std::string_view registry_upsert_description =
    "Upsert body for one content-registry entry (keys come from the path).\n"
    "`payload` is the content doc as a JSON object; `tombstone` marks a custom row\n"
    "that hides a baseline. Embedding vectors go through the embeddings endpoint.";
constexpr std::string_view embedding_upsert_description =
    "Upsert body for one embedding row (doc keys come from the path; `embed_model`\n"
    "completes the key here since it contains `/`). `vector` is base64 LE-float32\n"
    "text; `dim` its dimensionality; `content_hash` the sha256 of the content.\n\n"
    "`updated_on` is NOT accepted here \u2014 the server stamps it from the request\n"
    "time so the sidecar's `updated_on > watermark` polling reads one authoritative\n"
    "clock.";

json::object type(std::string_view name) { return json::object{{"type", name}}; }
json::object int64() { return json::object{{"type", "integer"}, {"format", "int64"}}; }

struct BodyText {
  std::string_view body;
  std::string_view description;
};
constexpr BodyText body_texts[] = {
    {"ThreadUpsert", {}},
    {"MessageInsert", message_insert_description},
    {"SessionAddItems", {}},
    {"SkillEventInsert", {}},
    {"TranscriptSubmit", {}},
    {"SubagentUpsert", {}},
    {"DocUpsert", doc_upsert_description},
    {"ConnEnrichmentUpsert", enrichment_description},
    {"RegistryUpsert", registry_upsert_description},
    {"EmbeddingUpsert", embedding_upsert_description},
};

const BodyText* store_body(std::string_view name) {
  for (const BodyText& b : body_texts)
    if (b.body == name)
      return &b;
  return nullptr;
}

// A member's schema where its type says less or otherwise than the description gives it.
std::optional<json::value> member_schema(std::string_view body, std::string_view key, const json::value& current) {
  const json::value clock_time = openapi::nullable(openapi::schema_ref("AtTime"));
  if (current == clock_time)
    return openapi::schema_ref("AtTime");
  if (body == "SkillEventInsert" && key == "id")
    return openapi::schema_ref("SkillId");
  if (body == "SkillEventInsert" && key == "category")
    return json::object{{"type", json::array{"string", "null"}}};
  if (body == "ConnEnrichmentUpsert" && key == "schema_version")
    return int64();
  if (body == "RegistryUpsert" && key == "tombstone")
    return type("boolean");
  if (body == "RegistryUpsert" && key == "needs_embedding")
    return json::object{{"type", "boolean"}, {"description", needs_embedding_description}};
  if (body == "EmbeddingUpsert")
    return key == "dim" ? int64() : type("string");
  // The opaque documents (payloads, items) are any JSON value, as the store takes them.
  return std::nullopt;
}

void describe_body(const BodyText& text, json::object& schema) {
  if (auto* properties = schema.if_contains("properties"); properties && properties->is_object())
    for (auto& [key, property] : properties->as_object())
      if (auto replaced = member_schema(text.body, key, property))
        property = std::move(*replaced);
  if (text.body == "EmbeddingUpsert")
    schema.erase("required");
  if (!text.description.empty())
    schema["description"] = text.description;
}

} // namespace

void complete_descriptions(std::vector<qx::apiserver::DescribedOperation>& described) {
  for (qx::apiserver::DescribedOperation& op : described) {
    if (!op.path.starts_with("/ai-agent/store/"))
      continue;
    if (auto* parameters = op.operation.if_contains("parameters"); parameters && parameters->is_array())
      for (json::value& parameter : parameters->as_array()) {
        const json::value& name = parameter.as_object().at("name");
        if (name == "thread_id" || name == "session_id")
          parameter.as_object()["schema"] = json::object{{"type", "string"}};
      }
    for (auto& [name, schema] : op.components)
      if (const BodyText* text = store_body(name); text && schema.is_object())
        describe_body(*text, schema.as_object());
  }
}

} // namespace qz::aiagent::routes
