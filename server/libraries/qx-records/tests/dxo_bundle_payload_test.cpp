// The bundle upload's body slot, taken once by whichever copy comes first, and the JSON form of its
// answer: the bundle id and nothing else.

#include <array>

#include <gtest/gtest.h>

#include "qx/records/bundle_payload.hpp"
#include "qx/testing/async.hpp"

namespace qx::records::testing {
namespace dxo_bundle_payload_test {

TEST(DxoBundlePayload, BundleWritesOnlyItsId) {
  const Bundle bundle{BundleId(parse_id_base32hex("0000000000000000000000000c").value())};
  EXPECT_EQ(to_json_text(bundle), R"({"id":"0000000000000000000000000c"})");
}

TEST(DxoBundlePayload, TheBodyIsTakenOnceFromTheSlotEveryCopyShares) {
  FunctionUpload upload(memory_stream("bundle bytes"));
  const FunctionUpload copy = upload;
  auto body = copy.take();
  ASSERT_TRUE(body);
  EXPECT_FALSE(upload.take());
  EXPECT_FALSE(copy.take());
  EXPECT_FALSE(FunctionUpload().take());

  EXPECT_EQ(body->announced_length(), 12u);
  auto read = qx::testing::run_async([&]() -> boost::asio::awaitable<std::string> {
    std::string out;
    std::array<char, 5> piece;
    while (auto n = co_await body->read_some(piece)) {
      if (*n == 0)
        break;
      out.append(piece.data(), *n);
    }
    co_return out;
  });
  EXPECT_EQ(read, "bundle bytes");
}

} // namespace dxo_bundle_payload_test
} // namespace qx::records::testing
