#pragma once
// The reads of projects as the project services answer them: one active project with the names of
// its creator and last modifier, by reference or by id, and a page of the project list. Each runs its
// statement over projects__with_names, decodes the rows and fails naming "Active Project", so a
// caller never sees a row or a driver failure. Also the active project's own row, as the project
// services and the project layer of the routes find it, the check that no active project bears a
// name, the creation's round trip, the writes of the update (the project's row, its roles) and those
// of the delete.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/pg.hpp"
#include "qx/database/serving.hpp"
#include "qx/database/sql_statement.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/queries/daos/roles.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListCondition;
} // namespace qx::objects

namespace qx::queries {

// The active project of the id ("~" and the id) or name; none is the "Active Project" not-found.
boost::asio::awaitable<Result<records::ActiveProjectDB>> active_project(CatalogConnection& db,
                                                                        const objects::ProjectIdName& reference);

// The same project, or none.
boost::asio::awaitable<Result<std::optional<records::ActiveProjectDB>>>
find_active_project(CatalogConnection& db, const objects::ProjectIdName& reference);

// The same on one connection of the read-only pool, without a transaction; a connection not had is
// "Active Project"'s failure.
boost::asio::awaitable<Result<std::optional<records::ActiveProjectDB>>>
find_active_project(const database::ServingPool& pool, const objects::ProjectIdName& reference);

// The active project that the reference ("~" and an id, or a name) names; none is the "Active
// Project" not-found.
boost::asio::awaitable<Result<records::ActiveProjectDBWithNames>>
project_with_names(CatalogConnection& db, const objects::ProjectIdName& reference);

// The active project of the id, as the connection's transaction sees it; none is the "Active
// Project" not-found.
boost::asio::awaitable<Result<records::ActiveProjectDBWithNames>> project_with_names(CatalogConnection& db,
                                                                                     const objects::ProjectId& project);

// The page that the list query selects, narrowed by the caller's own conditions, in the page's order.
boost::asio::awaitable<Result<std::vector<records::ActiveProjectDBWithNames>>>
project_list_page(CatalogConnection& db, const objects::ListQueryParams& query,
                  std::span<const objects::ListCondition> own);

// No active project bears the name: "A Active Project already exists for 'name' = '<name>'".
boost::asio::awaitable<Result<void>> assert_project_name_free(CatalogConnection& db, const objects::ProjectName& name);

// ---- the creation ---------------------------------------------------------------------------------

// The row of a new project: created and last changed by the user at the time.
struct NewProjectRow {
  objects::ProjectId id;
  objects::ProjectName name;
  objects::Description description;
  objects::BasePath base_path;
  objects::AtTime at;
  objects::UserId by;
};

// The scope of the new project, set between two statements of the creation's round trip: its
// statement, and its failure as the one who sets scopes answers it.
struct ProjectScopeChange {
  objects::SqlStatement statement;
  QxError (*failure)(database::PgError error);
};

// What a project's creation sends, in the order it runs, each statement with the entity a failure of
// it names: the check that no active project bears the name, the project's row ("Project Create"),
// the scope of the new project, then what the project starts with, in the order it is added, and the
// project read back. Sent in one round trip, they still run one after the other, and the first that
// fails ends the creation. A taken name is answered as the check answers it, whatever the statements
// after it did (the row's insert then fails on the unique name, or the creation is undone); two
// creates of one name can both pass the check, and the unique name decides.
class ProjectCreation {
public:
  static Result<ProjectCreation> start(const NewProjectRow& project, ProjectScopeChange scope);

  // The rows below take the project of the connection's scope: they belong to the new project.
  Result<void> add_groups(std::span<const records::GroupDB> groups);
  // The roles in one statement, then their permissions in one.
  Result<void> add_roles(std::span<const records::RoleDB> roles);
  Result<void> add_permissions(std::span<const records::PermissionDB> permissions);
  Result<void> add_assignment(const records::UserRoleDB& assignment);

private:
  friend boost::asio::awaitable<Result<records::ActiveProjectDBWithNames>>
  write_project_creation(CatalogConnection& db, ProjectCreation creation);

  ProjectCreation(objects::ProjectId project, objects::ProjectName name, QxError (*scope_failure)(database::PgError))
      : project(std::move(project)), name(std::move(name)), scope_failure(scope_failure) {}
  void add(objects::SqlStatement statement, std::string_view entity);

  static constexpr std::size_t check_index = 0;
  static constexpr std::size_t scope_index = 2;
  objects::ProjectId project;
  objects::ProjectName name;
  QxError (*scope_failure)(database::PgError);
  std::vector<objects::SqlStatement> statements;
  std::vector<std::string_view> entities;
};

// Checks the name, writes the creation and reads the new project back, in one round trip. A failure
// past the check that found the name taken is the taken name; the scope's is the scope's own; any
// other names its statement's entity.
boost::asio::awaitable<Result<records::ActiveProjectDBWithNames>> write_project_creation(CatalogConnection& db,
                                                                                         ProjectCreation creation);

// ---- the update ----------------------------------------------------------------------------------

// The project's new name and description, changed by the user at the time ("Project Update").
boost::asio::awaitable<Result<void>> write_project_update(CatalogConnection& db, const objects::ProjectId& project,
                                                          const objects::ProjectName& name,
                                                          const objects::Description& description,
                                                          const objects::AtTime& at, const objects::UserId& by);

// No role of the system bears the name: "A Role already exists for 'name' = '<name>'".
boost::asio::awaitable<Result<void>> assert_role_name_free(CatalogConnection& db, const objects::RoleName& name);

// Every role of the project, fixed or custom.
boost::asio::awaitable<Result<std::vector<records::RoleDB>>> project_roles(CatalogConnection& db,
                                                                           const objects::ProjectId& project);

// The role's new name and description, changed by the user at the time ("Role").
boost::asio::awaitable<Result<void>> rename_role(CatalogConnection& db, const objects::RoleId& role,
                                                 const objects::RoleName& name, const objects::Description& description,
                                                 const objects::AtTime& at, const objects::UserId& by);

// ---- the delete ----------------------------------------------------------------------------------

// Locks the project's row until the transaction ends, for its delete ("Project Delete").
boost::asio::awaitable<Result<void>> lock_project_row(CatalogConnection& db, const objects::ProjectId& project);

// Whether the project has an active collection.
boost::asio::awaitable<Result<bool>> has_active_collection(CatalogConnection& db, const objects::ProjectId& project);

// The project's row, deleted by the user at the time, under the new name; its former name is kept
// beside it ("Project Delete").
boost::asio::awaitable<Result<void>> retire_project_row(CatalogConnection& db, const objects::ProjectId& project,
                                                        const std::string& new_name, const objects::AtTime& at,
                                                        const objects::UserId& by,
                                                        const objects::ProjectName& former_name);

// Every role of the project, fixed or custom, with its grants ("Permission") and its assignments
// ("User Role"): the roles deleted, the users who held any of them and the grants deleted.
boost::asio::awaitable<Result<DeletedRoles>> delete_project_roles(CatalogConnection& db,
                                                                  const objects::ProjectId& project);

} // namespace qx::queries
