// The page of collections of every project the caller holds a grant on.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/authz/rbac/layers.hpp"
#include "qx/objects/builder.hpp"
#include "qx/objects/lists/cursor_text.hpp"
#include "qx/projects/collection_services.hpp"
#include "qx/queries/daos/collections.hpp"
#include "qx/queries/lists/definitions.hpp"
#include "qx/tower/service_envelope.hpp"

namespace qx::projects {

namespace asio = boost::asio;

namespace {

// The value of a row in the column the page is ordered by, as its cursor carries it.
std::string collection_cursor_text(const records::CollectionRead& row, std::string_view column) {
  // If the column yields no cursor text, the row's id stands in, so a row still gets a cursor
  // value.
  return objects::cursor_text(row, column, objects::cursor_columns::collection_read).value_or(row.id.to_text());
}

// One row that fails to convert fails the whole page; it is not skipped, which would hide a
// collection from the caller without notice.
Result<std::vector<records::CollectionRead>>
collection_page_of(const std::vector<records::ActiveCollectionDBWithNames>& rows) {
  std::vector<records::CollectionRead> page;
  page.reserve(rows.size());
  for (const records::ActiveCollectionDBWithNames& row : rows) {
    auto read = QX_TRY(objects::convert_into<records::CollectionRead>(row).build());
    page.push_back(std::move(read));
  }
  return page;
}

asio::awaitable<Result<objects::ListResponse<records::CollectionRead>>>
list_collections(CollectionListService::Ctx& ctx) {
  // The caller's visible projects are settled before the list parameters are checked, so an error
  // here comes ahead of any complaint about the query.
  QX_CO_TRY(auto visible, co_await authz::visible_projects_step(ctx));
  const objects::ListParams& params = ctx.request.list_params;
  QX_CO_TRY(auto query, objects::ListQueryParams::build(params, objects::collection_list_definition));
  // The visibility limit goes into the database query as a condition on project_id. Filtering the
  // rows afterwards would shorten pages: of 20 rows read with 5 hidden, 15 would remain although
  // more visible ones might follow.
  const std::vector<objects::ListCondition> own = authz::visible_projects_condition(visible, "project_id");
  QX_CO_TRY(auto rows, co_await queries::collection_list_page(*ctx.connection, query, own));
  QX_CO_TRY(auto page, collection_page_of(rows));
  // The two callbacks give a row's id and its value in the ordering column, from which the
  // response can mark a position in the list.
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
