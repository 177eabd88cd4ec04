#pragma once
// Answers of the system services: the server's health check, its runtime information and the
// calling user with the roles assigned to them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "qx/error.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// The outcome of the database check: "OK", or {"DatabaseError": why the database cannot be reached}.
class HealthStatus {
public:
  static HealthStatus ok() { return HealthStatus(std::nullopt); }
  static HealthStatus database_error(std::string text) { return HealthStatus(std::move(text)); }

  bool is_ok() const { return !database_error_; }
  // Why the check failed; none when it succeeded.
  const std::optional<std::string>& database_error() const { return database_error_; }

  friend bool operator==(const HealthStatus&, const HealthStatus&) = default;

private:
  explicit HealthStatus(std::optional<std::string> error) : database_error_(std::move(error)) {}
  std::optional<std::string> database_error_;
};
void json_write(boost::json::value& out, const HealthStatus& status);

// A latency that is too long for a JSON integer (more than 2^64 - 1 nanoseconds, some 584 years).
struct LatencyError {
  static constexpr std::string_view type_name = "LatencyError";
  std::string nanos; // the latency in decimal digits
  std::uint16_t code() const { return 5000; }
  std::string message() const;
};

// A duration in whole nanoseconds, held in 128 bits as measured and written as a JSON integer; only
// values that a JSON integer holds are accepted.
class LatencyNanos {
public:
  static Result<LatencyNanos> try_from(unsigned __int128 nanos);
  unsigned __int128 value() const { return nanos_; }
  friend bool operator==(const LatencyNanos&, const LatencyNanos&) = default;

private:
  explicit LatencyNanos(unsigned __int128 nanos) : nanos_(nanos) {}
  unsigned __int128 nanos_;
};
void json_write(boost::json::value& out, const LatencyNanos& latency);

struct ApiStatus {
  HealthStatus status;
  LatencyNanos latency_as_nanos;

  friend bool operator==(const ApiStatus&, const ApiStatus&) = default;
};
QX_RECORD(ApiStatus, (status, latency_as_nanos))

struct RuntimeInfo {
  std::string version;
  std::string build_manifest;
  std::vector<std::string> python_versions;

  friend bool operator==(const RuntimeInfo&, const RuntimeInfo&) = default;
};
QX_RECORD(RuntimeInfo, (version, build_manifest, python_versions))

// The calling user; the password hash of their row is never part of it.
struct UserInfo {
  UserId id;
  std::string name;
  std::string full_name;
  std::optional<std::string> email;
  UtcDateTime created_on;
  UserId created_by_id;
  UtcDateTime modified_on;
  UserId modified_by_id;
  UtcDateTime password_set_on;
  bool password_must_change = false;
  bool enabled = false;
  bool system = false;
  std::string created_by;
  std::string modified_by;
  std::vector<Role> user_roles;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};
QX_RECORD(UserInfo, (id, name, full_name, email, created_on, created_by_id, modified_on, modified_by_id,
                     password_set_on, password_must_change, enabled, system, created_by, modified_by, user_roles))

} // namespace qx::records
