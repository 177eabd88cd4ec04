// What the route binder cannot read from the records' types: the plain-text path parameters, the
// body members that take the clock's time when absent (a time, never null), the opaque documents
// (objects) and the description of the message body.
#include <boost/json/value.hpp>

#include "routes/families.hpp"

namespace qz::aiagent::routes {

namespace {

namespace json = boost::json;
namespace openapi = qx::apiserver::openapi;

constexpr std::string_view message_insert_description =
    "Insert body for one message. `title` is the candidate thread title (derived\n"
    "from the first user message client-side); the server applies it only when\n"
    "the thread has none yet.";

// Matches exact component names; a schema under another name is left unchanged.
bool is_store_body(std::string_view name) {
  return name == "ThreadUpsert" || name == "MessageInsert" || name == "SessionAddItems" || name == "TranscriptSubmit" ||
         name == "SubagentUpsert";
}

// Edits the schema in place, choosing by a property's shape before its key. For MessageInsert, a
// nullable AtTime ts becomes a plain AtTime reference, an empty payload schema becomes an object,
// and title matches no branch and stays.
void describe_body(std::string_view name, json::object& schema) {
  const json::value clock_time = openapi::nullable(openapi::schema_ref("AtTime"));
  if (auto* properties = schema.if_contains("properties"); properties && properties->is_object()) {
    for (auto& [key, property] : properties->as_object()) {
      // Whole JSON values are compared, so a property carrying an extra key does not match.
      if (property == clock_time)
        property = openapi::schema_ref("AtTime");
      else if (property == json::object{})
        property = json::object{{"type", "object"}};
      else if (key == "items")
        property = json::object{{"type", "array"}, {"items", json::object{{"type", "object"}}}};
    }
  }
  if (name == "MessageInsert")
    schema["description"] = message_insert_description;
}

} // namespace

// A second run changes nothing more, because the rewritten schemas no longer match or are set to
// the same value.
void complete_descriptions(std::vector<qx::apiserver::DescribedOperation>& described) {
  for (qx::apiserver::DescribedOperation& op : described) {
    if (!op.path.starts_with("/ai-agent/store/"))
      continue;
    if (auto* parameters = op.operation.if_contains("parameters"); parameters && parameters->is_array())
      for (json::value& parameter : parameters->as_array()) {
        // Expects each parameter to be an object with a name; as_object and at throw otherwise.
        const json::value& name = parameter.as_object().at("name");
        // Replaces the whole schema, dropping constraints it held, and goes by name without
        // checking where the parameter is located.
        if (name == "thread_id" || name == "session_id")
          parameter.as_object()["schema"] = json::object{{"type", "string"}};
      }
    for (auto& [name, schema] : op.components)
      if (is_store_body(name) && schema.is_object())
        describe_body(name, schema.as_object());
  }
}

} // namespace qz::aiagent::routes
