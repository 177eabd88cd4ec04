#pragma once
// The users as the user services read and write them: the newest user a reference names, with or
// without the names of its creator and last modifier, a page of the user list, the checks that no
// user bears a name or (but its holder) an e-mail address, a new user's row with its membership,
// the changed columns of a user, and a user's delete with its assignments. Each runs its own
// statements, decodes the rows and fails naming its entity, so a caller never sees a row or a
// driver failure.

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/serving.hpp"
#include "qx/error.hpp"
#include "qx/objects/types/basic/email.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/queries/access_statements.hpp"
#include "qx/queries/catalog_connection.hpp"
#include "qx/records/rows/identity.hpp"

namespace qx::objects {
class ListQueryParams;
struct ListCondition;
} // namespace qx::objects

namespace qx::queries {

// The pools that the services which hash a password open their own transactions on.
using UserPool = database::ServingPool;

// The newest user of the id ("~" and the id) or name; none is the "User" not-found.
boost::asio::awaitable<Result<records::UserDB>> user_by_reference(CatalogConnection& db,
                                                                  const objects::UserIdName& reference);

// The same with the creator's and modifier's names; none is the "User" not-found.
boost::asio::awaitable<Result<records::UserDBWithNames>>
user_with_names_by_reference(CatalogConnection& db, const objects::UserIdName& reference);

// The user of the id with those names, as the connection's transaction sees it; none is the "User"
// not-found.
boost::asio::awaitable<Result<records::UserDBWithNames>> user_with_names(CatalogConnection& db,
                                                                         const objects::UserId& user);

// The page that the list query selects, narrowed by the caller's own conditions, in the page's order.
boost::asio::awaitable<Result<std::vector<records::UserDBWithNames>>>
user_list_page(CatalogConnection& db, const objects::ListQueryParams& query,
               std::span<const objects::ListCondition> own);

// No user, system users included, bears the name: "A User already exists for 'name' = '<name>'".
boost::asio::awaitable<Result<void>> assert_user_name_free(CatalogConnection& db, const objects::UserName& name);

// No user but the holder has the address: "A User already exists for 'email' = '<address>'". Checked
// before the write would meet the column's unique constraint, whose refusal names neither the field
// nor the address. No address passes.
boost::asio::awaitable<Result<void>> assert_email_free(CatalogConnection& db,
                                                       const std::optional<objects::Email>& email,
                                                       const std::optional<objects::UserId>& holder = std::nullopt);

// The new user's row ("User"), then its membership ("User Role").
boost::asio::awaitable<Result<void>> write_new_user(CatalogConnection& db, const records::UserDB& user,
                                                    const records::UserRoleDB& membership);

// Every column a user update writes, on the user ("User Update").
boost::asio::awaitable<Result<void>> write_user_changes(CatalogConnection& db, const objects::UserId& user,
                                                        const UserChanges& changes);

// The user's role assignments ("User Role"), then its row ("User").
boost::asio::awaitable<Result<void>> delete_user_rows(CatalogConnection& db, const objects::UserId& user);

} // namespace qx::queries
