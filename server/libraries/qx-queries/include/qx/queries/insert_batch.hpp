#pragma once
// Many rows of many kinds written in one round trip: each kind's rows go in multi-row INSERTs as long
// as the bound-parameter limit and a cap allow, cut at power-of-two row counts so that a connection
// prepares few statement texts however long the lists are; every statement is sent in order in one
// pipeline. The first statement that fails fails the batch with its entity's error, and the ones
// after it do not run.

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

// The most values one statement binds (the protocol counts them in 16 bits).
inline constexpr std::size_t MAX_BOUND_PARAMS = 65535;
// The most rows of one INSERT: a statement's prepared plan grows with its values.
inline constexpr std::size_t MAX_INSERT_ROWS = 256;

// The row counts of the INSERTs of `rows` rows of `columns` columns, in order: statements of the
// largest power of two of rows that fits both limits, then the rest as falling powers of two.
std::vector<std::size_t> insert_row_counts(std::size_t rows, std::size_t columns);

class InsertBatch {
public:
  // Appends the INSERTs of the rows; a row whose length is not the column count fails here.
  Result<void> add(std::string_view entity, std::string_view table, std::span<const std::string_view> columns,
                   std::span<const ValueRow> rows);
  // Appends the INSERTs of the records, every column.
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
