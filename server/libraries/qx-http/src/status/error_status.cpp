/*
 * Turns a QxError into an HTTP answer with a JSON body. from_qx_error logs the error, maps its
 * kind to a status and a short word, and decides how much of the message the client sees.
 * into_response then joins the status with the text from to_json.
 */
#include "qx/http/error_status.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "qx/common/log_value.hpp"
#include "qx/common/logging.hpp"
#include "qx/objects/utf8.hpp"

namespace qx::http {

namespace {
// The logger is looked up once, on first use; later calls reuse the reference.
spdlog::logger& status_log() {
  static spdlog::logger& logger = common::log_target("qy_apiserver::status::qx_error_status");
  return logger;
}
} // namespace

// The views point at string literals and stay valid. An unlisted status gives an empty view, which
// api_error_word takes as the sign to fall back to "error".
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
  case 100: return "Continue";
  case 101: return "Switching Protocols";
  case 102: return "Processing";
  case 200: return "OK";
  case 201: return "Created";
  case 202: return "Accepted";
  case 203: return "Non Authoritative Information";
  case 204: return "No Content";
  case 205: return "Reset Content";
  case 206: return "Partial Content";
  case 207: return "Multi-Status";
  case 208: return "Already Reported";
  case 226: return "IM Used";
  case 300: return "Multiple Choices";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 304: return "Not Modified";
  case 305: return "Use Proxy";
  case 307: return "Temporary Redirect";
  case 308: return "Permanent Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 402: return "Payment Required";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 406: return "Not Acceptable";
  case 407: return "Proxy Authentication Required";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 410: return "Gone";
  case 411: return "Length Required";
  case 412: return "Precondition Failed";
  case 413: return "Payload Too Large";
  case 414: return "URI Too Long";
  case 415: return "Unsupported Media Type";
  case 416: return "Range Not Satisfiable";
  case 417: return "Expectation Failed";
  case 418: return "I'm a teapot";
  case 421: return "Misdirected Request";
  case 422: return "Unprocessable Entity";
  case 423: return "Locked";
  case 424: return "Failed Dependency";
  case 426: return "Upgrade Required";
  case 428: return "Precondition Required";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 451: return "Unavailable For Legal Reasons";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 505: return "HTTP Version Not Supported";
  case 506: return "Variant Also Negotiates";
  case 507: return "Insufficient Storage";
  case 508: return "Loop Detected";
  case 510: return "Not Extended";
  case 511: return "Network Authentication Required";
  default: return {};
  }
}

// NotAllowed is answered 400, not 405. An Any kind brings its own status, kept only when it has
// three digits: 404 stays 404, while 42 or 1000 becomes 500.
std::uint16_t api_error_status(ApiError kind) {
  using K = ApiError::Kind;
  switch (kind.kind()) {
  case K::InputError: return 400;
  case K::NotFound: return 404;
  case K::NotAllowed: return 400;
  case K::Forbidden: return 403;
  case K::NotAuthorized: return 401;
  case K::InternalError: return 500;
  case K::NotImplemented: return 501;
  case K::Unexpected: return 500;
  case K::Any: {
    std::uint16_t n = kind.any_status();
    return n >= 100 && n <= 999 ? n : 500;
  }
  }
  // Reached only for a value outside the cases above.
  return 500;
}

std::string api_error_word(ApiError kind) {
  using K = ApiError::Kind;
  switch (kind.kind()) {
  case K::InputError: return "invalid_request";
  case K::NotFound: return "not_found";
  case K::NotAllowed: return "not_allowed";
  case K::Forbidden: return "forbidden";
  case K::NotAuthorized: return "unauthorized";
  case K::InternalError: return "internal_error";
  case K::NotImplemented: return "not_implemented";
  case K::Unexpected: return "unexpected";
  case K::Any: {
    std::uint16_t n = kind.any_status();
    // An out-of-range status gets no phrase and so the word "error", in step with the 500 from
    // api_error_status. A status in range but without a phrase, such as 299, keeps its number and
    // also gets "error".
    std::string_view phrase = n >= 100 && n <= 999 ? reason_phrase(n) : std::string_view{};
    if (phrase.empty())
      return "error";
    std::string word;
    // Only spaces and ASCII capitals change: 404 gives "not_found", 207 "multi-status" and 418
    // "i'm_a_teapot".
    for (char c : phrase)
      word += c == ' ' ? '_' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return word;
  }
  }
  return "error";
}

ErrorStatus ErrorStatus::from_qx_error(QxError error) {
  ApiError kind = error.api_error();
  // This flag steers both the log and the answer. For a server error the debug text goes to the
  // error log and the client gets a fixed sentence, though still the error's code. For other
  // errors the client gets the message itself, and the log has it at debug level only.
  const bool server_side = api_error_is_server_error(kind);
  // The text is passed as an argument to "{}", so braces in it are not read as format fields. The
  // should_log test saves building the display text when debug logging is off.
  if (server_side)
    status_log().error("{}", common::log_values(error.debug(true)));
  else if (status_log().should_log(spdlog::level::debug))
    status_log().debug("{}", common::log_value(error.display()));
  std::string description = server_side ? std::string("An internal error occurred") : error.message();
  return ErrorStatus(
      api_error_status(kind),
      ErrorResponse{.code = error.code(), .error = api_error_word(kind), .error_description = std::move(description)});
}

std::string ErrorStatus::to_json() const {
  // Messages may quote what a client sent; JSON carries it as text only.
  boost::json::object o;
  o["code"] = objects::to_valid_utf8(body_.code);
  // The two optional fields differ when absent: "error" is written as null, while
  // "error_description" is left out.
  if (body_.error)
    o["error"] = *body_.error;
  else
    o["error"] = nullptr;
  if (body_.error_description)
    o["error_description"] = objects::to_valid_utf8(*body_.error_description);
  return boost::json::serialize(o);
}

// Callable only on an expiring object, such as the direct result of from_qx_error or one passed
// through std::move.
Response ErrorStatus::into_response() && { return Response::json(status_, to_json()); }

} // namespace qx::http
