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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty())
    return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// application/json, or application/<anything>+json; parameters do not matter.
bool is_json_content_type(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c >= 127)
      return false;
  std::string_view essence = trim(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos)
    return false;
  std::string type = ascii_lower(essence.substr(0, slash));
  std::string subtype = ascii_lower(essence.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype))
    return false;
  return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

} // namespace

void detail::trace_json_request(const std::function<std::string()>& form) {
  spdlog::logger& log = extractor_log();
  if (log.should_log(spdlog::level::trace))
    log.trace("JSON request:\n {} \n", common::log_values(form()));
}

std::expected<objects::ProjectId, Response> project_id_extract(const Request& request) {
  if (const auto* id = request.extensions.get<objects::ProjectId>())
    return *id;
  return std::unexpected(error_response(ProjectError::missing_project_segment()));
}

boost::asio::awaitable<std::expected<std::string, Response>> body_extract(const Request& request, std::size_t limit) {
  auto body = co_await request.body.read_all(limit);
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
  return detail;
}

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
  auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type))
    co_return std::unexpected(JsonRejection{JsonRejection::Kind::MissingContentType, {}});
  auto body = co_await request.body.read_all(json_body_limit);
  if (!body && body.error().too_long)
    co_return std::unexpected(JsonRejection{JsonRejection::Kind::BufferLimit, "length limit exceeded"});
  if (!body)
    co_return std::unexpected(
        JsonRejection{JsonRejection::Kind::Buffer, std::move(body.error().message), body.error().abandoned});
  co_return std::move(*body);
}

Response json_rejection_to_error_status(JsonError error) {
  // A body its own client gave up is nothing to act on: a client can do that as often as it likes.
  const bool abandoned = error.rejection.abandoned;
  QxError qx(std::move(error));
  spdlog::logger& log = extractor_log();
  if (!abandoned)
    log.error("Response error: {}", common::log_values(qx.debug(true)));
  else if (log.should_log(spdlog::level::debug))
    log.debug("Response error: {}", common::log_values(qx.debug(true)));
  return error_response(std::move(qx));
}

} // namespace qx::apiserver
