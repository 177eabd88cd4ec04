#pragma once
// The calling user: their user row and every role assigned to them. Any authenticated caller may
// read their own record; the enabled, system and must-change flags are reported, not enforced.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "qx/queries/daos/user_info.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/system_payloads.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

// The callers' records as last read. The server's own writes are the only writes of the catalog while
// it runs, and they all end on the one writer: an entry stands while no transaction of the writer has
// ended since its read began, and the first that ends drops them all, whatever it wrote. Without
// write groups (no count of ended transactions) nothing is kept.
class UserInfoCache {
public:
  explicit UserInfoCache(std::shared_ptr<const queries::CatalogWrites> writes) : writes_(std::move(writes)) {}

  // Where a read of the catalog begins: taken before its first statement.
  std::uint64_t read_point() const;
  // The user's record, when one read since the last write ended is kept.
  std::shared_ptr<const records::UserInfo> find(const objects::UserId& user) const;
  // Keeps what a read that began at `read_point` found, unless a write has ended since.
  void keep(std::uint64_t read_point, const objects::UserId& user, records::UserInfo info);

private:
  std::shared_ptr<const queries::CatalogWrites> writes_;
  mutable std::mutex mutex_;
  std::uint64_t kept_at_ = 0; // the read point of every kept entry
  std::unordered_map<objects::UserId, std::shared_ptr<const records::UserInfo>> kept_;
};

using UserInfoService =
    tower::ContextService<records::ReadRequest<>, records::UserInfo, tower::ProvideService<UserInfoCache>,
                          tower::ConnectionService, tower::SystemScopeService>;

UserInfoService user_info_service(std::shared_ptr<queries::UserInfoPool> pool);

} // namespace qx::access
