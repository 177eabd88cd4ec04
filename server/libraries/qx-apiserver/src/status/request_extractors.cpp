/*
 * Builds plain-text rejections and fetches the RequestContext that earlier handling must have
 * stored in the request's extensions. Body and context extractors both answer through rejection,
 * so its trace log sees their refusals in one form.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "qx/apiserver/extractors.hpp"
#include "qx/common/log_value.hpp"
#include "qx/common/logging.hpp"

namespace qx::apiserver {

namespace {
spdlog::logger& rejection_log() {
  static spdlog::logger& logger = common::log_target("qx_apiserver::rejection");
  return logger;
}
} // namespace

Response rejection(std::uint16_t status, std::string text, std::string_view kind) {
  // Logging comes first because the text is moved into the response afterwards. The kind goes only
  // to the log, not to the client.
  if (rejection_log().should_log(spdlog::level::trace))
    rejection_log().trace("rejecting request status={} body_text={:?} rejection_type={}", status,
                          common::log_value(text), kind);
  return Response::text(status, std::move(text));
}

// An absent context gives a 500 and not a 4xx, since the client has no part in setting it.
std::expected<records::RequestContext, Response> request_context_extract(const Request& request) {
  if (const auto* ctx = request.extensions.get<records::RequestContext>())
    return *ctx;
  return std::unexpected(rejection(500,
                                   "Missing request extension: Extension of type "
                                   "`qx::records::RequestContext` was not found. Perhaps you forgot to add it?",
                                   "MissingExtension"));
}

} // namespace qx::apiserver
