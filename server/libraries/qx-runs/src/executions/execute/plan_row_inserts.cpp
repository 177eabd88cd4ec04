// The rows a plan materialises, written per record kind.
#include "executions/execute/execute_steps.hpp"

#include <span>
#include <vector>

#include "qx/queries/access_writes.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/execution_inserts.hpp"
#include "qx/queries/lookups_relations.hpp"

namespace qx::runs::execute_steps {

template <class R>
asio::awaitable<Result<void>> insert_rows_chunked(ExecDb& db, const queries::Relation<R>& relation,
                                                  const std::vector<R>& records) {
  std::vector<queries::ValueRow> values;
  values.reserve(records.size());
  for (const R& record : records)
    values.push_back(queries::record_values(record));
  const std::span<const queries::ValueRow> all(values);
  QX_CO_CHECK(co_await queries::chunked_insert(db, relation.entity, relation.name, relation.columns, all));
  co_return Result<void>{};
}

template asio::awaitable<Result<void>> insert_rows_chunked(ExecDb&, const queries::Relation<records::TransactionDB>&,
                                                           const std::vector<records::TransactionDB>&);
template asio::awaitable<Result<void>> insert_rows_chunked(ExecDb&,
                                                           const queries::Relation<records::LogicalFunctionRunDB>&,
                                                           const std::vector<records::LogicalFunctionRunDB>&);
template asio::awaitable<Result<void>>
insert_rows_chunked(ExecDb&, const queries::Relation<records::LogicalFunctionRunPointerDB>&,
                    const std::vector<records::LogicalFunctionRunPointerDB>&);
template asio::awaitable<Result<void>> insert_rows_chunked(ExecDb&,
                                                           const queries::Relation<records::LogicalTableDataVersionDB>&,
                                                           const std::vector<records::LogicalTableDataVersionDB>&);
template asio::awaitable<Result<void>>
insert_rows_chunked(ExecDb&, const queries::Relation<records::LogicalTableDataVersionPointerDB>&,
                    const std::vector<records::LogicalTableDataVersionPointerDB>&);
template asio::awaitable<Result<void>> insert_rows_chunked(ExecDb&,
                                                           const queries::Relation<records::LogicalFunctionRunInputDB>&,
                                                           const std::vector<records::LogicalFunctionRunInputDB>&);

} // namespace qx::runs::execute_steps
