#pragma once
// What the catalog keeps beside the objects of its schema (the metrics' change counts, the run
// summaries): each family is made anew, triggers first, where the catalog holds another definition of it.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/database/component.hpp"
#include "qx/database/pg.hpp"

namespace qx::schema {

// Whether the table's comment, which names the definition its family was made by, is the definition.
boost::asio::awaitable<database::PgResultOf<bool>> holds_definition(database::PgConnection& tx, std::string_view table,
                                                                    std::string_view definition);

// The statements that drop the family's triggers (named with the prefix, LIKE's special characters
// escaped) on any table of the schema: an earlier definition's may watch other tables than this one's.
boost::asio::awaitable<database::PgResultOf<database::Statements>> trigger_drops(database::PgConnection& tx,
                                                                                 std::string_view escaped_prefix);

} // namespace qx::schema
