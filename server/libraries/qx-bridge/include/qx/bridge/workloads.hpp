#pragma once
// Workloads as a cluster runtime reports them: what runs for which worker, of which kind, in which
// phase and since when. The recovery loop compares them with the catalog and removes some by
// reference. Nothing here is stored; each value lives for one recovery tick.

#include <cstdint>
#include <optional>
#include <string>

#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"

namespace qx::bridge {

enum class WorkloadKind : std::uint8_t { Function, Cron, Streamer };
enum class WorkloadPhase : std::uint8_t { Pending, Running, Succeeded, Failed, Unknown, Standing };

// The reference that removal takes.
struct WorkloadRef {
  WorkloadKind kind = WorkloadKind::Function;
  std::string name;

  friend bool operator==(const WorkloadRef&, const WorkloadRef&) = default;
};

// One workload of this instance. An object whose worker label does not map to a worker is never
// reported, so every workload names its worker.
struct ObservedWorkload {
  objects::WorkerId worker_id;
  std::string name;
  // The runtime's failure message, for a failed workload.
  std::optional<std::string> message;
  // When the current phase began: pending since, function finished (Running), readiness last changed
  // (Unknown).
  std::optional<objects::AtTime> phase_time;
  // When the workload succeeded or failed.
  std::optional<objects::AtTime> end_time;
  WorkloadKind kind = WorkloadKind::Function;
  WorkloadPhase phase = WorkloadPhase::Pending;

  WorkloadRef ref() const { return WorkloadRef{kind, name}; }
};

} // namespace qx::bridge
