/*
 * Builds a JSON success answer whose status follows the responder kind.
 */
#include "qx/http/responses.hpp"

namespace qx::http {

Response json_success(Responder kind, std::string body) {
  return Response::json(success_status(kind), std::move(body));
}

} // namespace qx::http
