// The JSON form of the bundle upload's answer: the bundle id and nothing else.

#include <gtest/gtest.h>

#include "qx/objects/dxo/bundle_payload.hpp"

namespace qx::objects::dxo::testing {
namespace dxo_bundle_payload_test {

TEST(DxoBundlePayload, BundleWritesOnlyItsId) {
  const Bundle bundle{BundleId(parse_id_base32hex("0000000000000000000000000c").value())};
  EXPECT_EQ(to_json_text(bundle), R"({"id":"0000000000000000000000000c"})");
}

} // namespace dxo_bundle_payload_test
} // namespace qx::objects::dxo::testing
