#pragma once
// The DOT text of an execution plan's graph: one line per node, labelled "collection/name" and
// drawn as a circle (function) or a box (table), then one line per edge, a dependency labelled with
// its versions expression.

#include <string>
#include <string_view>
#include <variant>

#include "qx/records/catalog_graph.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::objects {

// The bracket attributes of a node line.
template <class F, class T> std::string_view plan_dot_node_attributes(const GraphNode<F, T>& node) {
  return node.index() == 0 ? std::string_view("shape=circle") : std::string_view("shape=box");
}

// The bracket attributes of an edge line: label="<versions>" for a dependency, written as they are
// (versions texts hold no quotes), and nothing for an output or a trigger.
template <class V, class VersionsText>
std::string plan_dot_edge_attributes(const GraphEdge<V>& edge, VersionsText versions_text) {
  if (const auto* dependency = std::get_if<DependencyEdge<V>>(&edge))
    return "label=\"" + versions_text(dependency->versions) + "\"";
  return {};
}

// A label between double quotes: a quote or a backslash gets a backslash before it, a line feed
// becomes "\l".
std::string plan_dot_escape_label(std::string_view text);

// "    <index> [ label = \"<label>\" <attributes>]\n"
std::string plan_dot_node_line(GraphIndex index, std::string_view label, std::string_view attributes);
// "    <source> -> <target> [ <attributes>]\n"
std::string plan_dot_edge_line(GraphIndex source, GraphIndex target, std::string_view attributes);

// The whole text, nodes then edges in index order; `versions_text` turns an edge's versions value
// into the text of its dependency label.
template <class V, class VersionsText>
std::string plan_dot_text(const QxGraph<FunctionNode, TableNode, V>& g, VersionsText versions_text) {
  std::string out = "digraph {\n";
  for (GraphIndex i = 0; i < g.node_count(); ++i) {
    const auto& node = g.node(i);
    std::string label;
    if (const auto* f = std::get_if<FunctionNode>(&node))
      label = std::string(f->collection.str()) + "/" + std::string(f->name.str());
    else {
      const auto& t = std::get<TableNode>(node);
      label = std::string(t.collection.str()) + "/" + std::string(t.name.str());
    }
    out += plan_dot_node_line(i, label, plan_dot_node_attributes(node));
  }
  for (const auto& e : g.edges())
    out += plan_dot_edge_line(e.source, e.target, plan_dot_edge_attributes(e.value, versions_text));
  out += "}\n";
  return out;
}

} // namespace qx::objects
