/*
 * Checks, reads, lists and deletes the assignments of roles to users, addressed by the pair of
 * role and user or by the assignment's id. The two asserts share one existence probe and one error
 * text and differ only in which answer they treat as a failure. An assert and the write it
 * prepares are separate statements, so its answer holds for the later write only as far as the
 * caller's transaction ensures it.
 */
#include "qx/queries/daos/user_roles.hpp"

#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

// The probe, both existence failures and the delete take their entity name from this one alias, so
// they report the same entity.
const auto& assignment_table = relations::users_roles;

// Used by the reads that return names; the existence probe gets by with the plain record.
constexpr auto assignment_names_relation = relation<records::UserRoleDBWithNames, objects::UserRoleWithNamesColumns>();

// The pair as the existence failures name it.
std::string assignment_key_text(const objects::RoleId& role, const objects::UserId& user) {
  // For role R and user U this gives " for 'role_id' = 'R', 'user_id' = 'U'". The leading space
  // lets it follow other text directly.
  return fmt::format(" for 'role_id' = '{}', 'user_id' = '{}'", role.to_text(), user.to_text());
}

// Fetches an optional row, so a missing pair is the value false and not an error. A failed query
// still comes back as an error and must not be read as "absent".
asio::awaitable<Result<bool>> assignment_exists(CatalogConnection& db, const objects::RoleId& role,
                                                const objects::UserId& user) {
  QX_CO_TRY(auto statement, first_user_role(role, user));
  QX_CO_TRY(auto found,
            co_await database::fetch_optional_of<records::UserRoleDB>(db, assignment_table.entity, statement));
  co_return found.has_value();
}

} // namespace

// Succeeds only when the probe finds no row; meant for use before an insert of the same pair.
asio::awaitable<Result<void>> assert_user_role_absent(CatalogConnection& db, const objects::RoleId& role,
                                                      const objects::UserId& user) {
  QX_CO_TRY(const bool exists, co_await assignment_exists(db, role, user));
  if (exists)
    co_return fail(database::SqlError::entity_already_exists(std::string(assignment_table.entity),
                                                             assignment_key_text(role, user)));
  co_return Result<void>{};
}

// The mirror of the assert above: here the missing row is the failure, reported with the same key
// text.
asio::awaitable<Result<void>> assert_user_role_present(CatalogConnection& db, const objects::RoleId& role,
                                                       const objects::UserId& user) {
  QX_CO_TRY(const bool exists, co_await assignment_exists(db, role, user));
  if (!exists)
    co_return fail(database::SqlError::could_not_find_entity(std::string(assignment_table.entity),
                                                             assignment_key_text(role, user)));
  co_return Result<void>{};
}

asio::awaitable<Result<records::UserRoleDBWithNames>>
read_user_role_with_names(CatalogConnection& db, const objects::RoleId& role, const objects::UserId& user) {
  // The pair goes through a builder that can fail, and the single-row fetch then turns a missing
  // assignment into an error, not an empty value.
  QX_CO_TRY(auto statement, user_roles_with_names(role, user));
  co_return co_await fetch_one_of(db, assignment_names_relation, statement);
}

asio::awaitable<Result<records::UserRoleDBWithNames>> read_user_role_with_names(CatalogConnection& db,
                                                                                const objects::UserRoleId& id) {
  // This overload has the assignment's own id, so the generic lookup by key is enough and no
  // special statement is built.
  co_return co_await select_one_by(db, assignment_names_relation, id);
}

asio::awaitable<Result<std::vector<records::UserRoleDBWithNames>>>
user_role_list_page(CatalogConnection& db, const objects::ListQueryParams& query, const objects::RoleId& role) {
  using objects::ListCondition;
  // The in_place_type tag names the alternative of SqlValue outright, so the role id is passed as
  // text without relying on a conversion to pick the type.
  const ListCondition of_role = ListCondition::compare(
      "role_id", ListCondition::Op::Eq, objects::SqlValue(std::in_place_type<std::string>, role.to_text()));
  // The one condition is passed as a span of length one over the local above, which lives in the
  // coroutine frame until the page has been read.
  co_return co_await relation_page(db, assignment_names_relation, query, std::span<const ListCondition>(&of_role, 1));
}

asio::awaitable<Result<records::UserDB>> grantee_by_name(CatalogConnection& db, const objects::UserName& name) {
  // Here the key is the user's name. The result is the stored user record, and an unknown name can
  // only surface as an error because the result type has no empty value.
  co_return co_await select_one_by(db, relations::users, name);
}

asio::awaitable<Result<void>> delete_user_role(CatalogConnection& db, const objects::RoleId& role,
                                               const objects::UserId& user) {
  // Not a recursion: the call without the connection selects the two-argument overload, which only
  // builds the statement.
  QX_CO_TRY(auto statement, delete_user_role(role, user));
  // Only a failure is passed on; what a successful execute returns is dropped. A caller that must
  // know whether the pair existed has to ask assert_user_role_present first.
  QX_CO_CHECK(co_await database::execute_of(db, assignment_table.entity, statement));
  co_return Result<void>{};
}

} // namespace qx::queries
