/*
 * Builds the text keys under which catalog writers wait for one another, and takes a set of them
 * on a connection. A writer takes its turns first, then reads its rows again and stamps its
 * changes with the time from timed_now.
 */
#include "qx/functions/catalog_turns.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "qx/objects/clock.hpp"

namespace qx::functions {

namespace asio = boost::asio;

std::string function_turn(const objects::FunctionId& function) {
  return fmt::format("catalog:function:{}", function.to_text());
}

std::string function_name_turn(const objects::CollectionId& collection, std::string_view name) {
  return fmt::format("catalog:function_name:{}:{}", collection.to_text(), name);
}

std::string table_name_turn(const objects::CollectionId& collection, std::string_view name) {
  return fmt::format("catalog:table_name:{}:{}", collection.to_text(), name);
}

std::string table_turn(const objects::TableId& table) { return fmt::format("catalog:table:{}", table.to_text()); }

asio::awaitable<Result<void>> take_turns(queries::CatalogConnection& db, std::vector<std::string> keys,
                                         std::string_view entity) {
  // Sorted keys give each caller the same order, so two writers sharing keys cannot each hold one
  // the other waits for. Sorting also brings duplicates together for unique: {b, a, b} becomes {a,
  // b}.
  std::ranges::sort(keys);
  const auto repeated = std::ranges::unique(keys);
  keys.erase(repeated.begin(), repeated.end());
  for (const std::string& key : keys)
    QX_CO_CHECK(co_await queries::take_catalog_turn(db, key, entity));
  co_return Result<void>{};
}

records::RequestContext timed_now(records::RequestContext context) {
  // Called once the turn is held, this replaces the arrival time, which may be earlier than the
  // change of a writer that went first.
  context.time = objects::unique_utc_now();
  return context;
}

} // namespace qx::functions
