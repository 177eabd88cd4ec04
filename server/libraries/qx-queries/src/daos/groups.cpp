/*
 * Looks up, lists and changes groups on a connection the caller supplies, leaving the transaction
 * to the caller. Reads go through the relation that carries names, while writes and the name check
 * use the plain group relation. The name check is a separate statement and belongs before the
 * insert or rename it guards, in the same transaction.
 */
#include "qx/queries/daos/groups.hpp"

#include <string>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/database/sql_error.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/lists/params.hpp"
#include "qx/queries/lookups.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::queries {

namespace asio = boost::asio;

namespace {
constexpr auto groups_with_names = relation<records::GroupDBWithNames, objects::GroupWithNamesColumns>();
} // namespace

// Takes the reference as the caller wrote it; the key's type selects the condition, so this and
// group_with_names share one lookup.
asio::awaitable<Result<records::GroupDBWithNames>> group_by_reference(CatalogConnection& db,
                                                                      const objects::GroupIdName& reference) {
  co_return co_await select_one_by(db, groups_with_names, reference);
}

asio::awaitable<Result<records::GroupDBWithNames>> group_with_names(CatalogConnection& db,
                                                                    const objects::GroupId& group) {
  co_return co_await select_one_by(db, groups_with_names, group);
}

asio::awaitable<Result<std::vector<records::GroupDBWithNames>>> group_list_page(CatalogConnection& db,
                                                                                const objects::ListQueryParams& query) {
  co_return co_await relation_page(db, groups_with_names, query);
}

// Finding no group is the good case here, and finding one becomes an already-exists error that
// quotes the name.
asio::awaitable<Result<void>> assert_group_name_free(CatalogConnection& db, const objects::GroupName& name) {
  const auto& groups = relations::groups;
  QX_CO_TRY(auto statement, first_group_named(name));
  QX_CO_TRY(auto found, co_await fetch_optional_of(db, groups, statement));
  if (found)
    co_return fail(database::SqlError::entity_already_exists(std::string(groups.entity),
                                                             fmt::format(" for 'name' = '{}'", name.str())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_new_group(CatalogConnection& db, const records::GroupDB& group) {
  co_return co_await insert_one(db, relations::groups, group);
}

// The number of updated rows is dropped, so changing a group that is gone still succeeds. A caller
// that owes a not-found error gets it by reading the group first.
asio::awaitable<Result<void>> write_group_changes(CatalogConnection& db, const objects::GroupId& group,
                                                  std::span<const GroupColumnChange> changes) {
  QX_CO_TRY(auto statement, update_group(changes, group));
  QX_CO_CHECK(co_await database::execute_of(db, relations::groups.entity, statement));
  co_return Result<void>{};
}

// Deleting a group that does not exist is likewise no error.
asio::awaitable<Result<void>> delete_group_row(CatalogConnection& db, const objects::GroupId& group) {
  QX_CO_TRY(auto statement, delete_group(group));
  QX_CO_CHECK(co_await database::execute_of(db, relations::groups.entity, statement));
  co_return Result<void>{};
}

} // namespace qx::queries
