#pragma once
// The area handler files declare their routes with the route binder.
#include "qx/apiserver/route_binder.hpp"
