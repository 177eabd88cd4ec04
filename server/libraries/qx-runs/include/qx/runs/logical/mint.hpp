#pragma once
// Minting a new attempt of a logical function run: its physical function run in Requested and one
// physical table data version for every table the version that runs writes. The rows are built in
// memory here and inserted by the callers (replay, one run; dispatch, a batch), all within the
// caller's transaction. Minting writes no pointer and changes no status of the run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/queries/daos/function_reads.hpp"
#include "qx/queries/daos/logical_runs.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/tower/handler_ctx.hpp"

namespace qx::runs {

namespace asio = boost::asio;

// What a new attempt runs: a function version (never a patch), and the newest patch of it as of the
// attempt's time, when there is one.
struct RunnableVersion {
  objects::FunctionVersionId head;
  std::optional<objects::FunctionVersionId> patch;

  // The version the attempt reports as its own: the patch when there is one, else the head.
  const objects::FunctionVersionId& concrete() const { return patch ? *patch : head; }
};

// Why a logical function run cannot be replayed. All are input errors (the code is the variant's
// position).
struct ReplayError {
  static constexpr std::string_view type_name = "ReplayError";
  enum class Variant : std::uint16_t { NotBound = 0, NotTerminal = 1, BoundWithoutId = 2, AttemptInFlight = 3 };

  Variant variant;
  objects::LogicalFunctionRunId run;
  std::optional<objects::LogicalFunctionRunStatus> run_status;      // NotTerminal
  std::optional<objects::PhysicalFunctionRunId> attempt;            // AttemptInFlight
  std::optional<objects::PhysicalFunctionRunStatus> attempt_status; // AttemptInFlight

  static ReplayError not_bound(objects::LogicalFunctionRunId run);
  static ReplayError not_terminal(objects::LogicalFunctionRunId run, objects::LogicalFunctionRunStatus status);
  static ReplayError bound_without_id(objects::LogicalFunctionRunId run);
  static ReplayError attempt_in_flight(objects::LogicalFunctionRunId run, objects::PhysicalFunctionRunId attempt,
                                       objects::PhysicalFunctionRunStatus status);

  std::uint16_t code() const { return static_cast<std::uint16_t>(variant); }
  std::string message() const;
  std::string debug() const;
};

// The new attempt of the run: a new id, status Requested, the run's identities, the version's head
// and patch, triggered at the given time; everything an attempt reports later absent.
Result<records::PhysicalFunctionRunDB> mint_physical_function_run(const records::LogicalFunctionRunDB& run,
                                                                  const RunnableVersion& version,
                                                                  const objects::AtTime& triggered_on);

// One new physical table data version per active table, in the tables' order, tied to the attempt;
// a table without a parameter position gets 0. No active table, no row and no id drawn.
Result<std::vector<records::PhysicalTableDataVersionDB>>
mint_physical_table_data_versions(const records::LogicalFunctionRunDB& run, const RunnableVersion& version,
                                  const records::PhysicalFunctionRunDB& attempt,
                                  std::span<const records::TableDB> tables, const objects::BasePath& base_path);

// The base paths of versions, and the tables and inserts that minting uses: the logical runs'
// store's.
using BasePaths = queries::BasePaths;
using queries::function_version_base_paths;
using queries::insert_physical_function_runs;
using queries::insert_physical_table_data_versions;
using queries::tables_of_function_version;

// The base path of one version, "/" when it has none.
objects::BasePath base_path_or_root(const BasePaths& paths, const objects::FunctionVersionId& version);

// The two mint steps of a replay: the attempt built and inserted, then its table data versions read
// from the head's tables, built and inserted.
asio::awaitable<Result<records::PhysicalFunctionRunDB>> mint_fr_new(tower::ApiConnection& db,
                                                                    const records::LogicalFunctionRunDB& run,
                                                                    const RunnableVersion& version,
                                                                    const objects::AtTime& at);
asio::awaitable<Result<void>> mint_tdvs_new(tower::ApiConnection& db, const records::LogicalFunctionRunDB& run,
                                            const RunnableVersion& version,
                                            const records::PhysicalFunctionRunDB& attempt);

} // namespace qx::runs
