/*
 * Writes health status and latency as JSON, and keeps latencies within the 64 bits that the JSON
 * integer can hold.
 */
#include "qx/records/system_payloads.hpp"

#include <algorithm>
#include <limits>

#include <boost/json/object.hpp>

namespace qx::records {

namespace {
std::string decimal(unsigned __int128 value) {
  std::string digits;
  // The loop body runs at least once, so zero gives "0". Digits come out lowest first: 305 builds
  // "503", which is then reversed.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}
} // namespace

void json_write(boost::json::value& out, const HealthStatus& status) {
  // A healthy status is a bare string and a failure is an object with one key, so readers must
  // accept both shapes.
  if (status.is_ok()) {
    out.emplace_string().assign("OK");
    return;
  }
  boost::json::object& object = out.emplace_object();
  object.emplace("DatabaseError", *status.database_error());
}

std::string LatencyError::message() const {
  return fmt::format("latency of {} nanoseconds is beyond the range of a JSON integer", nanos);
}

Result<LatencyNanos> LatencyNanos::try_from(unsigned __int128 nanos) {
  // The largest 64-bit value is still accepted; the refusal carries the number as decimal text.
  if (nanos > std::numeric_limits<std::uint64_t>::max())
    return fail(LatencyError{decimal(nanos)});
  return LatencyNanos(nanos);
}

void json_write(boost::json::value& out, const LatencyNanos& latency) {
  // try_from keeps the value within 64 bits.
  out = static_cast<std::uint64_t>(latency.value());
}

} // namespace qx::records
