#pragma once
// The function state download of the internal API: the data of the one state table
// ("qx.fn_state__<function id>") of a function version in force at a time, uncommitted data
// included, streamed like a table download.

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tables/table_download.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::tables {

// A function version and the time its state is read at.
struct FunctionVersionAtId {
  objects::FunctionVersionId function_version_id;
  objects::AtTime at;
};

} // namespace qx::tables

namespace qx::tables {

namespace asio = boost::asio;

// The internal token is the only access check, and the version names its own project: the version
// and its collection are read in every project, the state table and its data in the collection's.
using StateDownloadService =
    tower::ContextService<records::ReadRequest<tables::FunctionVersionAtId>, TableStream,
                          tower::ProvideService<storage::Storage>, tower::ConnectionService, tower::SystemScopeService>;

StateDownloadService state_download_service(std::shared_ptr<database::ServingPool> pool,
                                            std::shared_ptr<storage::Storage> storage, asio::thread_pool& blocking);

} // namespace qx::tables
