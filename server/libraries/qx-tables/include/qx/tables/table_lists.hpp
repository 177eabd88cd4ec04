#pragma once
// The listings of the table area: the current tables of a project or of one collection, and the data
// versions of one table as of a time.

#include <memory>

#include "qx/authz/rbac/sql_source.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/read_records.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::tables {

// A table of a collection, and the time its data versions are listed at.
struct TableDataVersionAtIdName {
  objects::CollectionIdName collection;
  objects::TableIdName table;
  objects::AtTime at;
};

// A collection and the time its tables are listed at.
struct CollectionAtName {
  objects::CollectionIdName collection;
  objects::AtTime at;
};

} // namespace qx::tables

namespace qx::tables {

using TableListAllService = tower::ContextService<records::ListRequest<>, objects::ListResponse<records::Table>,
                                                  tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                                                  tower::ProjectScopeService>;

using TableListByCollectionService =
    tower::ContextService<records::ListRequest<records::CollectionParam>, objects::ListResponse<records::Table>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

using TableListAtService =
    tower::ContextService<records::ListRequest<records::AtTimeParam>, objects::ListResponse<records::Table>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

using TableListByCollectionAtService =
    tower::ContextService<records::ListRequest<tables::CollectionAtName>, objects::ListResponse<records::Table>,
                          tower::ProvideService<authz::SqlRbacSource>, tower::ConnectionService,
                          tower::ProjectScopeService>;

using TableDataVersionListService =
    tower::ContextService<records::ListRequest<tables::TableDataVersionAtIdName>,
                          objects::ListResponse<records::TableDataVersion>, tower::ProvideService<authz::SqlRbacSource>,
                          tower::ConnectionService, tower::ProjectScopeService>;

// Every table of the project as its newest definition, whatever its status.
TableListAllService table_list_all_service(std::shared_ptr<database::ServingPool> pool,
                                           std::shared_ptr<authz::SqlRbacSource> rbac);

// The active and frozen user tables of one active collection, as their newest definitions.
TableListByCollectionService table_list_by_collection_service(std::shared_ptr<database::ServingPool> pool,
                                                              std::shared_ptr<authz::SqlRbacSource> rbac);

// The active and frozen user tables of the project as their definitions in force at the time: a
// table whose definition then was deleted is left out, even when an older one was active.
TableListAtService table_list_service(std::shared_ptr<database::ServingPool> pool,
                                      std::shared_ptr<authz::SqlRbacSource> rbac);

// The same, for the tables of one active collection.
TableListByCollectionAtService table_list_by_collection_at_service(std::shared_ptr<database::ServingPool> pool,
                                                                   std::shared_ptr<authz::SqlRbacSource> rbac);

// The logical data versions of a current (active or frozen) table triggered at or before the time,
// each with the physical version bound to it.
TableDataVersionListService table_data_version_list_service(std::shared_ptr<database::ServingPool> pool,
                                                            std::shared_ptr<authz::SqlRbacSource> rbac);

} // namespace qx::tables
