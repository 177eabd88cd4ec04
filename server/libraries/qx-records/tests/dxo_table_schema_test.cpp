#include "qx/records/table_schema.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dxo_table_schema_test {

using namespace qx::objects;
using namespace qx::records;

TEST(TableSchemaJson, FieldsKeepTheirColumnOrderWithNameThenType) {
  const TableSchema schema{
      {SchemaField{"id", "BIGINT"}, SchemaField{"amount", "DECIMAL(10,2)"}, SchemaField{"tags", "VARCHAR[]"}}};
  EXPECT_EQ(to_json_text(schema), R"j({"fields":[{"name":"id","type":"BIGINT"},)j"
                                  R"j({"name":"amount","type":"DECIMAL(10,2)"},{"name":"tags","type":"VARCHAR[]"}]})j");
  EXPECT_EQ(to_json_text(TableSchema{}), R"j({"fields":[]})j");
}

TEST(TableSchemaJson, ReadsBackWhatItWrites) {
  const TableSchema schema{{SchemaField{"a", "INTEGER"}, SchemaField{"b", "STRUCT(k INTEGER)"}}};
  auto read = from_json_text<TableSchema>(to_json_text(schema));
  ASSERT_TRUE(read) << read.error().detail();
  EXPECT_EQ(*read, schema);
}

TEST(TableAtIdName, IsBuiltFromTheRouteAndItsQueryParameters) {
  const TableParam path{CollectionIdName::parse("~0000000000000000000000c010").value(),
                        TableIdName::parse("orders").value()};
  const AtTime at = AtTime::from_millis(1767225600000).value();
  const TableAtIdName table = TableAtIdName::of(path, AtTimeParam{at}, true);
  EXPECT_EQ(table.collection, path.collection);
  EXPECT_EQ(table.table, path.table);
  EXPECT_EQ(table.at, at);
  EXPECT_TRUE(table.uncommitted);
  EXPECT_FALSE(TableAtIdName::of(path, AtTimeParam{at}, false).uncommitted);
}

} // namespace dxo_table_schema_test
