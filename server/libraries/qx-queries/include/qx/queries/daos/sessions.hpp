#pragma once
// The reads and writes of logins and sessions: the user a login or a password change names, the user
// and the session of a refresh, a new session's row (as given, or only while its user's row still
// holds what a login checked), the status of sessions, a user's new password and the purge of expired
// sessions. Each runs its statement and fails naming its entity, so a caller never sees a row or a
// driver failure.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::queries {

// The catalog's pools, on which the services that hash passwords open their own transactions.
using SessionPool = database::ServingPool;

// ---- users ---------------------------------------------------------------------------------------

// The newest user of the name, if any ("User").
boost::asio::awaitable<Result<std::optional<records::UserDB>>> find_login_user(CatalogConnection& db,
                                                                               const objects::UserName& name);

// The newest user of the name; none is the "User" not-found.
boost::asio::awaitable<Result<records::UserDB>> login_user(CatalogConnection& db, const objects::UserName& name);

// The user of the id; none is the "User" not-found.
boost::asio::awaitable<Result<records::UserDB>> session_user(CatalogConnection& db, const objects::UserId& user);

// The user's new password hash, changed at the time, with the must-change flag cleared ("User").
boost::asio::awaitable<Result<void>> write_user_password(CatalogConnection& db, const objects::UserId& user,
                                                         const objects::PasswordHash& hash, const objects::AtTime& at);

// ---- sessions ------------------------------------------------------------------------------------

// The session of both tokens; none is the "Session" not-found.
boost::asio::awaitable<Result<records::SessionDB>> session_of_token_pair(CatalogConnection& db,
                                                                         const objects::AccessTokenId& access,
                                                                         const objects::RefreshTokenId& refresh);

// The session's row ("Session").
boost::asio::awaitable<Result<void>> store_session(CatalogConnection& db, const records::SessionDB& session);

// The session's row, stored only while the user's row still holds what was checked of it; whether it
// was stored ("Session").
boost::asio::awaitable<Result<bool>>
store_session_of_unchanged_user(CatalogConnection& db, const records::SessionDB& session, const records::UserDB& user);

// The status and change time of every session of the user; a failure names `entity`.
boost::asio::awaitable<Result<void>> set_user_sessions_status(CatalogConnection& db, std::string_view entity,
                                                              const objects::UserId& user,
                                                              objects::SessionStatus status, const objects::AtTime& at);

// The same on the session of the access token; a failure names `entity`.
boost::asio::awaitable<Result<void>> set_session_status(CatalogConnection& db, std::string_view entity,
                                                        const objects::AccessTokenId& session,
                                                        objects::SessionStatus status, const objects::AtTime& at);

// Ends the user's active sessions with the status ("Session").
boost::asio::awaitable<Result<void>> end_active_sessions(CatalogConnection& db, const objects::UserId& user,
                                                         objects::SessionStatus status, const objects::AtTime& at);

// Deletes the sessions that expired before the cutoff; how many ("Session").
boost::asio::awaitable<Result<std::uint64_t>> purge_sessions_expired_before(CatalogConnection& db,
                                                                            const objects::AtTime& cutoff);

} // namespace qx::queries
