#pragma once
// Steps every service that stores a function version shares: the definition stamp, the stored form
// of the source, and the scheduler's wake-up once committed.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/functions/scheduler_notify.hpp"
#include "qx/objects/types/basic/snippet.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/envelope.hpp"
#include "qx/tower/post_commit.hpp"

namespace qx::functions {

namespace asio = boost::asio;

void stamp_function_definition(const records::RequestContext& context, records::FunctionDBBuilder& builder);

// The stored form of a registered source; a source that cannot be stored is the builder's failure,
// named after the body it came from.
Result<objects::Snippet> stored_snippet(std::string_view body_type, const objects::RawSnippet& raw);

// The scheduler's wakes, queued to run once the transaction is committed: woken earlier, the loop
// could read the catalog before the change is visible; a failed request wakes nothing.
// After a change that made no run ready (notify_scheduler_naming_no_run).
void wake_scheduler_naming_no_run_after_commit(tower::PostCommitActions& actions,
                                               std::shared_ptr<SchedulerNotify> notify);
// After a change that can have made ready only runs of the execution (notify_scheduler_of_execution).
void wake_scheduler_of_execution_after_commit(tower::PostCommitActions& actions,
                                              std::shared_ptr<SchedulerNotify> notify, objects::ExecutionId execution);

} // namespace qx::functions
