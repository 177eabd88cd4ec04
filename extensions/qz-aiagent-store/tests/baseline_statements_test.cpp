/*
 * Checks the SQL texts and bound parameters that baseline_seed_statements makes from JSON lines,
 * without a database. One test follows the whole sequence for a small pair of inputs, the other
 * the split of a long input into several upserts. The constants hold the pieces that the expected
 * texts share.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qz/aiagent/baseline.hpp"

namespace baseline_statements_test {

using Params = std::vector<std::optional<std::string>>;

const std::string epoch = "TIMESTAMPTZ '1970-01-01 00:00:00+00'";
// The WHERE makes a conflicting row with equal values a no-op, so seeding the same content again
// rewrites nothing. IS DISTINCT FROM also compares NULLs, where <> would yield NULL and skip the
// update.
const std::string registry_conflict =
    " ON CONFLICT (kind, system, doc_id) DO UPDATE SET payload = excluded.payload, tombstone = excluded.tombstone, "
    "updated_on = excluded.updated_on WHERE (registry.payload, registry.tombstone, registry.updated_on) IS DISTINCT "
    "FROM (excluded.payload, excluded.tombstone, excluded.updated_on)";

// The seeding's statements in their order: the documents' upserts and the removal of system rows the
// files no longer have, the same for the embeddings, then the custom rows made useless.
TEST(BaselineStatements, SeedTheFilesThenPruneWhatTheyMakeUseless) {
  const std::string documents = R"({"kind":"k","doc_id":"a","payload":{"x":1}})"
                                "\n"
                                R"({"kind":"k","doc_id":"b","payload":null})";
  const std::string embeddings =
      R"({"kind":"k","doc_id":"a","embed_model":"m","dim":3,"vector":"v","content_hash":"h"})";
  auto statements = qz::aiagent::baseline_seed_statements(documents, embeddings);
  ASSERT_TRUE(statements.has_value()) << statements.error().message;
  ASSERT_EQ(statements->size(), 7u);
  const auto& s = *statements;
  EXPECT_EQ(s[0].text, "INSERT INTO registry (kind, system, doc_id, payload, tombstone, updated_on) VALUES ($1::text, "
                       "TRUE, $2::text, $3::text, FALSE, " +
                           epoch + "), ($4::text, TRUE, $5::text, $6::text, FALSE, " + epoch + ")" + registry_conflict);
  // Three parameters a row, as the system flag, the tombstone and the time are literals in the
  // text. A JSON null payload is bound as the text "null", not as an SQL NULL.
  EXPECT_EQ(s[0].params, (Params{"k", "a", R"({"x":1})", "k", "b", "null"}));
  // Two PostgreSQL array literals read in parallel: position 1 is (k, a), position 2 is (k, b),
  // the documents present in the file.
  EXPECT_EQ(s[1].params, (Params{"{\"k\",\"k\"}", "{\"a\",\"b\"}"}));
  EXPECT_EQ(s[2].text,
            "INSERT INTO embeddings (kind, system, doc_id, embed_model, dim, vector, content_hash, updated_on) VALUES "
            "($1::text, TRUE, $2::text, $3::text, $4::bigint, $5::text, $6::text, " +
                epoch +
                ") ON CONFLICT (kind, system, doc_id, embed_model) DO UPDATE SET dim = excluded.dim, vector = "
                "excluded.vector, content_hash = excluded.content_hash, updated_on = excluded.updated_on WHERE "
                "(embeddings.dim, embeddings.vector, embeddings.content_hash, embeddings.updated_on) IS DISTINCT FROM "
                "(excluded.dim, excluded.vector, excluded.content_hash, excluded.updated_on)");
  EXPECT_EQ(s[2].params, (Params{"k", "a", "m", "3", "v", "h"}));
  EXPECT_EQ(s[3].params.size(), 3u);
  EXPECT_EQ(s[4].text, "DELETE FROM registry WHERE system = FALSE AND enabled = FALSE");
}

// A hundred rows a statement: the 101st starts a statement of its own, numbered from $1 again.
TEST(BaselineStatements, UpsertsTakeAHundredRowsEach) {
  std::string documents;
  for (int i = 0; i < 101; ++i)
    documents += R"({"kind":"k","doc_id":"d)" + std::to_string(i) + R"(","payload":1})" + "\n";
  auto statements = qz::aiagent::baseline_seed_statements(documents, "");
  ASSERT_TRUE(statements.has_value()) << statements.error().message;
  // Two upserts and one removal for the documents plus the three closing statements. Empty
  // embeddings input adds neither an upsert nor a removal.
  ASSERT_EQ(statements->size(), 6u);
  // 100 rows of three parameters; the last row's three go to the next statement.
  EXPECT_EQ((*statements)[0].params.size(), 300u);
  EXPECT_EQ((*statements)[1].text, "INSERT INTO registry (kind, system, doc_id, payload, tombstone, updated_on) VALUES "
                                   "($1::text, TRUE, $2::text, $3::text, FALSE, " +
                                       epoch + ")" + registry_conflict);
  EXPECT_EQ((*statements)[1].params, (Params{"k", "d100", "1"}));
}

} // namespace baseline_statements_test
