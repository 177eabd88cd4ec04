#pragma once
// The terms of the HTTP server (qx-http) that the route table, the binder, the layers and the handlers
// are written in: the request and its answer, handlers, layers, the router and the error answers.

#include "qx/http/error_status.hpp"
#include "qx/http/http.hpp"
#include "qx/http/responses.hpp"
#include "qx/http/router.hpp"

namespace qx::apiserver {

using http::error_response;
using http::ErrorStatus;
using http::Handler;
using http::Headers;
using http::json_success;
using http::Layer;
using http::Method;
using http::method_name;
using http::Request;
using http::Responder;
using http::Response;
using http::RoutedOperation;
using http::Router;
using http::success_status;

} // namespace qx::apiserver
