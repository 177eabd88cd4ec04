#pragma once
// The steps that the authentication services share: finding a user, checking a password, checking
// the enabled flag, issuing a new session with its token pair, changing the status of sessions, and
// refreshing the session cache.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "qx/authz/session_provider.hpp"
#include "qx/common/tokens.hpp"
#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/daos/sessions.hpp"
#include "qx/records/response_payloads.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/security/config.hpp"
#include "qx/security/hashing_pool.hpp"
#include "qx/security/password.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access::auth_steps {

namespace asio = boost::asio;
using Db = queries::CatalogConnection;

// A transaction in system scope of its own, outside any service envelope: on the read-only pool
// (never committed) or on the read-write pool. The services that hash passwords read and check first
// on a reading transaction and take the single read-write connection only for their writes, so a
// hash never holds it.
asio::awaitable<Result<tower::ConnectionHolder>> begin_system_read(const queries::SessionPool& pool);
asio::awaitable<Result<tower::ConnectionHolder>> begin_system_write(const queries::SessionPool& pool);
// Commits the transaction of begin_system_write, then runs the actions in order.
asio::awaitable<Result<void>> commit_system_write(tower::ConnectionHolder& writer, tower::PostCommitActions actions);

// The password against the stored PHC string, on the hashing threads. A mismatch, or a stored text that
// is no PHC string, logs "Authentication failed: invalid password" and fails AuthenticationFailed;
// the second after the work of a verify with the configured settings, so it takes as long as the first.
asio::awaitable<Result<void>> assert_current_password(security::HashingPool& hashing_threads,
                                                      const security::PasswordHashingConfig& config,
                                                      const objects::PasswordHash& stored,
                                                      security::PasswordCopy password);

// The answer to a name without a user, AuthenticationFailed, given after the work of verifying the
// password against a hash of the configured settings, so that it takes as long as a wrong password's.
// Logs nothing.
asio::awaitable<QxError> refuse_unknown_user(security::HashingPool& hashing_threads,
                                             const security::PasswordHashingConfig& config,
                                             security::PasswordCopy password);

// UserDisabled when the user is not enabled.
Result<void> assert_user_enabled(const records::UserDB& user);

// A new active session of the user created at the time, stored, and its signed token pair.
asio::awaitable<Result<records::TokenResponseX>> issue_session(Db& db, const common::JwtConfig& jwt,
                                                               const objects::UserId& user, const objects::AtTime& at);

// The same for a user read and checked before the write, stored only while the user's row still
// holds what was checked (id, name, password hash, enabled, no password change due), so that the
// user is not read again; none stored when the row changed meanwhile.
asio::awaitable<Result<std::optional<records::TokenResponseX>>>
issue_session_of_unchanged_user(Db& db, const common::JwtConfig& jwt, const records::UserDB& user,
                                const objects::AtTime& at);

// Ends the user's active sessions with the status; a failure names the entity "Session".
using queries::end_active_sessions;

// Deletes the sessions that not even their refresh token can renew any more (at most once an hour in
// the process), purges the session cache now and again once the transaction is committed.
asio::awaitable<Result<void>> refresh_sessions(Db& db, const common::JwtConfig& jwt,
                                               const std::shared_ptr<authz::SqlSessionProvider>& sessions,
                                               tower::PostCommitActions& after_commit);

} // namespace qx::access::auth_steps
