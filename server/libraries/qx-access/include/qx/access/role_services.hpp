#pragma once
// The roles of the catalog: list, read, create, update and delete. Fixed roles, which the system
// seeds and manages, can be neither updated nor deleted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/queries/daos/roles.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::access {

// A fixed role was to be changed or removed.
struct RoleError {
  static constexpr std::string_view type_name = "RoleError";
  std::string role; // the fixed role's name

  std::uint16_t code() const { return 0; }
  std::string message() const { return "The role [" + role + "] is a fixed role and cannot be updated or deleted"; }
  std::string debug() const { return "FixedRole(\"" + role + "\")"; }
};

struct RoleResources {
  std::shared_ptr<queries::RolePool> pool;
  std::shared_ptr<authz::SqlRbacSource> rbac;
};

using RoleListService = tower::ContextService<records::ListRequest<>, objects::ListResponse<records::Role>,
                                              tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                              tower::SystemScopeService>;
using RoleReadService = tower::ContextService<records::ReadRequest<records::RoleParam>, records::Role,
                                              tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                              tower::SystemScopeService>;
using RoleCreateService = tower::ContextService<records::CreateRequest<std::monostate, records::RoleCreate>,
                                                records::Role, tower::ProvideService<authz::SqlRbacSource>,
                                                tower::TransactionService, tower::SystemScopeService>;
using RoleUpdateService = tower::ContextService<records::UpdateRequest<records::RoleParam, records::RoleUpdate>,
                                                records::Role, tower::ProvideService<authz::SqlRbacSource>,
                                                tower::TransactionService, tower::SystemScopeService>;
using RoleDeleteService = tower::ContextService<records::DeleteRequest<records::RoleParam>, std::monostate,
                                                tower::ProvideService<authz::SqlRbacSource>, tower::TransactionService,
                                                tower::SystemScopeService>;

RoleListService role_list_service(const RoleResources& resources);
RoleReadService role_read_service(const RoleResources& resources);
RoleCreateService role_create_service(const RoleResources& resources);
RoleUpdateService role_update_service(const RoleResources& resources);
RoleDeleteService role_delete_service(const RoleResources& resources);

} // namespace qx::access
