#pragma once
// Seeding for the service tests: projects with a group and collections, and users whose role holds
// one project permission. Rows are written as the catalog's owner, every project visible.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qx/objects/types/basic/id.hpp"
#include "qx/records/envelope.hpp"
#include "qx/schema/catalog.hpp"
#include "qx/testing/catalog.hpp"

namespace qx::testing {

inline std::string new_id() { return objects::Id::new_id().to_text(); }

inline const std::string admin_id(schema::admin_user_id);

// A project with one group; returns the group's id.
inline std::string seed_project(const qx::testing::TestCatalog& catalog, const std::string& project,
                                std::string_view name, std::string_view base_path) {
  const std::string group = new_id();
  catalog.sql(fmt::format("INSERT INTO projects VALUES ('{0}', '{1}', '', '{2}', now(), '{3}', now(), '{3}', NULL);"
                          "INSERT INTO groups VALUES ('{4}', '{0}', 'g_{1}', '', now(), '{3}', now(), '{3}', false);",
                          project, name, base_path, admin_id, group));
  return group;
}

// An active collection of the project's group; a base path of its own when given.
inline std::string seed_collection(const qx::testing::TestCatalog& catalog, const std::string& project,
                                   const std::string& group, std::string_view name,
                                   std::optional<std::string_view> base_path = std::nullopt,
                                   std::string_view type = "F") {
  const std::string id = new_id();
  const std::string base = base_path ? fmt::format("'{}'", *base_path) : std::string("NULL");
  catalog.sql(fmt::format("INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, "
                          "modified_on, modified_by_id, group_id, base_path, collection_type) VALUES ('{0}', '{1}', "
                          "'{2}', 'about {2}', now(), '{3}', now(), '{3}', '{4}', {5}, '{6}');",
                          id, project, name, admin_id, group, base, type));
  return id;
}

// A user whose role of their own holds the permission on the project; no permission, no role.
inline objects::UserId seed_user(const qx::testing::TestCatalog& catalog,
                                 std::optional<std::string_view> permission = std::nullopt,
                                 const std::string& project = {}) {
  const std::string user = new_id(), role = new_id();
  const std::string system(schema::system_user_id);
  std::string sql = fmt::format("INSERT INTO users VALUES ('{0}', 'u{0}', 'U', NULL, now(), '{1}', now(), '{1}', '-', "
                                "now(), false, true, false);",
                                user, system);
  if (permission)
    sql +=
        fmt::format("INSERT INTO roles VALUES ('{0}', 'r{0}', 'R', now(), '{1}', now(), '{1}', 'custom', NULL, false);"
                    "INSERT INTO users_roles VALUES ('{2}', '{3}', '{0}', now(), '{1}', false);"
                    "INSERT INTO permissions VALUES ('{4}', '{0}', '{5}', 'project', '{6}', '{1}', now(), false);",
                    role, system, new_id(), user, new_id(), *permission, project);
  catalog.sql(sql);
  return objects::UserId::parse(user).value();
}

inline records::RequestContext session_of(const objects::UserId& user) {
  return records::RequestContext::for_session(objects::AccessTokenId::new_id(), user);
}

} // namespace qx::testing
