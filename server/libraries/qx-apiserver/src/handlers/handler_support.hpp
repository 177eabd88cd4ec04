#pragma once
// The area handler files declare their routes with the route binder.
#include "qx/apiserver/route_binder.hpp"

namespace qx::apiserver::handlers {
// What a handler of its own reads and answers, declared in its route's line.
namespace io = openapi::io;
} // namespace qx::apiserver::handlers
