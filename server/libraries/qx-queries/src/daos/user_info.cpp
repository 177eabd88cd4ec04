/*
 * Loads a user together with the roles assigned to them, normally in a single round trip. A batch
 * of three statements reads the user, the assignments and the roles, and caller_rows then uses the
 * number of assignments to decide whether the batch's roles can be used or must be read again in
 * chunks. The assignments serve only that decision and the list of role ids; they are not part of
 * the result.
 */
#include "qx/queries/daos/user_info.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/lookups.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {

// These three relations give the column pairing for their records, and their entity names label
// the batch's results.
constexpr auto caller_user_relation = relation<records::UserDBWithNames, objects::UserWithNamesColumns>();
constexpr auto caller_assignment_relation = relation<records::UserRoleDBWithNames, objects::UserRoleWithNamesColumns>();
constexpr auto caller_role_relation = relation<records::RoleDBWithNames, objects::RoleWithNamesColumns>();

// What one round trip reads of the caller: its row, every role assignment (newest first) and the
// roles of those assignments as one chunk reads them.
struct CallerRoundTrip {
  records::UserDBWithNames user;
  // Its size decides in caller_rows which of the role reads counts.
  std::vector<records::UserRoleDBWithNames> assignments;
  std::vector<records::RoleDBWithNames> roles;
};

// All three statements are built before the batch is sent, so a builder that fails costs no round
// trip.
asio::awaitable<Result<CallerRoundTrip>> read_caller_round_trip(CatalogConnection& db, const objects::UserId& user) {
  QX_CO_TRY(auto caller, newest_user_with_names(user));
  QX_CO_TRY(auto assignments, user_roles_with_names_of_user(user));
  QX_CO_TRY(auto roles, roles_with_names_of_user(user));
  // The order is a contract: user, assignments, roles. The entity names below and the indexes 0, 1
  // and 2 into the rows follow it, so a change here must be made in all three places.
  const SqlStatement statements[] = {std::move(caller), std::move(assignments), std::move(roles)};
  const std::string_view entities[] = {caller_user_relation.entity, caller_assignment_relation.entity,
                                       caller_role_relation.entity};
  QX_CO_TRY(auto rows, co_await database::rows_of_batch(db, statements, entities));
  // Exactly one record is wanted here, so a missing user ends the read with an error, while the
  // other two results may be empty vectors.
  QX_CO_TRY(auto row, database::one_record_of<records::UserDBWithNames>(rows[0], entities[0]));
  QX_CO_TRY(auto assigned, database::all_records_of<records::UserRoleDBWithNames>(rows[1], entities[1]));
  QX_CO_TRY(auto role_rows, database::all_records_of<records::RoleDBWithNames>(rows[2], entities[2]));
  co_return CallerRoundTrip{std::move(row), std::move(assigned), std::move(role_rows)};
}

// Keeps the order of the assignments and any repeated role id; nothing is sorted or merged.
std::vector<objects::RoleId> assigned_role_ids(const std::vector<records::UserRoleDBWithNames>& assignments) {
  std::vector<objects::RoleId> ids;
  ids.reserve(assignments.size());
  for (const auto& assignment : assignments)
    ids.push_back(assignment.role_id);
  return ids;
}

// The roles, read in chunks of ids, each chunk ordered by id descending.
asio::awaitable<Result<std::vector<records::RoleDBWithNames>>>
read_caller_roles_chunked(CatalogConnection& db, const std::vector<objects::RoleId>& ids) {
  // The select is a named local, so it stays alive in the coroutine frame across all the chunk
  // reads.
  const Select select = roles_with_names_newest_first();
  co_return co_await chunked_select(db, caller_role_relation, select, std::span<const objects::RoleId>(ids));
}

} // namespace

asio::awaitable<Result<CallerRows>> caller_rows(CatalogConnection& db, const objects::UserId& user) {
  QX_CO_TRY(auto caller, co_await read_caller_round_trip(db, user));
  // No assignment, no role; past one chunk, the roles are read chunk by chunk in assignment order.
  std::vector<records::RoleDBWithNames> roles;
  // The comparison is strict: exactly MAX_QUERY_PARAMS assignments still fit one chunk and use the
  // batch's roles. With one more, those roles are dropped and all of them are read again by id.
  if (caller.assignments.size() > MAX_QUERY_PARAMS) {
    QX_CO_TRY(auto chunked, co_await read_caller_roles_chunked(db, assigned_role_ids(caller.assignments)));
    roles = std::move(chunked);
  } else if (!caller.assignments.empty()) {
    roles = std::move(caller.roles);
  }
  co_return CallerRows{std::move(caller.user), std::move(roles)};
}

} // namespace qx::queries
