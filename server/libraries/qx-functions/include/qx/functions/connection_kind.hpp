#pragma once
// Publishers and subscribers reach an outside system through their collection's connection; on a
// cluster runtime a function version names the kind of connection it uses, and it must be the kind
// of its collection's connection. Transformers use none. The local runtime checks nothing.

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/functions.hpp"

namespace qx::functions {

namespace asio = boost::asio;

// Refuses the new version row before it is stored; `named_kinds` is the runtime's answer to whether
// versions name their connection's kind (a cluster's do). Reads the collection's connection only when it must be
// compared.
boost::asio::awaitable<Result<void>> check_connection_kind(queries::CatalogConnection& db, bool named_kinds,
                                                           const records::FunctionDB& version,
                                                           const records::ActiveCollectionDB& collection);

} // namespace qx::functions
