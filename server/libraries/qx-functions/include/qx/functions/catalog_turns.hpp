#pragma once
// Writers that decide from the catalog as it stands (a name is free, this is the current version, the
// table is frozen) take their turn by key for the rest of their transaction, on every server of the
// catalog, and only then read and stamp what they write. A request's own time is taken when it
// arrives: one that reaches the writer after a later one would read the catalog as it was before
// that one and file its rows behind it.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/envelope.hpp"

namespace qx::functions {

namespace asio = boost::asio;

// The versions of one function.
std::string function_turn(const objects::FunctionId& function);
// A function name, and an output table name, of one collection.
std::string function_name_turn(const objects::CollectionId& collection, std::string_view name);
std::string table_name_turn(const objects::CollectionId& collection, std::string_view name);
// The versions of one table.
std::string table_turn(const objects::TableId& table);

// Waits for every key's turn, in the one order all writers share, so that two writers never wait
// for each other. `entity` names the failure.
asio::awaitable<Result<void>> take_turns(queries::CatalogConnection& db, std::vector<std::string> keys,
                                         std::string_view entity);

// The request's context timed now, after its turns: later than whatever a writer before it stored.
records::RequestContext timed_now(records::RequestContext context);

} // namespace qx::functions
