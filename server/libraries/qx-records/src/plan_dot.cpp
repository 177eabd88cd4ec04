/*
 * Writes the node and edge lines of a Graphviz DOT graph.
 */
#include "qx/records/plan_dot.hpp"

#include <fmt/format.h>

namespace qx::objects {

std::string plan_dot_escape_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // In DOT, \l ends a line and aligns it left. Quotes and backslashes are escaped so that they
      // neither close the label nor start an escape.
      out += "\\l";
    } else {
      out += c;
    }
  }
  return out;
}

std::string plan_dot_node_line(GraphIndex index, std::string_view label, std::string_view attributes) {
  // Only the label is escaped; attributes are inserted as given.
  return fmt::format("    {} [ label = \"{}\" {}]\n", index, plan_dot_escape_label(label), attributes);
}

std::string plan_dot_edge_line(GraphIndex source, GraphIndex target, std::string_view attributes) {
  return fmt::format("    {} -> {} [ {}]\n", source, target, attributes);
}

} // namespace qx::objects
