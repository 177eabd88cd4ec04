#include "qx/records/system_payloads.hpp"

#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "qx/objects/builder.hpp"
#include "qx/records/conversions.hpp"

namespace dxo_system_payloads_test {

using namespace qx::objects;
using namespace qx::records;

std::string golden(std::string_view text) { return boost::json::serialize(boost::json::parse(text)); }

// Both writers give the same text.
template <class T> std::string written(const T& value) {
  std::string text = to_json_text(value);
  EXPECT_EQ(boost::json::serialize(to_json(value)), text);
  return text;
}

LatencyNanos nanos(unsigned __int128 value) { return LatencyNanos::try_from(value).value(); }

TEST(SystemPayloads, ApiStatusIsOkOrTheDatabaseErrorWithItsLatency) {
  struct Case {
    HealthStatus status;
    unsigned __int128 latency;
    std::string json;
  };
  const unsigned __int128 u64_max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {HealthStatus::ok(), 1234, R"({"status": "OK", "latency_as_nanos": 1234})"},
      {HealthStatus::database_error("connection \"lost\""), 0,
       R"({"status": {"DatabaseError": "connection \"lost\""}, "latency_as_nanos": 0})"},
      {HealthStatus::ok(), u64_max, R"({"status": "OK", "latency_as_nanos": 18446744073709551615})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(written(ApiStatus{c.status, nanos(c.latency)}), golden(c.json));
}

TEST(SystemPayloads, ALatencyBeyondAJsonIntegerIsRefused) {
  const unsigned __int128 beyond = static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max()) + 1;
  auto refused = LatencyNanos::try_from(beyond);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "LatencyError::5000");
  EXPECT_EQ(refused.error().message(),
            "latency of 18446744073709551616 nanoseconds is beyond the range of a JSON integer");
  EXPECT_EQ(refused.error().api_error(), qx::ApiError::InternalError);
}

TEST(SystemPayloads, RuntimeInfoListsItsPythonVersionsEvenWhenNone) {
  EXPECT_EQ(written(RuntimeInfo{"1.2.3", "name: qx\n", {"3.11", "3.12"}}),
            golden(R"({"version": "1.2.3", "build_manifest": "name: qx\n", "python_versions": ["3.11", "3.12"]})"));
  EXPECT_EQ(written(RuntimeInfo{"-unknown-", "", {}}),
            golden(R"({"version": "-unknown-", "build_manifest": "", "python_versions": []})"));
}

template <class Row> Row row_from(std::string_view json) {
  auto row = from_json_text<Row>(json);
  EXPECT_TRUE(row.has_value()) << (row ? std::string() : row.error().detail());
  return std::move(*row);
}

constexpr std::string_view user_row = R"({
  "id": "0000000000000000000000u010", "name": "alice", "full_name": "Alice A", "email": EMAIL,
  "created_on": 1735689600000, "created_by_id": "0000000000000000000000u000", "modified_on": 1735689601000,
  "modified_by_id": "0000000000000000000000u000", "password_hash": "$argon2id$secret", "password_set_on": 1735689602000,
  "password_must_change": true, "enabled": true, "system": false, "created_by": "admin", "modified_by": "admin"})";

std::string with_email(std::string_view email) {
  std::string text(user_row);
  text.replace(text.find("EMAIL"), 5, email);
  return text;
}

TEST(SystemPayloads, UserInfoAnswersTheUserRowWithoutItsPasswordAndTheRoles) {
  auto role_row = row_from<RoleDBWithNames>(R"({
    "id": "0000000000000000000000r010", "name": "readers", "description": "read", "created_on": 1735689600000,
    "created_by_id": "0000000000000000000000u000", "modified_on": 1735689600000,
    "modified_by_id": "0000000000000000000000u000", "kind": "custom", "project_id": null, "fixed": false,
    "created_by": "admin", "modified_by": "admin"})");
  auto role = role_from_row(role_row).build();
  ASSERT_TRUE(role.has_value()) << role.error().message();

  struct Case {
    std::string email;
    bool with_role;
    std::string roles_json;
  };
  const std::string role_json =
      R"({"id": "0000000000000000000000r010", "name": "readers", "description": "read", "created_on": 1735689600000,
          "created_by_id": "0000000000000000000000u000", "modified_on": 1735689600000,
          "modified_by_id": "0000000000000000000000u000", "kind": "custom", "project_id": null, "fixed": false,
          "created_by": "admin", "modified_by": "admin"})";
  const Case cases[] = {{R"("alice@example.com")", true, "[" + role_json + "]"}, {"null", false, "[]"}};
  for (const auto& c : cases) {
    auto row = row_from<UserDBWithNames>(with_email(c.email));
    Builder<UserInfo> builder = convert_into<UserInfo>(row);
    std::vector<Role> roles;
    if (c.with_role)
      roles.push_back(*role);
    builder.set(&UserInfo::user_roles, roles);
    auto info = builder.build();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    const std::string text = written(*info);
    EXPECT_EQ(text, golden(R"({
      "id": "0000000000000000000000u010", "name": "alice", "full_name": "Alice A", "email": )" +
                           c.email + R"(, "created_on": 1735689600000, "created_by_id": "0000000000000000000000u000",
      "modified_on": 1735689601000, "modified_by_id": "0000000000000000000000u000", "password_set_on": 1735689602000,
      "password_must_change": true, "enabled": true, "system": false, "created_by": "admin", "modified_by": "admin",
      "user_roles": )" + c.roles_json +
                           "}"));
    EXPECT_EQ(text.find("argon2"), std::string::npos);
  }
}

TEST(SystemPayloads, UserInfoNeedsItsRoles) {
  auto row = row_from<UserDBWithNames>(with_email("null"));
  auto info = convert_into<UserInfo>(row).build();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().code(), "UserInfoBuilderError::5000");
  EXPECT_EQ(info.error().message(), "`user_roles` must be initialized");
}

} // namespace dxo_system_payloads_test
