#include "auth/session_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/records/builders.hpp"
#include "qx/security/password.hpp"
#include "qx/tower/service_envelope.hpp"
#include "users/user_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

// The seeded role every new user belongs to, fixed.
const objects::RoleId default_role_id = objects::RoleId::parse("0000000000000000000000000g").value();

asio::awaitable<Result<records::UserDB>> user_from_body(UserCreateService::Ctx& ctx) {
  const records::RequestContext& requester = ctx.request.context;
  records::UserCreate& body = ctx.request.body;
  const objects::AtTime at(requester.time);
  // The body's password is needed for nothing else: its text moves to the hashing work.
  QX_CO_TRY(auto hash, co_await security::hash_password_on(ctx.provided<security::HashingPool>(),
                                                           ctx.provided<const security::PasswordHashingConfig>(),
                                                           security::PasswordCopy(std::move(body.password).take())));
  records::UserDBBuilder builder;
  builder.set(&records::UserDB::name, body.name);
  builder.set(&records::UserDB::full_name, body.full_name);
  builder.set(&records::UserDB::email, body.email);
  builder.set(&records::UserDB::created_on, at);
  builder.set(&records::UserDB::created_by_id, requester.user_id);
  builder.set(&records::UserDB::modified_on, at);
  builder.set(&records::UserDB::modified_by_id, requester.user_id);
  builder.set(&records::UserDB::password_hash, objects::PasswordHash::from_stored(std::move(hash)));
  builder.set(&records::UserDB::password_set_on, objects::PasswordChangeTime(requester.time));
  builder.set(&records::UserDB::password_must_change, objects::PasswordMustChange(true));
  builder.set(&records::UserDB::enabled, body.enabled);
  co_return builder.build();
}

Result<records::UserRoleDB> default_membership(const records::UserDB& user, const records::RequestContext& requester) {
  records::UserRoleDBBuilder builder;
  builder.set(&records::UserRoleDB::user_id, user.id);
  builder.set(&records::UserRoleDB::role_id, default_role_id);
  builder.set(&records::UserRoleDB::added_on, objects::AtTime(requester.time));
  builder.set(&records::UserRoleDB::added_by_id, requester.user_id);
  builder.set(&records::UserRoleDB::fixed, objects::Fixed(true));
  return builder.build();
}

// The hash is computed before the single read-write connection is taken, so a user's creation
// never holds up the server's other writes for the length of a hash.
asio::awaitable<Result<access::UserRead>> create_user(UserCreateService::Ctx& ctx) {
  QX_CO_CHECK(co_await authz::require_step(ctx, authz::requirements::ManageAccess, authz::system_scope()));
  QX_CO_TRY(auto user, co_await user_from_body(ctx));
  QX_CO_TRY(auto writer, co_await auth_steps::begin_system_write(ctx.provided<const queries::UserPool>()));
  user_steps::Db& db = *writer;
  // A taken name is refused with the name in the message, system users' names included.
  QX_CO_CHECK(co_await queries::assert_user_name_free(db, user.name));
  QX_CO_CHECK(co_await queries::assert_email_free(db, user.email));
  QX_CO_TRY(auto membership, default_membership(user, ctx.request.context));
  QX_CO_CHECK(co_await queries::write_new_user(db, user, membership));
  QX_CO_TRY(auto created, co_await user_steps::read_back(db, user.id));
  // The cached grants were loaded without the new user; its `default` membership counts at once.
  tower::PostCommitActions after_commit;
  authz::refresh_after_user_change(ctx.provided_handle<authz::SqlRbacSource>(), user.id, after_commit);
  QX_CO_CHECK(co_await auth_steps::commit_system_write(writer, std::move(after_commit)));
  co_return std::move(created);
}

} // namespace

UserCreateService user_create_service(const UserResources& r) {
  return UserCreateService(r.rbac, r.password, r.hashing, r.pool, create_user);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserCreateService);
