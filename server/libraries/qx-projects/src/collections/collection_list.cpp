// The page of collections of every project the caller holds a grant on.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/objects/builder.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/projects/collection_services.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

// The value of a row in the column the page is ordered by, as its cursor carries it.
std::string collection_cursor_text(const records::CollectionRead& row, std::string_view column) {
  return objects::cursor_text(row, column, objects::cursor_columns::collection_read).value_or(row.id.to_text());
}

asio::awaitable<Result<std::vector<records::CollectionRead>>>
fetch_collection_page(tower::ApiConnection& db, const objects::SqlStatement& statement) {
  const auto& view = queries::relations::collections_with_names;
  QX_CO_TRY(auto rows,
            co_await database::fetch_all_of<records::ActiveCollectionDBWithNames>(db, view.entity, statement));
  std::vector<records::CollectionRead> page;
  page.reserve(rows.size());
  for (const records::ActiveCollectionDBWithNames& row : rows) {
    QX_CO_TRY(auto read, objects::convert_into<records::CollectionRead>(row).build());
    page.push_back(std::move(read));
  }
  co_return page;
}

asio::awaitable<Result<objects::ListResponse<records::CollectionRead>>>
list_collections(CollectionListService::Ctx& ctx) {
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  const objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::collection_list_definition));
  const std::vector<objects::ListCondition> own = authz::visible_projects_condition(visible, "project_id");
  const objects::SqlStatement statement = query.select(queries::relations::collections_with_names.columns, own);
  QX_CO_TRY(auto page, co_await fetch_collection_page(*ctx.connection, statement));
  co_return objects::make_list_response<records::CollectionRead>(
      params, query, std::move(page), [](const records::CollectionRead& row) { return row.id.to_text(); },
      collection_cursor_text);
}

} // namespace

CollectionListService collection_list_service(std::shared_ptr<database::ServingPool> pool,
                                              std::shared_ptr<authz::SqlRbacSource> rbac) {
  return CollectionListService(std::move(pool), std::move(rbac), list_collections);
}

} // namespace qx::projects

QX_SERVICE_ENVELOPE(qx::projects::CollectionListService);
