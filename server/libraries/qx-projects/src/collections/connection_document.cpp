// The connection triple of a source or destination collection: its validation, and the rename of the
// stored document that follows a rename of its collection.
#include <string_view>
#include <unordered_set>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qx/projects/collection_services.hpp"
#include "qx/projects/error_codes.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

// The connection must be a JSON object with a string under 'type'. The three ways to fail share
// one code and differ in their reason: an array, for example, is answered with "found array,
// expected a dehydrated connection object with a 'type'".
Result<std::string> connection_type_text(const boost::json::value& connection) {
  auto invalid = [](std::string reason) {
    return fail(InlineError::at(ApiError::InputError, "invalid dehydrated connection: " + reason,
                                codes::invalid_dehydrated_connection));
  };
  const boost::json::object* object = connection.if_object();
  if (object == nullptr)
    return invalid(fmt::format("found {}, expected a dehydrated connection object with a 'type'",
                               std::string(boost::json::to_string(connection.kind()))));
  const boost::json::value* type = object->if_contains("type");
  if (type == nullptr)
    return invalid("the 'type' key is missing");
  if (!type->is_string())
    return invalid("'type' is not a string");
  return std::string(type->get_string());
}

// The keys met again across secrets then vars, each time they recur, in the order met.
std::vector<std::string> repeated_keys(const std::vector<records::KeyValue>& secrets,
                                       const std::vector<records::KeyValue>& vars) {
  // The views point into the keys of the two lists, which outlive the set; a key is copied only
  // once it is found repeated.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> repeated;
  // One set serves both lists, so a key may not be a secret and a var at once. Secrets a, b with
  // vars a, c, a give a, a: the first a is remembered and the two later ones are reported.
  for (const auto* list : {&secrets, &vars})
    for (const records::KeyValue& entry : *list)
      if (!seen.insert(entry.key).second)
        repeated.push_back(entry.key);
  return repeated;
}

std::vector<std::string> keys_without_value(const std::vector<records::KeyValue>& entries) {
  std::vector<std::string> keys;
  for (const records::KeyValue& entry : entries)
    if (!entry.value)
      keys.push_back(entry.key);
  return keys;
}

// The document with its top-level "name" set: in place when present, appended otherwise.
Result<boost::json::value> renamed_document(boost::json::value document, std::string_view name) {
  // The pointer leads into the by-value document, so setting the name changes the very value that
  // is returned.
  boost::json::object* object = document.if_object();
  if (object == nullptr)
    return fail(InlineError::at(ApiError::InternalError, "the stored connection document is not a JSON object",
                                codes::stored_document_not_an_object));
  (*object)["name"] = boost::json::string(name);
  return document;
}

// Turns stored key names into entries without a value, the form that asks for the stored value to
// be kept. A rename can thus send a full upsert without ever holding the secrets' values.
std::vector<records::KeyValue> keep_every_value(const std::vector<std::string>& names) {
  std::vector<records::KeyValue> entries;
  entries.reserve(names.size());
  for (const std::string& name : names)
    entries.push_back(records::KeyValue{name, std::nullopt});
  return entries;
}

} // namespace

std::string CollectionError::message() const { return "The collection update request has nothing to update"; }
std::string CollectionError::debug() const { return "UpdateRequestHasNothingToUpdate"; }

// Checks the type, then the connector kind, then the keys, and the first failure is the answer.
// The result carries no values, only the keys whose values must already be stored: secret a with a
// value, secret b without and var c without give the keep lists b and c.
Result<ConnectionDocument> derive_connection_document(const boost::json::value& connection,
                                                      const std::vector<records::KeyValue>& secrets,
                                                      const std::vector<records::KeyValue>& vars) {
  auto type = QX_TRY(connection_type_text(connection));
  auto kind = QX_TRY(objects::ConnectionKind::try_from(std::move(type)));
  if (auto repeated = repeated_keys(secrets, vars); !repeated.empty())
    return fail(
        InlineError::at(ApiError::InputError,
                        fmt::format("duplicate secret/var keys (a key must appear once across secrets and vars): {}",
                                    fmt::join(repeated, ", ")),
                        codes::duplicate_connection_keys));
  return ConnectionDocument{std::move(kind), keys_without_value(secrets), keys_without_value(vars)};
}

// Reads the stored document, changes its name and writes it back under the same connection id. The
// rename and its undo both come through here and differ only in new_name. The ids and the name are
// taken by value so that the coroutine frame holds them across the awaits; the store is a
// reference and must outlive the call.
asio::awaitable<Result<void>> rename_stored_connection(bridge::ConnectionStore& store, objects::ProjectId project_id,
                                                       objects::ConnectionId connection_id,
                                                       objects::CollectionId collection_id,
                                                       objects::CollectionName new_name) {
  QX_CO_TRY(auto stored, co_await store.read(project_id, connection_id));
  QX_CO_TRY(auto document, renamed_document(std::move(stored.connection), new_name.str()));
  // All three parts are filled, as the upsert service also demands of a client's request.
  records::ConnectionUpsert upsert{records::ConnectionDocument{std::move(document)},
                                   keep_every_value(stored.secret_names), keep_every_value(stored.var_names)};
  // The name is given twice, inside the document and as an argument, and both come from new_name
  // so that they agree.
  QX_CO_CHECK(co_await store.upsert(project_id, connection_id, new_name, collection_id, upsert));
  co_return Result<void>{};
}

} // namespace qx::projects
