#pragma once
// Strands for independent work. Coroutines that race operations (a wait against a deadline) must
// run on a strand; work that may run in parallel gets a strand of its own on the io_context itself,
// never one nested in the caller's strand, which would serialise it with the caller.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "qx/common/log_span.hpp"

namespace qx::common {

// The executor under any strands that wrap it (inside the same log span, if any).
inline boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor) {
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return base_executor(strand->get_inner_executor());
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  // Work inside a log span keeps its span on the executor beneath.
  if (auto* spanned = executor.target<SpanExecutor<boost::asio::any_io_executor>>())
    return SpanExecutor<boost::asio::any_io_executor>(base_executor(spanned->inner()), spanned->span());
  return executor;
}

// The event loop's own executor beneath a task's scope, its log span and any strands: for what
// outlives the task that made it (the watch on a pooled connection's socket), so that it keeps none
// of the task's state alive, never enters the task's span for work of another, and is copied without
// an allocation.
inline boost::asio::any_io_executor loop_executor(const boost::asio::any_io_executor& executor) {
  if (auto* scoped = executor.target<ScopedExecutor<boost::asio::io_context::executor_type>>())
    return scoped->inner();
  if (auto* spanned = executor.target<SpanExecutor<boost::asio::any_io_executor>>())
    return loop_executor(spanned->inner());
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return loop_executor(strand->get_inner_executor());
  if (auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return executor;
}

inline boost::asio::strand<boost::asio::any_io_executor> fresh_strand(const boost::asio::any_io_executor& executor) {
  return boost::asio::make_strand(base_executor(executor));
}

} // namespace qx::common
