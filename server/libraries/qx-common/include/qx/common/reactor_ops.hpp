#pragma once

// The completion of a reactor operation of our own (a wait or a read that the event loop performs
// when a socket signals): the handler and its work guard are moved out of the operation, the
// operation's memory goes first (the handler may own that memory), and the handler then runs with
// the results, unless the event loop is being destroyed (no owner), in which case it is only let go.

#include <memory>
#include <utility>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>

namespace qx::common {

template <class Ptr, class Handler, class Work, class... Results>
void complete_reactor_op(void* owner, Ptr& p, Handler& handler, Work& work, const Results&... results) {
  Work moved_work(std::move(work));
  auto bound = boost::asio::detail::bind_handler(std::move(handler), results...);
  p.h = std::addressof(bound.handler_);
  p.reset();
  if (owner != nullptr) {
    boost::asio::detail::fenced_block block(boost::asio::detail::fenced_block::half);
    moved_work.complete(bound, bound.handler_);
  }
}

} // namespace qx::common
