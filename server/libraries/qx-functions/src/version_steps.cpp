#include "qx/functions/version_steps.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "qx/database/access.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/queries/functions_statements.hpp"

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

Result<objects::Snippet> stored_snippet(std::string_view body_type, const objects::RawSnippet& raw) {
  auto snippet = objects::snippet_from_raw(raw.str());
  if (!snippet)
    return fail(FunctionDBBuilderError{
        fmt::format("{}.snippet -> FunctionDB.snippet: {}", body_type, snippet.error().message())});
  return std::move(*snippet);
}

asio::awaitable<Result<void>> mark_bundle_registered(database::DomainConnection<database::Apiserver>& db,
                                                     const objects::BundleId& bundle,
                                                     const objects::CollectionId& collection) {
  QX_CO_TRY(auto statement, queries::mark_bundle_ready(bundle, collection));
  QX_CO_TRY(auto updated, co_await database::execute_of(db, "Bundle Registered", statement));
  if (updated != 1)
    co_return fail(
        database::SqlError::could_not_find_entity("Bundle", fmt::format(" for 'id' = '{}'", bundle.to_text())));
  co_return Result<void>{};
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
  actions.push([notify = std::move(notify), execution = std::move(execution)]() -> asio::awaitable<void> {
    notify->notify_scheduler_of_execution(execution);
    co_return;
  });
}

} // namespace qx::functions
