/*
 * Pulls the project id and the body out of a request, and turns each failure into a response or a
 * typed rejection. For JSON, json_body yields either the raw text or a JsonRejection; wrapped in a
 * JsonError, that goes through json_rejection_to_error_status, which logs it and builds the
 * response. The logger is looked up once, on first use, and shared by the functions here.
 */
#include "qx/apiserver/extractors.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/apiserver/route_layers.hpp"
#include "qx/common/log_value.hpp"
#include "qx/common/logging.hpp"
#include "qx/http/error_status.hpp"

namespace qx::apiserver {

namespace {

spdlog::logger& extractor_log() {
  static spdlog::logger& logger = common::log_target("qy_apiserver::status::extractors");
  return logger;
}

} // namespace

// Takes a callable instead of a string so that the text is built only when trace logging is on;
// with it off, form is never called.
void detail::trace_json_request(const std::function<std::string()>& form) {
  spdlog::logger& log = extractor_log();
  if (log.should_log(spdlog::level::trace))
    log.trace("JSON request:\n {} \n", common::log_values(form()));
}

// Relies on an earlier step having stored the ProjectId in the request's extensions. The id is
// returned as a copy; when it is absent the caller gets a ready error response to send back.
std::expected<objects::ProjectId, Response> project_id_extract(const Request& request) {
  if (const auto* id = request.extensions.get<objects::ProjectId>())
    return *id;
  return std::unexpected(error_response(ProjectError::missing_project_segment()));
}

boost::asio::awaitable<std::expected<std::string, Response>> body_extract(const Request& request, std::size_t limit) {
  auto body = co_await request.body.read_all(limit);
  // The length case must be tested before the general one: both are errors of the same read, and
  // only too_long separates a 413 from a 400.
  if (!body && body.error().too_long)
    co_return std::unexpected(
        rejection(413, "Failed to buffer the request body: length limit exceeded", "BytesRejection"));
  if (!body)
    co_return std::unexpected(
        rejection(400, "Failed to buffer the request body: " + body.error().message, "BytesRejection"));
  co_return std::move(*body);
}

std::string JsonRejection::text() const {
  switch (kind) {
  case Kind::MissingContentType: return "Expected request with `Content-Type: application/json`";
  case Kind::BufferLimit: return "Failed to buffer the request body: length limit exceeded";
  case Kind::Buffer: return "Failed to buffer the request body: " + detail;
  case Kind::Syntax: return "Failed to parse the request body as JSON: " + detail;
  case Kind::Data: return "Failed to deserialize the JSON body into the target type: " + detail;
  }
  // Reached only if kind matches none of the cases above.
  return detail;
}

// Both buffer kinds print as "BytesRejection", so only the quoted text tells them apart. The {:?}
// format quotes and escapes that text, which keeps a line break in the detail from splitting the
// output.
std::string JsonError::debug() const {
  std::string_view kind;
  switch (rejection.kind) {
  case JsonRejection::Kind::MissingContentType: kind = "MissingJsonContentType"; break;
  case JsonRejection::Kind::BufferLimit:
  case JsonRejection::Kind::Buffer: kind = "BytesRejection"; break;
  case JsonRejection::Kind::Syntax: kind = "JsonSyntaxError"; break;
  case JsonRejection::Kind::Data: kind = "JsonDataError"; break;
  }
  return fmt::format("JsonError(\n        {}(\n            {:?},\n        ),\n    )", kind, rejection.text());
}

boost::asio::awaitable<std::expected<std::string, JsonRejection>> json_body(const Request& request) {
  // The header is checked before the body is read, so a request with a missing or different
  // content type is refused without buffering anything.
  auto content_type = request.headers.get("content-type");
  if (!content_type || !objects::dxo::is_json_content_type(*content_type))
    co_return std::unexpected(JsonRejection{JsonRejection::Kind::MissingContentType, {}});
  auto body = co_await request.body.read_all(json_body_limit);
  if (!body && body.error().too_long)
    co_return std::unexpected(JsonRejection{JsonRejection::Kind::BufferLimit, "length limit exceeded"});
  // The abandoned flag is carried along with the message because json_rejection_to_error_status
  // picks the log level by it.
  if (!body)
    co_return std::unexpected(
        JsonRejection{JsonRejection::Kind::Buffer, std::move(body.error().message), body.error().abandoned});
  co_return std::move(*body);
}

Response json_rejection_to_error_status(JsonError error) {
  // A body its own client gave up is nothing to act on: a client can do that as often as it likes.
  const bool abandoned = error.rejection.abandoned;
  // This moves error away, which is why the abandoned flag has to be copied out before it.
  QxError qx(std::move(error));
  spdlog::logger& log = extractor_log();
  if (!abandoned)
    log.error("Response error: {}", common::log_values(qx.debug(true)));
  else if (log.should_log(spdlog::level::debug))
    log.debug("Response error: {}", common::log_values(qx.debug(true)));
  return error_response(std::move(qx));
}

} // namespace qx::apiserver
