#pragma once
// The API description: OpenAPI 3.1 schemas derived from the same record declarations that the JSON
// codec reads and writes, and the description of each route's operation, which the route binder
// records beside the route. The documents are assembled from the route table and never served.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qx/apiserver/transport.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/lists/request.hpp"
#include "qx/records/envelope.hpp"

namespace qx::objects {
struct ListDefinition;
}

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
// A reference that says what the property it stands for is.
json::object schema_ref(std::string_view name, std::string_view description);
// The schema with a description of its own; on a one-of of null and a reference, the reference's.
void describe_schema(json::value& schema, std::string_view description);
// The description that describe_schema gave, taken off the schema: a parameter carries its own.
std::optional<json::string> take_description(json::value& schema);
// The schema that admits null besides what the given one admits.
json::value nullable(json::value schema);
// The shared components: ReqCtx with Message (req_ctx_schemas), ListParams, ErrorResponse, ErrorStatus.
void register_shared(Components& components);
json::object list_params_schema();
// The six list parameters in the query.
json::array list_query_parameters();
// The path of a route template in the description: "{*rest}" becomes "{rest}".
std::string description_path(std::string_view path_template);
// The names of the template's parameters in order.
std::vector<std::string> template_parameters(std::string_view path_template);
// The operation's frame: tag, summary, id and the token requirement (none on a route answered
// without a token).
json::object operation_frame(const Operation& op, bool needs_token, Components& components);
// The answer of every failure ("default"): the ErrorResponse body in JSON, or a plain text from a
// layer that refuses what it cannot read (path, query, body).
json::object error_response();
// One answer of the operation: its description and, per media type, its schema (none for bytes).
json::object answer(std::string_view description, const std::vector<std::pair<std::string, json::value>>& content);
// The status wrapper of an envelope, registered as its kind's name and the carried type's:
// GetStatus_T, ListStatus_T, CreateStatus_T ("CREATED"), UpdateStatus_T, DeleteStatus_T. For the unit
// type and PayloadRead these are the ready-made ones (ok_unit_status_schema as UpdateStatus_TupleUnit
// or DeleteStatus_TupleUnit, created_unit_status_schema, get_payload_read_status_schema).
void register_status_wrapper(Components& components, Responder kind, std::string_view carried,
                             std::string_view envelope);
// The wrapper of a value answered as it is: RawStatus_T, its "OK" the value's schema.
void register_raw_status(Components& components, std::string_view carried, std::string_view schema);
// The schemas that two routes registered differently under one name: each name must say one thing.
std::vector<std::string> conflicting_schemas(const std::vector<DescribedOperation>& operations);

template <class T> struct IsCtxResponse : std::false_type {};
template <class T> struct IsCtxResponse<records::CtxResponse<T>> : std::true_type { using data = T; };
template <class T> struct IsListResponse : std::false_type {};
template <class T> struct IsListResponse<objects::ListResponse<T>> : std::true_type { using item = T; };

template <class T> std::string compose_schema_name();
template <class T> json::value schema_of(Components& components);
template <class T> json::value carried_schema(Components& components);

// The listing of a record, when the record is listed: what a client may filter, search and order
// its list by, which its schema says property by property.
const objects::ListDefinition* listing_of(std::string_view record);
// The listing's capability words ("pagination_by", "filter, filter_like, order_by", ...) as the
// descriptions of the record's properties.
void describe_capabilities(json::object& record, const objects::ListDefinition& listing);
// The schema of a record's member where the API names a value type that the record holds as a plain
// value (a flag, a text), with that type's component registered, or gives the member a schema of its
// own, which stands as it is (an optional member does not admit null by it); none for the others.
struct MemberSchema {
  json::value schema;
  bool exact = false; // the member's own schema: an optional member takes it unchanged
};
std::optional<MemberSchema> member_schema(std::string_view record, std::string_view key, Components& components);
// The record's own description and those of its listing, on its schema.
void describe_record(std::string_view record, json::object& schema);

// Whether an envelope refers to the record it carries by name (the server's status and runtime
// information, the metrics' answers, the access records and the project's transactions) instead of
// holding it inline; a list of such records refers to them item by item.
bool carried_by_reference(std::string_view record);
// Whether the list of a record carried by name is itself a component, "ListResponse_" and the
// record's name; the others stand inline in their envelope.
bool list_by_reference(std::string_view record);
// The data of an answer without data: any value, null by default.
json::object unit_schema();
// The list envelope of the items' schema: only ever placed inline, as the data of an envelope.
json::object list_response_schema(json::value items);
// The success envelope of the data's schema.
json::object ctx_response_schema(json::value data);

template <class T> constexpr bool has_type_name = requires { std::string_view(T::type_name); };

// The schema name of a type: its own name; "TupleUnit" for the unit; a generic type's base name, "_"
// and its argument's name (CtxResponse_ListResponse_ThreadRead).
template <class T> std::string compose_schema_name() {
  if constexpr (std::same_as<T, std::monostate>)
    return "TupleUnit";
  else if constexpr (IsCtxResponse<T>::value)
    return "CtxResponse_" + compose_schema_name<typename IsCtxResponse<T>::data>();
  else if constexpr (IsListResponse<T>::value)
    return "ListResponse_" + compose_schema_name<typename IsListResponse<T>::item>();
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
  std::string name = compose_schema_name<T>();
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
    if (auto named = member_schema(compose_schema_name<T>(), key, components)) {
      const bool optional = dxo::is_three_state<M>::value || dxo::is_optional<M>::value;
      properties[key] = optional && !named->exact ? nullable(std::move(named->schema)) : std::move(named->schema);
      if (!optional && !dxo::record_key_defaulted<T>(key))
        required.emplace_back(key);
    } else if constexpr (dxo::is_three_state<M>::value) {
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
  describe_record(compose_schema_name<T>(), schema);
  return schema;
}

// The list of a record carried by name: its items refer to the record, and the list is a component
// of its own or stands inline in the envelope, which then says it is the data of the entity.
template <class I> json::value listed_by_reference(Components& components) {
  const std::string item = compose_schema_name<I>();
  (void)schema_of<I>(components);
  json::object list = list_response_schema(schema_ref(item));
  if (!list_by_reference(item)) {
    list["description"] = "The data of the entity.";
    return list;
  }
  components["ListResponse_" + item] = std::move(list);
  return schema_ref("ListResponse_" + item, "The data of the entity.");
}

// The data an envelope carries: a record or a list of records stands inline, every other type as
// its own schema says.
template <class T> json::value carried_schema(Components& components) {
  if constexpr (IsListResponse<T>::value) {
    using I = typename IsListResponse<T>::item;
    if constexpr (dxo::Described<I> && !objects::TypedEnum<I>)
      if (carried_by_reference(compose_schema_name<I>()))
        return listed_by_reference<I>(components);
    return list_response_schema(carried_schema<I>(components));
  } else if constexpr (dxo::Described<T> && !objects::TypedEnum<T> && !std::same_as<T, objects::ListParams>) {
    if (!carried_by_reference(compose_schema_name<T>()))
      return record_schema<T>(components);
    (void)schema_of<T>(components);
    return schema_ref(compose_schema_name<T>(), "The data of the entity.");
  } else
    return schema_of<T>(components);
}

template <class... A> json::value variant_schema(Components& components, std::type_identity<std::variant<A...>>) {
  json::array one_of;
  auto alternative = [&]<class X>(std::type_identity<X>) {
    if constexpr (std::same_as<X, std::monostate>) {
      one_of.push_back(json::object{{"type", "null"}});
    } else {
      // The alternative's record stands inline: records of one variant name (an edge of the
      // lineage graph and of an execution plan) differ in their members.
      const std::string tag(dxo::record_name_of<X>());
      json::object properties;
      if constexpr (dxo::Described<X>)
        properties[tag] = record_schema<X>(components);
      else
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

// A value type written as its column is: a boolean, a number or a text.
json::object sql_kind_schema(objects::SqlKind kind);
// The text that describes a value type, on its schema, when the API gives it one.
void describe_value_type(std::string_view name, json::value& schema);
// A reference to a tagged variant of a worker's message that the API describes alternative by
// alternative, with it and what it refers to registered; none for other names.
std::optional<json::value> worker_message_variant(std::string_view name, Components& components);

// A list type of its own that holds its items as a vector does.
template <class T>
concept VectorLike = requires {
  typename T::value_type;
}
&&std::derived_from<T, std::vector<typename T::value_type>>;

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
    return unit_schema();
  } else if constexpr (std::same_as<T, json::value>) {
    return json::object{};
  } else if constexpr (std::same_as<T, json::object>) {
    return json::object{{"type", "object"}};
  } else if constexpr (IsCtxResponse<T>::value) {
    // CtxResponse_T with what it needs: for the unit type and PayloadRead, ctx_response_unit_schemas and
    // ctx_response_payload_read_schemas.
    return named<T>(components, [](Components& c) -> json::value {
      json::value data = carried_schema<typename IsCtxResponse<T>::data>(c);
      register_shared(c);
      return ctx_response_schema(std::move(data));
    });
  } else if constexpr (IsListResponse<T>::value) {
    return list_response_schema(carried_schema<typename IsListResponse<T>::item>(components));
  } else if constexpr (std::same_as<T, objects::ListParams>) {
    return named<T>(components, [](Components&) -> json::value { return list_params_schema(); });
  } else if constexpr (objects::TypedEnum<T>) {
    return named<T>(components, [](Components&) -> json::value {
      // The codes that answers carry; the other spellings a request may send are the server's
      // leniency, not part of the API.
      json::array values;
      for (const auto& v : objects::enum_variants<T>())
        values.emplace_back(v.code);
      json::object schema{{"type", "string"}, {"enum", std::move(values)}};
      if (!objects::enum_description<T>().empty())
        schema["description"] = objects::enum_description<T>();
      return schema;
    });
  } else if constexpr (dxo::Described<T>) {
    return named<T>(components, [](Components& c) { return record_schema<T>(c); });
  } else if constexpr (dxo::is_variant<T>::value) {
    return variant_schema(components, std::type_identity<T>{});
  } else if constexpr (dxo::is_tuple<T>::value) {
    return tuple_schema(components, std::type_identity<T>{});
  } else if constexpr (dxo::is_vector<T>::value || dxo::is_set<T>::value || VectorLike<T>) {
    return json::object{{"type", "array"}, {"items", schema_of<typename T::value_type>(components)}};
  } else if constexpr (dxo::is_map<T>::value) {
    json::object schema{{"type", "object"}, {"additionalProperties", schema_of<typename T::mapped_type>(components)}};
    if constexpr (objects::TypedEnum<typename T::key_type>) {
      // The keys are the enumeration's codes: the other forms the server also reads are not advertised.
      json::array codes;
      for (const auto& v : objects::enum_variants<typename T::key_type>())
        codes.emplace_back(v.code);
      schema["propertyNames"] = json::object{{"type", "string"}, {"enum", std::move(codes)}};
    }
    return schema;
  } else if constexpr (std::same_as<T, bool>) {
    return json::object{{"type", "boolean"}};
  } else if constexpr (dxo::Integer<T>) {
    return integer_schema<T>();
  } else if constexpr (std::floating_point<T>) {
    return json::object{{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    return json::object{{"type", "string"}};
  } else if constexpr (has_type_name<T>) {
    if (auto variant = worker_message_variant(compose_schema_name<T>(), components))
      return std::move(*variant);
    return named<T>(components, [](Components&) -> json::value {
      json::value schema;
      if constexpr (dxo::is_typed_bool<T>::value)
        schema = json::object{{"type", "boolean"}};
      else if constexpr (dxo::is_typed_int<T>::value)
        schema = integer_schema<typename dxo::is_typed_int<T>::rep>();
      else if constexpr (dxo::is_timestamp<T>::value)
        schema = json::object{{"type", "integer"}, {"format", "int64"}};
      else if constexpr (requires { T::sql_kind; })
        schema = sql_kind_schema(T::sql_kind);
      else
        schema = json::object{{"type", "string"}};
      describe_value_type(compose_schema_name<T>(), schema);
      return schema;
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
// it lists, and its responder kind. Handlers of an area's own state none of it: their routes declare
// what they read and answer (below).
template <class Serve> struct ServeShape {
  using Path = std::monostate;
  using Body = std::monostate;
  static constexpr bool known = false;
  static constexpr bool listing = false;
  static constexpr Responder kind = Responder::Get;
};

// An operation's description while its route is declared: the path parameters' schemas, the query
// parameters in the order the handler reads them, the body and the answers.
struct Describing {
  Components& components;
  json::object path_properties;
  json::array query;
  std::optional<json::object> body;
  json::object responses;
  // Request headers the handler reads.
  json::array headers;
};

// The members of a record as query parameters, in member order.
template <class T> void add_query_record(Describing& d) {
  json::value schema = schema_of<T>(d.components);
  const json::value* found = nullptr;
  if (auto it = d.components.find(compose_schema_name<T>()); it != d.components.end())
    found = &it->second;
  else
    found = &schema;
  const json::object& record = found->as_object();
  const json::object* properties = record.contains("properties") ? &record.at("properties").as_object() : nullptr;
  if (!properties)
    return;
  // A list is empty when its key is absent.
  auto required = [&](std::string_view key) {
    if (auto* type = properties->at(key).as_object().if_contains("type"); type && *type == "array")
      return false;
    if (auto* list = record.if_contains("required"))
      for (const json::value& k : list->as_array())
        if (k.as_string() == key)
          return true;
    return false;
  };
  for (const auto& [key, property] : *properties) {
    json::value schema = property;
    json::object parameter{{"name", key}, {"in", "query"}, {"required", required(key)}};
    if (auto description = take_description(schema))
      parameter["description"] = std::move(*description);
    parameter["schema"] = std::move(schema);
    d.query.push_back(std::move(parameter));
  }
}

void add_list_query(Describing& d);
// A JSON, form or raw body with its schema.
void set_body(Describing& d, std::string_view media_type, json::value schema);
// The service's envelope in the responder kind's status, with its status wrapper registered.
void add_enveloped(Describing& d, Responder kind, std::string_view envelope, std::string_view carried);

template <class T> struct CarriedBy;
template <class T> struct CarriedBy<records::CtxResponse<T>> { using data = T; };
template <class T> struct ListItem : std::false_type {};
template <class T> struct ListItem<objects::ListResponse<T>> : std::true_type { using item = T; };

template <class Service> void add_service_answer(Describing& d, Responder kind) {
  if constexpr (requires { typename Service::Response; }) {
    using R = typename Service::Response;
    (void)schema_of<R>(d.components);
    if constexpr (IsCtxResponse<R>::value) {
      using Data = typename CarriedBy<R>::data;
      if constexpr (ListItem<Data>::value)
        add_enveloped(d, kind, compose_schema_name<R>(), compose_schema_name<typename ListItem<Data>::item>());
      else
        add_enveloped(d, kind, compose_schema_name<R>(), compose_schema_name<Data>());
    } else {
      add_enveloped(d, kind, compose_schema_name<R>(), {});
    }
  }
}

// What a handler of its own reads and answers, declared in its route's line, e.g.
//
//   routes.project.get(".../sample", {"sample_78", "Tables", "Get a sample of a table"}, service, sample,
//                      io::path<records::TableParam>, io::query<records::AtTimeParam, records::SqlParam>,
//                      io::file("200", {"text/csv", "application/json"}));
//
// Inputs are listed in the order the handler reads them; every answer it gives besides the failures.
namespace io {
template <class P> struct Path {
  void describe(Describing& d) const {
    (void)schema_of<P>(d.components);
    if (auto it = d.components.find(compose_schema_name<P>()); it != d.components.end() && it->second.is_object())
      if (auto* properties = it->second.as_object().if_contains("properties"))
        d.path_properties = properties->as_object();
  }
};
template <class... Q> struct Query {
  void describe(Describing& d) const { (add_query_record<Q>(d), ...); }
};
struct ListQuery {
  void describe(Describing& d) const { add_list_query(d); }
};
template <class B> struct Json {
  void describe(Describing& d) const { set_body(d, "application/json", schema_of<B>(d.components)); }
};
template <class B> struct Form {
  void describe(Describing& d) const { set_body(d, "application/x-www-form-urlencoded", schema_of<B>(d.components)); }
};
// A body taken as it is, in the media type given; the component that documents it, when it has one.
struct Bytes {
  std::string_view media_type;
  std::string_view component = {};
  std::string_view description = {};
  void describe(Describing& d) const;
};
// The service's answer in its envelope, in the responder kind's status.
template <Responder kind> struct Envelope {
  template <class Service> void describe_for(Describing& d) const { add_service_answer<Service>(d, kind); }
};
// The service's data alone, as JSON.
template <class T> struct Bare { void describe(Describing& d) const; };
// Bytes in one of the media types, or no body at all when none is given.
struct File {
  std::string_view status;
  std::vector<std::string_view> media_types;
  std::string_view description = "OK";
  void describe(Describing& d) const;
};
// A request header the handler reads.
struct Header {
  std::string_view name;
  std::string_view description;
  void describe(Describing& d) const;
};

template <class P> inline constexpr Path<P> path{};
template <class... Q> inline constexpr Query<Q...> query{};
inline constexpr ListQuery list{};
template <class B> inline constexpr Json<B> json_body{};
template <class B> inline constexpr Form<B> form_body{};
template <Responder kind> inline constexpr Envelope<kind> envelope{};
template <class T> inline constexpr Bare<T> bare{};
inline File file(std::string_view status, std::vector<std::string_view> media_types,
                 std::string_view description = "OK") {
  return File{status, std::move(media_types), description};
}

// The value itself is the answer: its schema is registered under its name joined to itself, with
// the raw status wrapper of the value beside it.
template <class T> void Bare<T>::describe(Describing& d) const {
  const std::string name = compose_schema_name<T>() + "_" + compose_schema_name<T>();
  d.components[name] = carried_schema<T>(d.components);
  register_raw_status(d.components, compose_schema_name<T>(), name);
  d.responses["200"] = answer("OK", {{"application/json", schema_ref(name)}});
}
} // namespace io

template <class Service, class D> void describe_one(Describing& d, const D& declared) {
  if constexpr (requires { declared.template describe_for<Service>(d); })
    declared.template describe_for<Service>(d);
  else
    declared.describe(d);
}

// The operation of a route's path template and description.
json::object finish_operation(json::object operation, Describing& d, std::string_view path);

// The described operation of a route declaration: the pipeline's shape, then what the route declares.
template <class Service, class Serve, class... Declared>
DescribedOperation describe(bool internal, bool needs_token, Method method, std::string_view path, const Operation& op,
                            const Declared&... declared) {
  using Shape = ServeShape<Serve>;
  DescribedOperation out;
  out.internal = internal;
  out.method = method;
  out.path = std::string(path);
  out.id = std::string(op.id);
  json::object operation = operation_frame(op, needs_token, out.components);
  Describing d{out.components, {}, {}, {}, {}, {}};
  if constexpr (!std::same_as<typename Shape::Path, std::monostate>)
    io::Path<typename Shape::Path>{}.describe(d);
  if constexpr (Shape::listing)
    add_list_query(d);
  if constexpr (!std::same_as<typename Shape::Body, std::monostate>)
    io::Json<typename Shape::Body>{}.describe(d);
  (describe_one<Service>(d, declared), ...);
  if (d.responses.empty())
    add_service_answer<Service>(d, Shape::kind);
  out.operation = finish_operation(std::move(operation), d, path);
  return out;
}

// The description documents of a route table: "public", "internal" and "agent" (the routes under
// "/ai-agent/"), each an OpenAPI 3.1 document as JSON text.
std::vector<std::pair<std::string, std::string>> documents(const std::vector<DescribedOperation>& operations);

} // namespace openapi
} // namespace qx::apiserver
