// The connection document of a collection body: YAML text read into a value, with its aliases
// expanded only as far as a small document needs.
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "qx/records/bodies.hpp"

namespace dxo_connection_document_test {

using namespace qx::records;

qx::objects::JsonResult<ConnectionDocument> read_document(const std::string& yaml) {
  return read_json(boost::json::value(yaml), std::type_identity<ConnectionDocument>{});
}

// Ten levels of ten references each: ten billion leaves once expanded.
std::string laughs() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j)
      text += (j == 0 ? "" : ", ") + prev;
    text += "]\n";
  }
  return text + "type: pg\n";
}

TEST(ConnectionDocument, YamlTextBecomesItsValueAndOtherJsonIsTakenAsItIs) {
  auto read = read_document("type: pg\nname: n\nport: 5432\n");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->document, (boost::json::value{{"type", "pg"}, {"name", "n"}, {"port", 5432}}));
  auto object = read_json(boost::json::value{{"type", "s3"}}, std::type_identity<ConnectionDocument>{});
  ASSERT_TRUE(object);
  EXPECT_EQ(object->document, (boost::json::value{{"type", "s3"}}));
}

TEST(ConnectionDocument, SmallAliasesExpandButAnExpansionBombIsRefused) {
  auto small = read_document("base: &b {host: h}\ncopy: *b\ntype: pg\n");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->document.at("copy"), (boost::json::value{{"host", "h"}}));

  auto bomb = read_document(laughs());
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().starts_with("invalid dehydrated connection: ")) << bomb.error();
}

} // namespace dxo_connection_document_test
