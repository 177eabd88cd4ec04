#pragma once
// What every stored function version writes beside its own row: its output tables (the declared ones
// and its state table), the tables it reads, the tables that trigger it. Each layer writes a full new
// set of rows for the version and carries identities over from the previous set where they continue;
// what the previous set had and the new one lacks is written once more as frozen or deleted.

#include <map>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qx/error.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/versions.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/envelope.hpp"
#include "qx/records/params.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/triggers.hpp"

namespace qx::functions {

namespace asio = boost::asio;
using TopologyDb = queries::CatalogConnection;

// A private table ("_" first) of another collection may be neither read nor a trigger.
struct PrivateTableError {
  static constexpr std::string_view type_name = "PrivateTableError";
  std::string references; // each 'collection/table', joined by ", "
  std::uint16_t code() const { return 0; }
  std::string message() const { return "Cannot use private tables from other collections: " + references; }
  std::string debug() const { return fmt::format("PrivateTableCannotBeUsed({:?})", references); }
  ApiError api_error() const { return ApiError::InputError; }
};

Result<void> check_private_dependencies(const objects::CollectionName& collection,
                                        const std::optional<std::vector<objects::TableDependencyDto>>& dependencies);
Result<void> check_private_triggers(const objects::CollectionName& collection,
                                    const std::optional<std::vector<objects::TableTriggerDto>>& triggers);

// "qx.fn_state__<function id>": the table every function keeps its state in, and reads.
objects::TableName state_table_name(const objects::FunctionId& function);

// What the layers of one stored version share.
struct TopologyScope {
  const records::FunctionDB& stored;
  const records::RequestContext& context;
  const objects::CollectionName& collection_name;
  objects::AtTime at;
};

// Refuses names declared twice and names other tables of the collection bear; the previous
// version's own names are left out of the lookup.
asio::awaitable<Result<void>>
check_output_table_names(TopologyDb& db, const TopologyScope& scope, const std::vector<records::TableDB>& previous,
                         const std::optional<std::vector<objects::TableNameDto>>& declared);

struct TableOptions {
  objects::ReuseFrozen reuse_frozen{false};
  objects::ResetState reset_state{false};
  // A function being deleted declares nothing and keeps nothing active.
  bool deleting = false;
};

// Writes the version's table rows and brings the triggers on those tables in line with them.
asio::awaitable<Result<void>> tables_layer(
    TopologyDb& db, records::ReqCtx& req_ctx, const TopologyScope& scope, const std::vector<records::TableDB>& previous,
    const std::optional<std::vector<objects::TableNameDto>>& declared,
    const std::optional<std::map<objects::TableNameDto, objects::TableType>>& types, const TableOptions& options);

// Writes the version's dependency rows (the declared ones and the state table).
asio::awaitable<Result<void>>
dependencies_layer(TopologyDb& db, const TopologyScope& scope, const std::vector<records::DependencyDB>& previous,
                   const std::optional<std::vector<objects::TableDependencyDto>>& declared, bool deleting = false);

// Writes the version's trigger rows: the declared triggers, or, with none declared, the tables it
// reads apart from its own outputs.
asio::awaitable<Result<void>>
triggers_layer(TopologyDb& db, const TopologyScope& scope, const std::vector<records::TriggerDBWithNames>& previous,
               const std::optional<std::vector<objects::TableNameDto>>& outputs,
               const std::optional<std::vector<objects::TableTriggerDto>>& declared,
               const std::optional<std::vector<objects::TableDependencyDto>>& dependencies);

} // namespace qx::functions
