#include "qx/bridge/connection_store.hpp"
#include "qx/bridge/error_codes.hpp"

#include <string_view>

#include <fmt/format.h>

namespace qx::bridge {

namespace {

// The code text of this failure is fixed: clients match on it.
QxError not_stored(std::string_view key) {
  return QxError::from_located_error(
      InlineError::at(ApiError::InputError, fmt::format("cannot keep the stored value of '{}': it is not stored", key),
                      codes::kept_value_not_stored));
}

// Gives each entry without a value the value stored under its key in `stored`.
Result<void> keep_stored_values(std::optional<std::vector<records::KeyValue>>& incoming,
                                const std::optional<std::vector<records::KeyValue>>* stored) {
  if (!incoming)
    return {};
  for (records::KeyValue& entry : *incoming) {
    if (entry.value)
      continue;
    const records::KeyValue* found = nullptr;
    if (stored != nullptr && *stored)
      for (const records::KeyValue& candidate : **stored)
        if (candidate.key == entry.key) {
          found = &candidate;
          break;
        }
    if (found == nullptr || !found->value)
      return fail(not_stored(entry.key));
    entry.value = found->value;
  }
  return {};
}

std::vector<std::string> keys_of(const std::optional<std::vector<records::KeyValue>>& entries) {
  std::vector<std::string> keys;
  if (entries) {
    keys.reserve(entries->size());
    for (const records::KeyValue& entry : *entries)
      keys.push_back(entry.key);
  }
  return keys;
}

} // namespace

Result<records::ConnectionUpsert> resolve_keep_stored_values(const records::ConnectionUpsert& incoming,
                                                             const std::optional<records::ConnectionUpsert>& stored) {
  records::ConnectionUpsert resolved = incoming;
  if (auto kept = keep_stored_values(resolved.secrets, stored ? &stored->secrets : nullptr); !kept)
    return std::unexpected(std::move(kept).error());
  if (auto kept = keep_stored_values(resolved.vars, stored ? &stored->vars : nullptr); !kept)
    return std::unexpected(std::move(kept).error());
  return resolved;
}

records::ConnectionRead public_view(const records::ConnectionUpsert& stored) {
  records::ConnectionRead view;
  view.connection = stored.connection ? stored.connection->document : boost::json::value(nullptr);
  view.secret_names = keys_of(stored.secrets);
  view.var_names = keys_of(stored.vars);
  return view;
}

} // namespace qx::bridge
