#pragma once
// The active sessions of the catalog keyed by access-token id, loaded at once and kept until the
// authentication services purge them.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "qx/authz/cached_provider.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/daos/grants.hpp"

namespace qx::authz {

using objects::AccessTokenId;
using objects::RefreshTokenId;
using objects::SessionStatus;

// A session with its user's name. Times are the database's text forms.
using Session = queries::SessionRow;

struct SessionError {
  static constexpr std::string_view type_name = "SessionError";
  AccessTokenId access_token_id; // the id without an active session (NotFound, the only variant)

  std::uint16_t code() const { return 4000; }
  std::string message() const { return "Session not found: " + access_token_id.to_text(); }
  std::string debug() const { return "NotFound(" + access_token_id.to_text() + ")"; }
};

using Sessions = std::unordered_map<AccessTokenId, std::shared_ptr<const Session>>;

class SqlSessionProvider {
public:
  explicit SqlSessionProvider(std::shared_ptr<database::ServingPool> pool);
  SqlSessionProvider(const SqlSessionProvider&) = delete;
  SqlSessionProvider& operator=(const SqlSessionProvider&) = delete;

  // The session of the access-token id: active and of an enabled user; otherwise NotFound. Its expiry
  // is the token's, which the token's decoding has judged.
  asio::awaitable<Result<std::shared_ptr<const Session>>> session(const AccessTokenId& id);

  // Loads the active sessions of enabled users in a read transaction of its own.
  asio::awaitable<Result<Sessions>> load();

  // Drops the cached sessions. Services that create or end sessions call it after their commit.
  void purge() { cache_.purge(); }

private:
  std::shared_ptr<database::ServingPool> pool_;
  CachedProvider<Sessions> cache_;
};

} // namespace qx::authz
