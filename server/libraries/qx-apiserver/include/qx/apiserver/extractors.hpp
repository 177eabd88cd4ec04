#pragma once
// Inputs that handlers take from a request before calling a service: the project resolved by the
// project layer, and a JSON body. A failure is the answer the handler returns at once.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qx/apiserver/transport.hpp"
#include "qx/error.hpp"
#include "qx/objects/dxo/debug_form.hpp"
#include "qx/objects/dxo/query.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/envelope.hpp"

namespace qx::records {
struct ResponseMessagePayload;
struct SimplePermissionGrant;
} // namespace qx::records

namespace qx::apiserver {

// The project id that the project layer stored in the request, or the 404 answer
// "ProjectError::1001" when the route has no such layer.
std::expected<objects::ProjectId, Response> project_id_extract(const Request& request);

// A request refused before its handler's service was called, in plain text; logged at trace level as
// "rejecting request" with the status, the text and the kind of rejection.
Response rejection(std::uint16_t status, std::string text, std::string_view kind);

// The caller's context that the bearer-token or internal-token layer stored, or 500 naming the
// missing type when the route has neither layer.
std::expected<records::RequestContext, Response> request_context_extract(const Request& request);

// A path record from the route's parameters, or 400.
template <class T> std::expected<T, Response> path_extract(const Request& request) {
  if (const auto& refusal = request.params.refusal())
    return std::unexpected(rejection(400, *refusal, "FailedToDeserializePathParams"));
  std::vector<std::pair<std::string, std::string>> segments(request.params.begin(), request.params.end());
  auto value = objects::dxo::read_path<T>(segments);
  if (!value)
    return std::unexpected(rejection(400, "Invalid URL: " + value.error().message(), "FailedToDeserializePathParams"));
  return std::move(*value);
}

// The whole body, when it is at most `limit` bytes long; else the framework's refusal in plain text:
// 413 for a longer body, 400 for one that broke off.
boost::asio::awaitable<std::expected<std::string, Response>> body_extract(const Request& request, std::size_t limit);

// How a query record refuses a single-valued key given twice.
enum class RepeatedQueryKey : std::uint8_t { UnsupportedValue, DuplicateField };

// A query record from the whole query string (keys of other records are ignored), or 400.
template <class T>
std::expected<T, Response> query_extract(const Request& request,
                                         RepeatedQueryKey repeated = RepeatedQueryKey::UnsupportedValue) {
  auto value = objects::dxo::read_query<T>(request.query(), repeated == RepeatedQueryKey::DuplicateField);
  if (!value)
    return std::unexpected(rejection(400, "Failed to deserialize query string: " + value.error().message(),
                                     "FailedToDeserializeQueryString"));
  return std::move(*value);
}

// Why a JSON body was refused; its text is what the answer's description carries.
struct JsonRejection {
  enum class Kind : std::uint8_t { MissingContentType, BufferLimit, Buffer, Syntax, Data };
  Kind kind;
  std::string detail; // the cause or the parser's message
  // A body the client gave up before its end (reset, closed mid-body): no fault of the server's.
  bool abandoned = false;

  std::string text() const;
};

// A failure of a JSON reader: the body is not JSON (Syntax) or does not fit the record (Data). The
// message ends with " at line L column C".
struct JsonReadError {
  bool syntax;
  std::string message;
};

// The error of the JSON body extractor; code 0.
struct JsonError {
  static constexpr std::string_view type_name = "JsonError";
  JsonRejection rejection;

  std::uint16_t code() const { return 0; }
  std::string message() const { return "Error deserializing JSON request: " + rejection.text(); }
  std::string debug() const;
};

// The longest JSON body a route reads.
inline constexpr std::size_t json_body_limit = 2 * 1024 * 1024;

// The body of a JSON request, after the content-type check, read whole within the limit.
boost::asio::awaitable<std::expected<std::string, JsonRejection>> json_body(const Request& request);

namespace detail {
// Writes "JSON request:" and the record's diagnostic form at trace level; the form is made only
// when that level is on.
void trace_json_request(const std::function<std::string()>& form);
} // namespace detail

// Reads T with the reader from a body json_body took (or passes on its refusal). Not a coroutine, so
// that a record costs no coroutine of its own: handlers await json_body, then decode.
template <class T, class Read>
std::expected<T, JsonError> json_decode_with(std::expected<std::string, JsonRejection> body, const Read& read) {
  if (!body)
    return std::unexpected(JsonError{std::move(body).error()});
  auto value = read(*body);
  if (!value)
    return std::unexpected(
        JsonError{JsonRejection{value.error().syntax ? JsonRejection::Kind::Syntax : JsonRejection::Kind::Data,
                                std::move(value.error().message)}});
  detail::trace_json_request([&] { return objects::dxo::debug_form(*value); });
  return std::move(*value);
}

// Reads T with the reader: the content type and length checks, the body, then the reader.
template <class T>
boost::asio::awaitable<std::expected<T, JsonError>>
json_extract(const Request& request, std::function<std::expected<T, JsonReadError>(std::string_view)> read) {
  auto body = co_await json_body(request);
  co_return json_decode_with<T>(std::move(body), read);
}

// The JSON reader of a record for json_extract: the codec's failure as a syntax or data rejection.
template <class T> std::expected<T, JsonReadError> json_read(std::string_view body) {
  auto value = objects::dxo::from_json_text<T>(body);
  if (!value)
    return std::unexpected(JsonReadError{value.error().syntax, value.error().detail()});
  return std::move(*value);
}

// A record from a body json_body took, read by its JSON codec.
template <class T> std::expected<T, JsonError> json_decode(std::expected<std::string, JsonRejection> body) {
  return json_decode_with<T>(std::move(body), json_read<T>);
}

// The 400 answer of a refused body; logs it at error level (at debug level when the client gave the
// body up itself), then answers through ErrorStatus.
Response json_rejection_to_error_status(JsonError error);

// The worker's response message of the function-run and worker callbacks.
boost::asio::awaitable<std::expected<records::ResponseMessagePayload, JsonError>>
json_extract_response_message(const Request& request);
// The grant of the simple permission grant and revoke operations.
boost::asio::awaitable<std::expected<records::SimplePermissionGrant, JsonError>>
json_extract_simple_permission_grant(const Request& request);

} // namespace qx::apiserver
