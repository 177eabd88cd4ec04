#pragma once
// The groups of a project: list, read, create, update and delete, each in the request's project.
// Names are unique within a project; system groups, which project creation seeds, can be neither
// updated nor deleted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/queries/daos/groups.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

// A system group was to be changed or removed.
struct GroupError {
  static constexpr std::string_view type_name = "GroupError";
  std::string group; // the group's stored name

  std::uint16_t code() const { return 0; }
  std::string message() const { return "The group [" + group + "] is a system group and cannot be updated or deleted"; }
  std::string debug() const;
};

struct GroupResources {
  std::shared_ptr<queries::GroupPool> pool;
  std::shared_ptr<authz::SqlRbacSource> rbac;
};

using GroupListService = tower::ContextService<records::ListRequest<>, objects::ListResponse<records::Group>,
                                               tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                               tower::ProjectScopeService>;
using GroupReadService = tower::ContextService<records::ReadRequest<records::GroupParam>, records::Group,
                                               tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                               tower::ProjectScopeService>;
using GroupCreateService = tower::ContextService<records::CreateRequest<std::monostate, records::GroupCreate>,
                                                 records::Group, tower::ProvideService<authz::SqlRbacSource>,
                                                 tower::TransactionService, tower::ProjectScopeService>;
using GroupUpdateService = tower::ContextService<records::UpdateRequest<records::GroupParam, records::GroupUpdate>,
                                                 records::Group, tower::ProvideService<authz::SqlRbacSource>,
                                                 tower::TransactionService, tower::ProjectScopeService>;
using GroupDeleteService = tower::ContextService<records::DeleteRequest<records::GroupParam>, std::monostate,
                                                 tower::ProvideService<authz::SqlRbacSource>, tower::TransactionService,
                                                 tower::ProjectScopeService>;

GroupListService group_list_service(const GroupResources& resources);
GroupReadService group_read_service(const GroupResources& resources);
GroupCreateService group_create_service(const GroupResources& resources);
GroupUpdateService group_update_service(const GroupResources& resources);
GroupDeleteService group_delete_service(const GroupResources& resources);

} // namespace qx::access
