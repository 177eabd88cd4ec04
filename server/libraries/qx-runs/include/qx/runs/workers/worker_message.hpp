#pragma once
// The input a worker pulls when it starts in a cluster: rebuilt from the catalog's current rows on
// every pull (a cron or streamer input stamped with the time of the pull, a function runner's input
// while its attempt is in flight), after which the worker's message counts as taken (U).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/worker_messages.hpp"
#include "qx/storage/storage.hpp"
#include "qx/tower/default_services.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// The internal token is the only access check; the worker's row names its project.
using WorkerMessageService = tower::ContextService<records::ReadRequest<records::WorkerIdParam>, records::WorkerInput,
                                                   tower::ProvideService<storage::Storage>, tower::TransactionService,
                                                   tower::SystemScopeService>;

WorkerMessageService worker_message_service(std::shared_ptr<database::ServingPool> pool,
                                            std::shared_ptr<storage::Storage> storage);

// The worker's input as of `at`, and its message marked taken.
asio::awaitable<Result<records::WorkerInput>> worker_resolve(tower::ApiConnection& db, const storage::Storage& storage,
                                                             const objects::WorkerId& worker,
                                                             const objects::AtTime& at);

} // namespace qx::runs
