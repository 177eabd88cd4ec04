#include <fmt/format.h>

#include "qx/apiserver/error_status.hpp"
#include "qx/apiserver/route_layers.hpp"
#include "qx/database/serving.hpp"
#include "qx/database/sql_error.hpp"

namespace qx::apiserver {

namespace asio = boost::asio;

std::string ProjectError::message() const {
  switch (kind) {
  case Kind::ProjectNotFound: return fmt::format("Project `{}` not found", reference);
  case Kind::MissingProjectSegment: return "`{project}` path segment is missing or empty";
  }
  return {};
}

std::string ProjectError::debug() const {
  return kind == Kind::ProjectNotFound ? fmt::format("ProjectNotFound({:?})", reference)
                                       : std::string("MissingProjectSegment");
}

asio::awaitable<Result<std::optional<objects::ProjectId>>>
find_active_project(const database::ServingPool& pool, const objects::ProjectIdName& reference) {
  constexpr std::string_view entity = "Active Project";
  // One statement needs no transaction of its own: it sees one snapshot all the same.
  auto conn = co_await pool.ro->acquire();
  if (!conn)
    co_return fail(database::SqlError::from_driver_error(std::string(entity), std::move(conn).error()));
  std::vector<database::PgParam> params{reference.is_id() ? reference.id()->to_text() : reference.name()->str()};
  std::string_view sql = reference.is_id() ? "SELECT id FROM projects_active WHERE id = $1"
                                           : "SELECT id FROM projects_active WHERE name = $1";
  auto rows = co_await (*conn)->query(sql, params);
  if (!rows)
    co_return fail(database::SqlError::from_driver_error(std::string(entity), std::move(rows).error()));
  if (rows->rows() == 0)
    co_return std::optional<objects::ProjectId>();
  auto id = objects::ProjectId::parse(rows->value(0, 0));
  if (!id)
    co_return fail(database::SqlError::from_driver_error(
        std::string(entity),
        database::PgError{
            database::PgError::Kind::Decode, "error decoding column `id`: " + id.error().message(), {}, "id"}));
  co_return std::optional<objects::ProjectId>(*id);
}

Layer project_resolver_layer(std::shared_ptr<const LayerState> state) {
  return [state = std::move(state)](Handler inner) -> Handler {
    return [state, inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      auto segment = request.params.get("project");
      if (!segment || segment->empty())
        co_return error_response(ProjectError::missing_project_segment());
      std::string text(*segment);
      auto reference = objects::ProjectIdName::parse(text);
      if (!reference)
        co_return error_response(ProjectError::project_not_found(std::move(text)));
      auto found = co_await find_active_project(*state->pool, *reference);
      if (!found)
        co_return error_response(std::move(found).error());
      if (!*found)
        co_return error_response(ProjectError::project_not_found(std::move(text)));
      request.extensions.insert(**found);
      co_return co_await inner(request);
    };
  };
}

} // namespace qx::apiserver
