// The agent store's JSON rules: compact text, member edits that keep the order, the top-level
// merge, the enrichment's document and columns, and the strict base64 check of embedding vectors
// with its exact texts.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qz/aiagent/baseline.hpp"
#include "qz/aiagent/json_rules.hpp"
#include "qz/aiagent/services/conn_meta_services.hpp"
#include "qz/aiagent/services/embedding_services.hpp"

namespace json_rules_test {

using namespace qz::aiagent;

// Checks the rules for stored JSON without a database, comparing exact texts because member order
// and number format are part of what is stored. Documents go from text to value, through a
// top-level merge or an enrichment, and back to compact text; a stored text that cannot be used as
// an object starts as an empty one. The embedding checks build on the base64 size check and wrap
// its fault texts in messages of their own.
std::string merged(std::string_view stored, std::string_view patch) {
  boost::json::object document = object_or_empty(stored);
  merge_top_level(document, boost::json::parse(patch));
  return compact_json(document);
}

TEST(AgentStoreJson, CompactTextKeepsOrderAndWritesNumbersShortest) {
  EXPECT_EQ(compact_json(boost::json::parse(R"( { "b" : 1 , "a" : [ 1.5 , -0.25, 1e20, 2.0, true, null ] } )")),
            R"({"b":1,"a":[1.5,-0.25,1e+20,2,true,null]})");
  // The slash and the é are written as they are, while the quote, the backslash and the control
  // characters are escaped.
  EXPECT_EQ(compact_json(boost::json::parse(R"("q\"\\/\n\u0001é")")), "\"q\\\"\\\\/\\n\\u0001é\"");
  // The largest unsigned and the smallest signed 64-bit integers must keep each digit, which a
  // detour through a double would lose.
  EXPECT_EQ(compact_json(boost::json::parse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(compact_json(boost::json::parse("-9223372036854775808")), "-9223372036854775808");
}

TEST(AgentStoreJson, BaselineRowsKeepTheirPayloadInTheStoresText) {
  auto row = baseline_row_parse(R"({"kind":"k","doc_id":"d","payload":{"w":0.5,"n":2.0,"z":[1.25]}})");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->payload, R"({"w":0.5,"n":2,"z":[1.25]})");
}

TEST(AgentStoreJson, MergeReplacesInPlaceAppendsAndRemovesByMovingTheLastMember) {
  // Removing "b" moves the last member, "d", into its place, giving a, d, c; "e" is then appended.
  // Replaced members stay where they are.
  EXPECT_EQ(merged(R"({"a":1,"b":2,"c":3,"d":4})", R"({"b":null,"e":5})"), R"({"a":1,"d":4,"c":3,"e":5})");
  EXPECT_EQ(merged(R"({"a":1,"b":2,"c":3})", R"({"c":null})"), R"({"a":1,"b":2})");
  EXPECT_EQ(merged(R"({"a":1,"b":2})", R"({"a":{"k":1},"z":null})"), R"({"a":{"k":1},"b":2})");
  // The merge does not go into nested objects: "j" is gone because the new value of "x" replaces
  // the old one whole.
  EXPECT_EQ(merged(R"({"x":{"j":2}})", R"({"x":{"k":1}})"), R"({"x":{"k":1}})");
  // A patch that is not an object changes nothing.
  EXPECT_EQ(merged(R"({"a":1})", "null"), R"({"a":1})");
  EXPECT_EQ(merged(R"({"a":1})", "[1]"), R"({"a":1})");
  EXPECT_EQ(merged("not json", R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(merged("[1,2]", R"({"a":1})"), R"({"a":1})");
}

// An absent argument leaves the member unset, while the text "null" sets it to a JSON null; the
// enrichment test uses both forms.
ConnEnrichmentUpsert enrichment(std::optional<std::string> classification, std::optional<std::string> index_doc) {
  ConnEnrichmentUpsert body{text_of<ConnName>("pg"),
                            qx::objects::ProjectId::parse(qx::objects::Id::new_id().to_text()).value(),
                            0,
                            boost::json::parse(R"(["t"])"),
                            std::nullopt,
                            std::nullopt,
                            text_of<SchemaHash>("h")};
  if (classification)
    body.classification = boost::json::parse(*classification);
  if (index_doc)
    body.index_doc = boost::json::parse(*index_doc);
  return body;
}

TEST(AgentStoreJson, StoredDocumentsAreReadAsDeepAsTheBodiesThatMadeThem) {
  // The outer object counts as one level, so a depth of 3 gives {"a":[[]]}. The depth must be at
  // least 1, or the unsigned subtraction wraps around.
  const auto document = [](std::size_t depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::string deepest = document(document_depth);
  EXPECT_EQ(merged(deepest, R"({"b":1})"), deepest.substr(0, deepest.size() - 1) + R"(,"b":1})");
  // One level more no longer parses, so the stored document counts as empty and only the patch is
  // left.
  EXPECT_EQ(merged(document(document_depth + 1), R"({"b":1})"), R"({"b":1})");
  boost::system::error_code ec;
  EXPECT_EQ(compact_json(parse_stored(deepest, ec)), deepest);
  EXPECT_FALSE(ec);
}

TEST(AgentStoreJson, EnrichmentWritesItsMembersAndColumns) {
  const auto connection = qx::objects::ConnectionId::parse(qx::objects::Id::new_id().to_text()).value();
  const AtTime t1 = AtTime::from_millis(1000).value(), t2 = AtTime::from_millis(2000).value();

  // With nothing stored, the members are written in a fixed order. The index document asks for an
  // embedding, and without a classification its time stays empty.
  const ConnMetaDao fresh = enriched_conn_meta(std::nullopt, connection, enrichment(std::nullopt, R"({"i":1})"), t1);
  EXPECT_EQ(fresh.payload.str(), R"({"name":"pg","_schema_version":0,"entities":["t"],"index_doc":{"i":1}})");
  EXPECT_TRUE(fresh.needs_embedding.value());
  EXPECT_EQ(fresh.checked_on, t1);
  EXPECT_FALSE(fresh.classified_on);
  EXPECT_FALSE(fresh.embedded_on);

  ConnMetaDao stored = fresh;
  stored.payload = text_of<Payload>(R"({"own":1,"name":"old","classification":"c","index_doc":{},"last":2})");
  stored.classified_on = t1;
  stored.embedded_on = t1;
  const ConnMetaDao again = enriched_conn_meta(stored, connection, enrichment(std::nullopt, std::nullopt), t2);
  // "_schema_version" and "entities" are appended; the removals of "classification" and
  // "index_doc" move the last member of the moment into each freed place.
  EXPECT_EQ(again.payload.str(), R"({"own":1,"name":"pg","entities":["t"],"_schema_version":0,"last":2})");
  // No index document came with this request, so the flag copied from the first record is cleared,
  // while the time of the earlier embedding is kept.
  EXPECT_FALSE(again.needs_embedding.value());
  EXPECT_EQ(again.classified_on, t1);
  EXPECT_EQ(again.embedded_on, t1);
  EXPECT_EQ(again.updated_on, t2);
  // A JSON null is treated like an absent classification and keeps the old time; a real value, as
  // in the next check, moves it to t2.
  EXPECT_EQ(enriched_conn_meta(stored, connection, enrichment("null", "null"), t2).classified_on, t1);
  EXPECT_EQ(enriched_conn_meta(stored, connection, enrichment(R"("x")", std::nullopt), t2).classified_on, t2);
}

TEST(AgentStoreJson, Base64IsStrictWithItsTexts) {
  struct Case {
    std::string_view text;
    std::string expected; // the size, or the fault
  };
  // The numbers in the texts are the character's code and its offset from zero: 32 is the space,
  // 61 "=", 45 "-" and 66 "B". Six symbols carry 36 bits for 4 bytes, so the last symbol's four
  // spare bits must be zero; "B" has the value 1 and is refused.
  const Case cases[] = {
      {"", "0"},
      {"AAAA", "3"},
      {"AAAAAA==", "4"},
      {"AAAAAAA=", "5"},
      {"AAAA AAA", "Invalid symbol 32, offset 4."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AAAA-A==", "Invalid symbol 45, offset 4."},
      {"AAAAA", "Invalid input length: 5"},
      {"AAAAA===", "Invalid input length: 8"},
      {"AAAAAA", "Invalid padding"},
      {"AAAAAA=", "Invalid padding"},
      {"AAAAAAA==", "Invalid padding"},
      {"AAAA====", "Invalid padding"},
      {"AAAAAB==", "Invalid last symbol 66, offset 5."},
      {"AAAAAAB=", "Invalid last symbol 66, offset 6."},
  };
  for (const Case& c : cases) {
    auto size = base64_decoded_size(c.text);
    EXPECT_EQ(size ? std::to_string(*size) : size.error(), c.expected) << c.text;
  }
}

TEST(AgentStoreJson, EmbeddingChecksRunInOrder) {
  struct Case {
    std::int64_t dim;
    std::string_view vector;
    std::string expected;
  };
  // The dimension is checked before the vector is decoded, so "not base64" with 0 reports the
  // dimension. A float32 takes 4 bytes: 2 bytes hold none, and the 8 bytes of the last case match
  // a dimension of 2.
  const Case cases[] = {
      {0, "not base64", "embedding dim must be positive, got 0"},
      {-2, "AAAA", "embedding dim must be positive, got -2"},
      {1, "AAAA AAA", "embedding vector is not valid base64: Invalid symbol 32, offset 4."},
      {1, "AAA=", "embedding vector decodes to 2 bytes (0 float32) but dim is 1"},
      {1, "", "embedding vector decodes to 0 bytes (0 float32) but dim is 1"},
      {2, "AAAAAA==", "embedding vector decodes to 4 bytes (1 float32) but dim is 2"},
      {1, "AAAAAA==", ""},
      {2, "AAAAAAAAAAA=", ""},
  };
  // One code for each failing case, in the same order; the index moves on only after a failure, so
  // a new failing case needs its code at the matching place.
  const std::string_view codes[] = {"63", "63", "69", "76", "76", "76"};
  std::size_t i = 0;
  for (const Case& c : cases) {
    const EmbeddingUpsert body{text_of<EmbedModel>("m"), Dim(c.dim), text_of<Vector>(std::string(c.vector)),
                               text_of<ContentHash>("h")};
    auto checked = check_embedding(body);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.expected) << c.vector;
    if (!checked) {
      EXPECT_EQ(checked.error().api_error(), qx::ApiError::InputError);
      EXPECT_EQ(checked.error().code(), "qz_services::ai_agent::services::registry::" + std::string(codes[i++]));
    }
  }
}

} // namespace json_rules_test
