#include "auth/session_steps.hpp"
#include "qx/authz/rbac/layers.hpp"
#include "qx/authz/refresh.hpp"
#include "qx/security/password.hpp"
#include "qx/tower/service_envelope.hpp"
#include "users/user_steps.hpp"

namespace qx::access {

namespace {

namespace asio = boost::asio;

using queries::UserChanges;

Result<void> assert_something_to_update(const records::UserUpdate& body) {
  if (!body.full_name && !body.email && !body.password && !body.enabled)
    return fail(UserError{UserError::Kind::UpdateRequestHasNothingToUpdate});
  return {};
}

// A user changes its own password only through the password change, and never its enabled flag.
Result<void> assert_allowed_on_self(const records::UserUpdate& body, const records::UserDB& user,
                                    const objects::UserId& requester) {
  if (body.password && requester == user.id)
    return fail(UserError{UserError::Kind::PasswordChangeNotAllowed});
  if (body.enabled && requester == user.id)
    return fail(UserError{UserError::Kind::UserCannotEnableDisableThemselves});
  return {};
}

UserChanges apply_body(UserUpdateService::Ctx& ctx, const records::UserDB& user,
                       const std::optional<objects::PasswordHash>& new_hash) {
  const records::RequestContext& requester = ctx.request.context;
  const records::UserUpdate& body = ctx.request.body;
  UserChanges changes{user.full_name,     user.email,           objects::AtTime(requester.time), requester.user_id,
                      user.password_hash, user.password_set_on, user.password_must_change,       user.enabled};
  if (body.full_name)
    changes.full_name = *body.full_name;
  if (body.email)
    changes.email = *body.email;
  if (new_hash) {
    changes.password_hash = *new_hash;
    changes.password_set_on = objects::PasswordChangeTime(requester.time);
    changes.password_must_change = objects::PasswordMustChange(true);
  }
  if (body.enabled)
    changes.enabled = *body.enabled;
  return changes;
}

// The user the request names, and every check of the request against it.
asio::awaitable<Result<records::UserDB>> checked_user(UserUpdateService::Ctx& ctx, user_steps::Db& db) {
  const records::UserUpdate& body = ctx.request.body;
  QX_CO_TRY(auto user, co_await user_steps::user_by_reference(db, ctx.request.params.user));
  QX_CO_CHECK(user_steps::assert_not_system(user));
  QX_CO_CHECK(
      co_await authz::require_step(ctx, authz::requirements::SelfUserOrManageAccess, authz::user_scope(user.id)));
  QX_CO_CHECK(assert_something_to_update(body));
  QX_CO_CHECK(assert_allowed_on_self(body, user, ctx.request.context.user_id));
  co_return std::move(user);
}

asio::awaitable<Result<std::optional<objects::PasswordHash>>> hash_new_password(UserUpdateService::Ctx& ctx) {
  records::UserUpdate& body = ctx.request.body;
  if (!body.password)
    co_return std::nullopt;
  // Only the password's presence counts from here on: its text moves to the hashing work.
  QX_CO_TRY(auto hash, co_await security::hash_password_on(ctx.provided<security::HashingPool>(),
                                                           ctx.provided<const security::PasswordHashingConfig>(),
                                                           security::PasswordCopy(std::move(*body.password).take())));
  co_return objects::PasswordHash::from_stored(std::move(hash));
}

// A disabled user, or one whose password another user set, loses its sessions with the commit.
asio::awaitable<Result<void>> end_sessions_if_needed(UserUpdateService::Ctx& ctx, user_steps::Db& db,
                                                     const records::UserDB& user,
                                                     tower::PostCommitActions& after_commit) {
  const records::UserUpdate& body = ctx.request.body;
  const objects::AtTime at(ctx.request.context.time);
  std::optional<objects::SessionStatus> ending;
  if (body.enabled && !body.enabled->value())
    ending = objects::SessionStatus::InactiveUserDisabled;
  else if (body.password)
    ending = objects::SessionStatus::InactivePasswordChange;
  if (!ending)
    co_return Result<void>{};
  QX_CO_CHECK(co_await auth_steps::end_active_sessions(db, user.id, *ending, at));
  authz::refresh_after_commit(ctx.provided_handle<authz::SqlSessionProvider>(), after_commit);
  co_return Result<void>{};
}

// The request is checked and a new password hashed on a reading transaction, with the single
// read-write connection free; inside the write the user is read and checked again, so the outcome is
// the one an update run wholly in the write would give.
asio::awaitable<Result<access::UserRead>> update_user(UserUpdateService::Ctx& ctx) {
  const queries::UserPool& pool = ctx.provided<const queries::UserPool>();
  {
    QX_CO_TRY(auto reader, co_await auth_steps::begin_system_read(pool));
    QX_CO_CHECK(co_await checked_user(ctx, *reader));
  }
  QX_CO_TRY(auto new_hash, co_await hash_new_password(ctx));

  QX_CO_TRY(auto writer, co_await auth_steps::begin_system_write(pool));
  user_steps::Db& db = *writer;
  QX_CO_TRY(auto user, co_await checked_user(ctx, db));
  if (ctx.request.body.email)
    QX_CO_CHECK(co_await queries::assert_email_free(db, *ctx.request.body.email, user.id));
  QX_CO_CHECK(co_await queries::write_user_changes(db, user.id, apply_body(ctx, user, new_hash)));
  tower::PostCommitActions after_commit;
  QX_CO_CHECK(co_await end_sessions_if_needed(ctx, db, user, after_commit));
  QX_CO_TRY(auto updated, co_await user_steps::read_back(db, user.id));
  QX_CO_CHECK(co_await auth_steps::commit_system_write(writer, std::move(after_commit)));
  co_return std::move(updated);
}

} // namespace

UserUpdateService user_update_service(const UserResources& r) {
  return UserUpdateService(r.rbac, r.password, r.hashing, r.sessions, r.pool, update_user);
}

} // namespace qx::access

QX_SERVICE_ENVELOPE(qx::access::UserUpdateService);
