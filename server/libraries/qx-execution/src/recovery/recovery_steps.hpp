#pragma once
// Steps the recovery pipelines share.

#include <chrono>
#include <optional>

#include "qx/error.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/runs/status/physical_runs.hpp"

namespace qx::execution::recovery {

// The record clock's current instant: each pipeline takes its own.
objects::AtTime recovery_at_time();

// `at` less the duration. A duration reaching past the earliest representable time gives that
// earliest time, before which nothing lies, so a huge limit never judges anything overdue.
objects::AtTime time_before(const objects::AtTime& at, std::chrono::seconds duration);

} // namespace qx::execution::recovery
