/*
 * Writes the rows that tie a function version to its surroundings: output tables, dependencies and
 * triggers. Each layer compares what the new version declares with the previous version's rows,
 * continues the identity of what stays, gives new identities to what is new, and writes a closing
 * row for what is gone. Tables left behind are frozen, while dependencies and triggers are marked
 * deleted. The tables layer must run before the dependencies layer, because the latter looks up
 * the function's own state table in the database. Checks on private and taken names are separate
 * functions.
 */
#include "qx/functions/topology_layers.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qx/functions/version_resolver.hpp"
#include "qx/queries/daos/functions.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/builders.hpp"
#include "qx/records/function_bodies.hpp"
#include "qx/records/item_loops.hpp"
#include "qx/records/name_lists.hpp"

namespace qx::functions {

namespace asio = boost::asio;

namespace {
using RegisterError = records::RegisterFunctionError;

// The texts are positional and their order depends on the kind: a refused private dependency gets
// the collection first and the table second, a frozen table gets its own name first and the
// collection second.
RegisterError register_error(RegisterError::Kind kind, std::string a = {}, std::string b = {}, std::string c = {}) {
  RegisterError error{};
  error.kind = kind;
  error.a = std::move(a);
  error.b = std::move(b);
  error.c = std::move(c);
  return error;
}

// A refusal that names a trigger table.
RegisterError trigger_error(RegisterError::Kind kind, const objects::TableTrigger& trigger) {
  // A trigger names a table without versions, so the reference carries default ones.
  RegisterError error = register_error(kind, trigger.to_string());
  error.reference = objects::TableDependency{trigger.collection, trigger.table, objects::TableVersions{}};
  return error;
}

// Of two tables of one name (a reset state table beside its frozen predecessor, a table declared
// again after its namesake was deleted) the live one is meant: active before frozen before deleted.
int liveness(objects::TableStatus status) {
  // The rank serves for comparison alone, and lower wins. Callers compare with a strict less-than,
  // so of two rows with equal rank the first one met is kept.
  switch (status) {
  case objects::TableStatus::Active: return 0;
  case objects::TableStatus::Frozen: return 1;
  default: return 2;
  }
}

// (collection name, table name) of a reference, its own collection when it names none.
using TablePair = std::pair<std::string, std::string>;

// The newest row at the time of each named table, by (collection name, table name).
asio::awaitable<Result<std::map<TablePair, records::TableDBWithNames>>>
tables_by_pairs(TopologyDb& db, const std::vector<TablePair>& pairs, const objects::AtTime& at) {
  // A pair without any row is simply absent from the result, and the callers turn that into their
  // own error. If a frozen row of a table comes first and an active one second, 0 < 1 lets the
  // second replace the first; in the opposite order the first stays.
  std::map<TablePair, records::TableDBWithNames> found;
  QX_CO_TRY(auto rows, co_await queries::tables_of_pairs(db, pairs, at));
  for (records::TableDBWithNames& row : rows) {
    TablePair key{row.collection.str(), row.name.str()};
    const auto known = found.find(key);
    if (known == found.end())
      found.emplace(std::move(key), std::move(row));
    else if (liveness(row.status) < liveness(known->second.status))
      known->second = std::move(row);
  }
  co_return found;
}

// Goes by the leading underscore of the name, without a database read. From the collection
// "sales", a reference to "_tmp" or "sales/_tmp" passes and "ops/_tmp" is refused. All offending
// references are gathered first, so one error names them together.
template <class Dto>
Result<void> check_private_references(const objects::CollectionName& collection,
                                      const std::optional<std::vector<Dto>>& references) {
  if (!references)
    return {};
  std::vector<std::string> offending;
  for (const Dto& reference : *references) {
    if (!reference.table.str().starts_with('_') || !reference.collection)
      continue;
    if (reference.collection->str() == collection.str())
      continue;
    offending.push_back(fmt::format("'{}/{}'", reference.collection->str(), reference.table.str()));
  }
  if (offending.empty())
    return {};
  return fail(PrivateTableError{fmt::format("{}", fmt::join(offending, ", "))});
}

// Gives the first half of a TablePair, so a reference without a collection is looked up in the
// function's own.
std::string reference_collection(const std::optional<objects::CollectionName>& named,
                                 const objects::CollectionName& own) {
  return named ? named->str() : own.str();
}

} // namespace

// Judges the declared text alone. The dependencies layer later also tests the private flag of the
// table row it finds.
Result<void> check_private_dependencies(const objects::CollectionName& collection,
                                        const std::optional<std::vector<objects::TableDependencyDto>>& dependencies) {
  return check_private_references(collection, dependencies);
}

// The triggers layer does not test the private flag of the rows it finds, so it does not repeat
// this check.
Result<void> check_private_triggers(const objects::CollectionName& collection,
                                    const std::optional<std::vector<objects::TableTriggerDto>>& triggers) {
  return check_private_references(collection, triggers);
}

// The function's id in the name gives each function a state table name of its own. table_rows
// recognises state tables by the start of this prefix when state is reset, so the two have to
// change together.
objects::TableName state_table_name(const objects::FunctionId& function) {
  // Built from a fixed prefix and an id's text, so it always reads.
  return objects::TableName::try_from("qx.fn_state__" + function.to_text()).value();
}

// ---- output table names ----------------------------------------------------------------------------

asio::awaitable<Result<void>>
check_output_table_names(TopologyDb& db, const TopologyScope& scope, const std::vector<records::TableDB>& previous,
                         const std::optional<std::vector<objects::TableNameDto>>& declared) {
  if (!declared)
    co_return Result<void>{};
  QX_CO_CHECK(records::check_no_duplicate_tables(*declared));
  // Names among the previous rows belong to this function already and are exempt. With "a" and "b"
  // before and "b" and "c" declared now, "c" is the one name looked up.
  std::set<std::string> own;
  for (const records::TableDB& row : previous)
    own.insert(row.name.str());
  std::vector<objects::TableNameDto> names;
  for (const objects::TableNameDto& name : *declared)
    if (!own.contains(name.str()))
      names.push_back(name);
  if (names.empty())
    co_return Result<void>{};
  std::vector<std::string> taken;
  QX_CO_TRY(auto rows, co_await queries::tables_of_collection_named(db, scope.stored.collection_id, names, scope.at));
  for (const records::TableDBWithNames& row : rows)
    taken.push_back(row.name.str());
  if (taken.empty())
    co_return Result<void>{};
  // The error lists all the taken names at once, not just the first.
  RegisterError error = register_error(RegisterError::Kind::TableAlreadyExists, scope.collection_name.str());
  error.names = std::move(taken);
  co_return fail(std::move(error));
}

// ---- tables ----------------------------------------------------------------------------------------

namespace {

// The position is the table's place among the declared outputs, counted from 0, or -1 for the
// state table. An absent type is stored as Regular.
struct TableEntry {
  std::int32_t position;
  objects::TableName name;
  std::optional<objects::TableType> type;
};

// Each call makes a new version id, while the table id, which is what lasts across versions, is
// chosen by the caller. A name such as "_tmp" makes the table private; the state table's name does
// not begin with an underscore, so that table is not.
records::TableDB table_row(const TopologyScope& scope, const TableEntry& entry, objects::TableId table_id,
                           objects::TableStatus status) {
  return records::TableDB{
      .id = objects::TableVersionId::new_id(),
      .collection_id = scope.stored.collection_id,
      .table_id = std::move(table_id),
      .name = entry.name,
      .function_id = scope.stored.function_id,
      .function_version_id = scope.stored.id,
      .function_param_pos = objects::TableFunctionParamPos(entry.position),
      .private_ = objects::Private(entry.name.str().starts_with('_')),
      .partitioned = objects::Partitioned(false),
      .defined_on = objects::AtTime(scope.context.time),
      .defined_by_id = scope.context.user_id,
      .status = status,
      .table_type = entry.type.value_or(objects::TableType::Regular),
  };
}

Result<std::vector<TableEntry>>
table_entries(const TopologyScope& scope, const std::optional<std::vector<objects::TableNameDto>>& declared,
              const std::optional<std::map<objects::TableNameDto, objects::TableType>>& types) {
  std::vector<TableEntry> entries;
  std::int32_t position = 0;
  // Declared outputs "a" and "b" get the positions 0 and 1, and the state table added after the
  // loop gets -1. It is added even when nothing is declared, so the result is not empty.
  for (const auto& [name, type] :
       records::table_kinds(declared.value_or(std::vector<objects::TableNameDto>{}), types)) {
    auto table = QX_TRY(objects::TableName::try_from(name.str()));
    entries.push_back(TableEntry{position++, std::move(table), type});
  }
  entries.push_back(TableEntry{-1, state_table_name(scope.stored.function_id), std::nullopt});
  return entries;
}

// Works in two passes: one active row for each entry, continuing the table id of its predecessor
// where allowed, and then a frozen row for each active table of the previous version that was not
// continued.
Result<std::vector<records::TableDB>> table_rows(records::ReqCtx& req_ctx, const TopologyScope& scope,
                                                 const std::vector<records::TableDB>& previous,
                                                 const std::vector<TableEntry>& entries, const TableOptions& options) {
  // Finds a predecessor by name. The pointers refer into previous, which outlives the map, and of
  // several rows with one name the live one is kept.
  std::map<std::string, const records::TableDB*> current;
  for (const records::TableDB& row : previous) {
    if (row.collection_id != scope.stored.collection_id)
      continue;
    const auto [known, added] = current.try_emplace(row.name.str(), &row);
    if (!added && liveness(row.status) < liveness(known->second->status))
      known->second = &row;
  }
  std::map<std::string, records::TableDB> out;
  for (const TableEntry& entry : entries) {
    const auto found = current.find(entry.name.str());
    // A new identity is the default. It is replaced by the old one when the predecessor is active,
    // or frozen and allowed to be reused, so a name whose last row was deleted starts as a new
    // table.
    objects::TableId table_id = objects::TableId::new_id();
    // A reset state table keeps its name but not its id. The old id is then missing from continued
    // below, which is what freezes the old table.
    const bool reset = options.reset_state.value() && entry.name.str().starts_with("qx.fn_state");
    if (!reset && found != current.end()) {
      const records::TableDB& row = *found->second;
      if (row.status == objects::TableStatus::Active) {
        table_id = row.table_id;
      } else if (row.status == objects::TableStatus::Frozen) {
        if (!options.reuse_frozen.value())
          return fail(register_error(RegisterError::Kind::FrozenTableAlreadyExists, entry.name.str(),
                                     scope.collection_name.str(), "could not reuse frozen table"));
        table_id = row.table_id;
        // Not returned as a failure: the error object supplies the code and text of a warning, and
        // the reuse goes ahead.
        const RegisterError warning =
            register_error(RegisterError::Kind::FrozenTableAlreadyExists, entry.name.str(), scope.collection_name.str(),
                           "unfreezing with new table definition");
        req_ctx.warnings.push_back(records::Message{.code = fmt::format("RegisterFunctionError::{:04}", warning.code()),
                                                    .group = "RegisterFunctionError",
                                                    .message = warning.message(),
                                                    .template_ = std::nullopt,
                                                    .args = std::nullopt,
                                                    .link = std::nullopt});
      }
    }
    // Keyed by name, so a name listed twice yields one row, the later entry's. The rows come out
    // in name order, and the declared order survives in the stored position.
    out.insert_or_assign(entry.name.str(), table_row(scope, entry, std::move(table_id), objects::TableStatus::Active));
  }
  std::vector<records::TableDB> rows;
  rows.reserve(out.size());
  std::set<objects::TableId> continued;
  for (auto& [name, row] : out) {
    // The id has to be read before the next line moves the row away.
    continued.insert(row.table_id);
    rows.push_back(std::move(row));
  }
  // Active tables the version no longer carries on stay where they are, frozen, so their names stay
  // theirs: the ones it no longer declares, and a state table whose identity was reset.
  for (const records::TableDB& row : previous) {
    // With "a" and "b" active before and "b" and "c" declared now, "b" keeps its id, "c" is new
    // and "a" gets a frozen row here. The test goes by id and not by name, since an old and a new
    // state table share one name.
    if (row.status != objects::TableStatus::Active || continued.contains(row.table_id))
      continue;
    // A previous row without a position is written with 0.
    const TableEntry kept{row.function_param_pos ? row.function_param_pos->value() : 0, row.name, row.table_type};
    rows.push_back(table_row(scope, kept, row.table_id, objects::TableStatus::Frozen));
  }
  return rows;
}

// Triggers on the written tables follow them: frozen ones wake up on an active table, active ones
// freeze with a frozen table.
asio::awaitable<Result<std::vector<records::TriggerDB>>>
trigger_follow_up(TopologyDb& db, const TopologyScope& scope, const std::vector<records::TableDB>& tables) {
  // Holds pointers into tables, so that vector must not change while the map is in use.
  std::map<objects::TableId, const records::TableDB*> by_id;
  std::vector<objects::TableId> ids;
  for (const records::TableDB& row : tables) {
    by_id.insert_or_assign(row.table_id, &row);
    ids.push_back(row.table_id);
  }
  std::vector<records::TriggerDB> out;
  QX_CO_TRY(auto found, co_await queries::triggers_on_tables(db, ids, scope.at));
  for (records::TriggerDB& trigger : found) {
    const auto table = by_id.find(trigger.trigger_by_table_id);
    if (table == by_id.end())
      continue;
    const objects::TableStatus table_status = table->second->status;
    if (table_status == objects::TableStatus::Active && trigger.status == objects::TriggerStatus::Frozen) {
      // A woken trigger is pointed at the function that writes the table now. Freezing leaves that
      // reference as it was.
      trigger.status = objects::TriggerStatus::Active;
      trigger.trigger_by_function_id = table->second->function_id;
    } else if (table_status == objects::TableStatus::Frozen && trigger.status == objects::TriggerStatus::Active) {
      trigger.status = objects::TriggerStatus::Frozen;
    } else {
      // The trigger already agrees with its table or has some other status, such as deleted, so no
      // new version of it is written.
      continue;
    }
    // A new version id beside an unchanged trigger id makes this a further version of the same
    // trigger, not a second trigger.
    trigger.id = objects::TriggerVersionId::new_id();
    trigger.defined_on = scope.at;
    out.push_back(std::move(trigger));
  }
  co_return out;
}

} // namespace

// When deleting, the entries stay empty, so table_rows continues nothing and freezes the tables
// that were active. The triggers that follow are worked out from the rows just written, which is
// why they come last.
asio::awaitable<Result<void>> tables_layer(
    TopologyDb& db, records::ReqCtx& req_ctx, const TopologyScope& scope, const std::vector<records::TableDB>& previous,
    const std::optional<std::vector<objects::TableNameDto>>& declared,
    const std::optional<std::map<objects::TableNameDto, objects::TableType>>& types, const TableOptions& options) {
  std::vector<TableEntry> entries;
  if (!options.deleting) {
    QX_CO_TRY(auto declared_entries, table_entries(scope, declared, types));
    entries = std::move(declared_entries);
  }
  QX_CO_TRY(auto rows, table_rows(req_ctx, scope, previous, entries, options));
  QX_CO_CHECK(co_await queries::insert_table_versions(db, rows));
  QX_CO_TRY(auto followed, co_await trigger_follow_up(db, scope, rows));
  co_return co_await queries::insert_trigger_versions(db, followed);
}

// ---- dependencies ----------------------------------------------------------------------------------

namespace {

// The position counts the declared dependencies from 0 and is -1 for the function's own state
// table.
struct DependencyEntry {
  std::int32_t position;
  objects::TableDependency reference;
};

using DependencyKey = std::tuple<std::string, std::string, std::string, std::int32_t>;

// Two rows are the same dependency when all four parts agree. A table that moves from position 0
// to 1, or is declared with other versions, therefore ends the old dependency and starts a new
// one.
DependencyKey dependency_key(const objects::TableVersions& versions, const objects::CollectionId& collection,
                             const objects::TableId& table, std::int32_t position) {
  return {versions.to_string(), collection.to_text(), table.to_text(), position};
}

// A builder of the version's rows of one kind: its function, the request's time and user. Each row
// built from it gets a new version id.
template <class Row, class RowBuilder> RowBuilder seeded_builder(const TopologyScope& scope) {
  RowBuilder builder;
  builder.set(&Row::collection_id, scope.stored.collection_id)
      .set(&Row::function_id, scope.stored.function_id)
      .set(&Row::defined_on, objects::AtTime(scope.context.time))
      .set(&Row::defined_by_id, scope.context.user_id);
  return builder;
}

} // namespace

asio::awaitable<Result<void>>
dependencies_layer(TopologyDb& db, const TopologyScope& scope, const std::vector<records::DependencyDB>& previous,
                   const std::optional<std::vector<objects::TableDependencyDto>>& declared, bool deleting) {
  // When deleting, this stays empty, so the lookup is skipped and all previous dependencies that
  // are not yet deleted reach the closing loop below.
  std::vector<DependencyEntry> entries;
  if (!deleting) {
    // The declared dependencies in their order, then the function's own state table.
    std::vector<std::string> texts;
    for (const objects::TableDependencyDto& dto : declared.value_or(std::vector<objects::TableDependencyDto>{}))
      texts.push_back(dto.to_string());
    // Must stay the last text, because the loop below knows the state table by its place at the
    // end.
    texts.push_back(state_table_name(scope.stored.function_id).str());
    QX_CO_TRY(auto references, records::table_dependencies(texts));
    for (std::size_t i = 0; i < references.size(); ++i) {
      // With two declared dependencies there are three references: 0 and 1 keep their index, and
      // for index 2 the sum 2 + 1 equals the size, which gives -1.
      const auto position = i + 1 == references.size() ? -1 : static_cast<std::int32_t>(i);
      entries.push_back(DependencyEntry{position, std::move(references[i])});
    }
  }
  // pairs[i] belongs to entries[i], and the loop over the entries relies on this shared index.
  std::vector<TablePair> pairs;
  for (const DependencyEntry& entry : entries)
    pairs.emplace_back(reference_collection(entry.reference.collection, scope.collection_name),
                       entry.reference.table.str());
  std::map<TablePair, records::TableDBWithNames> found;
  if (!pairs.empty()) {
    QX_CO_TRY(auto looked_up, co_await tables_by_pairs(db, pairs, scope.at));
    found = std::move(looked_up);
  }
  std::map<DependencyKey, const records::DependencyDB*> current;
  // Deleted rows are kept in this map, so a dependency that returns with the same key takes up its
  // old identity. The triggers layer does the opposite.
  for (const records::DependencyDB& row : previous)
    current.insert_or_assign(
        dependency_key(row.table_versions, row.table_collection_id, row.table_id, row.dep_pos.value()), &row);
  using Dependency = records::DependencyDB;
  std::map<DependencyKey, Dependency> out;
  const auto seed = seeded_builder<Dependency, records::DependencyDBBuilder>(scope);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DependencyEntry& entry = entries[i];
    const auto table = found.find(pairs[i]);
    if (table == found.end()) {
      RegisterError error =
          register_error(RegisterError::Kind::DependencyTableDoesNotExist, entry.reference.to_string());
      error.reference = entry.reference;
      co_return fail(std::move(error));
    }
    const records::TableDBWithNames& row = table->second;
    // Tests the flag stored on the row that was found. A private table can be used from within its
    // own collection.
    if (row.private_.value() && row.collection.str() != scope.collection_name.str())
      co_return fail(register_error(RegisterError::Kind::PrivateTableDependency, row.collection.str(), row.name.str()));
    // What a run could not resolve later is refused now: fixed versions of this table that do not exist
    // and ranges from newer to older.
    const VersionResolver resolver{scope.stored.function_id, row.table_id, entry.reference.versions, scope.at, true};
    // Run for its failure alone; the versions it finds are not used here.
    QX_CO_CHECK(co_await resolver.resolve(db));
    DependencyKey key = dependency_key(entry.reference.versions, row.collection_id, row.table_id, entry.position);
    // A copy of the seed, so that an identity set for one row does not carry over to the next.
    records::DependencyDBBuilder dependency = seed;
    // A dependency declared again keeps its identity; a new one gets a new identity when built.
    if (const auto continued = current.find(key); continued != current.end())
      dependency.set(&Dependency::dependency_id, continued->second->dependency_id);
    // The owning function is taken from the table row as it is now, so it can change while the
    // dependency keeps its identity. The system flag is set for the state table, whose position is
    // below zero.
    dependency.set(&Dependency::table_collection_id, row.collection_id)
        .set(&Dependency::table_function_id, row.function_id)
        .set(&Dependency::table_id, row.table_id)
        .set(&Dependency::table_versions, entry.reference.versions)
        .set(&Dependency::dep_pos, objects::DependencyPos(entry.position))
        .set(&Dependency::status, objects::DependencyStatus::Active)
        .set(&Dependency::system, objects::System(entry.position < 0));
    QX_CO_TRY(auto built, dependency.build());
    out.insert_or_assign(std::move(key), std::move(built));
  }
  // Closes what the previous version had and the new one lacks. Rows already deleted are passed
  // over, or each further version would write another deletion for them.
  for (const auto& [key, row] : current) {
    if (out.contains(key) || row->status == objects::DependencyStatus::Deleted)
      continue;
    records::DependencyDBBuilder ended = seed;
    ended.set(&Dependency::dependency_id, row->dependency_id)
        .set(&Dependency::table_collection_id, row->table_collection_id)
        .set(&Dependency::table_function_id, row->table_function_id)
        .set(&Dependency::table_id, row->table_id)
        .set(&Dependency::table_versions, row->table_versions)
        .set(&Dependency::dep_pos, row->dep_pos)
        .set(&Dependency::status, objects::DependencyStatus::Deleted)
        .set(&Dependency::system, row->system);
    QX_CO_TRY(auto built, ended.build());
    out.insert_or_assign(key, std::move(built));
  }
  std::vector<records::DependencyDB> rows;
  for (auto& [key, row] : out)
    rows.push_back(std::move(row));
  co_return co_await queries::insert_dependency_versions(db, rows);
}

// ---- triggers --------------------------------------------------------------------------------------

namespace {

// The declared triggers, or the tables read apart from the function's own outputs, each once.
Result<std::vector<objects::TableTrigger>>
requested_triggers(const TopologyScope& scope, const std::set<std::string>& outputs,
                   const std::optional<std::vector<objects::TableTriggerDto>>& declared,
                   const std::optional<std::vector<objects::TableDependencyDto>>& dependencies) {
  std::vector<objects::TableTrigger> out;
  // A list that is present but empty means no triggers at all. Triggers are derived from the
  // dependencies when no list was given.
  if (declared)
    return records::trigger_references(*declared);
  for (const objects::TableDependencyDto& dependency :
       dependencies.value_or(std::vector<objects::TableDependencyDto>{})) {
    // Without this the derived trigger on an own output would be refused later as a self trigger.
    const bool own_collection = !dependency.collection || dependency.collection->str() == scope.collection_name.str();
    if (own_collection && outputs.contains(dependency.table.str()))
      continue;
    auto table = QX_TRY(objects::TableName::try_from(dependency.table.str()));
    objects::TableTrigger trigger{dependency.collection, std::move(table)};
    // Compares the references as written: two version ranges of "orders" give one trigger, but
    // "orders" and "sales/orders" inside "sales" both stay. The triggers layer merges those two by
    // table id.
    if (std::ranges::find(out, trigger) == out.end())
      out.push_back(std::move(trigger));
  }
  return out;
}

} // namespace

// Builds an active row for each table that is to trigger the function and a deleted row for each
// previous trigger that is not requested any more. With neither triggers nor dependencies given,
// nothing is requested and all live triggers end.
asio::awaitable<Result<void>>
triggers_layer(TopologyDb& db, const TopologyScope& scope, const std::vector<records::TriggerDBWithNames>& previous,
               const std::optional<std::vector<objects::TableNameDto>>& outputs,
               const std::optional<std::vector<objects::TableTriggerDto>>& declared,
               const std::optional<std::vector<objects::TableDependencyDto>>& dependencies) {
  std::set<std::string> output_names;
  for (const objects::TableNameDto& name : outputs.value_or(std::vector<objects::TableNameDto>{}))
    output_names.insert(name.str());
  QX_CO_TRY(auto requested, requested_triggers(scope, output_names, declared, dependencies));
  // pairs[i] belongs to requested[i]; the main loop uses one index for both.
  std::vector<TablePair> pairs;
  for (const objects::TableTrigger& trigger : requested)
    pairs.emplace_back(reference_collection(trigger.collection, scope.collection_name), trigger.table.str());
  std::map<TablePair, records::TableDBWithNames> found;
  if (!pairs.empty()) {
    QX_CO_TRY(auto looked_up, co_await tables_by_pairs(db, pairs, scope.at));
    found = std::move(looked_up);
  }
  using TriggerKey = std::pair<std::string, std::string>;
  // A deleted trigger has ended: the same table triggering again later is a new trigger.
  std::map<TriggerKey, const records::TriggerDBWithNames*> current;
  for (const records::TriggerDBWithNames& row : previous)
    if (row.status != objects::TriggerStatus::Deleted)
      current.insert_or_assign(TriggerKey{row.trigger_by_collection_id.to_text(), row.trigger_by_table_id.to_text()},
                               &row);
  using Trigger = records::TriggerDB;
  std::map<TriggerKey, Trigger> out;
  const auto seed = seeded_builder<Trigger, records::TriggerDBBuilder>(scope);
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const auto table = found.find(pairs[i]);
    if (table == found.end())
      co_return fail(trigger_error(RegisterError::Kind::TriggerTableDoesNotExist, requested[i]));
    const records::TableDBWithNames& row = table->second;
    // Reached by declared triggers, since derived ones have left the own outputs out already.
    if (row.collection.str() == scope.collection_name.str() && output_names.contains(row.name.str()))
      co_return fail(trigger_error(RegisterError::Kind::SelfTrigger, requested[i]));
    // The ids and not the names form the key. A table replaced by another of the same name
    // therefore ends the old trigger and starts a new one.
    TriggerKey key{row.collection_id.to_text(), row.table_id.to_text()};
    records::TriggerDBBuilder trigger = seed;
    // A trigger kept from the previous version keeps its identity; a new one gets a new identity when built.
    if (const auto continued = current.find(key); continued != current.end())
      trigger.set(&Trigger::trigger_id, continued->second->trigger_id);
    trigger.set(&Trigger::trigger_by_collection_id, row.collection_id)
        .set(&Trigger::trigger_by_function_id, row.function_id)
        .set(&Trigger::trigger_by_table_id, row.table_id)
        .set(&Trigger::status, objects::TriggerStatus::Active)
        .set(&Trigger::system, row.system);
    QX_CO_TRY(auto built, trigger.build());
    out.insert_or_assign(key, std::move(built));
  }
  // No status test is needed here, because deleted rows were not put into current.
  for (const auto& [key, row] : current) {
    if (out.contains(key))
      continue;
    records::TriggerDBBuilder ended = seed;
    // Identity and table references are repeated from the old row, while the time and the user
    // come from the seed and so record the present request.
    ended.set(&Trigger::trigger_id, row->trigger_id)
        .set(&Trigger::trigger_by_collection_id, row->trigger_by_collection_id)
        .set(&Trigger::trigger_by_function_id, row->trigger_by_function_id)
        .set(&Trigger::trigger_by_table_id, row->trigger_by_table_id)
        .set(&Trigger::status, objects::TriggerStatus::Deleted)
        .set(&Trigger::system, row->system);
    QX_CO_TRY(auto built, ended.build());
    out.insert_or_assign(key, std::move(built));
  }
  std::vector<records::TriggerDB> rows;
  for (auto& [key, row] : out)
    rows.push_back(std::move(row));
  co_return co_await queries::insert_trigger_versions(db, rows);
}

} // namespace qx::functions
