// The function executed, and what it must pass before it is planned: no attempt of its latest
// execution in flight when asked so, its external uid unused, active and enabled (or overridden); and
// a worker's requested version, which must still be the function's current one.
#include "executions/execute/execute_steps.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/queries/daos/function_reads.hpp"
#include "qx/queries/versions.hpp"
#include "qx/runs/error_codes.hpp"

namespace qx::runs::execute_steps {

namespace {

// Refuses while the latest execution of this version, started the same way, has its attempt in flight.
asio::awaitable<Result<void>> reject_if_running(ExecDb& db, const records::FunctionDBWithNames& function,
                                                const std::optional<records::ExecutionDB>& latest) {
  // With no earlier execution there is no attempt to wait for, so the check passes.
  if (!latest) {
    execute_log().debug("No latest execution found");
    co_return Result<void>{};
  }
  // The latest execution can hold runs of many functions; the one that counts here is the run of
  // this function version. Without such a run the check passes.
  QX_CO_TRY(auto run, co_await queries::execution_run_of_version(db, latest->id, function.id));
  if (!run)
    co_return Result<void>{};
  // The run's current attempt decides, not the run's own status. A run with no attempt yet, or
  // whose attempt is no longer in flight, does not block the new execution.
  QX_CO_TRY(auto attempt, co_await queries::current_attempt_of_run(db, run->id));
  if (!attempt || !objects::physical_function_run_in_flight(attempt->status))
    co_return Result<void>{};
  execute_log().debug("Latest function run running physical_function_run_id={} status={}", attempt->id.text(),
                      objects::code(attempt->status));
  // The refusal names the blocking execution and carries status 425, so the caller can tell "try
  // again later" from a request that is wrong in itself.
  co_return fail(InlineError::at(
      ApiError::any(425),
      fmt::format("Function is currently running (execution '{}'); retry once it finishes", latest->id.text()),
      codes::function_running));
}

// Requests with one external uid for one function pass one after the other, and the second finds the
// first one's execution.
asio::awaitable<Result<void>> lock_and_check_external_uid(ExecDb& db, const records::FunctionDBWithNames& function,
                                                          const objects::ExternalUid& uid) {
  // The lock must come before the lookup: the other way round, two requests with the same uid
  // could both find nothing and both go on. A failed lock ends the request as an internal error,
  // since the lookup would prove nothing without it.
  if (auto locked = co_await queries::lock_external_uid(db, function.function_id, uid); !locked)
    co_return fail(InlineError::at(ApiError::InternalError,
                                   fmt::format("dedup advisory lock failed: {}", locked.error().message()),
                                   codes::dedup_lock_failed));
  // The search is by function and uid together, so the same uid may be used for two different
  // functions.
  QX_CO_TRY(auto found, co_await queries::execution_of_external_uid(db, function.function_id, uid));
  if (!found)
    co_return Result<void>{};
  // Whether the uid is still taken depends on what became of this function's own run in the
  // execution found.
  QX_CO_TRY(auto run, co_await queries::execution_run_of_function(db, found->id, function.function_id));
  using S = objects::LogicalFunctionRunStatus;
  // A canceled or yanked run gives its uid back. For example, a request whose run was canceled can
  // be sent again with the same uid, while one whose run has any other status is refused. When the
  // execution has no run of this function, the uid still counts as taken.
  if (run && (run->status == S::Canceled || run->status == S::Yanked))
    co_return Result<void>{};
  // The conflict names the execution holding the uid, so a caller repeating a request can find the
  // one made the first time.
  co_return fail(InlineError::at(ApiError::any(409),
                                 fmt::format("external_uid already in use by execution '{}'", found->id.text()),
                                 codes::external_uid_in_use));
}

} // namespace

// The function's version in force at the time, by its collection and its own id or name.
asio::awaitable<Result<records::FunctionDBWithNames>> function_at(ExecDb& db, const records::FunctionParam& path,
                                                                  const objects::AtTime& at) {
  co_return co_await queries::function_version_with_names_at(db, path.collection, path.function, at);
}

// Runs the checks that need the database, and stops at the first that fails. Both are opt-in: a
// request with neither skip_if_running nor an external uid passes once the latest execution has
// been read. The running check goes first, so a request it refuses never takes the uid lock.
asio::awaitable<Result<void>> execution_version_checks(ExecDb& db, const records::FunctionDBWithNames& function,
                                                       objects::TriggerType trigger_type,
                                                       const records::ExecutionRequest& request) {
  // Read whether or not the request asks for the running check, so a failure of this query fails
  // the request either way.
  QX_CO_TRY(auto latest, co_await queries::latest_execution_of_version(db, function.id, trigger_type));
  if (request.skip_if_running.value())
    QX_CO_CHECK(co_await reject_if_running(db, function, latest));
  if (request.external_uid)
    QX_CO_CHECK(co_await lock_and_check_external_uid(db, function, *request.external_uid));
  co_return Result<void>{};
}

// Needs no database. The status is tested before the enabled flag, and the override lifts the
// second test alone: a function that is not active is refused even with override_disabled set.
Result<void> check_function_executable(records::ReqCtx& req_ctx, const records::FunctionDBWithNames& function,
                                       bool override_disabled) {
  if (function.status != objects::FunctionStatus::Active)
    return fail(
        InlineError::at(ApiError::InputError,
                        fmt::format("Function '{}' must be in an active status to execute. Current status: '{}'",
                                    function.name.str(), objects::code(function.status)),
                        codes::function_not_active));
  // An enabled function passes without a notice, even when the override was asked for, as there
  // was nothing to override.
  if (function.enabled.value())
    return {};
  if (!override_disabled)
    return fail(InlineError::at(ApiError::InputError,
                                fmt::format("Function '{}' must be enabled to be executed", function.name.str()),
                                codes::function_not_enabled));
  // From here on the function is disabled and the override is set. The execution is let through,
  // and the caller is told of it by a notice rather than an error.
  records::Message notice{
      .code = "Message::0000",
      .group = std::string(codes::disabled_trigger_overridden.domain()),
      .message = fmt::format("Trigger function '{}' is disabled but override_disabled_trigger is set to true",
                             function.name.str()),
      .template_ = std::nullopt,
      .args = std::nullopt,
      .link = std::nullopt};
  // Logged before the push below, which moves the notice's strings away. The doubled braces print
  // as single ones, and {:?} prints the text quoted and escaped.
  execute_log().debug("api_message: Message {{ code: {:?}, group: {:?}, message: {:?}, template: None, args: None, "
                      "link: None }}",
                      notice.code, notice.group, notice.message);
  // The notice is added to the request's context; the function's own result stays a plain success.
  req_ctx.notifications.push_back(std::move(notice));
  return {};
}

// Compares the ids by their text and does not look at which is older, so any difference is
// refused, although the message speaks of a newer version.
Result<void> check_function_version_current(const objects::FunctionVersionId& requested,
                                            const objects::FunctionVersionId& current) {
  if (requested.text() == current.text())
    return {};
  return fail(InlineError::at(ApiError::InputError,
                              fmt::format("Function version missmatch. There is a newer version of the function.\n"
                                          "            Requested function version '{}' must be the current "
                                          "version of the function '{}'.",
                                          requested.text(), current.text()),
                              codes::version_mismatch));
}

} // namespace qx::runs::execute_steps
