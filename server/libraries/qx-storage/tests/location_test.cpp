#include "qx/storage/location.hpp"

#include <gtest/gtest.h>

namespace {

using qx::storage::LocationBuilder;
using qx::storage::LocationParts;
using qx::storage::StorageError;
using qx::storage::V1LocationBuilder;

const std::string C = "0000000000000000000000000c";
const std::string B = "0000000000000000000000000b";
const std::string T = "0000000000000000000000000t";
const std::string V = "0000000000000000000000000v";

std::string build(LocationParts parts, std::optional<std::string_view> postfix = std::nullopt) {
  auto r = V1LocationBuilder(std::move(parts)).build(postfix);
  return r ? r->to_string() : "error: " + r.error().message();
}

TEST(V1Location, FirstMatchingRuleGivesThePath) {
  struct Case {
    std::string name;
    LocationParts parts;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"no collection: the base", {.base_path = "/data", .bundle = B}, "/data"},
      {"collection only", {.collection = "X"}, "/c/X"},
      {"bundle", {.collection = "X", .bundle = "Y"}, "/bundles/c/X/f/Y.tar.zst"},
      {"bundle wins over everything",
       {.collection = C, .bundle = B, .stage = "S", .d_element = "D", .table = T, .table_version = V},
       "/bundles/c/" + C + "/f/" + B + ".tar.zst"},
      {"stage", {.collection = C, .stage = "S", .checkpoint = "S"}, "/stages/c/" + C + "/f/S"},
      {"checkpoint", {.collection = C, .checkpoint = "S", .d_element = "D"}, "/checkpoints/c/" + C + "/f/S"},
      {"d-element", {.collection = C, .d_element = "D"}, "/c/" + C + "/d/D"},
      {"table data version",
       {.collection = C, .d_element = "D", .table = T, .table_version = V},
       "/c/" + C + "/d/D/t/" + T + "/" + V + ".t"},
      {"partition",
       {.collection = C, .d_element = "D", .table = T, .table_version = V, .p_element = "P"},
       "/c/" + C + "/d/D/t/" + T + "/" + V + "/p/P.p"},
      {"d-element wins over w and x",
       {.collection = C, .d_element = "D", .x_element = "X", .w_element = "W"},
       "/c/" + C + "/d/D"},
      {"w-element", {.collection = C, .w_element = "W"}, "/c/" + C + "/w/W"},
      {"w-element with r", {.collection = C, .w_element = "W", .r_marker = true}, "/c/" + C + "/w/W/r"},
      {"w-element wins over x", {.collection = C, .x_element = "X", .w_element = "W"}, "/c/" + C + "/w/W"},
      {"x-element", {.collection = C, .x_element = "X"}, "/c/" + C + "/x/X"},
      {"x-element with f", {.collection = C, .x_element = "X", .f_element = "F"}, "/c/" + C + "/x/X/f/F"},
      {"f-element alone is ignored", {.collection = C, .f_element = "F"}, "/c/" + C},
      {"r marker alone is ignored", {.collection = C, .r_marker = true}, "/c/" + C},
      {"table without d-element is ignored", {.collection = C, .table = T}, "/c/" + C},
      {"base below the root", {.base_path = "/data/lake", .collection = "X", .d_element = "D"}, "/data/lake/c/X/d/D"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build(c.parts), c.path) << c.name;
}

TEST(V1Location, Failures) {
  struct Case {
    std::string name;
    LocationParts parts;
    StorageError error;
  };
  const std::vector<Case> cases = {
      {"table without table version",
       {.collection = "X", .d_element = "D", .table = "T"},
       StorageError::InvalidPath{"/c/X/d/D/t/T", "table set without table_version"}},
      {"invalid base",
       {.base_path = "data", .collection = "X"},
       StorageError::InvalidPath{"data", "path must be absolute"}},
      {"invalid base without collection",
       {.base_path = "/a/"},
       StorageError::InvalidPath{"/a/", "path cannot end with /"}},
      {"element with a slash", {.collection = "X/..", .stage = "S"}, StorageError::InvalidPathElement{"X/.."}},
      {"relative element", {.collection = "..", .stage = "S"}, StorageError::InvalidPathElement{".."}},
      {"empty element", {.collection = "X", .w_element = ""}, StorageError::InvalidPathElement{""}},
  };
  for (const Case& c : cases) {
    auto r = V1LocationBuilder(c.parts).build(std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
  }
}

TEST(V1Location, FileNameIsCheckedAsOneElement) {
  const std::string fits(92, 'b'); // with ".tar.zst": 100 characters
  const std::string too_long(93, 'b');
  EXPECT_EQ(build({.collection = "X", .bundle = fits}), "/bundles/c/X/f/" + fits + ".tar.zst");
  auto r = V1LocationBuilder({.collection = "X", .bundle = too_long}).build(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().get_if<StorageError::InvalidPathElement>()->element, too_long + ".tar.zst");
}

TEST(V1Location, PostfixExtendsTheLastElement) {
  EXPECT_EQ(build({.collection = "X", .d_element = "Y"}, "tmp"), "/c/X/d/Y-tmp");
  EXPECT_EQ(build({.collection = "X", .bundle = "Y"}, "tmp"), "/bundles/c/X/f/Y.tar.zst-tmp");
  EXPECT_EQ(build({.base_path = "/a"}, "tmp"), "/a-tmp");
  EXPECT_EQ(build({}, "tmp"), "error: Invalid path /: cannot append postfix to root path");
  EXPECT_EQ(build({.collection = "X"}, "a b"),
            "error: Path element name X-a b must be an ASCII alphanumeric plus . - _ and not more than 100 "
            "characters long");
}

TEST(V1Location, ServesBehindTheLayoutInterface) {
  std::unique_ptr<LocationBuilder> builder =
      std::make_unique<V1LocationBuilder>(LocationParts{.base_path = "/", .collection = "X"});
  EXPECT_EQ(builder->name(), "V1");
  EXPECT_EQ(builder->build(std::nullopt)->to_string(), "/c/X");
}

} // namespace
