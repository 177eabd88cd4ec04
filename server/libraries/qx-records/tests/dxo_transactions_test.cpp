#include "qx/records/transactions.hpp"

#include <gtest/gtest.h>

#include "qx/objects/types/basic/tagged.hpp"

namespace qx::records {
namespace dxo_transactions_test {

constexpr std::string_view c1 = "000g40o40k30e209185go38e1s";

TEST(TransactionMapperError, NamesTheMissingKeyUnderItsCode) {
  QxError e = TransactionMapperError::missing_transaction_key("T1");
  EXPECT_EQ(e.message(), "Missing transaction key: T1");
  EXPECT_EQ(e.code(), "TransactionMapperError::5000");
  EXPECT_EQ(e.domain(), "TransactionMapperError");
  EXPECT_EQ(e.api_error(), ApiError::InternalError);
  EXPECT_EQ(TransactionMapperError::invalid_transaction_by().message(),
            "Invalid transaction by: Matching variant not found");
}

TEST(CollectionReference, ReadsIdsAfterATildeAndNamesOtherwise) {
  auto by_id = CollectionIdName::parse("~" + std::string(c1));
  ASSERT_TRUE(by_id);
  EXPECT_TRUE(by_id->is_id());
  auto by_name = CollectionIdName::parse("c1");
  ASSERT_TRUE(by_name);
  EXPECT_FALSE(by_name->is_id());
  auto tilde = CollectionIdName::parse("~");
  ASSERT_FALSE(tilde);
  EXPECT_EQ(tilde.error().domain(), "IdError");
}

} // namespace dxo_transactions_test
} // namespace qx::records
