#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "qx/common/log_span.hpp"
#include "qx/common/log_value.hpp"
#include "qx/common/logging.hpp"
#include "qx/http/error_status.hpp"
#include "qx/http/layers.hpp"

namespace qx::http {

namespace asio = boost::asio;

namespace {
spdlog::logger& trace_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::layers::tracing");
  return logger;
}

// Appends the quoted diagnostic form of a header value.
void append_quoted(std::string& out, std::optional<std::string_view> value) {
  const std::string text = common::log_value(value.value_or("unknown"));
  out += '"';
  // The runs between quotes and backslashes are appended whole: this runs twice for every request.
  std::string_view rest = text;
  while (true) {
    const std::size_t at = std::min(rest.find('"'), rest.find('\\'));
    if (at == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, at);
    out += '\\';
    out += rest[at];
    rest.remove_prefix(at + 1);
  }
  out += '"';
}

std::int64_t micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// Appends a new time-ordered (version 7) UUID in its hyphenated text form: the request's id.
void append_uuid_v7(std::string& out) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t r1 = random();
  std::uint64_t r2 = random();
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i)
    b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  b[6] = static_cast<std::uint8_t>(0x70 | (r1 & 0x0f));
  b[7] = static_cast<std::uint8_t>(r1 >> 8);
  b[8] = static_cast<std::uint8_t>(0x80 | ((r1 >> 16) & 0x3f));
  for (int i = 9; i < 16; ++i)
    b[i] = static_cast<std::uint8_t>(r2 >> (8 * (i - 9)));
  // Formatted by hand, into the caller's text: this runs for every request.
  constexpr std::string_view digits = "0123456789abcdef";
  std::size_t at = out.size();
  out.resize(at + 36, '-');
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      ++at;
    out[at++] = digits[b[i] >> 4];
    out[at++] = digits[b[i] & 0x0f];
  }
}

// The inner chain inside the request's span: every event written while the request is handled
// carries it. Once the request is answered, a caller whose credential was never accepted is one
// whose records are limited.
asio::awaitable<Response> traced_request(const Handler& inner, Request& request, common::LogCaller& caller) {
  spdlog::logger& log = trace_log();
  auto start = std::chrono::steady_clock::now();
  log.debug("started processing request");
  Response response;
  try {
    response = co_await inner(request);
  } catch (const boost::system::system_error& e) {
    caller.finish();
    // Cancelled work (the client left, the time-out passed) produced nothing and failed nothing.
    if (e.code() != boost::asio::error::operation_aborted)
      log.error("response failed classification={} latency={} us", e.what(), micros_since(start));
    throw;
  } catch (const std::exception& e) {
    caller.finish();
    log.error("response failed classification={} latency={} us", e.what(), micros_since(start));
    throw;
  }
  caller.finish();
  log.debug("finished processing request latency={} us status={}", micros_since(start), response.status);
  if (response.status >= 500 && response.status <= 599) {
    std::string_view phrase = reason_phrase(response.status);
    log.error("response failed classification=Status code: {}{}{} latency={} us", response.status,
              phrase.empty() ? "" : " ", phrase, micros_since(start));
  }
  co_return response;
}

// The request's span, `request{id=… method=… uri=… version=… host=… user_agent=…}`.
common::LogSpanPtr request_span(const Request& request, std::shared_ptr<common::LogCaller> caller) {
  // Built by appending: this runs for every request.
  const std::string_view method =
      request.method == Method::Other ? std::string_view(request.method_text) : method_name(request.method);
  std::string text;
  text.reserve(160 + request.target.size());
  text += "request{id=";
  append_uuid_v7(text);
  text += " method=";
  text += method;
  text += " uri=";
  text += common::log_value(request.target);
  text += " version=";
  text += version_name(request.version);
  text += " host=";
  append_quoted(text, request.headers.get("host"));
  text += " user_agent=";
  append_quoted(text, request.headers.get("user-agent"));
  text += '}';
  return common::LogSpan::root_text(std::move(text), std::move(caller));
}
} // namespace

Layer trace_layer() {
  return [](Handler inner) -> Handler {
    // Not a coroutine itself: the handling is awaited inside the span, or without one.
    return [inner = std::move(inner)](Request& request) -> asio::awaitable<Response> {
      // The span carries the request's caller, whose records are limited until it is authenticated.
      // It is an info-level one: below that level no event would show its text, and it has none.
      auto caller = std::make_shared<common::LogCaller>(request.headers.contains("authorization"));
      common::LogCaller& request_caller = *caller;
      common::LogSpanPtr span = trace_log().should_log(spdlog::level::info)
                                    ? request_span(request, std::move(caller))
                                    : common::LogSpan::root_text({}, std::move(caller));
      return common::in_log_span(std::move(span), traced_request(inner, request, request_caller));
    };
  };
}

} // namespace qx::http
