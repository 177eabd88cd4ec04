#include "qx/apiserver/openapi.hpp"

#include <set>

#include <boost/json/serialize.hpp>

namespace qx::apiserver::openapi {

namespace {

constexpr std::string_view error_description =
    "Error response. Any HTTP error status may be returned; the `code` field identifies the specific error.";

json::object text(std::string_view description) {
  return json::object{{"type", "string"}, {"description", description}};
}
json::object nullable_text(std::string_view description) {
  return json::object{{"type", json::array{"string", "null"}}, {"description", description}};
}

json::object info(bool agent) {
  json::object license{{"name", "Apache 2.0"}, {"identifier", "Apache 2.0"}};
  json::object contact{{"name", "Quorilex maintainers"}, {"email", "maintainers@quorilex.invalid"}};
  return json::object{{"title", agent ? "qz-apiserver" : "qx-apiserver"},
                      {"version", "2.0.2"},
                      {"description", agent ? "Quorilex Apiserver AI agent store" : "Quorilex Apiserver"},
                      {"license", std::move(license)},
                      {"contact", std::move(contact)}};
}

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
  if (op.internal)
    return "internal";
  return op.path.starts_with("/ai-agent/") ? "agent" : "public";
}

// The server a document's paths are under: the default address of its listener.
json::array servers(bool internal) {
  return json::array{json::object{
      {"url", internal ? "http://localhost:2458" : "http://localhost:2457"},
      {"description", internal ? "The internal server at its default address" : "The server at its default address"}}};
}

std::string document(const std::vector<const DescribedOperation*>& operations, bool agent, bool internal) {
  Components components;
  register_shared(components);
  json::object paths;
  for (const DescribedOperation* op : operations) {
    json::value& item = paths["/api/v1" + description_path(op->path)];
    if (!item.is_object())
      item = json::object{};
    item.as_object()[method_key(op->method)] = op->operation;
    for (const auto& [name, schema] : op->components)
      components[name] = schema;
  }
  json::object schemas;
  for (auto& [name, schema] : components)
    schemas[name] = schema;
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

json::object schema_ref(std::string_view name) {
  return json::object{{"$ref", "#/components/schemas/" + std::string(name)}};
}

json::value nullable(json::value schema) {
  if (auto* object = schema.if_object(); object && !object->contains("$ref")) {
    if (auto* type = object->if_contains("type"); type && type->is_string()) {
      json::string single = type->as_string();
      *type = json::array{single, "null"};
      return schema;
    }
  }
  return json::object{{"oneOf", json::array{json::object{{"type", "null"}}, std::move(schema)}}};
}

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
  for (const auto& [name, schema] : params.at("properties").as_object()) {
    json::object s = schema.as_object();
    json::value description = s["description"];
    s.erase("description");
    out.push_back(json::object{
        {"name", name}, {"in", "query"}, {"required", false}, {"description", description}, {"schema", s}});
  }
  return out;
}

void register_shared(Components& components) {
  if (components.contains("ReqCtx"))
    return;
  json::object messages{{"type", "array"}, {"items", schema_ref("Message")}};
  components["ReqCtx"] = json::object{
      {"type", "object"},
      {"properties", json::object{{"errors", messages}, {"warnings", messages}, {"notifications", messages}}},
      {"required", json::array{"errors", "warnings", "notifications"}}};
  (void)schema_of<records::Message>(components);
  components["ListParams"] = list_params_schema();
  components["ErrorResponse"] =
      json::object{{"type", "object"},
                   {"properties", json::object{{"code", text("The code of the specific error.")},
                                               {"error", text("The kind of the error.")},
                                               {"error_description", text("What went wrong.")}}},
                   {"required", json::array{"code", "error", "error_description"}}};
  components["ErrorStatus"] = schema_ref("ErrorResponse");
}

std::string description_path(std::string_view path_template) {
  std::string out(path_template);
  for (std::size_t at = out.find("{*"); at != std::string::npos; at = out.find("{*", at))
    out.erase(at + 1, 1);
  return out;
}

std::vector<std::string> template_parameters(std::string_view path_template) {
  std::vector<std::string> out;
  for (std::size_t open = path_template.find('{'); open != std::string_view::npos;
       open = path_template.find('{', open + 1)) {
    auto close = path_template.find('}', open);
    if (close == std::string_view::npos)
      break;
    std::string_view name = path_template.substr(open + 1, close - open - 1);
    if (name.starts_with('*'))
      name.remove_prefix(1);
    out.emplace_back(name);
  }
  return out;
}

json::object operation_frame(const Operation& op, bool needs_token, Components& components) {
  register_shared(components);
  json::object operation;
  if (!op.tag.empty())
    operation["tags"] = json::array{json::string(op.tag)};
  if (!op.summary.empty())
    operation["summary"] = op.summary;
  operation["operationId"] = op.id;
  operation["security"] = needs_token ? json::array{json::object{{"Token", json::array{}}}} : json::array{};
  return operation;
}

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

json::object error_answer() {
  return answer(error_description,
                {{"application/json", schema_ref("ErrorResponse")}, {"text/plain", json::object{{"type", "string"}}}});
}

void register_status_wrapper(Components& components, Responder kind, std::string_view carried,
                             std::string_view envelope) {
  std::string_view wrapper;
  switch (kind) {
  case Responder::Get: wrapper = "GetStatus_"; break;
  case Responder::List: wrapper = "ListStatus_"; break;
  case Responder::Create: wrapper = "CreateStatus_"; break;
  case Responder::Update: wrapper = "UpdateStatus_"; break;
  case Responder::Delete: wrapper = "DeleteStatus_"; break;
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

void add_list_query(Describing& d) {
  for (auto& p : list_query_parameters())
    d.query.push_back(p);
}

void set_body(Describing& d, std::string_view media_type, json::value schema) {
  json::object content;
  content[media_type] = schema.is_null() ? json::object{} : json::object{{"schema", std::move(schema)}};
  d.body = json::object{{"required", true}, {"content", std::move(content)}};
}

void add_enveloped(Describing& d, Responder kind, std::string_view envelope, std::string_view carried) {
  if (!carried.empty())
    register_status_wrapper(d.components, kind, carried, envelope);
  d.responses[std::to_string(success_status(kind))] = answer("OK", {{"application/json", schema_ref(envelope)}});
}

namespace io {
// Bytes have no schema. The body is taken as it is whatever its label says: the media type given is
// what a client sends, any other is taken the same.
void Bytes::describe(Describing& d) const {
  set_body(d, media_type, nullptr);
  d.body->at("content").as_object()["*/*"] = json::object{};
}
void File::describe(Describing& d) const {
  std::vector<std::pair<std::string, json::value>> content;
  for (std::string_view type : media_types)
    content.emplace_back(std::string(type), nullptr);
  d.responses[status] = answer(description, content);
}
void Header::describe(Describing& d) const {
  d.headers.push_back(json::object{{"name", name},
                                   {"in", "header"},
                                   {"required", false},
                                   {"description", description},
                                   {"schema", json::object{{"type", "string"}}}});
}
} // namespace io

json::object finish_operation(json::object operation, Describing& d, std::string_view path) {
  json::array parameters;
  for (const std::string& name : template_parameters(path)) {
    json::value schema = json::object{{"type", "string"}};
    if (auto* p = d.path_properties.if_contains(name))
      schema = *p;
    json::object parameter{{"name", name}, {"in", "path"}, {"required", true}, {"schema", std::move(schema)}};
    if (name == "project")
      parameter["description"] = "Project name or id";
    parameters.push_back(std::move(parameter));
  }
  for (auto& p : d.query)
    parameters.push_back(std::move(p));
  for (auto& p : d.headers)
    parameters.push_back(std::move(p));
  if (!parameters.empty())
    operation["parameters"] = std::move(parameters);
  if (d.body)
    operation["requestBody"] = std::move(*d.body);
  json::object responses = std::move(d.responses);
  responses["default"] = error_answer();
  operation["responses"] = std::move(responses);
  return operation;
}

std::vector<std::string> conflicting_schemas(const std::vector<DescribedOperation>& operations) {
  std::map<std::string, std::map<std::string, const json::value*>> seen; // per document
  std::set<std::string> out;
  for (const DescribedOperation& op : operations)
    for (const auto& [name, schema] : op.components) {
      auto [at, fresh] = seen[std::string(document_of(op))].emplace(name, &schema);
      if (!fresh && *at->second != schema)
        out.insert(std::string(document_of(op)) + ": " + name);
    }
  return {out.begin(), out.end()};
}

std::vector<std::pair<std::string, std::string>> documents(const std::vector<DescribedOperation>& operations) {
  std::vector<const DescribedOperation*> pub, internal, agent;
  for (const DescribedOperation& op : operations) {
    const std::string_view name = document_of(op);
    (name == "internal" ? internal : name == "agent" ? agent : pub).push_back(&op);
  }
  return {{"public", document(pub, false, false)},
          {"internal", document(internal, false, true)},
          {"agent", document(agent, true, false)}};
}

} // namespace qx::apiserver::openapi
