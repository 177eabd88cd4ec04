/*
 * Checks the OpenAPI descriptions against what the server writes and routes. The OpenApiSchemas
 * tests build schemas for single types into a Components object, which collects the named ones,
 * and compare them with serialized records or listing definitions. The OpenApiDocuments tests call
 * route_documents, which assembles the route table for a security mode and parses the resulting
 * documents, then look up paths and components in them. Helpers such as record_properties return
 * pointers into a parsed document, so that document must stay alive while they are used.
 */
#include "qx/apiserver/openapi.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "qx/apiserver/agent_proxy_routes.hpp"
#include "qx/apiserver/agent_store_routes.hpp"
#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/api_server_resources.hpp"
#include "qx/objects/lists/definition.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/read_records.hpp"
#include "qx/records/response_payloads.hpp"
#include "qx/records/system_payloads.hpp"
#include "qx/security/hashing_pool.hpp"
#include "qx/tables/table_sample.hpp"

namespace openapi_test {

namespace json = boost::json;
using namespace qx;
using apiserver::openapi::Components;

// Keys come out in the object's own order, which Boost.JSON keeps as inserted or parsed. Comparing
// two of these lists therefore compares the order of members as well as their names.
std::vector<std::string> keys_of(const json::object& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object)
    out.emplace_back(key);
  return out;
}

// A schema without a required list yields an empty vector, which means that all its members are
// optional. The names are copied, so the result does not depend on the schema staying alive.
std::vector<std::string> required_of(const json::object& schema) {
  std::vector<std::string> out;
  if (auto* required = schema.if_contains("required"))
    for (const json::value& key : required->as_array())
      out.emplace_back(key.as_string());
  return out;
}

// The schema a reference names, or the schema itself.
const json::object& resolved(const Components& components, const json::value& schema) {
  if (auto* ref = schema.as_object().if_contains("$ref")) {
    // Cuts the fixed prefix off the reference: "#/components/schemas/ApiStatus" becomes ApiStatus.
    // A name that was not registered makes at throw, so a dangling reference fails the test. One
    // step is followed, and the result points into components or into the schema passed in, both
    // of which must outlive it.
    const std::string name(ref->as_string().subview().substr(std::string_view("#/components/schemas/").size()));
    return components.at(name).as_object();
  }
  return schema.as_object();
}

// An answer's object against its schema: the members the schema names, in its order, every required
// one present. A member renamed, added or dropped on one side only fails here.
void expect_follows(const json::object& schema, const json::object& answer, std::string_view what) {
  // Equal key lists mean that an optional member has to be present in the answer too. Given that
  // equality, the loop below adds one more check: a name listed as required must also be among the
  // schema's properties.
  EXPECT_EQ(keys_of(schema.at("properties").as_object()), keys_of(answer)) << what;
  for (const std::string& key : required_of(schema))
    EXPECT_TRUE(answer.contains(key)) << what << ": " << key;
}

TEST(OpenApiSchemas, ARecordSchemaFollowsTheJsonItsRecordIsWrittenIn) {
  records::ProjectRead project{};
  project.name = "p";
  records::TokenResponseX token{"a", "r", "Bearer", 60};
  records::RuntimeInfo runtime{"1.0", "manifest", {"3.11"}};
  records::SchemaField field{"x", "BIGINT"};
  // The value is built through a checked conversion, so its success is asserted before the result
  // is dereferenced below.
  auto latency = records::LatencyNanos::try_from(12);
  ASSERT_TRUE(latency);
  // The failing status is chosen on purpose: it is written as an object whose keys can be compared
  // further down, whereas the healthy one is described as the plain word OK.
  records::ApiStatus status{records::HealthStatus::database_error("down"), *latency};

  // Shared by all the cases. Building the table below fills it as a side effect, and the checks
  // after the loop read the components registered that way, so they must stay behind it.
  Components components;
  struct Case {
    std::string_view what;
    json::value schema;
    std::string answer;
  };
  // Some schemas come from carried_schema and others from schema_of. Either may be an inline
  // object or a reference, since resolved is applied to each one before it is compared.
  const std::vector<Case> cases = {
      {"ProjectRead", apiserver::openapi::carried_schema<records::ProjectRead>(components),
       objects::dxo::to_json_text(project)},
      {"TokenResponseX", apiserver::openapi::carried_schema<records::TokenResponseX>(components),
       objects::dxo::to_json_text(token)},
      {"RuntimeInfo", apiserver::openapi::schema_of<records::RuntimeInfo>(components),
       objects::dxo::to_json_text(runtime)},
      {"SchemaField", apiserver::openapi::schema_of<records::SchemaField>(components),
       objects::dxo::to_json_text(field)},
      {"ApiStatus", apiserver::openapi::schema_of<records::ApiStatus>(components), objects::dxo::to_json_text(status)},
  };
  for (const Case& c : cases)
    expect_follows(resolved(components, c.schema), json::parse(c.answer).as_object(), c.what);

  // The value types the API names, with the forms the answers take.
  EXPECT_EQ(json::serialize(components.at("AccessTokenExpiration")), R"({"type":"integer","format":"int64"})");
  EXPECT_EQ(json::serialize(components.at("SchemaFieldType")), R"({"type":"string"})");
  // Two alternatives in a fixed order: index 0 is the word OK, index 1 the object form of a
  // failure. The size is asserted first, because both are then reached by index.
  const json::array& health = components.at("HealthStatus").at("oneOf").as_array();
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[0].at("enum"), json::array{"OK"});
  const json::object written = json::parse(objects::dxo::to_json_text(status)).as_object();
  // The status was written from a database error, so its keys must be those that the second
  // alternative requires, in the same order.
  EXPECT_EQ(keys_of(written.at("status").as_object()), required_of(health[1].as_object()));
  // The schema promises just an integer, so either of Boost.JSON's integer kinds will do; a double
  // or a string would not.
  EXPECT_TRUE(written.at("latency_as_nanos").is_int64() || written.at("latency_as_nanos").is_uint64());
  EXPECT_EQ(json::serialize(components.at("ApiStatus").at("properties").at("latency_as_nanos")),
            R"({"type":"integer"})");
}

TEST(OpenApiSchemas, AnEnvelopeHoldsItsRecordInlineWithTheListingsWords) {
  // A fresh set, so the absence checks below speak of this one call and not of components that
  // another type registered.
  Components components;
  using Listed = records::CtxResponse<objects::ListResponse<records::ProjectRead>>;
  (void)apiserver::openapi::schema_of<Listed>(components);
  // The component's name joins the nested type names with underscores, from the envelope inwards.
  // The two inner types must not appear under names of their own, because the envelope holds them
  // inline.
  EXPECT_TRUE(components.contains("CtxResponse_ListResponse_ProjectRead"));
  EXPECT_FALSE(components.contains("ProjectRead"));
  EXPECT_FALSE(components.contains("ListResponse_ProjectRead"));

  const json::object& envelope = components.at("CtxResponse_ListResponse_ProjectRead").as_object();
  EXPECT_EQ(envelope.at("description"), "Response in given Context.");
  EXPECT_EQ(envelope.at("properties").at("context").at("description"), "The context of the response.");
  // Two members are called data here: the envelope's, which is the list, and the list's, which is
  // the array of records. The path to a record's fields is thus data, data, items, properties.
  const json::object& list = envelope.at("properties").at("data").as_object();
  // The vectors are compared in order, so the required names must also be listed in this sequence.
  EXPECT_EQ(required_of(list), (std::vector<std::string>{"list_params", "len", "data"}));
  EXPECT_EQ(list.at("properties").at("list_params").at("description"), "The list parameters of the request.");
  EXPECT_EQ(list.at("properties").at("len").at("description"), "The length of the result list.");
  const json::object& data = list.at("properties").at("data").as_object();
  EXPECT_EQ(data.at("description"), "The data of the result list.");
  const json::object& project = data.at("items").at("properties").as_object();
  // The description stands beside the reference and belongs to this field in this listing. It
  // holds the listing's words for what the field can be used for, here pagination.
  EXPECT_EQ(json::serialize(project.at("id")),
            R"({"$ref":"#/components/schemas/ProjectId","description":"pagination_by"})");
  EXPECT_EQ(project.at("name").at("description"), "filter, filter_like, order_by");
  // A field without words still has to be present: at throws if created_on itself is gone, so the
  // check cannot pass merely because the property was dropped.
  EXPECT_FALSE(project.at("created_on").as_object().contains("description"));

  // The status of the server is referred to by name.
  (void)apiserver::openapi::schema_of<records::CtxResponse<records::ApiStatus>>(components);
  // Unlike ProjectRead above, ApiStatus is not copied into its envelope; the data member refers to
  // a component, and the envelope's own text stands next to the reference.
  EXPECT_EQ(json::serialize(components.at("CtxResponse_ApiStatus").at("properties").at("data")),
            R"({"$ref":"#/components/schemas/ApiStatus","description":"The data of the entity."})");
}

TEST(OpenApiSchemas, EveryListingWordNamesAFieldOfItsRecord) {
  // A listing whose field is renamed without its record, or a record without its listing.
  Components components;
  // Held by value, because the schema it is taken from is a temporary that ends with this
  // statement.
  json::object record = apiserver::openapi::carried_schema<records::ProjectRead>(components).as_object();
  // Listings are found by the record's name as text, so a renamed record loses its listing without
  // any error from the compiler. The assertion after this turns that into a failure before the
  // pointer is used.
  const objects::ListDefinition* listing = apiserver::openapi::listing_of("ProjectRead");
  ASSERT_NE(listing, nullptr);
  for (const objects::ListField& field : listing->fields)
    EXPECT_TRUE(record.at("properties").as_object().contains(field.name)) << field.name;
  // Null is the normal answer for a record that is not listed.
  EXPECT_EQ(apiserver::openapi::listing_of("TokenResponseX"), nullptr);
  EXPECT_NE(apiserver::openapi::listing_of("ThreadRead"), nullptr);
}

// The documents as the server's route table describes them.
std::map<std::string, json::object> route_documents(objects::SecurityMode mode) {
  // Fills in the pools and sample bounds that the route table is built with. The functions of this
  // file send no request; they just read the descriptions that come with the routes.
  apiserver::ApiServerResources resources;
  resources.blocking = std::make_shared<boost::asio::thread_pool>(1);
  resources.hashing = std::make_shared<security::HashingPool>(1, 0);
  resources.samples =
      std::make_shared<const tables::SampleBounds>(tables::sample_bounds(std::chrono::seconds(60), 64 * 1024 * 1024));
  // The agent store and agent proxy routes are added to the same groups. Both calls must come
  // before groups.described is read, or their operations and schemas would be absent from the
  // documents.
  apiserver::RouteGroups groups = apiserver::route_groups(resources, mode);
  qz::aiagent::agent_store_routes(groups, qz::aiagent::AgentStoreServices({}, nullptr, nullptr));
  auto agents = objects::AuthorityList::try_from({"127.0.0.1:2459"});
  qz::agent_proxy::agent_proxy_routes(groups, qz::agent_proxy::ProxySettings{*agents, "http://127.0.0.1:2457"});
  // Runs for every test that asks for documents, in the mode it asks for. Comparing with an empty
  // list, instead of testing for emptiness, makes a failure print the entries in conflict.
  EXPECT_EQ(apiserver::openapi::conflicting_schemas(groups.described), std::vector<std::string>{});
  // Keyed by document name; the tests below look up public, internal and agent. Each text is
  // parsed here, so one that is not a JSON object throws before any test looks into it.
  std::map<std::string, json::object> out;
  for (const auto& [name, text] : apiserver::openapi::documents(groups.described))
    out[name] = json::parse(text).as_object();
  return out;
}

// The properties of each record that a document's envelopes carry, by the record's name.
std::map<std::string, const json::object*> record_properties(const json::object& document);

TEST(OpenApiDocuments, EveryListedRecordSaysWhatItsListTakes) {
  // The map returned by the call lives until the loop ends, so references and pointers into a
  // document hold for the whole loop body.
  for (const auto& [name, document] : route_documents(objects::SecurityMode::Rbac)) {
    const json::object& schemas = document.at("components").at("schemas").as_object();
    int listed = 0;
    for (const auto& [schema_name, schema] : schemas) {
      // What follows this prefix is the record's name: CtxResponse_ListResponse_ProjectRead gives
      // ProjectRead. Components with other names are skipped, and listed counts the ones that
      // remain.
      constexpr std::string_view prefix = "CtxResponse_ListResponse_";
      if (!schema_name.starts_with(prefix))
        continue;
      const std::string record(std::string_view(schema_name).substr(prefix.size()));
      ++listed;
      const objects::ListDefinition* listing = apiserver::openapi::listing_of(record);
      ASSERT_NE(listing, nullptr) << name << ": " << record << " has no listing";
      // The map that record_properties returns is gone after this line, but the pointer taken from
      // it leads into document, which lives on.
      const json::object& properties = *record_properties(document).at(record);
      for (const objects::ListField& field : listing->fields) {
        const json::value* property = properties.if_contains(field.name);
        ASSERT_NE(property, nullptr) << record << ": " << field.name;
        // The search takes in the key and both quotes, so the words must be the entire description
        // and not a part of a longer one. It works in both directions: an announced field must
        // carry them, and an unannounced one must not.
        const std::string text = json::serialize(*property);
        // A field whose capabilities the description does not tell carries no words.
        EXPECT_EQ(text.find("\"description\":\"" + objects::capability_words(field) + "\"") != std::string::npos,
                  field.announced)
            << record << ": " << text;
      }
    }
    // Keeps the loop from passing with nothing checked: each document but the internal one must
    // hold at least one listing envelope, and the internal one must hold none.
    EXPECT_EQ(listed > 0, name != "internal") << name;
  }
}

TEST(OpenApiDocuments, TheProjectParameterHasTheFormOfItsRouteFamily) {
  std::map<std::string, json::object> documents = route_documents(objects::SecurityMode::Simple);
  int seen = 0;
  for (const auto& [name, document] : documents)
    for (const auto& [path, item] : document.at("paths").as_object())
      for (const auto& [method, operation] : item.as_object())
        if (auto* parameters = operation.as_object().if_contains("parameters"))
          for (const json::value& parameter : parameters->as_array()) {
            // A query parameter or a parameter of another name is passed over, so the forms below
            // are demanded of path parameters called project.
            if (parameter.at("name") != "project" || parameter.at("in") != "path")
              continue;
            ++seen;
            // The whole parameter is compared as text, so the order of its members counts, and so
            // does the absence of further ones. The first branch takes one exact path; longer
            // paths such as
            // /api/v1/projects/{project}/collections/{collection}/functions/{function} drop to the
            // last branch and must have the plain string with a description.
            const std::string text = json::serialize(parameter);
            if (path == "/api/v1/projects/{project}")
              EXPECT_EQ(text, R"({"name":"project","in":"path","required":true,)"
                              R"("schema":{"$ref":"#/components/schemas/ProjectIdName"}})");
            else if (path.starts_with("/api/v1/ai-agent/"))
              EXPECT_EQ(text, R"({"name":"project","in":"path","required":true,)"
                              R"("schema":{"$ref":"#/components/schemas/ProjectName"}})");
            else
              EXPECT_EQ(text, R"({"name":"project","in":"path","required":true,"description":"Project name or id",)"
                              R"("schema":{"type":"string"}})")
                  << method << " " << path;
          }
  // Without a lower bound the test would also pass if the parameter were renamed and no path
  // matched any more.
  EXPECT_GT(seen, 30);
}

TEST(OpenApiDocuments, AValueAnsweredAsItIsAndTheKeysOfAMapOfAnEnumeration) {
  std::map<std::string, json::object> documents = route_documents(objects::SecurityMode::Rbac);
  const json::object& schemas = documents.at("public").at("components").at("schemas").as_object();
  // Login answers its record without the context envelope, so the schema is reached through the
  // operation's 200 response and must name the doubled component. The plain name must not exist
  // beside it, or there would be two components for one value.
  const json::value& login = documents.at("public").at("paths").at("/api/v1/auth/login").at("post");
  EXPECT_EQ(json::serialize(login.at("responses").at("200").at("content").at("application/json").at("schema")),
            R"({"$ref":"#/components/schemas/TokenResponseX_TokenResponseX"})");
  EXPECT_FALSE(schemas.contains("TokenResponseX"));
  // The status form is a one-of whose first alternative is an object with the single member OK,
  // and that member leads to the same doubled component.
  EXPECT_EQ(json::serialize(schemas.at("RawStatus_TokenResponseX").at("oneOf").at(0).at("properties")),
            R"({"OK":{"$ref":"#/components/schemas/TokenResponseX_TokenResponseX"}})");
  // The worker kinds a function names are the two codes, whatever other forms the server also reads.
  const json::value& workers = schemas.at("FunctionRegister").at("properties").at("workers");
  // The workers property is a map, and propertyNames is the JSON Schema keyword that restricts its
  // keys; a change to the accepted codes has to be made here as well.
  EXPECT_EQ(json::serialize(workers.at("propertyNames")), R"({"type":"string","enum":["CT","ST"]})");
  // Bytes: the byte array components, and no summary where the functions' delete and history have none.
  EXPECT_TRUE(schemas.contains("Data"));
  EXPECT_EQ(schemas.at("FileUpload").at("type"), "array");
  const json::value& function =
      documents.at("public").at("paths").at("/api/v1/projects/{project}/collections/{collection}/functions/{function}");
  // The get operation on the same path must have a summary, which shows that the delete lacks one
  // by itself and not because summaries are left out of the path as a whole.
  EXPECT_FALSE(function.at("delete").as_object().contains("summary"));
  EXPECT_TRUE(function.at("get").as_object().contains("summary"));
}

// The record schemas a document carries, by record: inline in their envelopes or as components.
std::map<std::string, const json::object*> record_properties(const json::object& document) {
  // The values point into document, so the caller must keep it alive and unchanged for as long as
  // the map is used. Passing a temporary document would leave the pointers dangling.
  std::map<std::string, const json::object*> out;
  const json::object& schemas = document.at("components").at("schemas").as_object();
  // A record held inline, or the component that a reference names.
  auto followed = [&](const json::value& schema) -> const json::object* {
    // Follows one reference. A name that is not among the schemas makes at throw, so a broken
    // reference in an envelope fails the calling test.
    if (auto* ref = schema.as_object().if_contains("$ref"))
      return &schemas.at(ref->as_string().subview().substr(std::string_view("#/components/schemas/").size()))
                  .as_object();
    return &schema.as_object();
  };
  for (const auto& [name, schema] : schemas) {
    std::string_view record = name;
    const json::object* object = &schema.as_object();
    // The name is peeled in step with the schema. CtxResponse_ListResponse_Role becomes Role and
    // leads to the list's items, CtxResponse_ApiStatus becomes ApiStatus and leads to the data
    // member, and a plain component keeps both its name and its schema.
    if (record.starts_with("CtxResponse_")) {
      record.remove_prefix(std::string_view("CtxResponse_").size());
      object = followed(object->at("properties").at("data"));
      // Tested inside the envelope branch, so a list component without an envelope would keep its
      // full name.
      if (record.starts_with("ListResponse_")) {
        record.remove_prefix(std::string_view("ListResponse_").size());
        object = followed(object->at("properties").at("data").at("items"));
      }
    }
    // Components without properties, such as the string value types, are left out. One record can
    // turn up more than once, for instance in a single envelope and in a list envelope; emplace
    // keeps the first found in the document's order and ignores the rest.
    if (auto* properties = object->if_contains("properties"); properties && properties->is_object())
      out.emplace(std::string(record), &properties->as_object());
  }
  return out;
}

// The component a property refers to: directly, as the non-null member of a one-of, or as the items
// of an array ("[]" and the name).
std::string reference_of(const json::object& property) {
  constexpr std::string_view prefix = "#/components/schemas/";
  // A direct reference wins over the other forms. The prefix is removed by length, so the result
  // is the bare component name, for instance ProjectId.
  if (auto* ref = property.if_contains("$ref"))
    return std::string(ref->as_string().subview().substr(prefix.size()));
  // Takes the first member that is a reference, which skips the null alternative of an optional
  // field. If no member is one, the search goes on to items.
  if (auto* one_of = property.if_contains("oneOf"))
    for (const json::value& member : one_of->as_array())
      if (member.as_object().contains("$ref"))
        return reference_of(member.as_object());
  // Calls itself for the element type: an array whose items refer to Role gives "[]Role", and an
  // array of plain strings gives nothing. The items must be an object schema, since as_object
  // throws on a boolean.
  if (auto* items = property.if_contains("items"))
    if (std::string inner = reference_of(items->as_object()); !inner.empty())
      return "[]" + inner;
  // Empty stands for a plain type. No entry in the table below has an empty component, so a field
  // that lost its reference is reported as a mismatch.
  return {};
}

TEST(OpenApiDocuments, ARecordsFieldOfANamedValueTypeRefersToItsComponent) {
  struct Case {
    std::string_view document;
    std::string_view record;
    std::vector<std::pair<std::string_view, std::string_view>> fields; // field, component ("[]": its array)
  };
  // Each record lists the fields whose component matters, not all its properties, so a new plain
  // field needs no entry here. The same record may appear once per document, as ExecutionResponse
  // does, because the public and the internal description are checked apart.
  const std::vector<Case> cases = {
      {"public",
       "ProjectRead",
       {{"id", "ProjectId"},
        {"name", "ProjectName"},
        {"description", "Description"},
        {"base_path", "BasePath"},
        {"created_on", "AtTime"},
        {"created_by_id", "UserId"},
        {"modified_on", "AtTime"},
        {"modified_by_id", "UserId"},
        {"created_by", "UserName"},
        {"modified_by", "UserName"}}},
      {"public",
       "CollectionRead",
       {{"name", "CollectionName"},
        {"description", "Description"},
        {"created_on", "AtTime"},
        {"modified_on", "AtTime"},
        {"base_path", "BasePath"},
        {"effective_base_path", "BasePath"},
        {"collection_type", "CollectionType"},
        {"project", "ProjectName"},
        {"created_by", "UserName"},
        {"modified_by", "UserName"},
        {"group", "GroupName"}}},
      {"public",
       "Group",
       {{"name", "GroupName"},
        {"description", "Description"},
        {"created_on", "AtTime"},
        {"modified_on", "AtTime"},
        {"system", "System"},
        {"created_by", "UserName"},
        {"modified_by", "UserName"}}},
      {"public",
       "Role",
       {{"name", "RoleName"},
        {"description", "Description"},
        {"created_on", "AtTime"},
        {"modified_on", "AtTime"},
        {"kind", "RoleKind"},
        {"fixed", "Fixed"},
        {"created_by", "UserName"},
        {"modified_by", "UserName"}}},
      {"public",
       "Permission",
       {{"permission_type", "PermissionType"},
        {"entity_type", "PermissionEntityType"},
        {"entity_id", "EntityId"},
        {"granted_on", "AtTime"},
        {"fixed", "Fixed"},
        {"granted_by", "UserName"},
        {"role", "RoleName"},
        {"entity", "EntityName"}}},
      {"public",
       "UserRole",
       {{"added_on", "AtTime"},
        {"fixed", "Fixed"},
        {"user", "UserName"},
        {"role", "RoleName"},
        {"added_by", "UserName"}}},
      {"public",
       "UserRead",
       {{"name", "UserName"},
        {"full_name", "FullName"},
        {"email", "Email"},
        {"created_on", "AtTime"},
        {"modified_on", "AtTime"},
        {"password_set_on", "PasswordChangeTime"},
        {"password_must_change", "PasswordMustChange"},
        {"enabled", "UserEnabled"},
        {"system", "UserSystem"},
        {"created_by", "UserName"},
        {"modified_by", "UserName"}}},
      {"public",
       "UserInfo",
       {{"name", "UserName"},
        {"full_name", "FullName"},
        {"email", "Email"},
        {"password_set_on", "PasswordChangeTime"},
        {"password_must_change", "PasswordMustChange"},
        {"enabled", "UserEnabled"},
        {"system", "UserSystem"},
        {"user_roles", "[]Role"}}},
      {"public",
       "Function",
       {{"name", "FunctionName"},
        {"description", "Description"},
        {"decorator", "Decorator"},
        {"connector", "Connector"},
        {"connection", "ConnectionKind"},
        {"runtime_values", "FunctionRuntimeValues"},
        {"base_path", "BasePath"},
        {"stage_base_path", "BasePath"},
        {"snippet", "Snippet"},
        {"defined_on", "AtTime"},
        {"enabled", "Enabled"},
        {"collection", "CollectionName"},
        {"defined_by", "UserName"}}},
      {"public",
       "FunctionVersion",
       {{"name", "FunctionName"},
        {"connection", "ConnectionKind"},
        {"snippet", "Snippet"},
        {"defined_on", "AtTime"},
        {"enabled", "Enabled"},
        {"defined_by", "UserName"},
        {"patch_of", "FunctionVersionId"}}},
      {"public",
       "FunctionWithTables",
       {{"name", "FunctionName"},
        {"snippet", "Snippet"},
        {"stage_base_path", "BasePath"},
        {"dependencies", "[]TableDependency"},
        {"triggers", "[]TableTrigger"},
        {"tables", "[]TableName"}}},
      {"public",
       "FunctionPatchRecord",
       {{"snippet", "Snippet"},
        {"runtime_values", "FunctionRuntimeValues"},
        {"description", "Description"},
        {"defined_on", "AtTime"}}},
      {"public",
       "Table",
       {{"name", "TableName"},
        {"function_param_pos", "TableFunctionParamPos"},
        {"private", "Private"},
        {"partitioned", "Partitioned"},
        {"defined_on", "AtTime"},
        {"system", "System"},
        {"defined_by", "UserName"},
        {"collection", "CollectionName"},
        {"function", "FunctionName"}}},
      {"public",
       "TableDataVersion",
       {{"function_param_pos", "TableFunctionParamPos"},
        {"created_at", "TriggeredOn"},
        {"collection", "CollectionName"},
        {"execution", "ExecutionName"},
        {"created_by", "UserName"},
        {"name", "TableName"},
        {"data_changed", "DataChanged"},
        {"schema_data_changed", "SchemaDataChanged"},
        {"column_count", "ColumnCount"},
        {"row_count", "RowCount"},
        {"data_bytes", "ByteCount"},
        {"schema_hash", "SchemaHash"},
        {"started_on", "AtTime"},
        {"ended_on", "AtTime"},
        {"function", "FunctionName"},
        {"storage_version", "StorageVersion"}}},
      {"public",
       "Execution",
       {{"name", "ExecutionName"},
        {"triggered_on", "TriggeredOn"},
        {"external_uid", "ExternalUid"},
        {"collection", "CollectionName"},
        {"collection_deleted", "CollectionWhenDeleted"},
        {"function", "FunctionName"},
        {"triggered_by", "UserName"},
        {"project", "ProjectName"},
        {"started_on", "AtTime"},
        {"ended_on", "AtTime"},
        {"function_run_status_count", "FunctionRunStatusCount"}}},
      {"public",
       "Transaction",
       {{"transaction_by", "TransactionByStr"},
        {"transaction_key", "TransactionKey"},
        {"triggered_on", "TriggeredOn"},
        {"started_on", "AtTime"},
        {"ended_on", "AtTime"},
        {"collection", "CollectionName"},
        {"execution", "ExecutionName"},
        {"triggered_by", "UserName"},
        {"group", "GroupName"},
        {"project", "ProjectName"},
        {"function_run_status_count", "FunctionRunStatusCount"}}},
      {"public", "KelvaneResponse", {{"triggered_on", "TriggeredOn"}}},
      {"public",
       "FunctionRun",
       {{"triggered_on", "TriggeredOn"},
        {"name", "FunctionName"},
        {"collection", "CollectionName"},
        {"collection_deleted", "CollectionWhenDeleted"},
        {"execution", "ExecutionName"},
        {"project", "ProjectName"},
        {"triggered_by", "UserName"},
        {"started_on", "AtTime"},
        {"ended_on", "AtTime"}}},
      {"public",
       "EdgeRow",
       {{"source", "EntityId"},
        {"target", "EntityId"},
        {"tables", "TableVersionCount"},
        {"logical_tables", "TableVersionCount"},
        {"row_count", "RowCount"}}},
      {"public",
       "FunctionRegister",
       {{"dependencies", "[]TableDependencyDto"}, {"triggers", "[]TableTriggerDto"}, {"tables", "[]TableNameDto"}}},
      {"public", "FunctionUpdate", {{"dependencies", "[]TableDependencyDto"}, {"triggers", "[]TableTriggerDto"}}},
      {"public", "ExecutionResponse", {{"dot", "Dot"}, {"triggered_on", "TriggeredOn"}}},
      {"internal", "ExecutionResponse", {{"dot", "Dot"}}},
      {"public",
       "FunctionNodeResponse",
       {{"collection_id", "CollectionId"},
        {"collection", "CollectionName"},
        {"function_version_id", "FunctionVersionId"},
        {"name", "FunctionName"},
        {"enabled", "Enabled"}}},
      {"internal",
       "TableNodeResponse",
       {{"collection_id", "CollectionId"},
        {"collection", "CollectionName"},
        {"function_version_id", "FunctionVersionId"},
        {"table_version_id", "TableVersionId"},
        {"name", "TableName"},
        {"system", "System"}}},
      {"internal", "ResolvedVersionResponse", {{"input_idxs", "[]InputIdx"}, {"original", "TableVersions"}}},
      // Parameters and records whose plain members the API names.
      {"public", "UncommittedParam", {{"uncommitted", "UncommittedStatus"}}},
      {"public", "AllowDisabledParam", {{"with_disabled", "AllowDisabled"}}},
      {"public", "SchemaField", {{"name", "SchemaFieldName"}, {"type", "SchemaFieldType"}}},
      {"agent", "HydratedConnParam", {{"conn_name", "ConnName"}}},
  };
  // The table is run against both security modes, so a named type that is lost in just one of them
  // is found too.
  for (objects::SecurityMode mode : {objects::SecurityMode::Rbac, objects::SecurityMode::Simple}) {
    const std::map<std::string, json::object> documents = route_documents(mode);
    for (const Case& c : cases) {
      const json::object& document = documents.at(std::string(c.document));
      const json::object& schemas = document.at("components").at("schemas").as_object();
      // Built once per case from a document that outlives it; the pointers in it lead into that
      // document.
      const auto records = record_properties(document);
      const auto record = records.find(std::string(c.record));
      // Absence is excused for four records, and just in Simple mode. Any other absent record
      // fails the expectation inside, after which the loop moves on to the next case rather than
      // using an end iterator.
      if (record == records.end()) {
        // Each security mode routes only its own access-management records.
        EXPECT_TRUE(mode == objects::SecurityMode::Simple && (c.record == "Role" || c.record == "Permission" ||
                                                              c.record == "UserRole" || c.record == "UserInfo"))
            << c.document << ": " << c.record;
        continue;
      }
      for (const auto& [field, component] : c.fields) {
        // A null result means the field is gone from the schema, and the assertion stops the test
        // before it is dereferenced.
        const json::value* property = record->second->if_contains(field);
        ASSERT_NE(property, nullptr) << c.record << "." << field;
        // For user_roles of UserInfo, the array's items refer to Role, so reference_of yields
        // "[]Role" as the table has it. An optional field gives the same result as a required one,
        // since the null alternative is skipped.
        EXPECT_EQ(reference_of(property->as_object()), component)
            << c.record << "." << field << ": " << json::serialize(*property);
        // The array mark is not part of a component's name and has to go before the lookup:
        // "[]Role" is looked up as Role. The check itself makes sure that the document also
        // defines the type that the field refers to.
        std::string_view name = component;
        if (name.starts_with("[]"))
          name.remove_prefix(2);
        EXPECT_TRUE(schemas.contains(name)) << c.document << " has no " << name;
      }
    }
  }
}

// The stage trigger's status call carries its execution in a JSON body, which the handler requires.
TEST(OpenApiDocuments, TheExecutionStatusOfAFunctionVersionTakesItsExecutionInABody) {
  // A copy, because the map that route_documents returns ends with this statement. The reference
  // below then leads into this copy.
  const json::object internal = route_documents(objects::SecurityMode::Simple).at("internal");
  // The operation is a get that carries a body, so its input is looked for under requestBody
  // instead of among the parameters. The comparison includes required being true.
  const json::value& status =
      internal.at("paths").at("/api/v1/internal/function-versions/{function_version_id}/execution-status").at("get");
  EXPECT_EQ(
      json::serialize(status.at("requestBody")),
      R"({"required":true,"content":{"application/json":{"schema":{"$ref":"#/components/schemas/ExecutionParam"}}}})");
}

TEST(OpenApiDocuments, ValueTypesBodiesRelationsAndReportsAreDescribedAsTheServerTakesAndAnswersThem) {
  // JSON text including its quotes, as the expected value is parsed before it is compared. It
  // serves the relations of several responses, which must all describe the edge in the same words.
  constexpr std::string_view graph_edge =
      R"("Graph versions, which will always hold the versions of the table, either input or output.")";
  // A fragment without braces, completed in the two connection cases below. It must remain a list
  // of members that can be followed by a comma.
  const std::string connection_types = R"("type":"string")";
  // The three documents are compared with this one text, so they cannot drift apart. Just code is
  // required; the other two members may be absent or null.
  constexpr std::string_view error_response =
      R"({"type":"object","description":"Generic API Server Error response.","properties":{"code":{"type":"string"},)"
      R"("error":{"type":["string","null"]},"error_description":{"type":["string","null"]}},"required":["code"]})";
  struct Case {
    std::string_view document;
    // A JSON Pointer: each part between slashes is a member name or, inside an array, an index.
    // Thus prefixItems/2 is the third element of a relation.
    std::string pointer; // under /components/schemas
    // Parsed and serialized again before the comparison, so spacing is free, but the order of
    // members has to match the document.
    std::string schema;  // JSON text
  };
  const std::vector<Case> cases = {
      // Value types with their own texts; a member refers to them without a text of its own.
      {"public", "/RawSnippet",
       R"({"type":"string","description":"Source as the client registered it. Only ever an inbound value: the\n)"
       R"(server trims it down to a [`Snippet`] before storing it."})"},
      {"public", "/Snippet",
       "{\"type\":\"string\",\"description\":\"The stored, user-facing source of a function: display metadata, "
       "not\\nthe code that runs \u2014 that lives in the function's bundle.\"}"},
      {"public", "/ExternalUid",
       R"({"type":"string","description":"Caller-supplied idempotency key for a trigger. When set, an execution is\n)"
       R"(deduplicated per function on `(function_id, external_uid)`."})"},
      {"internal", "/ExternalUid/description",
       R"("Caller-supplied idempotency key for a trigger. When set, an execution is\n)"
       R"(deduplicated per function on `(function_id, external_uid)`.")"},
      {"public", "/ExecutionRequest/properties/external_uid",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ExternalUid"}]})"},
      {"internal", "/ResolvedVersionResponse/properties/input_idxs",
       R"({"type":"array","items":{"$ref":"#/components/schemas/InputIdx"},"description":)"
       R"("Per-slot provenance idx, paired 1:1 with `inner` on dependency\nedges (empty on trigger/output edges). )"
       R"(Slots without a data\nversion carry `InputIdx::NO_DATA`. Sourced from the persisted\n)"
       R"(`logical_function_run_inputs` rows, so reads always reproduce\nthe idxs the plan actually ran with."})"},
      // Relations: two version texts and the described edge.
      {"public", "/CtxResponse_ExecutionResponse/properties/data/properties/relations/items/prefixItems/0",
       R"({"type":"string"})"},
      {"public", "/CtxResponse_ExecutionResponse/properties/data/properties/relations/items/prefixItems/1",
       R"({"type":"string"})"},
      {"public", "/CtxResponse_ExecutionResponse/properties/data/properties/relations/items/prefixItems/2/description",
       std::string(graph_edge)},
      {"internal", "/ExecutionResponse/properties/relations/items/prefixItems/1", R"({"type":"string"})"},
      {"internal", "/ExecutionResponse/properties/relations/items/prefixItems/2/description", std::string(graph_edge)},
      {"internal", "/ExecutionResponse/properties/relations/items/items", "false"},
      {"public", "/CtxResponse_TableFlowGraphResponse/properties/data/properties/relations/items/prefixItems/0",
       R"({"type":"string"})"},
      {"public",
       "/CtxResponse_TableFlowGraphResponse/properties/data/properties/relations/items/prefixItems/2/description",
       std::string(graph_edge)},
      // A metrics edge's project is null on an edge between synthetic nodes.
      {"public", "/EdgeRow/properties/project_id",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ProjectId"}]})"},
      {"public", "/EdgeRow/properties/project_name",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ProjectName"}]})"},
      {"public", "/EdgeRow/required",
       R"(["bucket","source_kind","target_kind","status","fn_runs","tables","logical_tables","row_count",)"
       R"("data_bytes"])"},
      // A connection document: its YAML text (an object is read too, but not described).
      {"public", "/CollectionCreate/properties/connection",
       "{" + connection_types +
           R"(,"description":"The connection triple \u2014 REQUIRED for source/destination collections\n)"
           R"((they are 1:1 with their connection and cannot exist without it),\nforbidden for a DataFactory. )"
           R"(On the wire it is a YAML string (the\ndehydrated connection document); it is parsed into the )"
           R"(connection\nobject here, so the rest of the pipeline keeps working on a value."})"},
      {"public", "/ConnectionUpsert/properties/connection",
       "{" + connection_types +
           R"(,"description":"On the wire it is a YAML string (the dehydrated connection document),\n)"
           R"(matching the create endpoint; it is parsed into the connection object\nhere so the rest of the )"
           R"(pipeline keeps working on a value."})"},
      // A worker's report: {"Function": {"output": [written tables]}}.
      {"internal", "/ResponseMessagePayload/properties/context",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/WorkerOutput"}]})"},
      {"internal", "/WorkerOutput",
       R"({"oneOf":[{"type":"object","required":["Function"],)"
       R"("properties":{"Function":{"$ref":"#/components/schemas/FunctionOutput"}}}]})"},
      {"internal", "/FunctionOutput",
       R"({"type":"object","properties":{"output":{"type":"array","items":{"$ref":"#/components/schemas/WrittenTable"}}},)"
       R"("required":["output"]})"},
      {"internal", "/WrittenTable/oneOf/0",
       R"({"type":"object","required":["NoData"],"properties":{"NoData":{"type":"object",)"
       R"("properties":{"table":{"$ref":"#/components/schemas/TableName"}},"required":["table"]}}})"},
      {"internal", "/WrittenTable/oneOf/2/properties/Partitions",
       R"({"type":"object","properties":{"table":{"$ref":"#/components/schemas/TableName"},)"
       R"("info":{"$ref":"#/components/schemas/TableInfo"},"partitions":{"type":"object",)"
       R"("additionalProperties":{"$ref":"#/components/schemas/PartitionFileName"}}},)"
       R"("required":["table","info","partitions"]})"},
      {"internal", "/TableInfo/required", R"(["column_count","row_count","schema_hash"])"},
      {"internal", "/PartitionFileName", R"({"type":"string"})"},
      // What a worker is started with, per kind of worker, as the server writes it: the lean inputs of
      // the workers that fetch their message say so on their alternative and its reference.
      {"internal", "/WorkerInput",
       R"({"oneOf":[)"
       R"({"type":"object","required":["Function"],"properties":{"Function":{"$ref":"#/components/schemas/FunctionInput"}}},)"
       R"({"type":"object","required":["CronTrigger"],)"
       R"("properties":{"CronTrigger":{"$ref":"#/components/schemas/CronTriggerInput"}}},)"
       R"({"type":"object","required":["StageTrigger"],)"
       R"("properties":{"StageTrigger":{"$ref":"#/components/schemas/StageTriggerInput"}}},)"
       R"({"type":"object","required":["Streamer"],"properties":{"Streamer":{"$ref":"#/components/schemas/StreamerInput",)"
       R"("description":"Lean k8s streamer input (callback-free; the streamer reads its\ncallbacks from env). )"
       R"(Built by the resolve endpoint, fetched by\nthe stream-publisher pod."}},)"
       R"("description":"Lean k8s streamer input (callback-free; the streamer reads its\ncallbacks from env). )"
       R"(Built by the resolve endpoint, fetched by\nthe stream-publisher pod."},)"
       R"({"type":"object","required":["Cron"],"properties":{"Cron":{"$ref":"#/components/schemas/CronInput",)"
       R"("description":"Lean k8s cron input (callback-free; the cron-publisher reads its\ntrigger from env). )"
       R"(Built by the resolve endpoint."}},)"
       R"("description":"Lean k8s cron input (callback-free; the cron-publisher reads its\ntrigger from env). )"
       R"(Built by the resolve endpoint."}]})"},
      {"internal", "/FunctionInput",
       R"({"type":"object","properties":{"info":{"$ref":"#/components/schemas/FunctionInfo"},)"
       R"("system_input":{"type":"array","items":{"$ref":"#/components/schemas/InputTable"}},)"
       R"("input":{"type":"array","items":{"$ref":"#/components/schemas/InputTable"}},)"
       R"("system_output":{"type":"array","items":{"$ref":"#/components/schemas/OutputTable"}},)"
       R"("output":{"type":"array","items":{"$ref":"#/components/schemas/OutputTable"}}},)"
       R"("required":["info","system_input","input","system_output","output"]})"},
      {"internal", "/FunctionInfo/properties/project_id",
       "{\"$ref\":\"#/components/schemas/ProjectId\",\"description\":\"The run's project \u2014 workers resolve "
       "project-scoped resources (e.g.\\nthe connection artifacts under `connections/<project_id>/`) with it.\"}"},
      {"internal", "/FunctionInfo/properties/function_raw",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/Location","description":)"
       R"("Where a publisher run's ingested data is kept, one file per input\nindex. )"
       R"(Absent for functions that ingest nothing."}]})"},
      {"internal", "/Location",
       R"({"type":"object","properties":{"uri":{"type":"string"},)"
       R"("env_prefix":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/EnvPrefix"}]}},)"
       R"("required":["uri"]})"},
      // The versions of an input, named after their kind of version.
      {"internal", "/InputTable/oneOf/1",
       R"({"type":"object","required":["TableVersions"],)"
       R"("properties":{"TableVersions":{"$ref":"#/components/schemas/IsEmptyVersions_InputTableVersion"}}})"},
      {"internal", "/IsEmptyVersions_InputPartitionTableVersion",
       R"({"type":"object","properties":{"is_empty":{"type":"boolean"},"versions":{"type":"array",)"
       R"("items":{"$ref":"#/components/schemas/InputPartitionTableVersion"}}},"required":["is_empty","versions"]})"},
      {"internal", "/OutputTable/oneOf/1/properties",
       R"({"PartitionedTable":{"$ref":"#/components/schemas/OutputPartitionTableVersion"}})"},
      // The info of both trigger inputs, each under a name of its own.
      {"internal", "/CronTriggerInput/properties/info", R"({"$ref":"#/components/schemas/CronTriggerInfo"})"},
      {"internal", "/CronTriggerInfo/properties/task", R"({"$ref":"#/components/schemas/HttpRequest"})"},
      {"internal", "/CronTriggerInfo/properties/config",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/WorkerConfig"}]})"},
      {"internal", "/StageTriggerInfo/properties/config",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/WorkerConfig"}]})"},
      {"internal", "/CronInfo/properties/config",
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/WorkerConfig"}]})"},
      {"internal", "/WorkerConfig", R"({"type":"string"})"},
      {"internal", "/EnvPrefix", R"({"type":"string"})"},
      {"internal", "/StageTriggerInput/properties/info", R"({"$ref":"#/components/schemas/StageTriggerInfo"})"},
      {"internal", "/StageTriggerInfo/properties/project_id",
       "{\"$ref\":\"#/components/schemas/ProjectId\",\"description\":\"The trigger's project \u2014 workers resolve "
       "project-scoped resources\\n(e.g. the connection artifacts under `connections/<project_id>/`)\\nwith it.\"}"},
      {"internal", "/HttpRequest",
       R"({"type":"object","properties":{"url":{"type":"string"},"method":{"type":"string"},)"
       R"("headers":{"type":"object","additionalProperties":{"type":"string"}},"body":{"type":"boolean"}},)"
       R"("required":["url","method","headers","body"]})"},
      {"internal", "/StreamerInput",
       R"({"type":"object","properties":{"info":{"$ref":"#/components/schemas/StreamerInfo"}},"required":["info"],)"
       R"("description":"Lean k8s streamer `request.yaml`: identity + bundle/stage locations only."})"},
      {"internal", "/CronInput",
       R"({"type":"object","properties":{"info":{"$ref":"#/components/schemas/CronInfo"}},"required":["info"],)"
       R"("description":"Lean k8s cron `request.yaml`: identity + the cron `config` (schedule),\nno `task` callback."})"},
      // Record and value-type texts.
      {"internal", "/ResolvedVersionResponse/description",
       R"("Represents the versions of a table to be included in the response.")"},
      {"public", "/ResolvedVersionResponse/description",
       R"("Represents the versions of a table to be included in the response.")"},
      {"public", "/BasePath",
       R"({"type":"string","description":"Logical storage prefix for an entity's artifacts. The physical backend\n)"
       R"((s3/az/gcs/local) is selected by mounts matching this prefix. Mandatory on\ncollections (default `/`), )"
       R"(an optional override on function versions, and\nstamped (frozen) on physical table data versions and )"
       R"(bundles at creation."})"},
      {"internal", "/BasePath/description",
       R"("Logical storage prefix for an entity's artifacts. The physical backend\n)"
       R"((s3/az/gcs/local) is selected by mounts matching this prefix. Mandatory on\ncollections (default `/`), )"
       R"(an optional override on function versions, and\nstamped (frozen) on physical table data versions and )"
       R"(bundles at creation.")"},
      {"public", "/ConnectionKind",
       R"({"type":"string","description":"The fully qualified connector class of a connection (its module and\n)"
       R"(qualified name joined by `:`). Stored on the connection row so that the\nconnector type cannot change )"
       R"(across upserts, and matched against a\npublisher's or subscriber's own connector class at register and )"
       R"(update."})"},
      {"public", "/ConnectionUpsert/description",
       R"("The 3 JSON objects an upsert carries to the store. All optional so an update\ncan carry just secrets )"
       R"(or just vars; a create carries all three. Alignment of\nthe triple is validated CLI-side.")"},
      {"public", "/KeyValue",
       R"({"type":"object","properties":{"key":{"type":"string"},"value":{"type":["string","null"]}},)"
       R"("required":["key"],"description":"One secret/var as `(key, value)`. Hand-written (not a `Dto`) so its )"
       R"(`Debug`\nredacts `value`: these carry secret literals and the apiserver debug-logs\nrequest bodies. )"
       R"(`ConnectionUpsert`'s derived `Debug` formats its secrets\nthrough this impl, so redaction holds."})"},
      {"agent", "/KeyValue/description",
       R"("One secret/var as `(key, value)`. Hand-written (not a `Dto`) so its `Debug`\nredacts `value`: these )"
       R"(carry secret literals and the apiserver debug-logs\nrequest bodies. `ConnectionUpsert`'s derived `Debug` )"
       R"(formats its secrets\nthrough this impl, so redaction holds.")"},
      // An error's body: only its code is certain.
      {"public", "/ErrorResponse", std::string(error_response)},
      {"internal", "/ErrorResponse", std::string(error_response)},
      {"agent", "/ErrorResponse", std::string(error_response)},
  };
  // Each case must hold in both modes; none of these components is excused for being routed in
  // just one.
  for (objects::SecurityMode mode : {objects::SecurityMode::Rbac, objects::SecurityMode::Simple}) {
    const std::map<std::string, json::object> documents = route_documents(mode);
    for (const Case& c : cases) {
      // A copy made anew for each case. The pointer found below leads into it and is used within
      // the same iteration.
      const json::value schemas = documents.at(std::string(c.document)).at("components").at("schemas");
      boost::system::error_code missing;
      // With an error code passed in, a path that does not exist gives a null pointer instead of
      // an exception, so the assertion can name the document and the pointer.
      const json::value* found = schemas.find_pointer(c.pointer, missing);
      ASSERT_NE(found, nullptr) << c.document << ": " << c.pointer;
      // Both sides go through the same serializer, so escapes and spacing in the table cannot
      // cause a difference; what remains is content and order.
      EXPECT_EQ(json::serialize(*found), json::serialize(json::parse(c.schema))) << c.document << ": " << c.pointer;
    }
  }
}

} // namespace openapi_test
