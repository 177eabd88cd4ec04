/*
 * Gives qx::schema::ids its own function for the renderer's identifier quoting.
 */
#include "qx/schema/query_ids.hpp"

#include "qx/schema/render.hpp"

namespace qx::schema::ids {

std::string quoted(std::string_view name) { return quote(name); }

} // namespace qx::schema::ids
