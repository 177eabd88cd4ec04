/*
 * Converts transaction and function run rows into builders for API reads, with explicit
 * instantiations of Builder for the types involved. One transaction row type feeds two different
 * responses.
 */
#include "qx/records/run_reads.hpp"

#include "qx/objects/types/status_count.hpp"

namespace qx::objects {
template class Builder<records::Transaction>;
template class Builder<records::KelvaneResponse>;
template class Builder<records::ExecutionDetails>;
template class Builder<records::PhysicalFunctionRun>;
} // namespace qx::objects

namespace qx::records {

Builder<Transaction> transaction_from_row(const TransactionDBWithStatus& row) {
  auto transaction = convert_into<Transaction>(row);
  // Taking the type from the field keeps this container in step with its declaration. The counts
  // pass through complete_status_counts and are unwrapped to plain numbers before they are set on
  // the builder.
  decltype(Transaction::function_run_status_count) counts;
  for (const auto& [status, count] : complete_status_counts(row.function_run_status_count.value))
    counts.emplace(status, count.value());
  transaction.set(&Transaction::function_run_status_count, std::move(counts));
  return transaction;
}

Builder<KelvaneResponse> kelvane_from_row(const TransactionDBWithStatus& row) {
  return convert_into<KelvaneResponse>(row);
}

Builder<PhysicalFunctionRun> physical_function_run_from_row(const PhysicalFunctionRunDBWithNames& row) {
  return convert_into<PhysicalFunctionRun>(row);
}

} // namespace qx::records
