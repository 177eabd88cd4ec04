/*
 * Checks that fresh_strand wraps the plain io_context executor whichever executor it is given, and
 * that two calls give unequal strands.
 */
#include "qx/common/executors.hpp"

#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace executors_test {

TEST(FreshStrand, IsNeverNestedInTheCallersStrand) {
  asio::io_context context;
  const asio::any_io_executor plain = context.get_executor();
  const asio::any_io_executor in_strand = asio::make_strand(context);
  // A strand around a type-erased strand: peeling off one layer would still not reach plain.
  const asio::any_io_executor nested = asio::make_strand(asio::any_io_executor(asio::make_strand(plain)));
  for (const asio::any_io_executor& from : {plain, in_strand, nested}) {
    auto strand = qx::common::fresh_strand(from);
    EXPECT_EQ(strand.get_inner_executor(), plain);
  }
  // Two fresh strands are independent of each other.
  EXPECT_NE(qx::common::fresh_strand(plain), qx::common::fresh_strand(plain));
}

} // namespace executors_test
