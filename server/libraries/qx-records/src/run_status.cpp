/*
 * Decides which function runs may move to a requested status. filter_status_update looks up each
 * run's current status and the target in a fixed table, then collects the run, passes over it,
 * records a warning or fails the request. Warnings reuse the error type, so the same texts serve
 * refusals and warnings. Nothing is written to a run here: the result is the list of ids to
 * update.
 */
#include "qx/records/run_status.hpp"

#include <fmt/format.h>

namespace qx::records {

namespace {
std::string id_text(const std::optional<LogicalFunctionRunId>& id) {
  // A missing id becomes empty text, so the messages show "[]".
  return id ? std::string(id->text()) : std::string();
}
} // namespace

std::string UpdateStatusRunError::message() const {
  switch (kind) {
  case Kind::StickyFinalStatus:
    return fmt::format("Cannot change final '{}' status for LFR [{}]", debug_name(status), id_text(id));
  case Kind::UnexpectedFunctionRunStatusTransition:
    return fmt::format("Unexpected LFR status transition for LFR [{}]: {} -> {}", id_text(id), debug_name(status),
                       debug_name(target));
  case Kind::NoOpStatusUpdate: return "No LFR status update was performed";
  case Kind::ReplayCallbackAbsorbed:
    return fmt::format("Absorbed replay-attempt callback for terminal LFR [{}] (status {})", id_text(id),
                       debug_name(status));
  }
  return {};
}

// The argument order varies by variant: StickyFinalStatus puts the status first, the other two
// that carry an id put the id first.
std::string UpdateStatusRunError::debug() const {
  switch (kind) {
  case Kind::StickyFinalStatus: return fmt::format("StickyFinalStatus({}, {})", debug_name(status), id_text(id));
  case Kind::UnexpectedFunctionRunStatusTransition:
    return fmt::format("UnexpectedFunctionRunStatusTransition({}, {}, {})", id_text(id), debug_name(status),
                       debug_name(target));
  case Kind::NoOpStatusUpdate: return "NoOpStatusUpdate";
  case Kind::ReplayCallbackAbsorbed:
    return fmt::format("ReplayCallbackAbsorbed({}, {})", id_text(id), debug_name(status));
  }
  return {};
}

StatusUpdateCell status_update_cell(LogicalFunctionRunStatus a, LogicalFunctionRunStatus t) {
  using S = LogicalFunctionRunStatus;
  using C = StatusUpdateCell;
  // Short names keep the table readable as a grid. From row R, column D is A, so the move applies;
  // from row D, column R is WA, so it is dropped with a warning. Rows C, X and Y hold no A, so a
  // run in one of them never leaves it through this table. Column X is A in all the other rows.
  constexpr C A = C::Apply, K = C::Skip, WS = C::WarnSticky, WA = C::WarnAbsorbed, ST = C::Sticky, U = C::Unexpected;
  // Rows: current status; columns: target, both in declared order S RR RS R D E F H C X Y.
  // clang-format off
  static constexpr C table[11][11] = {
      /* S  */ {K,  A,  K,  U,  U,  U,  U,  U,  U,  A,  U},
      /* RR */ {U,  K,  A,  A,  U,  A,  A,  U,  U,  A,  U},
      /* RS */ {U,  A,  K,  U,  U,  U,  U,  U,  U,  A,  U},
      /* R  */ {U,  U,  K,  K,  A,  A,  A,  U,  U,  A,  U},
      /* D  */ {U,  U,  K,  WA, WA, WA, WA, U,  U,  A,  U},
      /* E  */ {U,  U,  K,  U,  U,  K,  U,  U,  U,  A,  U},
      /* F  */ {U,  U,  A,  WA, A,  WA, WA, U,  U,  A,  U},
      /* H  */ {U,  U,  A,  U,  U,  U,  U,  K,  U,  A,  U},
      /* C  */ {ST, ST, ST, WS, WS, WS, WS, ST, WS, ST, ST},
      /* X  */ {ST, ST, ST, WS, WS, WS, WS, ST, ST, WS, ST},
      /* Y  */ {ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, WS},
  };
  // clang-format on
  static_assert(enum_size<S>() == 11);
  // The enum values serve directly as indexes, so reordering the enumerators without reordering
  // both rows and columns would silently pick wrong cells. The size assertion catches only an
  // added or removed status.
  return table[static_cast<std::size_t>(a)][static_cast<std::size_t>(t)];
}

void record_warning(ReqCtx& context, UpdateStatusRunError warning) {
  // Carries the code and text the same error would have if it were returned, so clients can
  // recognise both alike.
  context.warnings.push_back(Message{
      .code = error_code_text(UpdateStatusRunError::type_name, warning.code()),
      .group = std::string(UpdateStatusRunError::type_name),
      .message = warning.message(),
      .template_ = std::nullopt,
      .args = std::nullopt,
      .link = std::nullopt,
  });
}

Result<std::vector<LogicalFunctionRunId>> filter_status_update(std::span<const RunStatus> runs,
                                                               LogicalFunctionRunStatus target, ReqCtx& context) {
  std::vector<LogicalFunctionRunId> out;
  for (const RunStatus& run : runs) {
    // One Sticky or Unexpected run fails the whole call and discards the ids gathered so far,
    // though warnings already added to the context stay. With target D, runs in R, D and R give
    // two ids and one warning. An empty list is a success, as when every run is skipped.
    switch (status_update_cell(run.status, target)) {
    case StatusUpdateCell::Apply: out.push_back(run.id); break;
    case StatusUpdateCell::Skip: break;
    case StatusUpdateCell::WarnSticky:
      record_warning(context, UpdateStatusRunError::sticky_final_status(run.status, run.id));
      break;
    case StatusUpdateCell::WarnAbsorbed:
      record_warning(context, UpdateStatusRunError::replay_callback_absorbed(run.id, run.status));
      break;
    case StatusUpdateCell::Sticky: return fail(UpdateStatusRunError::sticky_final_status(run.status, run.id));
    case StatusUpdateCell::Unexpected:
      return fail(UpdateStatusRunError::unexpected_transition(run.id, run.status, target));
    }
  }
  return out;
}

} // namespace qx::records
