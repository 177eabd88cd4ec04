#pragma once
// The access layer's reads and start-up writes of the catalog: the grant tables that the permission
// cache loads whole (or only what a project's creation added to them), the roles the simple mode
// judges, the active sessions, and the agent's role, grants, user, membership and session that
// start-up makes sure of. Each runs its statement of authz_reads.hpp, decodes the text rows and fails
// naming its entity ("Permission", "User Role", "Role", "User", "Session"), so a caller never sees a
// row or a driver failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/queries/daos/grant_rows.hpp"

namespace qx::queries {

using GrantConnection = database::PgConnection;
using GrantTransaction = database::PgTransaction;

// The pool the grant cache loads through: one read-only connection of its own, opened with the
// serving pool's settings (the writes stay on the serving pool's). Requests wait on a refill while
// holding read connections, so a refill drawing from their pool could wait for connections that only
// its own waiters give back.
boost::asio::awaitable<database::PgResultOf<std::shared_ptr<database::ServingPool>>>
open_grant_loads(database::ServingPoolSettings settings, const database::ServingPool& serving);

// A read transaction of its own on the pool, in which only committed rows count; a connection not had
// is the database's "cannot get a connection" failure.
boost::asio::awaitable<Result<GrantTransaction>> begin_grant_read(const database::ServingPool& pool);

// The write transaction of start-up's rows; the driver's failure as it is, whose text start-up shows.
boost::asio::awaitable<database::PgResultOf<GrantTransaction>> begin_grant_write(const database::ServingPool& pool);

// ---- the permission cache ------------------------------------------------------------------------

// Each permission row (role, permission, entity type and entity; the other columns stay empty), newest
// id first, given to `each` in order as one row whose strings keep their room from row to row: a catalog
// of many projects holds hundreds of thousands of them. Only the rows of the project's roles when one is
// given, of the roles the user holds, or of the roles; the rows of the project's and the roles' with
// their ids. A row that does not decode ends the reading ("Permission").
using PermissionRowVisit = std::function<void(const PermissionRow&)>;
boost::asio::awaitable<Result<void>> visit_permission_rows(GrantConnection& conn, const PermissionRowVisit& each);
boost::asio::awaitable<Result<void>>
visit_project_permission_rows(GrantConnection& conn, const objects::ProjectId& project, const PermissionRowVisit& each);
boost::asio::awaitable<Result<void>> visit_user_permission_rows(GrantConnection& conn, const objects::UserId& user,
                                                                const PermissionRowVisit& each);
boost::asio::awaitable<Result<void>> visit_role_permission_rows(GrantConnection& conn, const objects::RoleId& role,
                                                                const PermissionRowVisit& each);
boost::asio::awaitable<Result<void>> visit_roles_permission_rows(GrantConnection& conn,
                                                                 const std::vector<objects::RoleId>& roles,
                                                                 const PermissionRowVisit& each);
// The same of the rows of the roles the user holds on one of the entities (their stored texts) or on
// every entity (no entity).
boost::asio::awaitable<Result<void>> visit_user_permission_rows_on(GrantConnection& conn, const objects::UserId& user,
                                                                   const std::vector<std::string>& entities,
                                                                   const PermissionRowVisit& each);
// Whether a role the user holds has permission rows ("Permission").
boost::asio::awaitable<Result<bool>> user_holds_permission_rows(GrantConnection& conn, const objects::UserId& user);

// Every membership, newest id first ("User Role").
boost::asio::awaitable<Result<std::vector<UserRoleRow>>> read_user_roles(GrantConnection& conn);
// The user's memberships of the project's roles, newest id first ("User Role").
boost::asio::awaitable<Result<std::vector<UserRoleRow>>>
read_project_user_roles(GrantConnection& conn, const objects::ProjectId& project, const objects::UserId& user);
// The user's memberships, newest id first ("User Role").
boost::asio::awaitable<Result<std::vector<UserRoleRow>>> read_user_roles_of(GrantConnection& conn,
                                                                            const objects::UserId& user);
// The role's memberships, newest id first ("User Role").
boost::asio::awaitable<Result<std::vector<UserRoleRow>>> read_role_members(GrantConnection& conn,
                                                                           const objects::RoleId& role);

// Those of the roles that exist ("Role").
boost::asio::awaitable<Result<std::vector<objects::RoleId>>>
read_existing_roles(GrantConnection& conn, const std::vector<objects::RoleId>& roles);

// Every role with its name and kind, newest id first ("Role").
boost::asio::awaitable<Result<std::vector<RoleSummary>>> read_role_summaries(GrantConnection& conn);

// ---- sessions ------------------------------------------------------------------------------------

// The sessions of the status whose user is enabled, with the user's name, newest first ("Session").
boost::asio::awaitable<Result<std::vector<SessionRow>>> read_sessions_of_enabled_users(GrantConnection& conn,
                                                                                       objects::SessionStatus status);

// ---- start-up ------------------------------------------------------------------------------------

// The (entity type, permission) of every grant of the role, whatever its entity ("Permission").
boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>>
read_role_grant_pairs(GrantConnection& conn, const objects::RoleId& role);

// A fixed grant of the role on every entity (`any_entity_id`), given by `granted_by` at `at_ms`
// ("Permission").
boost::asio::awaitable<Result<void>> write_fixed_grant(GrantConnection& conn, const objects::PermissionId& id,
                                                       const objects::RoleId& role, std::string permission_type,
                                                       std::string entity_type, std::string any_entity_id,
                                                       const objects::UserId& granted_by, std::int64_t at_ms);

// Whether the row exists ("Role", "User", "User Role", "Session").
boost::asio::awaitable<Result<bool>> has_role(GrantConnection& conn, const objects::RoleId& role);
boost::asio::awaitable<Result<bool>> has_user(GrantConnection& conn, const objects::UserId& user);
boost::asio::awaitable<Result<bool>> has_user_role(GrantConnection& conn, const objects::UserId& user,
                                                   const objects::RoleId& role);
boost::asio::awaitable<Result<bool>> has_session(GrantConnection& conn, const objects::AccessTokenId& access_token);

// A fixed default role of the system, created and modified by `by` at `at_ms` ("Role").
boost::asio::awaitable<Result<void>> write_fixed_system_role(GrantConnection& conn, const objects::RoleId& id,
                                                             std::string name, std::string description,
                                                             std::int64_t at_ms, const objects::UserId& by);
// An enabled system user without an email whose password need not change ("User").
boost::asio::awaitable<Result<void>> write_system_user(GrantConnection& conn, const objects::UserId& id,
                                                       std::string name, std::string full_name, std::int64_t at_ms,
                                                       const objects::UserId& by, std::string password_hash,
                                                       std::int64_t password_at_ms);
// A fixed membership ("User Role").
boost::asio::awaitable<Result<void>> write_fixed_user_role(GrantConnection& conn, const objects::UserRoleId& id,
                                                           const objects::UserId& user, const objects::RoleId& role,
                                                           std::int64_t at_ms, const objects::UserId& by);
// An active session, its times in epoch milliseconds ("Session").
boost::asio::awaitable<Result<void>> write_active_session(GrantConnection& conn,
                                                          const objects::AccessTokenId& access_token,
                                                          const objects::RefreshTokenId& refresh_token,
                                                          const objects::UserId& user, std::int64_t created_ms,
                                                          std::int64_t expires_ms, std::int64_t status_change_ms);

} // namespace qx::queries
