#pragma once
// Records assembled from rows and from an execution plan, each through its record's builder and the
// common item loop: one record per item in order, and the first failing build ends the assembly
// with its builder error (nothing partial is answered).

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qx/objects/config_enums.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/conversions.hpp"
#include "qx/records/item_loops.hpp"
#include "qx/records/plan.hpp"
#include "qx/records/read_records.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/transactions.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// The records of rows: `from_row` gives the builder of a row's record, which is then built.
template <class Rows, class FromRow> auto assemble_rows(const Rows& rows, FromRow from_row) {
  return convert_each(rows, [&](const auto& row) { return from_row(row).build(); });
}

// The execution listings: one execution per row, in the rows' order, each with a count for every run
// status.
Result<std::vector<Execution>> assemble_executions(const std::vector<ExecutionDBWithStatus>& rows);

// The fields that every transaction of one execution shares.
struct ExecutionCommon {
  ExecutionId execution_id;
  TriggeredOn triggered_on;
  UserId triggered_by_id;
};

namespace detail {
inline TransactionByStr transaction_by_text(const TransactionByStr& by) { return by; }
inline TransactionByStr transaction_by_text(TransactionBy by) {
  return TransactionByStr::from_stored(std::string(code(by)));
}
inline TransactionKey transaction_key_text(const TransactionKey& key) { return key; }
inline TransactionKey transaction_key_text(std::string_view key) {
  return TransactionKey::from_stored(std::string(key));
}
} // namespace detail

// One transaction row per key, from the transaction map's entry for the key and the execution's
// shared fields. A key the map lacks ends the assembly with "Missing transaction key: <key>".
template <class Keys, class Transaction>
Result<std::vector<TransactionDB>> plan_transactions(const ExecutionCommon& execution, const Keys& keys,
                                                     const TransactionMap<Transaction>& map) {
  return convert_each(keys, [&](const auto& key) -> Result<TransactionDB> {
    auto found = QX_TRY(find_transaction(map, key));
    const Transaction& entry = found.get();
    TransactionDBBuilder builder;
    builder.set(&TransactionDB::execution_id, execution.execution_id)
        .set(&TransactionDB::triggered_on, execution.triggered_on)
        .set(&TransactionDB::triggered_by_id, execution.triggered_by_id)
        .set(&TransactionDB::id, entry.id)
        .set(&TransactionDB::collection_id, entry.collection_id)
        .set(&TransactionDB::transaction_by, detail::transaction_by_text(entry.transaction_by))
        .set(&TransactionDB::transaction_key, detail::transaction_key_text(entry.transaction_key))
        .set(&TransactionDB::group_id, entry.group_id);
    return builder.build();
  });
}

// The pointer of each new logical table data version: pending ("P"), minted ("IM"), no physical
// version bound yet, set when and by whom the version was triggered.
Result<std::vector<LogicalTableDataVersionPointerDB>>
plan_data_version_pointers(const std::vector<LogicalTableDataVersionDB>& versions);

// A table data version of a plan as the execution's answer reports it: the physical version's
// fields, then its run's triggering user, times and status, and the function's storage version.
Builder<ExecutionTableDataVersionRead> execution_table_data_version_from(const PhysicalTableDataVersionDB& version,
                                                                         const PhysicalFunctionRunDB& run,
                                                                         StorageVersion storage_version);

// The fields of a table's schema, in column order, from (name, type) pairs.
Result<std::vector<SchemaField>> schema_fields(const std::vector<std::pair<std::string, std::string>>& columns);

} // namespace qx::records
