#include "qx/records/run_status.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace qx::records {
namespace dxo_run_status_test {

using S = LogicalFunctionRunStatus;

LogicalFunctionRunId run_id(int n) { return *LogicalFunctionRunId::parse("fr20250101-" + std::to_string(n)); }

TEST(StatusUpdateFilter, DecidesEveryCellOfTheTable) {
  // Rows: current status; columns: target; both S RR RS R D E F H C X Y.
  const char* rows[] = {
      "skip apply skip unexpected unexpected unexpected unexpected unexpected unexpected apply unexpected",
      "unexpected skip apply apply unexpected apply apply unexpected unexpected apply unexpected",
      "unexpected apply skip unexpected unexpected unexpected unexpected unexpected unexpected apply unexpected",
      "unexpected unexpected skip skip apply apply apply unexpected unexpected apply unexpected",
      "unexpected unexpected skip warn-absorbed warn-absorbed warn-absorbed warn-absorbed unexpected unexpected apply "
      "unexpected",
      "unexpected unexpected skip unexpected unexpected skip unexpected unexpected unexpected apply unexpected",
      "unexpected unexpected apply warn-absorbed apply warn-absorbed warn-absorbed unexpected unexpected apply "
      "unexpected",
      "unexpected unexpected apply unexpected unexpected unexpected unexpected skip unexpected apply unexpected",
      "sticky sticky sticky warn-sticky warn-sticky warn-sticky warn-sticky sticky warn-sticky sticky sticky",
      "sticky sticky sticky warn-sticky warn-sticky warn-sticky warn-sticky sticky sticky warn-sticky sticky",
      "sticky sticky sticky sticky sticky sticky sticky sticky sticky sticky warn-sticky",
  };
  auto name = [](StatusUpdateCell c) {
    switch (c) {
    case StatusUpdateCell::Apply: return "apply";
    case StatusUpdateCell::Skip: return "skip";
    case StatusUpdateCell::WarnSticky: return "warn-sticky";
    case StatusUpdateCell::WarnAbsorbed: return "warn-absorbed";
    case StatusUpdateCell::Sticky: return "sticky";
    case StatusUpdateCell::Unexpected: return "unexpected";
    }
    return "";
  };
  for (std::size_t a = 0; a < 11; ++a) {
    std::istringstream row(rows[a]);
    for (std::size_t t = 0; t < 11; ++t) {
      std::string expected;
      row >> expected;
      auto current = enum_variants<S>()[a].value;
      auto target = enum_variants<S>()[t].value;
      EXPECT_EQ(name(status_update_cell(current, target)), expected) << code(current) << " -> " << code(target);
    }
  }
}

TEST(StatusUpdateFilter, AbsorbsReplayCallbacksOnDoneRunsWithAWarning) {
  for (S target : {S::Running, S::Done, S::Error, S::Failed}) {
    ReqCtx ctx;
    RunStatus runs[] = {{run_id(1), S::Done}};
    auto ids = filter_status_update(runs, target, ctx);
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
    ASSERT_EQ(ctx.warnings.size(), 1u);
    EXPECT_EQ(ctx.warnings[0].message,
              "Absorbed replay-attempt callback for terminal LFR [fr20250101-0000000001] (status Done)");
    EXPECT_EQ(ctx.warnings[0].code, "UpdateStatusRunError::0005");
    EXPECT_EQ(ctx.warnings[0].group, "UpdateStatusRunError");
    EXPECT_FALSE(ctx.warnings[0].template_ || ctx.warnings[0].args || ctx.warnings[0].link);
  }
}

TEST(StatusUpdateFilter, RefusesOrWarnsOnFinalStatuses) {
  ReqCtx ctx;
  RunStatus committed[] = {{run_id(2), S::Committed}};
  auto cancel = filter_status_update(committed, S::Canceled, ctx);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().message(), "Cannot change final 'Committed' status for LFR [fr20250101-0000000002]");
  EXPECT_EQ(cancel.error().code(), "UpdateStatusRunError::0000");
  EXPECT_EQ(cancel.error().api_error(), ApiError::InputError);

  auto running = filter_status_update(committed, S::Running, ctx);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());
  ASSERT_EQ(ctx.warnings.size(), 1u);
  EXPECT_EQ(ctx.warnings[0].message, "Cannot change final 'Committed' status for LFR [fr20250101-0000000002]");
  EXPECT_EQ(ctx.warnings[0].code, "UpdateStatusRunError::0000");
}

TEST(StatusUpdateFilter, AppliesSkipsAndRefusesTransitions) {
  ReqCtx ctx;
  RunStatus failed[] = {{run_id(1), S::Failed}};
  EXPECT_EQ(filter_status_update(failed, S::Done, ctx)->size(), 1u);

  RunStatus scheduled[] = {{run_id(3), S::Scheduled}};
  auto refused = filter_status_update(scheduled, S::Running, ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Unexpected LFR status transition for LFR [fr20250101-0000000003]: Scheduled -> Running");
  EXPECT_EQ(refused.error().code(), "UpdateStatusRunError::0003");

  RunStatus running[] = {{run_id(4), S::Running}};
  auto dropped = filter_status_update(running, S::ReScheduled, ctx);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_TRUE(ctx.warnings.empty());
}

TEST(StatusUpdateFilter, FailsTheWholeUpdateOnTheFirstRefusal) {
  ReqCtx ctx;
  RunStatus runs[] = {{run_id(1), S::Running}, {run_id(2), S::Scheduled}, {run_id(3), S::Running}};
  EXPECT_FALSE(filter_status_update(runs, S::Done, ctx));
}

TEST(StatusUpdateFilter, RecordsTheNoOpWarning) {
  ReqCtx ctx;
  RunStatus runs[] = {{run_id(4), S::Running}};
  auto ids = filter_status_update(runs, S::ReScheduled, ctx);
  ASSERT_TRUE(ids);
  if (ids->empty())
    record_warning(ctx, UpdateStatusRunError::no_op());
  ASSERT_EQ(ctx.warnings.size(), 1u);
  EXPECT_EQ(ctx.warnings[0].message, "No LFR status update was performed");
  EXPECT_EQ(ctx.warnings[0].code, "UpdateStatusRunError::0004");
}

} // namespace dxo_run_status_test
} // namespace qx::records
