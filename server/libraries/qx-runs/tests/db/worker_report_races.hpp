#pragma once
// What the races of a worker's report share (the status writers' here, the recovery loop's in the
// execution library): a request's answer, the report a worker sends, its callback as one side of a
// race, and the lock a test holds a request at.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qx/runs/status/callback.hpp"
#include "qx/testing/interleave.hpp"

namespace worker_report_races {

namespace records = qx::records;

using Pool = std::shared_ptr<qx::database::ServingPool>;

// What a request answered: the warning codes of a success, or the error's code, kind and text.
struct Answer {
  bool ok = false;
  std::vector<std::string> warnings;
  std::string error_code;
  qx::ApiError kind = qx::ApiError::InternalError;
  std::string message;
};

template <class T> Answer answer_of(const qx::Result<qx::tower::CtxResponse<T>>& outcome) {
  Answer out;
  out.ok = outcome.has_value();
  if (outcome) {
    for (const records::Message& m : outcome->context.warnings)
      out.warnings.push_back(m.code);
  } else {
    out.error_code = outcome.error().code();
    out.kind = outcome.error().api_error();
    out.message = outcome.error().message();
  }
  return out;
}

// The warning of a report that changes nothing.
inline const std::string no_op = "UpdateStatusRunError::0004";

// A worker's report of the status; a finished one that writes the table "sales" carries its info.
inline records::ResponseMessagePayload report(qx::objects::WorkerCallbackStatus status, bool writes_sales = false) {
  using namespace qx::objects;
  records::ResponseMessagePayload out;
  out.status = status;
  out.start = 1772600767008;
  if (status != WorkerCallbackStatus::Running)
    out.end = 1772600777008;
  if (writes_sales)
    out.context = records::WorkerOutput{records::Variant<"Function", records::FunctionOutput>{
        records::FunctionOutput{{records::WrittenTable{records::Variant<"Data", records::DataTable>{records::DataTable{
            TableName::try_from("sales").value(),
            records::TableInfo{ColumnCount::try_from(3).value(), RowCount::try_from(7).value(),
                               SchemaHash::try_from("h1").value(), ByteCount::try_from(700).value()}}}}}}}};
  return out;
}

// The attempt's worker calling back with the report, which wakes the scheduler through `notify`.
inline qx::testing::RaceRequest<Answer>
callback(const std::string& attempt, const std::string& worker, records::ResponseMessagePayload body,
         std::shared_ptr<qx::functions::SchedulerNotify> notify = std::make_shared<qx::functions::SchedulerNotify>()) {
  return [=](Pool pool) -> boost::asio::awaitable<Answer> {
    const auto service = qx::runs::function_run_callback_service(pool, notify);
    qx::runs::FunctionRunCallbackRequest request{
        records::RequestContext::for_internal(),
        {qx::objects::PhysicalFunctionRunId::parse(attempt).value(), qx::objects::WorkerId::parse(worker).value()},
        body};
    auto outcome = co_await service.call(std::move(request));
    co_return answer_of(outcome);
  };
}

// The statement with which the test holds a request that reaches the row.
inline std::string row_lock(const std::string& table, const std::string& id) {
  return fmt::format("SELECT 1 FROM {} WHERE id = '{}' FOR UPDATE", table, id);
}

} // namespace worker_report_races
