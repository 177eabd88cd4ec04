#pragma once
// The API description: OpenAPI 3.1 schemas derived from the same record declarations that the JSON
// codec reads and writes, and the description of each route's operation, which the route binder
// records beside the route. The documents are assembled from the route table and never served.

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qx/apiserver/http.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/lists/request.hpp"
#include "qx/records/envelope.hpp"

namespace qx::apiserver {

// How a route declaration describes its operation: the operation id (a verb phrase and a number),
// the tag of its area and its summary. A bare operation id converts.
struct Operation {
  Operation(const char* id) : id(id) {}
  Operation(std::string_view id, std::string_view tag = {}, std::string_view summary = {})
      : id(id), tag(tag), summary(summary) {}
  std::string_view id;
  std::string_view tag;
  std::string_view summary;
};

// One described route: where it is routed and its operation with the component schemas it names.
struct DescribedOperation {
  bool internal = false; // routed on the internal server
  Method method = Method::Get;
  std::string path; // the route's template under "/api/v1"
  std::string id;
  boost::json::object operation;
  std::map<std::string, boost::json::value> components;
};

namespace openapi {

namespace json = boost::json;
namespace dxo = objects::dxo;
using Components = std::map<std::string, json::value>;

json::object schema_ref(std::string_view name);
// The schema that admits null besides what the given one admits.
json::value nullable(json::value schema);
// The shared components: ReqCtx with Message, ListParams, ErrorResponse.
void register_shared(Components& components);
json::object list_params_schema();
// The six list parameters in the query.
json::array list_query_parameters();
// The path of a route template in the description: "{*rest}" becomes "{rest}".
std::string description_path(std::string_view path_template);
// The names of the template's parameters in order.
std::vector<std::string> template_parameters(std::string_view path_template);
// The operation's frame: tag, summary, id, the token requirement and the shared error answer.
json::object operation_frame(const Operation& op, Components& components);
// The success answer: the status key, and the envelope's component (none for raw bytes).
void add_success(json::object& operation, std::string_view status, std::string_view envelope);

template <class T> struct IsCtxResponse : std::false_type {};
template <class T> struct IsCtxResponse<records::CtxResponse<T>> : std::true_type { using data = T; };
template <class T> struct IsListResponse : std::false_type {};
template <class T> struct IsListResponse<objects::ListResponse<T>> : std::true_type { using item = T; };

template <class T> std::string name_of();
template <class T> json::value schema_of(Components& components);

template <class T> constexpr bool has_type_name = requires { std::string_view(T::type_name); };

template <class T> std::string name_of() {
  if constexpr (std::same_as<T, std::monostate>)
    return "TupleUnit";
  else if constexpr (IsCtxResponse<T>::value)
    return "CtxResponse_" + name_of<typename IsCtxResponse<T>::data>();
  else if constexpr (IsListResponse<T>::value)
    return "ListResponse_" + name_of<typename IsListResponse<T>::item>();
  else if constexpr (std::same_as<T, objects::ListParams>)
    return "ListParams";
  else if constexpr (objects::TypedEnum<T>)
    return std::string(objects::enum_type_name<T>());
  else if constexpr (dxo::Described<T>)
    return std::string(dxo::record_name_of<T>());
  else if constexpr (has_type_name<T>)
    return std::string(T::type_name);
  else
    return {};
}

// The schema of a named type, registered once under its name.
template <class T> json::object named(Components& components, json::value (*make)(Components&)) {
  std::string name = name_of<T>();
  if (!components.contains(name)) {
    components[name] = json::object{}; // a record that refers to itself finds its name
    json::value schema = make(components);
    components[name] = std::move(schema);
  }
  return schema_ref(name);
}

template <class T> json::value record_schema(Components& components) {
  json::object properties;
  json::array required;
  boost::mp11::mp_for_each<dxo::members_of<T>>([&](auto D) {
    using M = dxo::member_type<T, decltype(D)>;
    const std::string_view key = dxo::key_of<decltype(D)>();
    if constexpr (dxo::is_three_state<M>::value) {
      properties[key] = nullable(schema_of<typename M::value_type::value_type>(components));
    } else if constexpr (dxo::is_optional<M>::value) {
      properties[key] = nullable(schema_of<typename M::value_type>(components));
    } else {
      properties[key] = schema_of<M>(components);
      if (!dxo::record_key_defaulted<T>(key))
        required.emplace_back(key);
    }
  });
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty())
    schema["required"] = std::move(required);
  return schema;
}

template <class... A> json::value variant_schema(Components& components, std::type_identity<std::variant<A...>>) {
  json::array one_of;
  auto alternative = [&]<class X>(std::type_identity<X>) {
    if constexpr (std::same_as<X, std::monostate>) {
      one_of.push_back(json::object{{"type", "null"}});
    } else {
      const std::string tag(dxo::record_name_of<X>());
      json::object properties;
      properties[tag] = schema_of<X>(components);
      one_of.push_back(
          json::object{{"type", "object"}, {"required", json::array{json::string(tag)}}, {"properties", properties}});
    }
  };
  (alternative(std::type_identity<A>{}), ...);
  return json::object{{"oneOf", std::move(one_of)}};
}

template <class... A> json::value tuple_schema(Components& components, std::type_identity<std::tuple<A...>>) {
  json::array items{schema_of<A>(components)...};
  const auto n = static_cast<std::int64_t>(sizeof...(A));
  return json::object{{"type", "array"}, {"prefixItems", std::move(items)}, {"minItems", n}, {"maxItems", n}};
}

template <class I> json::value integer_schema() {
  json::object schema{{"type", "integer"}, {"format", sizeof(I) <= 4 ? "int32" : "int64"}};
  if constexpr (std::is_unsigned_v<I>)
    schema["minimum"] = 0;
  return schema;
}

template <class T> json::value schema_of(Components& components) {
  if constexpr (dxo::is_optional<T>::value) {
    return nullable(schema_of<typename T::value_type>(components));
  } else if constexpr (std::same_as<T, std::monostate> || std::same_as<T, std::nullptr_t>) {
    return json::object{{"default", nullptr}};
  } else if constexpr (std::same_as<T, json::value>) {
    return json::object{};
  } else if constexpr (std::same_as<T, json::object>) {
    return json::object{{"type", "object"}};
  } else if constexpr (IsCtxResponse<T>::value) {
    return named<T>(components, [](Components& c) -> json::value {
      json::object properties{{"version", json::object{{"type", "string"}, {"description", "Version of the API."}}},
                              {"context", schema_ref("ReqCtx")},
                              {"data", schema_of<typename IsCtxResponse<T>::data>(c)}};
      register_shared(c);
      return json::object{{"type", "object"},
                          {"description", "Response in given Context."},
                          {"properties", std::move(properties)},
                          {"required", json::array{"version", "context", "data"}}};
    });
  } else if constexpr (IsListResponse<T>::value) {
    // Only ever placed inline, as the data of an envelope.
    json::object properties{
        {"list_params", schema_ref("ListParams")},
        {"len", json::object{{"type", "integer"}, {"minimum", 0}}},
        {"data", json::object{{"type", "array"}, {"items", schema_of<typename IsListResponse<T>::item>(components)}}},
        {"previous", json::object{{"type", json::array{"string", "null"}}}},
        {"previous_pagination_id", json::object{{"type", json::array{"string", "null"}}}},
        {"next", json::object{{"type", json::array{"string", "null"}}}},
        {"next_pagination_id", json::object{{"type", json::array{"string", "null"}}}}};
    return json::object{{"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", json::array{"list_params", "len", "data"}}};
  } else if constexpr (std::same_as<T, objects::ListParams>) {
    return named<T>(components, [](Components&) -> json::value { return list_params_schema(); });
  } else if constexpr (objects::TypedEnum<T>) {
    return named<T>(components, [](Components&) -> json::value {
      json::array values;
      for (const auto& v : objects::enum_variants<T>())
        values.emplace_back(v.code);
      return json::object{{"type", "string"}, {"enum", std::move(values)}};
    });
  } else if constexpr (dxo::Described<T>) {
    return named<T>(components, [](Components& c) { return record_schema<T>(c); });
  } else if constexpr (dxo::is_variant<T>::value) {
    return variant_schema(components, std::type_identity<T>{});
  } else if constexpr (dxo::is_tuple<T>::value) {
    return tuple_schema(components, std::type_identity<T>{});
  } else if constexpr (dxo::is_vector<T>::value || dxo::is_set<T>::value) {
    return json::object{{"type", "array"}, {"items", schema_of<typename T::value_type>(components)}};
  } else if constexpr (dxo::is_map<T>::value) {
    return json::object{{"type", "object"}, {"additionalProperties", schema_of<typename T::mapped_type>(components)}};
  } else if constexpr (std::same_as<T, bool>) {
    return json::object{{"type", "boolean"}};
  } else if constexpr (dxo::Integer<T>) {
    return integer_schema<T>();
  } else if constexpr (std::floating_point<T>) {
    return json::object{{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    return json::object{{"type", "string"}};
  } else if constexpr (has_type_name<T>) {
    return named<T>(components, [](Components&) -> json::value {
      if constexpr (dxo::is_typed_bool<T>::value)
        return json::object{{"type", "boolean"}};
      else if constexpr (dxo::is_typed_int<T>::value)
        return integer_schema<typename dxo::is_typed_int<T>::rep>();
      else if constexpr (dxo::is_timestamp<T>::value)
        return json::object{{"type", "integer"}, {"format", "int64"}};
      else
        return json::object{{"type", "string"}};
    });
  } else if constexpr (std::same_as<T, objects::UtcDateTime>) {
    return json::object{{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (
      requires(const T& v) { v.to_text(); } || requires(const T& v) { v.json_text(); } ||
      requires(const T& v) { v.to_string(); }) {
    return json::object{{"type", "string"}};
  } else {
    // A type with a JSON form of its own that no declaration describes: any value.
    return json::object{};
  }
}

// What a route's pipeline takes and answers, read from its type: the path record, the body, whether
// it lists, and its success status. Handlers of an area's own make state none of it.
template <class Serve> struct ServeShape {
  using Path = std::monostate;
  using Body = std::monostate;
  static constexpr bool known = false;
  static constexpr bool listing = false;
  static constexpr bool created = false;
};

template <class Service> std::string envelope_name() {
  if constexpr (requires { typename Service::Response; })
    return name_of<typename Service::Response>();
  else
    return {};
}

template <class Service> void register_envelope(Components& components) {
  if constexpr (requires { typename Service::Response; })
    (void)schema_of<typename Service::Response>(components);
}

// The described operation of a route declaration.
template <class Service, class Serve>
DescribedOperation describe(bool internal, Method method, std::string_view path, const Operation& op) {
  using Shape = ServeShape<Serve>;
  DescribedOperation out;
  out.internal = internal;
  out.method = method;
  out.path = std::string(path);
  out.id = std::string(op.id);
  json::object operation = operation_frame(op, out.components);
  json::array parameters;
  json::value path_schema = json::object{};
  json::object path_properties;
  if constexpr (!std::same_as<typename Shape::Path, std::monostate>) {
    json::value record = schema_of<typename Shape::Path>(out.components);
    (void)record;
    auto found = out.components.find(name_of<typename Shape::Path>());
    if (found != out.components.end() && found->second.is_object() && found->second.as_object().contains("properties"))
      path_properties = found->second.as_object().at("properties").as_object();
  }
  for (const std::string& name : template_parameters(path)) {
    json::value schema = json::object{{"type", "string"}};
    if (auto* p = path_properties.if_contains(name))
      schema = *p;
    parameters.push_back(json::object{{"name", name}, {"in", "path"}, {"required", true}, {"schema", schema}});
  }
  if constexpr (Shape::listing)
    for (auto& p : list_query_parameters())
      parameters.push_back(p);
  if (!parameters.empty())
    operation["parameters"] = std::move(parameters);
  if constexpr (!std::same_as<typename Shape::Body, std::monostate>) {
    json::value body = schema_of<typename Shape::Body>(out.components);
    operation["requestBody"] = json::object{
        {"required", true}, {"content", json::object{{"application/json", json::object{{"schema", body}}}}}};
  }
  register_envelope<Service>(out.components);
  add_success(operation, Shape::created ? "201" : "200", envelope_name<Service>());
  out.operation = std::move(operation);
  return out;
}

// The description documents of a route table: "public", "internal" and "agent" (the routes under
// "/ai-agent/"), each an OpenAPI 3.1 document as JSON text.
std::vector<std::pair<std::string, std::string>> documents(const std::vector<DescribedOperation>& operations);

} // namespace openapi
} // namespace qx::apiserver
