// The input query with the latest pointer, as rendered text.

#include <gtest/gtest.h>

#include <chrono>

#include "qx/queries/latest_pointer.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"

namespace latest_pointer_test {

namespace records = qx::records;

using namespace qx::queries;
using Texts = std::vector<std::optional<std::string>>;

// The expected SQL is cut in two at the end of the pointer subquery's WHERE, the spot where a time
// bound goes in. The tests put the pieces together around that spot, so a change to the joins has
// to be made just once here.
const std::string base = R"(SELECT "logical_function_run_inputs"."logical_function_run_id", "lp"."status")"
                         R"( FROM "logical_function_run_inputs")"
                         R"( INNER JOIN "logical_table_data_versions" ON "logical_table_data_versions"."id" = )"
                         R"("logical_function_run_inputs"."requirement_logical_table_data_version_id")"
                         R"( INNER JOIN LATERAL (SELECT "id", "status" FROM "logical_table_data_version_pointers")"
                         R"( WHERE "logical_table_data_version_pointers"."logical_table_data_version_id" = )"
                         R"("logical_table_data_versions"."id")";
// The placeholders are numbered for the query without a time: limit $1, offset $2, join condition
// $3. A bound placed before them shifts each up by one.
const std::string rest = R"( ORDER BY "set_on" DESC, "id" DESC LIMIT $1::int8 OFFSET $2::int8) AS "lp" ON $3::boolean)"
                         R"( LEFT JOIN "logical_function_runs" AS "producer_lfr" ON )"
                         R"("logical_table_data_versions"."producer_logical_function_run_id" = "producer_lfr"."id")"
                         R"( WHERE ("logical_table_data_versions"."producer_logical_function_run_id" IS NULL OR )"
                         R"("logical_table_data_versions"."producer_logical_function_run_id" <> )"
                         R"("logical_function_run_inputs"."logical_function_run_id"))";

// The expected text selects just these two columns, so the query under test brings its joins and
// conditions but no columns of its own.
Select with_columns(Select s) {
  s.column(qcol(&records::LogicalFunctionRunInputDB::logical_function_run_id))
      .column(qcol(ids::latest_pointer, &records::LogicalTableDataVersionPointerDB::status));
  return s;
}

TEST(LatestPointerQuery, WithoutATimeHasOnePointerCondition) {
  SqlStatement s = with_columns(lfr_inputs_latest_pointer_query()).statement();
  EXPECT_EQ(s.text, base + rest);
  // Limit 1 after the descending sort leaves one pointer per data version: the latest set_on, and
  // on a tie the greatest id.
  EXPECT_EQ(s.param_texts(), (Texts{"1", "0", "true"}));
}

TEST(LatestPointerQuery, AtATimeAddsTheSetOnBound) {
  using namespace std::chrono;
  const qx::objects::SqlDateTime at{sys_days(2026y / 3 / 4) + 5h + 6min + 7s + 8ms};
  SqlStatement s = with_columns(lfr_inputs_latest_pointer_query(at)).statement();
  // The middle is written out again because its placeholders now run from $2 to $4. From the LEFT
  // JOIN on, rest holds no placeholder, so that part is reused as it is.
  EXPECT_EQ(s.text, base +
                        R"( AND "logical_table_data_version_pointers"."set_on" <= $1::timestamptz)"
                        R"( ORDER BY "set_on" DESC, "id" DESC LIMIT $2::int8 OFFSET $3::int8) AS "lp" ON $4::boolean)" +
                        rest.substr(rest.find(R"( LEFT JOIN)")));
  // Values are listed in placeholder order. The time comes first because its bound stands before
  // LIMIT in the text.
  EXPECT_EQ(s.param_texts(), (Texts{"2026-03-04 05:06:07.008+00", "1", "0", "true"}));
}

TEST(LatestPointerQuery, ProducerUnfinishedCondition) {
  SqlStatement s = producer_unfinished_condition().statement();
  // The producer is reached by a LEFT JOIN, so its columns are NULL for a version without a
  // producer. The IS NOT NULL part states that such a row does not meet the condition.
  EXPECT_EQ(s.text, R"("producer_lfr"."id" IS NOT NULL AND "producer_lfr"."status" NOT IN ($1, $2))");
  EXPECT_EQ(s.param_texts(), (Texts{"D", "C"}));
}

} // namespace latest_pointer_test
