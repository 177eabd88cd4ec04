/*
 * Checks how storage paths are parsed, printed, compared and derived from one another. Parsing and
 * the derived forms share one rule for elements, but report a violation differently: parse gives
 * InvalidPath with the whole text and a reason, while child and with_postfix give
 * InvalidPathElement with the element alone. The root is the special case throughout: it joins to
 * the empty text and has neither a parent nor a last element to extend.
 */
#include "qx/storage/path.hpp"

#include <gtest/gtest.h>

namespace path_test {

using qx::storage::SPath;
using qx::storage::StorageError;

// The common tail of the messages about a bad element. It starts with a space because the
// element's name stands directly before it.
const std::string element_rule = " must be an ASCII alphanumeric plus . - _ and not more than 100 characters long";

TEST(SPathParse, AcceptsAbsolutePathsOfValidElements) {
  struct Case {
    std::string text;
    std::string joined;
  };
  // The edges of the rule: only "." and ".." are special, so "..." is an ordinary name, and 100
  // characters is the longest element allowed.
  for (const Case& c : std::vector<Case>{
           {"/", ""},
           {"/a", "a"},
           {"/c/X/d/Y", "c/X/d/Y"},
           {"/a-b_c.d/0.9", "a-b_c.d/0.9"},
           {"/...", "..."},
           {"/" + std::string(100, 'x'), std::string(100, 'x')},
       }) {
    SCOPED_TRACE(c.text);
    auto p = SPath::parse(c.text);
    ASSERT_TRUE(p) << p.error().message();
    // The joined form has no leading slash, which makes it empty for the root; the printed form
    // gives the parsed text back.
    EXPECT_EQ(p->joined(), c.joined);
    EXPECT_EQ(p->to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", *p), c.text);
  }
  EXPECT_TRUE(SPath::parse("/")->is_root());
  EXPECT_EQ(*SPath::parse("/"), SPath());
}

TEST(SPathParse, RefusesWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The cases also fix which reason wins. Between empty and dot elements the leftmost decides, so
  // "/a/../b//c" is refused for its dots and "/a//b/../c" for the empty element. The character
  // rule comes after both: "/a b/.." is refused for "..", although "a b" stands first.
  for (const Case& c : std::vector<Case>{
           {"", "path cannot be empty"},
           {"a/b", "path must be absolute"},
           {"/a/", "path cannot end with /"},
           {"//", "path cannot end with /"},
           {"/a//b", "path cannot contain empty elements"},
           {"/a/./b", "path cannot contain '.' or '..' elements"},
           {"/a/..", "path cannot contain '.' or '..' elements"},
           {"/..", "path cannot contain '.' or '..' elements"},
           {"/a/../b//c", "path cannot contain '.' or '..' elements"},
           {"/a//b/../c", "path cannot contain empty elements"},
           {"/a b/..", "path cannot contain '.' or '..' elements"},
           {"/a/b c", "Path element name b c" + element_rule},
           {"/a/b\\c", "Path element name b\\c" + element_rule},
           {"/a/caf\xc3\xa9", "Path element name caf\xc3\xa9" + element_rule},
           // The name before a NUL is a valid element: the whole one is not.
           {std::string("/a/b.t\0x", 8), "Path element name " + std::string("b.t\0x", 5) + element_rule},
           {"/" + std::string(101, 'x'), "Path element name " + std::string(101, 'x') + element_rule},
       }) {
    SCOPED_TRACE(c.text);
    auto p = SPath::parse(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), StorageError(StorageError::InvalidPath{c.text, c.reason}));
    EXPECT_EQ(p.error().message(), "Invalid path " + c.text + ": " + c.reason);
  }
}

TEST(SPathChild, AppendsValidElementsAndRefusesOthers) {
  auto root = SPath();
  auto a = root.child("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "/a");
  auto ab = a->child("b.tar.zst");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->to_string(), "/a/b.tar.zst");

  // A child is exactly one element, so "a/b" is refused too. The texts with a NUL need their
  // explicit lengths, or the string would end before it.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "b c", "~x", std::string(101, 'y'),
                                                         std::string("b\0", 2), std::string("b\0c", 3)}) {
    SCOPED_TRACE(bad);
    auto r = a->child(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StorageError(StorageError::InvalidPathElement{bad}));
  }
  EXPECT_TRUE(a->child(std::string(100, 'y')));
}

TEST(SPathParent, DropsTheLastElement) {
  EXPECT_EQ(SPath::parse("/a/b")->parent()->to_string(), "/a");
  EXPECT_EQ(SPath::parse("/a")->parent()->to_string(), "/");
  auto r = SPath().parent();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError(StorageError::InvalidPath{"/", "cannot take parent of root path"}));
}

TEST(SPathPostfix, ExtendsTheLastElement) {
  // The postfix is joined with a hyphen: "Y" and "tmp" give "Y-tmp".
  EXPECT_EQ(SPath::parse("/c/X/d/Y")->with_postfix("tmp")->to_string(), "/c/X/d/Y-tmp");
  EXPECT_EQ(SPath::parse("/Y")->with_postfix("tmp")->to_string(), "/Y-tmp");

  auto root = SPath().with_postfix("tmp");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), StorageError(StorageError::InvalidPath{"/", "cannot append postfix to root path"}));

  auto bad = SPath::parse("/a/b")->with_postfix("x y");
  ASSERT_FALSE(bad);
  // The rule is applied to the new element as a whole, so the error names "b-x y" and not the
  // postfix alone.
  EXPECT_EQ(bad.error(), StorageError(StorageError::InvalidPathElement{"b-x y"}));
}

TEST(SPathOrder, ComparesByText) {
  EXPECT_LT(*SPath::parse("/a"), *SPath::parse("/b"));
  // A path built step by step equals the one parsed from the full text.
  EXPECT_EQ(*SPath::parse("/a/b"), *SPath::parse("/a")->child("b"));
}

} // namespace path_test
