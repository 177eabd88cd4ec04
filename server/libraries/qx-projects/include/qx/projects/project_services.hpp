/*
 * Declares five request services over projects, the error type for their refusals and the
 * functions that build them. Each service is a tower::ContextService alias whose arguments give
 * the request, the answer and the layers a call runs with: the RBAC source, a database session and
 * the system scope. List and read take a ConnectionService, while create, update and delete take a
 * TransactionService, so the several rows one call writes belong to one transaction.
 */
#pragma once
// The projects of the catalog: create (with the project's system groups, its three roles and the
// creator's administrator assignment), list, read, update (its roles follow a new name) and delete
// (only an empty project; its roles go with it).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/catalog.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::database {
struct ServingPool;
}

namespace qx::projects {

// The refusals of the project services.
struct ProjectServiceError {
  // This text is separate from the C++ name of the struct, so renaming the struct leaves it
  // unchanged.
  static constexpr std::string_view type_name = "ProjectError";
  // The numbers are given explicitly because code() returns them as they stand: ProjectNotEmpty
  // yields 2001. Reordering the entries changes nothing, but a new number changes the code that
  // callers see.
  enum class Kind : std::uint16_t {
    UpdateRequestHasNothingToUpdate = 0,
    SingleProjectBackend = 1,
    ProjectNotEmpty = 2001,
  };

  Kind kind;
  std::string project; // the project's id, for ProjectNotEmpty

  static ProjectServiceError nothing_to_update() { return {Kind::UpdateRequestHasNothingToUpdate, {}}; }
  // Stores the id as text, so the error owns its data and can outlive the request that held the
  // id.
  static ProjectServiceError not_empty(const objects::ProjectId& project) {
    return {Kind::ProjectNotEmpty, project.to_text()};
  }

  // The cast loses nothing, as Kind has the same 16-bit type underneath.
  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  std::string debug() const;
};

// Shared handles, so services built from one value use the same pool and the same RBAC source.
struct ProjectResources {
  std::shared_ptr<database::ServingPool> pool;
  std::shared_ptr<authz::SqlRbacSource> rbac;
};

using ProjectListService = tower::ContextService<records::ListRequest<>, objects::ListResponse<records::ProjectRead>,
                                                 tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                                 tower::SystemScopeService>;
using ProjectReadService = tower::ContextService<records::ReadRequest<records::ProjectParam>, records::ProjectRead,
                                                 tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                                 tower::SystemScopeService>;
using ProjectCreateService = tower::ContextService<records::CreateRequest<std::monostate, records::ProjectCreate>,
                                                   records::ProjectRead, tower::ProvideService<authz::SqlRbacSource>,
                                                   tower::TransactionService, tower::SystemScopeService>;
using ProjectUpdateService =
    tower::ContextService<records::UpdateRequest<records::ProjectParam, records::ProjectUpdate>, records::ProjectRead,
                          tower::ProvideService<authz::SqlRbacSource>, tower::TransactionService,
                          tower::SystemScopeService>;
using ProjectDeleteService = tower::ContextService<records::DeleteRequest<records::ProjectParam>, std::monostate,
                                                   tower::ProvideService<authz::SqlRbacSource>,
                                                   tower::TransactionService, tower::SystemScopeService>;

ProjectListService project_list_service(const ProjectResources& resources);
ProjectReadService project_read_service(const ProjectResources& resources);
ProjectCreateService project_create_service(const ProjectResources& resources);
ProjectUpdateService project_update_service(const ProjectResources& resources);
ProjectDeleteService project_delete_service(const ProjectResources& resources);

} // namespace qx::projects
