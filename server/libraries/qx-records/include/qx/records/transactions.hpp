#pragma once
// The failures of finding the transaction of a function run by its transaction key (the execute
// service's transaction map files each function of a plan under the transaction its key names).

#include <cstdint>
#include <string>
#include <string_view>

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

} // namespace qx::records
