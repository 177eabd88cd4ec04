#include <array>
#include <charconv>
#include <span>

#include <fmt/format.h>

#include "error_codes.hpp"
#include "qx/database/pg.hpp"
#include "qx/objects/id.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/queries/logic_id_seeds.hpp"
#include "qx/tower/errors.hpp"
#include "startup.hpp"

namespace qx::server {

namespace {

using objects::LogicIdsError;
using tower::ConnectionError;

constexpr std::string_view undefined_column = "42703";

template <class T> std::optional<T> read_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return std::nullopt;
  return value;
}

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

// Reads the kind's newest identifier from its tables and seeds its generator with it.
template <class IdType>
boost::asio::awaitable<Result<void>> seed_generator(database::PgConnection& conn,
                                                    std::span<const std::string_view> tables) {
  constexpr std::string_view key = IdType::key;
  std::optional<std::string> newest;
  for (std::string_view table : tables) {
    QX_CO_TRY(auto found, co_await newest_id(conn, key, table));
    if (found)
      newest = newest ? std::string(newer_stored_id(*newest, *found)) : std::move(*found);
  }
  std::optional<IdType> last;
  if (newest) {
    auto seed = seed_of_stored_id(key, *newest);
    if (!seed)
      co_return fail(LogicIdsError::could_not_find_last_id(
          key, QxError::from_located_error(InlineError::at(
                   ApiError::InternalError, fmt::format("'{}' is not an identifier of this kind", *newest),
                   codes::stored_id_not_of_its_kind))));
    // The generator takes its seed as an identifier: the stored date with the counter as read. A
    // stored date that is no calendar day cannot be held as one; the generator then starts as for
    // an empty table.
    if (seed->date) {
      auto parsed = IdType::parse(fmt::format("{}{}-{}", key, newest->substr(key.size(), 8), seed->counter));
      if (parsed)
        last = std::move(*parsed);
    }
  }
  co_return IdType::init(last);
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

std::optional<IdSeed> seed_of_stored_id(std::string_view key, std::string_view text) {
  if (text.size() == objects::Id::text_length && objects::parse_id_base32hex(text))
    return IdSeed{};
  const std::size_t k = key.size();
  if (!text.starts_with(key) || text.size() < k + 9)
    return std::nullopt;
  IdSeed seed;
  auto year = read_number<int>(text.substr(k, 4));
  auto month = read_number<unsigned>(text.substr(k + 4, 2));
  auto day = read_number<unsigned>(text.substr(k + 6, 2));
  if (year && month && day) {
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month), std::chrono::day(*day)};
    if (date.ok())
      seed.date = std::chrono::sys_days(date);
  }
  seed.counter = read_number<std::uint64_t>(text.substr(k + 9)).value_or(0);
  return seed;
}

std::string_view newer_stored_id(std::string_view a, std::string_view b) {
  // Dated texts of one kind compare by date, then by counter as a number: a counter written
  // without its zero padding ("-9" against "-12") must not win as text.
  auto dated = [](std::string_view text) -> std::optional<std::pair<std::string_view, std::string_view>> {
    std::size_t k = 0;
    while (k < text.size() && text[k] >= 'a' && text[k] <= 'z')
      ++k;
    if (k == 0 || !objects::matches_logic_id_seed(text.substr(0, k), text))
      return std::nullopt;
    std::string_view counter = text.substr(k + 9);
    while (counter.size() > 1 && counter.front() == '0')
      counter.remove_prefix(1);
    return std::pair(text.substr(0, k + 8), counter);
  };
  auto da = dated(a);
  auto db = dated(b);
  if (da && db && da->first.substr(0, da->first.size() - 8) == db->first.substr(0, db->first.size() - 8)) {
    if (da->first != db->first)
      return db->first > da->first ? b : a;
    if (da->second.size() != db->second.size())
      return db->second.size() > da->second.size() ? b : a;
    return db->second > da->second ? b : a;
  }
  return b > a ? b : a;
}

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
