#include <array>
#include <span>
#include <string>
#include <vector>

#include "qx/database/pg.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/logic_id_seeds.hpp"
#include "qx/tower/errors.hpp"
#include "startup.hpp"

namespace qx::server {

namespace {

using objects::LogicIdsError;
using tower::ConnectionError;

constexpr std::string_view undefined_column = "42703";

// The newest stored identifier of the kind in one table, if any.
boost::asio::awaitable<std::expected<std::optional<std::string>, LogicIdsError>>
newest_id(database::PgConnection& conn, std::string_view key, std::string_view table) {
  auto rows = co_await queries::run_text(conn, queries::newest_logic_id(key, table));
  // The statement names no column but the identifier: an undefined column is the table's missing id.
  if (!rows && rows.error().sqlstate == undefined_column)
    co_return std::unexpected(LogicIdsError::unknown_id_column(key));
  if (!rows)
    co_return std::unexpected(LogicIdsError::could_not_find_last_id(key, std::move(rows).error()));
  if (rows->rows() == 0 || rows->is_null(0, 0))
    co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(rows->value(0, 0)));
}

// Reads the kind's newest identifier from each of its tables and seeds its generator with the newest
// of them.
template <class IdType>
boost::asio::awaitable<Result<void>> seed_generator(database::PgConnection& conn,
                                                    std::span<const std::string_view> tables) {
  std::vector<std::string> found;
  for (std::string_view table : tables) {
    QX_CO_TRY(auto newest, co_await newest_id(conn, IdType::key, table));
    if (newest)
      found.push_back(std::move(*newest));
  }
  const std::vector<std::string_view> texts(found.begin(), found.end());
  co_return IdType::init(IdType::newest_stored(texts));
}

// One kind of dated identifier: the seeding of its generator and the tables that hold its ids.
struct IdKind {
  boost::asio::awaitable<Result<void>> (*seed)(database::PgConnection&, std::span<const std::string_view>);
  std::span<const std::string_view> tables;
};

constexpr std::array<std::string_view, 1> executions{"executions"};
constexpr std::array<std::string_view, 1> transactions{"transactions"};
constexpr std::array<std::string_view, 2> function_versions{"functions", "function_patches"};
constexpr std::array<std::string_view, 1> physical_function_runs{"physical_function_runs"};
constexpr std::array<std::string_view, 1> physical_table_data_versions{"physical_table_data_versions"};
constexpr std::array<std::string_view, 1> logical_function_runs{"logical_function_runs"};
constexpr std::array<std::string_view, 1> logical_table_data_versions{"logical_table_data_versions"};
constexpr std::array<std::string_view, 1> workers{"workers"};

// Seeded in this order; the first failure ends the start.
constexpr std::array<IdKind, 8> id_kinds{{
    {seed_generator<objects::ExecutionId>, executions},
    {seed_generator<objects::TransactionId>, transactions},
    {seed_generator<objects::FunctionVersionId>, function_versions},
    {seed_generator<objects::PhysicalFunctionRunId>, physical_function_runs},
    {seed_generator<objects::PhysicalTableDataVersionId>, physical_table_data_versions},
    {seed_generator<objects::LogicalFunctionRunId>, logical_function_runs},
    {seed_generator<objects::LogicalTableDataVersionId>, logical_table_data_versions},
    {seed_generator<objects::WorkerId>, workers},
}};

} // namespace

boost::asio::awaitable<Result<void>> init_logic_ids(const database::ServingPool& pool) {
  auto tx = co_await database::begin_write(pool);
  if (!tx)
    co_return fail(
        ConnectionError::with_driver(ConnectionError::Variant::CannotBeginTransaction, std::move(tx).error()));
  auto& conn = tx->connection();
  if (auto r = co_await queries::run_text(conn, queries::bypass_row_security()); !r)
    co_return fail(
        ConnectionError::with_driver(ConnectionError::Variant::CannotBypassProjectScope, std::move(r).error()));

  for (const IdKind& kind : id_kinds)
    QX_CO_CHECK(co_await kind.seed(conn, kind.tables));

  if (auto r = co_await tx->commit(); !r)
    co_return fail(
        ConnectionError::with_driver(ConnectionError::Variant::CannotCommitTransaction, std::move(r).error()));
  co_return Result<void>{};
}

} // namespace qx::server
