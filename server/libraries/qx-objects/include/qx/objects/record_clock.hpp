#pragma once
// The process's record clock counts in microseconds, the precision of the stored times: it can hand
// out a million distinct readings a second before it runs ahead of the wall clock. Times that are
// stored take a reading (unique_utc_now, clock.hpp, or unique_utc_at_least); work that stores no time
// reads the wall clock with utc_now and takes none, so reads never move the clock.

#include "qx/objects/clock.hpp"

namespace qx::objects {

// A record clock reading no earlier than t: t itself when the clock has not passed it.
UtcDateTime unique_utc_at_least(UtcDateTime t);

// The wall clock in microseconds, never earlier than a reading already handed out; it takes none.
UtcDateTime utc_now();

} // namespace qx::objects
