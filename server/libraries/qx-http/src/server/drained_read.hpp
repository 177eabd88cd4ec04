#pragma once

// The first read of a request head on a plain keep-alive connection. A read through the socket tries
// the socket at once whenever the event loop has seen input since the last read that came back
// empty; after an answer that is nearly always so (the input was the request just answered), and the
// try finds nothing: a system call for each request. This read marks the socket drained when it got
// less than it asked for, as the event loop does after a read that found the end of the input, so the
// next read waits for the loop to see new input, with no try and without re-arming the socket's
// registration (a wait for readability re-arms it: another system call).
//
// That holds only while nothing reads the socket behind the loop's back and the loop runs on one
// thread: input that comes after the read then always reaches the loop as a new signal, and a
// connection's handlers run on its loop's one thread.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qx/common/reactor_ops.hpp"

namespace qx::http::detail {

namespace asio = boost::asio;

template <class Handler> class DrainedReadOp final : public asio::detail::reactor_op {
public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainedReadOp);

  DrainedReadOp(Handler& handler, const asio::any_io_executor& io_ex, int fd, asio::mutable_buffer into)
      : reactor_op(boost::system::error_code(), &DrainedReadOp::do_perform, &DrainedReadOp::do_complete),
        handler_(std::move(handler)), work_(handler_, io_ex), fd_(fd), into_(into) {}

  static status do_perform(reactor_op* base) {
    auto* op = static_cast<DrainedReadOp*>(base);
    for (;;) {
      const ssize_t n = ::recv(op->fd_, op->into_.data(), op->into_.size(), MSG_DONTWAIT);
      if (n >= 0) {
        op->bytes_transferred_ = static_cast<std::size_t>(n);
        // Less than asked for (the end of the input included): the socket held no more.
        return op->bytes_transferred_ < op->into_.size() ? done_and_exhausted : done;
      }
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return not_done;
      op->ec_ = boost::system::error_code(errno, boost::system::system_category());
      return done;
    }
  }

  static void do_complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<DrainedReadOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    common::complete_reactor_op(owner, p, op->handler_, op->work_, op->ec_, op->bytes_transferred_);
  }

private:
  Handler handler_;
  asio::detail::handler_work<Handler, asio::any_io_executor> work_;
  int fd_;
  asio::mutable_buffer into_;
};

// A wait for the socket to have input (or its end, or a failure), found by a look at the socket that
// reads nothing: the event loop performs it when it saw input since the last read that came back
// empty, else at the socket's next signal. A plain wait for readability re-arms the socket's
// registration with epoll instead, a system call each time; a socket drained by the last read needs
// no re-arming, as its next input always reaches the loop as a new signal.
class InputWaitOp : public asio::detail::reactor_op {
public:
  InputWaitOp(func_type complete, int fd)
      : reactor_op(boost::system::error_code(), &InputWaitOp::do_perform, complete), fd_(fd) {}

  static status do_perform(reactor_op* base) {
    auto* op = static_cast<InputWaitOp*>(base);
    for (;;) {
      char next;
      const ssize_t n = ::recv(op->fd_, &next, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n >= 0) {
        op->input_ = n > 0;
        return done;
      }
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return not_done;
      // Reported once: a reset read here is not seen by the next look.
      op->ec_ = boost::system::error_code(errno, boost::system::system_category());
      return done;
    }
  }

protected:
  bool input_ = false;

private:
  int fd_;
};

template <class Handler> class InputWaitOpOf final : public InputWaitOp {
public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(InputWaitOpOf);

  InputWaitOpOf(Handler& handler, const asio::any_io_executor& io_ex, int fd)
      : InputWaitOp(&InputWaitOpOf::do_complete, fd), handler_(std::move(handler)), work_(handler_, io_ex) {}

  static void do_complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<InputWaitOpOf*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    const std::size_t input = op->input_ ? 1 : 0;
    common::complete_reactor_op(owner, p, op->handler_, op->work_, op->ec_, input);
  }

private:
  Handler handler_;
  asio::detail::handler_work<Handler, asio::any_io_executor> work_;
};

// Takes a cancelled input wait off the reactor's queue.
class InputWaitCancellation {
public:
  InputWaitCancellation(asio::detail::reactor& reactor, asio::detail::reactor::per_descriptor_data& data, int fd)
      : reactor_(reactor), data_(data), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type &
           (asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total)))
      reactor_.cancel_ops_by_key(fd_, data_, asio::detail::reactor::read_op, this);
  }

private:
  asio::detail::reactor& reactor_;
  asio::detail::reactor::per_descriptor_data& data_;
  int fd_;
};

// The socket's registration with its event loop.
struct SocketRegistration : asio::ip::tcp::socket {
  static auto& of(asio::ip::tcp::socket& socket) { return (socket.*(&SocketRegistration::impl_)).get_implementation(); }
};

// Reads into `into` once the socket has input; completes with what it read (none: the client closed
// its side) or the failure. Cancelled, as any operation on the socket, by its cancel or close.
template <class Token>
auto async_read_drained(asio::ip::tcp::socket& socket, asio::mutable_buffer into, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, into](auto handler) {
        using Reactor = asio::detail::reactor;
        using Op = DrainedReadOp<decltype(handler)>;
        auto& impl = SocketRegistration::of(socket);
        Reactor& reactor = asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context));
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(handler, socket.get_executor(), impl.socket_, into);
        reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
        p.v = p.p = nullptr;
      },
      token);
}

// Completes once the socket has input (1), its end (0) or a failure (see InputWaitOp), nothing read.
// Cancelled by its cancellation slot, or as any operation on the socket by its cancel or close.
template <class Token> auto async_wait_input(asio::ip::tcp::socket& socket, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket](auto handler) {
        using Reactor = asio::detail::reactor;
        using Op = InputWaitOpOf<decltype(handler)>;
        auto& impl = SocketRegistration::of(socket);
        Reactor& reactor = asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context));
        auto slot = asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(handler, socket.get_executor(), impl.socket_);
        if (slot.is_connected())
          p.p->cancellation_key_ =
              &slot.template emplace<InputWaitCancellation>(reactor, impl.reactor_data_, impl.socket_);
        reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
        p.v = p.p = nullptr;
      },
      token);
}

} // namespace qx::http::detail
