/*
 * Grants a role to a user. The caller is authorized first, then the role and the user are resolved
 * from the references in the path and the body, and the assignment is built, inserted and read
 * back on the request's connection. Dropping the cached grants comes last, after each step that
 * can fail.
 */
#include "qx/access/user_role_services.hpp"
#include "qx/access/user_role_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/records/conversions.hpp"
#include "qx/tower/service_envelope.hpp"
#include "roles/role_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

Result<void> assert_grantable_to(const records::UserDB& user) {
  if (user.system.value())
    return fail(UserRoleError::cannot_grant_role_to_system_user(user.name.str()));
  return {};
}

// A pair the user already holds fails on the unique index; the cached grants go now and again
// once committed.
asio::awaitable<Result<records::UserRole>> create_user_role(UserRoleCreateService::Ctx& ctx) {
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageAccess, authz::system_scope()));
  user_role_steps::Db& db = *ctx.connection;
  QX_CO_TRY(auto role, co_await role_steps::role_by_reference(db, ctx.request.params.role));
  QX_CO_TRY(auto user, co_await queries::grantee_by_name(db, ctx.request.body.user));
  QX_CO_CHECK(assert_grantable_to(user));
  QX_CO_TRY(auto user_role, user_role_steps::build_user_role(role.id, user.id, ctx.request.context));
  QX_CO_CHECK(co_await queries::insert_user_role(db, user_role));
  // The inserted row carries ids, while the answer shows names, so the row is read again by the id
  // that the builder gave it.
  QX_CO_TRY(auto row, co_await queries::read_user_role_with_names(db, user_role.id));
  QX_CO_TRY(auto answer, records::user_role_from_row(row).build());
  // Placed here so that a request refused or failed above leaves the cached grants alone.
  authz::refresh_after_user_change(ctx.provided_handle<authz::SqlRbacSource>(), user.id, ctx.post_commit);
  co_return answer;
}

} // namespace

UserRoleCreateService user_role_create_service(const UserRoleResources& r) {
  return UserRoleCreateService(r.pool, r.rbac, create_user_role);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserRoleCreateService);
