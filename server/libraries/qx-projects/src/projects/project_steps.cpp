/*
 * Holds the texts of the project services' own errors and the steps those services share. The two
 * role helpers combine a seed with a project's name and validate the result, so either can refuse
 * a project name that was accepted as such. The read-back uses the caller's connection and builds
 * the same record that the read services answer.
 */
#include "projects/project_steps.hpp"

#include <fmt/format.h>

#include "qx/queries/daos/projects.hpp"
#include "qx/records/conversions.hpp"
#include "qx/records/name_lists.hpp"

namespace qx::projects {

namespace asio = boost::asio;

std::string ProjectServiceError::message() const {
  switch (kind) {
  case Kind::UpdateRequestHasNothingToUpdate: return "The project update request has nothing to update";
  case Kind::SingleProjectBackend: return "This instance does not support creating projects.";
  case Kind::ProjectNotEmpty:
    return fmt::format("Project `{}` still has collections and cannot be deleted; delete its collections first. "
                       "(Deleting a non-empty project would strand its data: the rows remain but become "
                       "unreachable once the project is gone.)",
                       project);
  }
  // Reached only if kind holds a value outside the cases above.
  return {};
}

std::string ProjectServiceError::debug() const {
  switch (kind) {
  case Kind::UpdateRequestHasNothingToUpdate: return "UpdateRequestHasNothingToUpdate";
  case Kind::SingleProjectBackend: return "SingleProjectBackend";
  // The {:?} format quotes and escapes the name, so a project called sales prints as
  // ProjectNotEmpty("sales").
  case Kind::ProjectNotEmpty: return fmt::format("ProjectNotEmpty({:?})", project);
  }
  return {};
}

namespace project_steps {

Result<objects::RoleName> role_name(std::string_view project, const ProjectRoleSeed& seed) {
  auto names = QX_TRY(records::project_role_names(project, {std::string(seed.suffix)}));
  // One suffix was passed in, and front() relies on getting one name back for it.
  return std::move(names.front());
}

Result<objects::Description> role_description(std::string_view project, const ProjectRoleSeed& seed) {
  constexpr std::string_view placeholder = "{name}";
  std::string text;
  std::string_view rest = seed.description;
  // Only the unread part of the seed is searched, so a project name that itself contains the
  // placeholder is not expanded again and the loop ends. For "Project {name} viewers" and sales,
  // the match is at 8: "Project " and "sales" are appended, 14 characters are dropped, and "
  // viewers" is left for the final append.
  for (auto at = rest.find(placeholder); at != std::string_view::npos; at = rest.find(placeholder)) {
    text.append(rest.substr(0, at)).append(project);
    rest.remove_prefix(at + placeholder.size());
  }
  text.append(rest);
  return objects::Description::try_from(std::move(text));
}

asio::awaitable<Result<records::ProjectRead>> read_back(Db& db, const objects::ProjectId& project) {
  QX_CO_TRY(auto row, co_await queries::project_with_names(db, project));
  co_return records::project_from_row(row).build();
}

} // namespace project_steps
} // namespace qx::projects
