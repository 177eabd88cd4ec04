#include "qx/records/transactions.hpp"

#include <gtest/gtest.h>

#include "qx/objects/types/basic/tagged.hpp"

namespace qx::records {
namespace dxo_transactions_test {

struct Tx {
  TransactionId id;
};

struct Node {
  CollectionId collection_id;
  FunctionVersionId function_version_id;
};

constexpr std::string_view c1 = "000g40o40k30e209185go38e1s";

Node node(std::string_view collection, int fv) {
  return {*CollectionId::parse(collection), *FunctionVersionId::parse("fv20250101-" + std::to_string(fv))};
}
TransactionId tx(int n) { return *TransactionId::parse("tx20250101-" + std::to_string(n)); }

TEST(TransactionLookup, ComparesKeysExactly) {
  TransactionMap<Tx> map{{"t1", Tx{tx(1)}}};
  EXPECT_EQ(find_transaction(map, "t1")->get().id, tx(1));
  auto missing = find_transaction(map, "T1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing transaction key: T1");
  EXPECT_FALSE(find_transaction(TransactionMap<Tx>{}, "t1"));
  QxError e = missing.error();
  EXPECT_EQ(e.code(), "TransactionMapperError::5000");
  EXPECT_EQ(e.domain(), "TransactionMapperError");
  EXPECT_EQ(e.api_error(), ApiError::InternalError);
  EXPECT_EQ(TransactionMapperError::invalid_transaction_by().message(),
            "Invalid transaction by: Matching variant not found");
}

TEST(TransactionGrouping, FilesNodesUnderTheirTransactions) {
  TransactionMap<Tx> by_collection{{std::string(c1), Tx{tx(1)}}};
  auto one = file_function_node(by_collection, TransactionBy::Collection, {}, node(c1, 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (TransactionGrouping{{tx(1), {node(c1, 1).function_version_id}}}));
  auto two = file_function_node(by_collection, TransactionBy::Collection, *one, node(c1, 2));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->at(tx(1)).size(), 2u);
  // Filing the same node again changes nothing.
  EXPECT_EQ(*file_function_node(by_collection, TransactionBy::Collection, *two, node(c1, 2)), *two);

  TransactionMap<Tx> by_function{{"fv20250101-0000000001", Tx{tx(1)}}, {"fv20250101-0000000002", Tx{tx(2)}}};
  auto f = file_function_node(by_function, TransactionBy::Function, {}, node(c1, 1));
  f = file_function_node(by_function, TransactionBy::Function, std::move(*f), node(c1, 2));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 2u);
}

TEST(TransactionGrouping, LooksUpTheCollectionIdInLowerCase) {
  std::string upper(c1);
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  TransactionMap<Tx> map{{upper, Tx{tx(1)}}};
  auto filed = file_function_node(map, TransactionBy::Collection, {}, node(c1, 1));
  ASSERT_FALSE(filed);
  EXPECT_EQ(filed.error().message(), "Missing transaction key: " + std::string(c1));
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
