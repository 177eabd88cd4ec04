// Counting the documents of YAML texts, and reading them into the tree, ends on every text: yaml-cpp's
// own multi-document loader yields empty documents forever on a stray flow entry.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include "qx/objects/dxo/tree.hpp"
#include "qx/objects/yaml_documents.hpp"

namespace qx::objects::testing {

TEST(YamlDocuments, CountsUpToTheLimitOnEveryText) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"a: 1\n", 1},
      {"a: 1\n---\nb: 2\n", 2},
      {"a\n---\nb\n---\nc\n", 2},
      // No progress after the flow entry: without the limit the count never ends.
      {",", 2},
      {std::string(",\0\x01", 3), 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(yaml_document_count(c.text, 2), c.count) << c.text;
  // A text that is no YAML at all ends with the parser's error; the readers turn it into their own.
  EXPECT_THROW(yaml_document_count("a: [1, 2]\n,", 2), YAML::Exception);
}

TEST(YamlDocuments, StrayFlowEntriesAreRefusedByTheTreeReader) {
  for (std::string text : {std::string(","), std::string(",\0\x01", 3)}) {
    auto node = dxo::parse_yaml(text);
    ASSERT_FALSE(node.has_value()) << text;
    EXPECT_NE(node.error().message.find("more than one document"), std::string::npos) << text;
  }
  // A stray entry inside a sequence is a plain syntax error, and reading it ends too.
  EXPECT_FALSE(dxo::parse_yaml("- ,").has_value());
  auto one = dxo::parse_yaml("a: 1\n");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->kind, dxo::Node::Kind::Object);
}

TEST(YamlDocuments, AnAliasInsideItsOwnAnchorEndsWithinTheLimits) {
  // The alias makes the node graph a cycle: without bounds its expansion overflowed the stack.
  for (const char* text : {"a: &x [1, 2, {b: *x}]\nc: *x\n"}) {
    auto node = dxo::parse_yaml(text);
    ASSERT_FALSE(node.has_value()) << text;
    EXPECT_NE(node.error().message.find("the document expands beyond"), std::string::npos) << node.error().message;
  }
}

// A text that is not UTF-8 is no YAML: the reader took some of its bytes for U+FFFD and kept others as
// they were, keys and texts that no writer could write again. Refused where the first ill-formed
// sequence starts, in characters of its line.
TEST(YamlDocuments, TextsThatAreNotUtf8AreRefusedWhereTheyGoWrong) {
  struct Case {
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {"a: \xff\n", "invalid UTF-8 at line 1 column 4"},
      {"a: 1\n\xc3\xa9t\xc3\xa9: \xf0\xf0\xff\xffl\n", "invalid UTF-8 at line 2 column 6"},
      {"\xed\xa0\x80: surrogate\n", "invalid UTF-8 at line 1 column 1"},
      {"key: cut \xe2\x82", "invalid UTF-8 at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto node = dxo::parse_yaml(c.text);
    ASSERT_FALSE(node.has_value()) << c.text;
    EXPECT_TRUE(node.error().syntax);
    EXPECT_EQ(node.error().detail(), c.detail);
  }
  auto accented = dxo::parse_yaml("\xc3\xa9t\xc3\xa9: \xe2\x82\xac\n");
  ASSERT_TRUE(accented.has_value());
  EXPECT_EQ(accented->keys.at(0), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(accented->items.at(0).text, "\xe2\x82\xac");
}

// A tag before a block scalar on its line, as a sequence's item or an explicit key's value, where the
// writer of worker messages puts it, with the content two columns in; texts that only look like such a
// line keep every character.
TEST(YamlDocuments, TaggedBlockScalarsReadWhereverTheyStand) {
  using K = dxo::Node::Kind;
  struct Case {
    std::string text;
    std::vector<std::size_t> path; // the node's place: item or entry numbers
    K kind;
    std::string tag;
    std::string value;
    dxo::Position at;
  };
  const Case cases[] = {
      {"- !t |\n  a\n  b\n- x\n", {0}, K::String, "t", "a\nb\n", {1, 3}},
      {"- !t |\n  a\n  b\n- x\n", {1}, K::String, "", "x", {4, 3}},
      {"? k\n: !Variant |-\n  v\n  w\nnext: 1\n", {0}, K::String, "Variant", "v\nw", {2, 3}},
      {"list:\n  - - !t >\n      a\n      b\n", {0, 0, 0}, K::String, "t", "a b\n", {2, 7}},
      {"- !t |2+\n\n\n- after\n", {0}, K::String, "t", "\n\n", {1, 3}},
      // Quoted or a block, a tagged text stays a text.
      {"- !t 'true'\n- !t true\n", {0}, K::String, "t", "true", {1, 3}},
      {"- !t 'true'\n- !t true\n", {1}, K::Bool, "t", "true", {2, 3}},
      // The lines of a block's content, or of a quoted text, are not headers.
      {"a: |\n  - !t |\n  x\n", {0}, K::String, "", "- !t |\nx\n", {1, 4}},
      {"a: \"x\n  - !t |\n  y\"\n", {0}, K::String, "", "x - !t | y", {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = dxo::parse_yaml(c.text);
    ASSERT_TRUE(node.has_value()) << node.error().detail();
    const dxo::Node* at = &*node;
    for (std::size_t i : c.path) {
      ASSERT_LT(i, at->items.size());
      at = &at->items[i];
    }
    EXPECT_EQ(at->kind, c.kind);
    EXPECT_EQ(at->tag, c.tag);
    EXPECT_EQ(at->text, c.value);
    EXPECT_EQ(at->pos.line, c.at.line);
    EXPECT_EQ(at->pos.column, c.at.column);
  }
}

} // namespace qx::objects::testing
