// Counting the documents of YAML texts, and reading them into the tree, ends on every text: yaml-cpp's
// own multi-document loader yields empty documents forever on a stray flow entry.

#include <string>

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

} // namespace qx::objects::testing
