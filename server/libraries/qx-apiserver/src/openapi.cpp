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

std::string document(const std::vector<const DescribedOperation*>& operations, bool agent) {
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

json::object operation_frame(const Operation& op, Components& components) {
  register_shared(components);
  json::object operation;
  if (!op.tag.empty())
    operation["tags"] = json::array{json::string(op.tag)};
  if (!op.summary.empty())
    operation["summary"] = op.summary;
  operation["operationId"] = op.id;
  operation["security"] = json::array{json::object{{"Token", json::array{}}}};
  operation["responses"] = json::object{};
  return operation;
}

void add_success(json::object& operation, std::string_view status, std::string_view envelope) {
  json::object content;
  if (envelope.empty())
    content["application/octet-stream"] =
        json::object{{"schema", json::object{{"type", "array"}, {"items", json::object{{"type", "integer"}}}}}};
  else
    content["application/json"] = json::object{{"schema", schema_ref(envelope)}};
  json::object responses;
  responses[status] = json::object{{"description", "OK"}, {"content", std::move(content)}};
  responses["default"] = json::object{
      {"description", error_description},
      {"content", json::object{{"application/json", json::object{{"schema", schema_ref("ErrorResponse")}}}}}};
  operation["responses"] = std::move(responses);
}

std::vector<std::pair<std::string, std::string>> documents(const std::vector<DescribedOperation>& operations) {
  std::vector<const DescribedOperation*> pub, internal, agent;
  for (const DescribedOperation& op : operations) {
    if (op.internal)
      internal.push_back(&op);
    else if (op.path.starts_with("/ai-agent/"))
      agent.push_back(&op);
    else
      pub.push_back(&op);
  }
  return {{"public", document(pub, false)}, {"internal", document(internal, false)}, {"agent", document(agent, true)}};
}

} // namespace qx::apiserver::openapi
