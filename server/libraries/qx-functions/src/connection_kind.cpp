/*
 * Decides whether the connector a function version names fits its collection: a transformer must
 * name none, and any other decorator must name the kind of the collection's connection. The
 * version's own fields are checked first and the connection row is read last, so a plain omission
 * costs no query.
 */
#include "qx/functions/connection_kind.hpp"

#include <string>
#include <utility>

#include "qx/queries/daos/functions.hpp"
#include "qx/records/function_bodies.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
using ConnectionKindError = records::RegisterFunctionError;

ConnectionKindError connection_kind_error(ConnectionKindError::Kind kind, std::string a = {}, std::string b = {},
                                          std::string c = {}) {
  ConnectionKindError error{};
  error.kind = kind;
  error.a = std::move(a);
  error.b = std::move(b);
  error.c = std::move(c);
  return error;
}
} // namespace

boost::asio::awaitable<Result<void>> check_connection_kind(queries::CatalogConnection& db, bool named_kinds,
                                                           const records::FunctionDB& version,
                                                           const records::ActiveCollectionDB& collection) {
  using Kind = ConnectionKindError::Kind;
  // With the flag off nothing is checked, not even a transformer that names a connector.
  if (!named_kinds)
    co_return Result<void>{};
  if (version.decorator == objects::Decorator::Transformer) {
    if (version.connector)
      co_return fail(connection_kind_error(Kind::ConnectionKindNotAllowed, version.connector->str()));
    co_return Result<void>{};
  }
  if (!version.connector) {
    // This case reports the decorator, for which the helper has no parameter, so it is set
    // afterwards.
    ConnectionKindError error = connection_kind_error(Kind::ConnectionKindRequired);
    error.decorator = version.decorator;
    co_return fail(std::move(error));
  }
  if (!collection.connection_id)
    co_return fail(connection_kind_error(Kind::CollectionHasNoConnection, collection.name.str()));
  QX_CO_TRY(auto connection, co_await queries::connection_of_id(db, *collection.connection_id));
  if (version.connector->str() == connection.kind.str())
    co_return Result<void>{};
  // Carries the version's kind, the collection and the connection's kind, in that order, so the
  // message can show both sides.
  co_return fail(connection_kind_error(Kind::ConnectionKindMismatch, version.connector->str(), collection.name.str(),
                                       connection.kind.str()));
}

} // namespace qx::functions
