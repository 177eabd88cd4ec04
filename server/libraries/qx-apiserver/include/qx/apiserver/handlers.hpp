#pragma once
// Route handlers that answer with their service's envelope. Each takes its inputs from the request in
// a fixed order (the caller's context, the resolved project, the path, the query, the body), calls its
// service once and answers through its responder kind; the first input that cannot be taken is the
// answer.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "qx/apiserver/api_context.hpp"
#include "qx/apiserver/error_status.hpp"
#include "qx/apiserver/extractors.hpp"
#include "qx/apiserver/http.hpp"
#include "qx/apiserver/responses.hpp"
#include "qx/objects/dxo/codec.hpp"

namespace qx::apiserver {

// Runs the service once: its CtxResponse in the responder kind's status, or its error's answer.
template <class Service>
boost::asio::awaitable<Response> call_service(const Service& service, typename Service::Request request,
                                              Responder kind) {
  auto outcome = co_await service.call(std::move(request));
  if (!outcome)
    co_return error_response(std::move(outcome).error());
  co_return json_success(kind, objects::dxo::to_json_text(*outcome));
}

// GET /projects/{project}/collections/{collection}/tables/{table}/schema
Handler schema_79(ApiServerContext context);
// POST /projects/{project}/collections/{collection}/function-bundle-upload
Handler upload_33(ApiServerContext context);
// POST /projects/{project}/collections/{collection}/functions/{function}/enable
Handler enable_30(ApiServerContext context);
// GET /projects/{project}/collections/{collection}/connection
Handler get_collection_connection_12(ApiServerContext context);
// GET /projects/{project}/collections/{collection}
Handler get_collection_7(ApiServerContext context);
// GET /runtime-info
Handler info_68(ApiServerContext context);
// GET /status
Handler status_67(ApiServerContext context);
// GET /auth/info
Handler user_info_2(ApiServerContext context);

} // namespace qx::apiserver
