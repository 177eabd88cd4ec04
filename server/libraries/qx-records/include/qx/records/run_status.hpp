#pragma once
// Which logical function runs a requested status change applies to, and the refusals and warnings
// it gives. The decision is a pure table over (current status, target status).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

struct UpdateStatusRunError {
  static constexpr std::string_view type_name = "UpdateStatusRunError";

  enum class Kind : std::uint16_t {
    StickyFinalStatus = 0,
    UnexpectedFunctionRunStatusTransition = 3,
    NoOpStatusUpdate = 4,
    ReplayCallbackAbsorbed = 5,
  };

  Kind kind;
  std::optional<LogicalFunctionRunId> id;
  // The run's status; for an unexpected transition also the target.
  LogicalFunctionRunStatus status = LogicalFunctionRunStatus::Scheduled;
  LogicalFunctionRunStatus target = LogicalFunctionRunStatus::Scheduled;

  static UpdateStatusRunError sticky_final_status(LogicalFunctionRunStatus status, LogicalFunctionRunId id) {
    return {Kind::StickyFinalStatus, id, status, status};
  }
  static UpdateStatusRunError unexpected_transition(LogicalFunctionRunId id, LogicalFunctionRunStatus from,
                                                    LogicalFunctionRunStatus to) {
    return {Kind::UnexpectedFunctionRunStatusTransition, id, from, to};
  }
  static UpdateStatusRunError no_op() { return {Kind::NoOpStatusUpdate, std::nullopt}; }
  static UpdateStatusRunError replay_callback_absorbed(LogicalFunctionRunId id, LogicalFunctionRunStatus status) {
    return {Kind::ReplayCallbackAbsorbed, id, status, status};
  }

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

// What a requested status does to one run.
enum class StatusUpdateCell : std::uint8_t {
  Apply,        // the run is updated
  Skip,         // dropped without a trace
  WarnSticky,   // dropped with the StickyFinalStatus warning
  WarnAbsorbed, // dropped with the ReplayCallbackAbsorbed warning
  Sticky,       // refused with StickyFinalStatus
  Unexpected,   // refused with UnexpectedFunctionRunStatusTransition
};

StatusUpdateCell status_update_cell(LogicalFunctionRunStatus current, LogicalFunctionRunStatus target);

struct RunStatus {
  LogicalFunctionRunId id;
  LogicalFunctionRunStatus status;
};

// Appends the warning to the request context's warnings.
void record_warning(ReqCtx& context, UpdateStatusRunError warning);

// The ids of the runs to update, in the runs' order; warnings go to the context as they arise. The
// first refused run fails the whole update. An empty result is the caller's NoOpStatusUpdate.
Result<std::vector<LogicalFunctionRunId>> filter_status_update(std::span<const RunStatus> runs,
                                                               LogicalFunctionRunStatus target, ReqCtx& context);

} // namespace qx::records
