/*
 * Fills in who defined a function version and when, parses its snippet, and queues scheduler
 * wake-ups. The wake-ups are only pushed onto the caller's list here: the notify call sits inside
 * the pushed coroutine, so nothing reaches the scheduler until that list is run.
 */
#include "qx/functions/version_steps.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace qx::functions {

namespace asio = boost::asio;

namespace {

struct FunctionDBBuilderError {
  static constexpr std::string_view type_name = "FunctionDBBuilderError";
  std::string text;
  std::uint16_t code() const { return 5000; }
  std::string message() const { return text; }
};
} // namespace

void stamp_function_definition(const records::RequestContext& context, records::FunctionDBBuilder& builder) {
  builder.set(&records::FunctionDB::defined_on, objects::AtTime(context.time));
  builder.set(&records::FunctionDB::defined_by_id, context.user_id);
}

// A snippet that fails to parse becomes an error with code 5000. Its text leads with body_type, so
// "Body" gives "Body.snippet -> FunctionDB.snippet: " followed by the parser's message.
Result<objects::Snippet> stored_snippet(std::string_view body_type, const objects::RawSnippet& raw) {
  auto snippet = objects::snippet_from_raw(raw.str());
  if (!snippet)
    return fail(FunctionDBBuilderError{
        fmt::format("{}.snippet -> FunctionDB.snippet: {}", body_type, snippet.error().message())});
  return std::move(*snippet);
}

void wake_scheduler_naming_no_run_after_commit(tower::PostCommitActions& actions,
                                               std::shared_ptr<SchedulerNotify> notify) {
  actions.push([notify = std::move(notify)]() -> asio::awaitable<void> {
    notify->notify_scheduler_naming_no_run();
    co_return;
  });
}

void wake_scheduler_of_execution_after_commit(tower::PostCommitActions& actions,
                                              std::shared_ptr<SchedulerNotify> notify, objects::ExecutionId execution) {
  // The action owns its captures, because it may run after this function's arguments are gone.
  actions.push([notify = std::move(notify), execution = std::move(execution)]() -> asio::awaitable<void> {
    notify->notify_scheduler_of_execution(execution);
    co_return;
  });
}

} // namespace qx::functions
