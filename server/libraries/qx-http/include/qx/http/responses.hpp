#pragma once
// Successful answers: compact JSON with the content type "application/json" and the status of the
// route's responder kind; an error result answers through ErrorStatus.

#include <cstdint>
#include <string>

#include <boost/json/fwd.hpp>

#include "qx/error.hpp"
#include "qx/http/error_status.hpp"
#include "qx/http/http.hpp"

namespace qx::http {

// RawStatus answers the payload alone; the others the payload inside the response envelope.
enum class Responder : std::uint8_t { Raw, Get, List, Create, Update, Delete };

// 201 for Create, 200 for the others.
constexpr std::uint16_t success_status(Responder kind) { return kind == Responder::Create ? 201 : 200; }

// The answer of an already serialised JSON body.
Response json_success(Responder kind, std::string body);

} // namespace qx::http
