#pragma once
// A savepoint of a tick's transaction around the work of one message or one run: when that work
// fails, what it wrote is undone and the transaction stays usable for the others. A savepoint that
// cannot be set, undone or released means the connection itself is gone; the tick then fails.

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::execution {

namespace asio = boost::asio;

asio::awaitable<Result<void>> set_savepoint(tower::ApiConnection& db, std::string_view name);
// Undoes everything since the savepoint was set; the savepoint stays set.
asio::awaitable<Result<void>> roll_back_to_savepoint(tower::ApiConnection& db, std::string_view name);
asio::awaitable<Result<void>> release_savepoint(tower::ApiConnection& db, std::string_view name);

// Runs the work inside a savepoint of its own: its outcome, after its writes were kept (success) or
// undone (failure). The outer failure is that of the savepoint itself.
template <class T>
asio::awaitable<Result<Result<T>>> contained(tower::ApiConnection& db, std::string_view name,
                                             asio::awaitable<Result<T>> work) {
  QX_CO_CHECK(co_await set_savepoint(db, name));
  Result<T> outcome = co_await std::move(work);
  if (!outcome) {
    QX_CO_CHECK(co_await roll_back_to_savepoint(db, name));
  }
  QX_CO_CHECK(co_await release_savepoint(db, name));
  co_return outcome;
}

} // namespace qx::execution
