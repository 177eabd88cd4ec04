// One logical table data version per output of a triggered function, each with its pending pointer.
#include "executions/execute/execute_steps.hpp"
#include "qx/records/conversions.hpp"
#include "qx/runs/error_codes.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qx::runs::execute_steps {

// The runs must be those built from the same plan, as each version is tied to the run that
// produces it. Versions come out in the order of the triggered functions, and within one function
// in the order of its out edges.
Result<std::vector<records::LogicalTableDataVersionDB>>
build_logical_table_data_versions(const ExecutionPlan& plan, const TransactionMap& map,
                                  const records::ExecutionDB& execution,
                                  const std::vector<records::LogicalFunctionRunDB>& runs) {
  // Points into the caller's runs, which stay unchanged while this function works.
  const RunIndex index = run_index(runs);
  const auto& g = plan.graph;
  using Version = records::LogicalTableDataVersionDB;
  // What every version of the execution shares; each build gives the version a new id.
  records::LogicalTableDataVersionDBBuilder builder;
  // These three stay in the builder across builds; the fields set in the inner loop are replaced
  // for each version.
  builder.set(&Version::execution_id, execution.id)
      .set(&Version::triggered_on, execution.triggered_on)
      .set(&Version::triggered_by_id, execution.triggered_by_id);
  std::vector<Version> out;
  for (GraphIndex i : triggered_in_order(plan)) {
    const FunctionNode* function = function_at_index(plan, i);
    if (function == nullptr)
      continue;
    // A function writing two tables has two such edges and gives two versions, both with the same
    // transaction and the same producer run.
    for (GraphIndex e : g.out_edges(i)) {
      const auto& edge = g.edge(e);
      const auto* table = std::get_if<TableNode>(&g.node(edge.target));
      // Edges to anything but a table carry no output, so they make no version.
      if (table == nullptr)
        continue;
      auto transaction = QX_TRY(find_transaction(map, *function));
      // Looked up by function id alone, not by version. A miss means the runs do not match the
      // plan, so it is reported as an internal error.
      auto producer = index.find(function->function_id);
      if (producer == index.end())
        return fail(InlineError::at(ApiError::InternalError,
                                    fmt::format("Producer LFR not found for function_id {} while building LTDVs",
                                                function->function_id.to_text()),
                                    codes::producer_run_missing));
      // Declared inside the loop so that it starts empty for each edge; it stays empty when the
      // edge is not an output edge or its output has no position.
      std::optional<objects::TableFunctionParamPos> position;
      if (const auto* output = std::get_if<objects::OutputEdge<TableVersions>>(&edge.value);
          output != nullptr && output->output.output_pos)
        position = objects::TableFunctionParamPos(*output->output.output_pos);
      const records::LogicalFunctionRunDB& run = *producer->second;
      // The project and group come from the producer run, the collection from the function node,
      // and the table and its private flag from the table node.
      builder.set(&Version::project_id, run.project_id)
          .set(&Version::collection_id, function->collection_id)
          .set(&Version::transaction_id, transaction->id)
          .set(&Version::table_id, table->table_id)
          .set(&Version::producer_logical_function_run_id, std::optional(run.id))
          .set(&Version::function_param_pos, std::move(position))
          .set(&Version::private_, table->private_)
          .set(&Version::group_id, run.group_id);
      out.push_back(QX_TRY(builder.build()));
    }
  }
  return out;
}

// The pointer of each new version: pending ("P"), minted ("IM"), no physical version bound yet, set
// when and by whom the version was triggered.
Result<std::vector<records::LogicalTableDataVersionPointerDB>>
plan_data_version_pointers(const std::vector<records::LogicalTableDataVersionDB>& versions) {
  // One pointer per version in the same order, so an execution without outputs gives an empty
  // list.
  std::vector<records::LogicalTableDataVersionPointerDB> out;
  out.reserve(versions.size());
  for (const auto& version : versions)
    out.push_back(QX_TRY(records::logical_table_data_version_pointer(
        version.project_id, version.id, objects::LogicalPointerStatus::Pending, std::nullopt,
        objects::AtTime(version.triggered_on.value()), version.triggered_by_id,
        objects::LogicalPointerReason::InitialMint)));
  return out;
}

} // namespace qx::runs::execute_steps
