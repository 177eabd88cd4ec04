/*
 * Turns the `project` path segment into an active project and stores it in the request's
 * extensions for the inner handler. What fails on the way is answered here: unreadable parameters
 * with 400, a missing segment or an unknown project with a ProjectError, a failed lookup with its
 * own error.
 */
#include <fmt/format.h>

#include "qx/apiserver/extractors.hpp"
#include "qx/apiserver/route_layers.hpp"
#include "qx/http/error_status.hpp"
#include "qx/projects/project_lookup.hpp"

namespace qx::apiserver {

namespace asio = boost::asio;

std::string ProjectError::message() const {
  switch (kind) {
  case Kind::ProjectNotFound: return fmt::format("Project `{}` not found", reference);
  case Kind::MissingProjectSegment: return "`{project}` path segment is missing or empty";
  }
  // Only a value outside the enumerators gets here.
  return {};
}

std::string ProjectError::debug() const {
  return kind == Kind::ProjectNotFound ? fmt::format("ProjectNotFound({:?})", reference)
                                       : std::string("MissingProjectSegment");
}

Layer project_resolver_layer(std::shared_ptr<const LayerState> state) {
  return [state = std::move(state)](Handler inner) -> Handler {
    return [state, inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      if (const auto& refusal = request.params.refusal())
        co_return rejection(400, *refusal, "FailedToDeserializePathParams");
      auto segment = request.params.get("project");
      if (!segment || segment->empty())
        co_return error_response(ProjectError::missing_project_segment());
      std::string text(*segment);
      auto reference = objects::ProjectIdName::parse(text);
      // A text that does not parse gets the same answer as an unknown project.
      if (!reference)
        co_return error_response(ProjectError::project_not_found(std::move(text)));
      auto found = co_await projects::find_active_project(*state->pool, *reference);
      // The result has two levels: the outer one fails on an error, the inner one is empty when no
      // project matched.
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
