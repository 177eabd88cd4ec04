#pragma once
// The connection store of a local bridge: one record file per connection under
// root/.store/<project>/<connection>.yaml (secret values included, owner-only), and the document alone
// under root/<project>/<name>.json. Files are replaced by writing a temporary file and renaming it.

#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "qx/bridge/connection_store.hpp"
#include "qx/objects/dxo/codec.hpp"

namespace qx::bridge {

// The record file: the connection's name (its document's "name") and the upsert as stored, with
// every kept value resolved.
struct ConnectionRecord {
  std::string name;
  records::ConnectionUpsert upsert;
};
QX_RECORD(ConnectionRecord, (name, upsert))

class FileConnectionStore final : public ConnectionStore {
public:
  // The root need not exist; it is created on the first write. File work runs on `blocking`.
  FileConnectionStore(std::filesystem::path root, asio::any_io_executor blocking);

  const std::filesystem::path& root() const { return root_; }

  asio::awaitable<Result<records::ConnectionRead>>
  upsert(objects::ProjectId project_id, objects::ConnectionId connection_id, objects::CollectionName collection_name,
         objects::CollectionId collection_id, const records::ConnectionUpsert& upsert) override;
  asio::awaitable<Result<records::ConnectionRead>> read(objects::ProjectId project_id,
                                                        objects::ConnectionId connection_id) override;
  asio::awaitable<Result<ConnectionHydrated>> read_hydrated(objects::ProjectId project_id,
                                                            objects::ConnectionId connection_id) override;
  asio::awaitable<Result<void>> drop_connection(objects::ProjectId project_id,
                                                objects::ConnectionId connection_id) override;

private:
  std::filesystem::path root_;
  asio::any_io_executor blocking_;
};

} // namespace qx::bridge
