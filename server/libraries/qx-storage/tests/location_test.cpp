/*
 * Checks how V1LocationBuilder turns a set of optional parts into one storage path. The parts are
 * tried in a fixed order of precedence and the first match decides the layout, while parts that do
 * not belong to it are ignored. Further tests cover parts that give an error instead of a path,
 * the length limit on the final file name and the postfix added to the last element. Most tests go
 * through the build helper, which flattens path or error into one string.
 */
#include "qx/storage/location.hpp"

#include <gtest/gtest.h>

namespace location_test {

using qx::objects::BundleId;
using qx::objects::CollectionId;
using qx::objects::StageId;
using qx::objects::TableId;
using qx::objects::TableVersionId;
using qx::storage::LocationBuilder;
using qx::storage::LocationParts;
using qx::storage::StorageError;
using qx::storage::V1LocationBuilder;

// Calls value() on the parse result, so text that does not parse raises an exception instead of
// yielding an id. The constants below use it during static initialisation, before any test runs.
template <class T> T id(std::string_view text) { return T::parse(text).value(); }

const std::string C = "0000000000000000000000000c";
const std::string B = "000000000000000000000000b0";
const std::string S = "00000000000000000000000010";
const std::string T = "0000000000000000000000000k";
const std::string V = "0000000000000000000000000s";
// Objects at namespace scope in one file are initialised from top to bottom, so the strings must
// stay above the ids parsed from them.
const auto c = id<CollectionId>(C);
const auto b = id<BundleId>(B);
const auto s = id<StageId>(S);
const auto t = id<TableId>(T);
const auto v = id<TableVersionId>(V);

// Gives success and failure the same type so that one comparison covers both. The "error: " prefix
// cannot be mistaken for a path, since paths start with "/".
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
  // The rows fix the precedence: no collection gives the base, then bundle, stage, checkpoint,
  // d-element, w-element and x-element are tried, and the collection folder is the fallback. With
  // both stage and checkpoint set, for example, the path starts with "/stages". A table version
  // ends in the file V.t, but becomes the folder V once a p_element is set. Designated
  // initialisers must follow the declaration order of LocationParts, which is why x_element comes
  // before w_element.
  const std::vector<Case> cases = {
      {"no collection: the base", {.base_path = "/data", .bundle = b}, "/data"},
      {"collection only", {.collection = c}, "/c/" + C},
      {"bundle", {.collection = c, .bundle = b}, "/bundles/c/" + C + "/f/" + B + ".tar.zst"},
      {"bundle wins over everything",
       {.collection = c, .bundle = b, .stage = s, .d_element = "D", .table = t, .table_version = v},
       "/bundles/c/" + C + "/f/" + B + ".tar.zst"},
      {"stage", {.collection = c, .stage = s, .checkpoint = s}, "/stages/c/" + C + "/f/" + S},
      {"checkpoint", {.collection = c, .checkpoint = s, .d_element = "D"}, "/checkpoints/c/" + C + "/f/" + S},
      {"d-element", {.collection = c, .d_element = "D"}, "/c/" + C + "/d/D"},
      {"table data version",
       {.collection = c, .d_element = "D", .table = t, .table_version = v},
       "/c/" + C + "/d/D/t/" + T + "/" + V + ".t"},
      {"partition",
       {.collection = c, .d_element = "D", .table = t, .table_version = v, .p_element = "P"},
       "/c/" + C + "/d/D/t/" + T + "/" + V + "/p/P.p"},
      {"d-element wins over w and x",
       {.collection = c, .d_element = "D", .x_element = "X", .w_element = "W"},
       "/c/" + C + "/d/D"},
      {"w-element", {.collection = c, .w_element = "W"}, "/c/" + C + "/w/W"},
      {"w-element with r", {.collection = c, .w_element = "W", .r_marker = true}, "/c/" + C + "/w/W/r"},
      {"w-element wins over x", {.collection = c, .x_element = "X", .w_element = "W"}, "/c/" + C + "/w/W"},
      {"x-element", {.collection = c, .x_element = "X"}, "/c/" + C + "/x/X"},
      {"x-element with f", {.collection = c, .x_element = "X", .f_element = "F"}, "/c/" + C + "/x/X/f/F"},
      {"f-element alone is ignored", {.collection = c, .f_element = "F"}, "/c/" + C},
      {"r marker alone is ignored", {.collection = c, .r_marker = true}, "/c/" + C},
      {"table without d-element is ignored", {.collection = c, .table = t}, "/c/" + C},
      {"base below the root",
       {.base_path = "/data/lake", .collection = c, .d_element = "D"},
       "/data/lake/c/" + C + "/d/D"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(build(k.parts), k.path) << k.name;
}

TEST(V1Location, Failures) {
  struct Case {
    std::string name;
    LocationParts parts;
    StorageError error;
  };
  // Bad parts give an error rather than falling back to a shorter path. A table without its
  // version reports the path built up to the table, and the base is checked even when no other
  // part is set. Elements are reported exactly as they were given, including the empty one.
  const std::vector<Case> cases = {
      {"table without table version",
       {.collection = c, .d_element = "D", .table = t},
       StorageError::InvalidPath{"/c/" + C + "/d/D/t/" + T, "table set without table_version"}},
      {"invalid base",
       {.base_path = "data", .collection = c},
       StorageError::InvalidPath{"data", "path must be absolute"}},
      {"invalid base without collection",
       {.base_path = "/a/"},
       StorageError::InvalidPath{"/a/", "path cannot end with /"}},
      {"element with a slash", {.collection = c, .d_element = "x/.."}, StorageError::InvalidPathElement{"x/.."}},
      {"relative element", {.collection = c, .x_element = ".."}, StorageError::InvalidPathElement{".."}},
      {"empty element", {.collection = c, .w_element = ""}, StorageError::InvalidPathElement{""}},
      {"bad f-element",
       {.collection = c, .x_element = "X", .f_element = "a b"},
       StorageError::InvalidPathElement{"a b"}},
  };
  for (const Case& k : cases) {
    auto r = V1LocationBuilder(k.parts).build(std::nullopt);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.error) << k.name << ": " << r.error().message();
  }
}

TEST(V1Location, FileNameIsCheckedAsOneElement) {
  // The limit applies to the name with its extension: 98 + 2 = 100 characters just fits.
  const std::string fits(98, 'p'); // with ".p": 100 characters
  // One more character makes 99 + 2 = 101, which is over the limit.
  const std::string too_long(99, 'p');
  LocationParts parts{.collection = c, .d_element = "D", .table = t, .table_version = v, .p_element = fits};
  EXPECT_EQ(build(parts), "/c/" + C + "/d/D/t/" + T + "/" + V + "/p/" + fits + ".p");
  parts.p_element = too_long;
  auto r = V1LocationBuilder(parts).build(std::nullopt);
  ASSERT_FALSE(r);
  // The error carries the complete file name, extension included, and not just the p_element that
  // was passed in.
  EXPECT_EQ(r.error().get_if<StorageError::InvalidPathElement>()->element, too_long + ".p");
}

TEST(V1Location, PostfixExtendsTheLastElement) {
  // The postfix is joined with "-" to whatever element comes last, even after a file extension or
  // on a bare base path. The root has no element to extend, so it gives an error.
  EXPECT_EQ(build({.collection = c, .d_element = "Y"}, "tmp"), "/c/" + C + "/d/Y-tmp");
  EXPECT_EQ(build({.collection = c, .bundle = b}, "tmp"), "/bundles/c/" + C + "/f/" + B + ".tar.zst-tmp");
  EXPECT_EQ(build({.base_path = "/a"}, "tmp"), "/a-tmp");
  EXPECT_EQ(build({}, "tmp"), "error: Invalid path /: cannot append postfix to root path");
  // The check runs on the joined element, so the message names the collection id together with the
  // postfix.
  EXPECT_EQ(build({.collection = c}, "a b"), "error: Path element name " + C +
                                                 "-a b must be an ASCII alphanumeric plus . - _ and not more than 100 "
                                                 "characters long");
}

TEST(V1Location, ServesBehindTheLayoutInterface) {
  // An explicit "/" base must not double the slash: the result equals the one for a collection
  // with the default base.
  std::unique_ptr<LocationBuilder> builder =
      std::make_unique<V1LocationBuilder>(LocationParts{.base_path = "/", .collection = c});
  EXPECT_EQ(builder->name(), "V1");
  EXPECT_EQ(builder->build(std::nullopt)->to_string(), "/c/" + C);
}

} // namespace location_test
