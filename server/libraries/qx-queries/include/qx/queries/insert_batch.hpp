#pragma once
// Many rows of many kinds written in one round trip: each kind's rows go in one INSERT that reads
// them from one array per column (INSERT ... SELECT * FROM unnest(...)), so that its text and its
// prepared plan are the same however many rows it carries, and the database checks the rows' keys and
// runs their triggers in one statement rather than once per slice of rows; every statement is sent
// in order in one pipeline. The first statement that fails fails the batch with its entity's error,
// and the ones after it do not run.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/database/batch.hpp"
#include "qx/database/entity_access.hpp"
#include "qx/error.hpp"
#include "qx/queries/access_writes.hpp"
#include "qx/queries/chunks.hpp"
#include "qx/queries/key_conditions.hpp"
#include "qx/queries/statement.hpp"

namespace qx::queries {

namespace asio = boost::asio;

class InsertBatch {
public:
  // Appends the INSERT of the rows (none for no rows). A row whose length is not the column count, or
  // a column whose values are of two kinds, fails here.
  Result<void> add(std::string_view entity, std::string_view table, std::span<const std::string_view> columns,
                   std::span<const ValueRow> rows);
  // Appends the INSERT of the records, every column.
  template <class R> Result<void> add(const Relation<R>& relation, std::span<const R> records) {
    std::vector<ValueRow> rows;
    rows.reserve(records.size());
    for (const R& record : records)
      rows.push_back(record_values(record));
    return add(relation.entity, relation.name, relation.columns, rows);
  }
  // Appends one statement of its own.
  void add(std::string_view entity, SqlStatement statement);

  std::size_t size() const { return statements_.size(); }

  // Runs the statements in one round trip; nothing to run sends nothing.
  template <class Domain> asio::awaitable<Result<void>> run(database::DomainConnection<Domain>& db) const {
    if (statements_.empty())
      co_return Result<void>{};
    auto done = co_await database::run_batch(db, std::span<const SqlStatement>(statements_));
    if (!done)
      co_return std::unexpected(
          database::entity_failure(entities_.at(done.error().index), std::move(done.error().error)));
    co_return Result<void>{};
  }

private:
  std::vector<std::string> entities_;
  std::vector<SqlStatement> statements_;
};

} // namespace qx::queries
