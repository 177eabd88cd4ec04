#pragma once
// Finding the transaction of a function run by its transaction key, and grouping the function
// versions of an execution plan by the transaction they run in.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qx/error.hpp"
#include "qx/objects/config_enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

struct TransactionMapperError {
  static constexpr std::string_view type_name = "TransactionMapperError";

  enum class Kind : std::uint16_t { MissingTransactionKey = 5000, InvalidTransactionBy = 5001 };

  Kind kind;
  // The key that was not found, or the parse failure's message.
  std::string text;

  static TransactionMapperError missing_transaction_key(std::string_view key) {
    return {Kind::MissingTransactionKey, std::string(key)};
  }
  // A transaction-by text that names no grouping.
  static TransactionMapperError invalid_transaction_by() {
    return {Kind::InvalidTransactionBy, "Matching variant not found"};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const {
    return (kind == Kind::MissingTransactionKey ? "Missing transaction key: " : "Invalid transaction by: ") + text;
  }
  std::string debug() const {
    return (kind == Kind::MissingTransactionKey ? "MissingTransactionKey(" : "InvalidTransactionBy(") + text + ")";
  }
};

// Transaction records by transaction key; keys compare byte for byte.
template <class Transaction> using TransactionMap = std::unordered_map<std::string, Transaction>;

// The function versions of a plan under the transaction each runs in; ids compare by their text.
using TransactionGrouping = std::unordered_map<TransactionId, std::unordered_set<FunctionVersionId>>;

template <class Transaction>
std::expected<std::reference_wrapper<const Transaction>, TransactionMapperError>
find_transaction(const TransactionMap<Transaction>& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end())
    return std::unexpected(TransactionMapperError::missing_transaction_key(key));
  return std::cref(it->second);
}

// The transaction key of a function node under a grouping: its collection's or its function
// version's id text.
template <class Node> std::string transaction_key(TransactionBy by, const Node& node) {
  return by == TransactionBy::Collection ? node.collection_id.to_text() : std::string(node.function_version_id.text());
}

// Files the node's function version under the transaction its key names. A missing key releases
// the grouping and answers the error alone.
template <class Transaction, class Node>
std::expected<TransactionGrouping, TransactionMapperError>
file_function_node(const TransactionMap<Transaction>& map, TransactionBy by, TransactionGrouping grouping,
                   const Node& node) {
  auto transaction = QX_TRY(find_transaction(map, transaction_key(by, node)));
  grouping[transaction.get().id].insert(node.function_version_id);
  return grouping;
}

} // namespace qx::records
