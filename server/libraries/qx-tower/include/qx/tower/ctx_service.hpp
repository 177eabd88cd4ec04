#pragma once
// What every service answers: its data inside the success envelope, beside the messages its steps
// reported to the caller.

#include <variant>

#include "qx/records/envelope.hpp"

namespace qx::tower {

using records::CtxResponse;
using records::Message;
using records::ReqCtx;

// The request or the data of services that take or answer nothing.
using Unit = std::monostate;

} // namespace qx::tower
