#pragma once
// Every requested change of logical function run statuses goes through update_status, the status
// writer of the run status store: the transition table decides run by run, the applied runs are
// written guarded by the status they were decided on, and a Done update commits what became complete
// while a ReScheduled, Failed, Canceled or Yanked update carries a status downstream.

#include "qx/queries/daos/status_update.hpp"

namespace qx::runs {

using RunsConnection = queries::CatalogConnection;

using queries::CommitLock;
// A write of the caller's sent in the round trip of the step's first status write, behind it.
using queries::FollowingWrite;
using queries::update_status;

} // namespace qx::runs
