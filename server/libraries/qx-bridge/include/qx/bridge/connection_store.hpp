#pragma once
// Where the connection of a source or destination collection lives: its dehydrated document, its
// secrets and its variables, keyed by project and connection. Values never come back out of the
// public reads: they answer the document and the names of the entries only.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/records/bodies.hpp"
#include "qx/records/catalog.hpp"

namespace qx::bridge {

namespace asio = boost::asio;

// A stored connection with the values of its entries: for the agent service's identity alone.
struct ConnectionHydrated {
  boost::json::value connection;
  std::vector<records::KeyValue> secrets;
  std::vector<records::KeyValue> vars;
};
QX_RECORD(ConnectionHydrated, (connection, secrets, vars))

class ConnectionStore {
public:
  virtual ~ConnectionStore() = default;

  // Stores or replaces the connection and answers what is now stored (id empty). Entries without a
  // value keep the value stored under their key. The collection's name and id are for stores that
  // label their objects with them.
  virtual asio::awaitable<Result<records::ConnectionRead>>
  upsert(objects::ProjectId project_id, objects::ConnectionId connection_id, objects::CollectionName collection_name,
         objects::CollectionId collection_id, const records::ConnectionUpsert& upsert) = 0;

  // The stored document and the names of the stored entries (id empty); nothing stored is
  // NotFound "the collection has no connection configured".
  virtual asio::awaitable<Result<records::ConnectionRead>> read(objects::ProjectId project_id,
                                                                objects::ConnectionId connection_id) = 0;

  // The stored document (or null) with every entry and its value; nothing stored is NotFound "the
  // collection has no connection configured".
  virtual asio::awaitable<Result<ConnectionHydrated>> read_hydrated(objects::ProjectId project_id,
                                                                    objects::ConnectionId connection_id) = 0;

  // Removes what is stored; nothing stored is a success.
  virtual asio::awaitable<Result<void>> drop_connection(objects::ProjectId project_id,
                                                        objects::ConnectionId connection_id) = 0;
};

// The incoming upsert with every entry without a value given the value stored under the same key in
// the stored list of the same kind; a key with no stored value fails (input error).
Result<records::ConnectionUpsert> resolve_keep_stored_values(const records::ConnectionUpsert& incoming,
                                                             const std::optional<records::ConnectionUpsert>& stored);

// The public view of a stored connection: the document (or null) and the entry names in stored
// order, id empty.
records::ConnectionRead public_view(const records::ConnectionUpsert& stored);

} // namespace qx::bridge
