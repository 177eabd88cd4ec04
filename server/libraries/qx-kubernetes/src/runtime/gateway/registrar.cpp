// Collection connections kept in the cluster: the dehydrated document in a ConfigMap ("connection.yaml"),
// the secrets in a Secret of the same name. Variables are not kept in this mode.
#include <boost/json.hpp>

#include "qx/common/env.hpp"
#include "qx/kubernetes/gateway.hpp"
#include "qx/kubernetes/yaml_json.hpp"

namespace qx::kubernetes {

namespace {

constexpr std::string_view document_entry = "connection.yaml";

QxError connection_error(std::string_view variant, std::vector<std::string> values = {}) {
  return QxError(AreaError::make(kube_connection_error, variant, std::move(values)));
}

Result<std::string> object_name_of(const objects::ConnectionId& id) {
  auto name = connection_object_name(id.to_text());
  if (!name)
    return std::unexpected(connection_error("NameDerivationFailed", {name.error().message()}));
  return *name;
}

// The stored secrets decoded as texts, in key order; the first that is not UTF-8 fails.
Result<std::vector<records::KeyValue>> decoded_secrets(const Entries& stored) {
  std::vector<records::KeyValue> out;
  for (const auto& [key, bytes] : stored) {
    if (!common::is_valid_utf8(bytes))
      return std::unexpected(connection_error("SecretNotUtf8", {key, "invalid utf-8 sequence"}));
    out.push_back(records::KeyValue{key, bytes});
  }
  return out;
}

// The document of the ConfigMap's "connection.yaml" entry.
Result<json::value> stored_document(const Entries& entries) {
  auto entry = entries.find(std::string(document_entry));
  if (entry == entries.end())
    return std::unexpected(connection_error("DocumentKeyMissing", {std::string(document_entry)}));
  auto document = yaml_to_json(entry->second);
  if (!document)
    return std::unexpected(connection_error("DocumentCorrupt", {document.error().message}));
  return std::move(*document);
}

} // namespace

asio::awaitable<Result<records::ConnectionRead>> ConnectionRegistrar::upsert(objects::ProjectId project_id,
                                                                             objects::ConnectionId connection_id,
                                                                             objects::CollectionName collection_name,
                                                                             objects::CollectionId collection_id,
                                                                             const records::ConnectionUpsert& upsert) {
  if (!upsert.connection)
    co_return std::unexpected(connection_error("MissingDocument"));
  records::ConnectionUpsert working;
  working.connection = upsert.connection;
  working.secrets = upsert.secrets;
  QX_CO_TRY(std::string name, object_name_of(connection_id));

  auto stored_secret = co_await secret_read(cluster_, name);
  if (!stored_secret)
    co_return std::unexpected(std::move(stored_secret).error().to_qx());
  std::optional<records::ConnectionUpsert> stored;
  if (*stored_secret) {
    QX_CO_TRY(auto secrets, decoded_secrets(**stored_secret));
    stored = records::ConnectionUpsert{std::nullopt, std::move(secrets), std::nullopt};
  }
  QX_CO_TRY(auto resolved, bridge::resolve_keep_stored_values(working, stored));

  std::map<std::string, std::string> labels{{label_key("project-id"), label_value(project_id.to_text())},
                                            {label_key("collection"), label_value(collection_name.str())},
                                            {label_key("collection-id"), label_value(collection_id.to_text())},
                                            {label_key("connection-id"), label_value(connection_id.to_text())}};
  std::erase_if(labels, [](const auto& entry) { return entry.second.empty(); });
  const std::string document = json_to_yaml(resolved.connection->document);

  ApplyArgs configmap{name,        {{std::string(document_entry), document}}, labels, std::nullopt, std::nullopt,
                      std::nullopt};
  auto written = co_await configmap_apply(cluster_, std::move(configmap));
  if (!written)
    co_return std::unexpected(std::move(written).error().to_qx());
  Entries secret_data;
  std::vector<std::string> names;
  if (resolved.secrets)
    for (const records::KeyValue& entry : *resolved.secrets) {
      names.push_back(entry.key);
      if (entry.value)
        secret_data[entry.key] = *entry.value;
    }
  ApplyArgs secret{name, std::move(secret_data), labels, std::nullopt, std::nullopt, std::nullopt};
  auto secret_written = co_await secret_apply(cluster_, std::move(secret));
  if (!secret_written)
    co_return std::unexpected(std::move(secret_written).error().to_qx());

  records::ConnectionRead read;
  read.connection = resolved.connection->document;
  read.secret_names = std::move(names);
  co_return read;
}

asio::awaitable<Result<records::ConnectionRead>> ConnectionRegistrar::read(objects::ProjectId,
                                                                           objects::ConnectionId connection_id) {
  QX_CO_TRY(std::string name, object_name_of(connection_id));
  auto configmap = co_await configmap_get_or_retry(cluster_, name);
  if (!configmap)
    co_return std::unexpected(std::move(configmap).error().to_qx());
  if (!*configmap)
    co_return std::unexpected(connection_error("NotConfigured"));
  auto secret = co_await secret_read(cluster_, name);
  if (!secret)
    co_return std::unexpected(std::move(secret).error().to_qx());
  records::ConnectionRead read;
  if (*secret)
    for (const auto& [key, _] : **secret)
      read.secret_names.push_back(key);
  QX_CO_TRY(read.connection, stored_document(**configmap));
  co_return read;
}

asio::awaitable<Result<bridge::ConnectionHydrated>>
ConnectionRegistrar::read_hydrated(objects::ProjectId, objects::ConnectionId connection_id) {
  QX_CO_TRY(std::string name, object_name_of(connection_id));
  auto configmap = co_await configmap_get_or_retry(cluster_, name);
  if (!configmap)
    co_return std::unexpected(std::move(configmap).error().to_qx());
  if (!*configmap)
    co_return std::unexpected(connection_error("NotConfigured"));
  auto secret = co_await secret_read(cluster_, name);
  if (!secret)
    co_return std::unexpected(std::move(secret).error().to_qx());
  bridge::ConnectionHydrated record;
  if (*secret) {
    QX_CO_TRY(record.secrets, decoded_secrets(**secret));
  }
  QX_CO_TRY(record.connection, stored_document(**configmap));
  co_return record;
}

asio::awaitable<Result<void>> ConnectionRegistrar::drop_connection(objects::ProjectId,
                                                                   objects::ConnectionId connection_id) {
  QX_CO_TRY(std::string name, object_name_of(connection_id));
  auto configmap = co_await configmap_get_or_retry(cluster_, name);
  if (!configmap)
    co_return std::unexpected(std::move(configmap).error().to_qx());
  if (*configmap) {
    auto deleted = co_await delete_object(cluster_, ObjectKind::ConfigMap, name);
    if (!deleted)
      co_return std::unexpected(std::move(deleted).error().to_qx());
  }
  auto secret = co_await secret_read(cluster_, name);
  if (!secret)
    co_return std::unexpected(std::move(secret).error().to_qx());
  if (*secret) {
    auto deleted = co_await delete_object(cluster_, ObjectKind::Secret, name);
    if (!deleted)
      co_return std::unexpected(std::move(deleted).error().to_qx());
  }
  co_return Result<void>{};
}

} // namespace qx::kubernetes
