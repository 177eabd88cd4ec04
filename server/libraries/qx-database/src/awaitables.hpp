#pragma once
// Completion tokens shared by the driver and the pool.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qx::database {

// Awaits an operation and yields its error code with its results instead of throwing.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace qx::database
