// The collection area: the collections of every project the caller sees, and a project's collections
// with their connections.
#include "handlers/handler_support.hpp"
#include "qx/bridge/provider.hpp"
#include "qx/projects/collection_read.hpp"
#include "qx/projects/collection_services.hpp"
#include "qx/projects/connection_read.hpp"

namespace qx::apiserver::handlers {

void collections_routes(RouteTable& routes, const ApiServerResources& r) {
  routes.main.get("/collections", {"list_collections_6", "Collections", "Lists collections"},
                  projects::collection_list_service(r.db, r.authz), list<>);
  routes.project.get("/projects/{project}/collections/{collection}",
                     {"get_collection_7", "Collections", "Get a collection"},
                     projects::collection_read_service(r.db, r.authz), read<records::CollectionParam>);
  routes.project.post("/projects/{project}/collections", {"create_collection_8", "Collections", "Create a collection"},
                      projects::collection_create_service(r.db, r.authz, r.bridge),
                      create<std::monostate, records::CollectionCreate>);
  routes.project.post("/projects/{project}/collections/{collection}",
                      {"update_collection_9", "Collections", "Update a collection"},
                      projects::collection_update_service(r.db, r.authz, r.bridge),
                      update<records::CollectionParam, records::CollectionUpdate>);
  routes.project.del("/projects/{project}/collections/{collection}",
                     {"delete_collection_10", "Collections", "Delete a collection"},
                     projects::collection_delete_service(r.db, r.authz, r.bridge), remove<records::CollectionParam>);
  routes.project.post("/projects/{project}/collections/{collection}/connection",
                      {"upsert_collection_connection_11", "Collections",
                       "Create or update the connection info of a source/destination collection"},
                      projects::connection_upsert_service(r.db, r.authz, r.bridge),
                      update<records::CollectionParam, records::ConnectionUpsert, Responder::Create>);
  routes.project.get("/projects/{project}/collections/{collection}/connection",
                     {"get_collection_connection_12", "Collections",
                      "Read the connection info of a source/destination collection (names only, no values)"},
                     projects::connection_read_service(r.db, r.authz, r.bridge), read<records::CollectionParam>);
}

} // namespace qx::apiserver::handlers
