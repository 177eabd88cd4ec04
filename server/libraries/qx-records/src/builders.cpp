/*
 * Gives each row builder its starting defaults, so that code creating a row sets only what is
 * particular to it. The constructors register callables, not ready values, for fresh ids, the
 * current time, initial statuses and empty optionals. A field without a default here has to come
 * from the caller or from a conversion. The Builder templates for these records are also
 * instantiated here.
 */
#include "qx/records/builders.hpp"

#include "qx/records/access_rows.hpp"
#include "qx/records/plan.hpp"

namespace qx::objects {
// These explicit instantiations sit in qx::objects because an unqualified one must be in the
// template's own namespace. Each needs its record type complete at this point, hence the includes
// above.
template class Builder<records::SessionDB>;
template class Builder<records::RoleDB>;
template class Builder<records::GroupDB>;
template class Builder<records::UserDB>;
template class Builder<records::UserRoleDB>;
template class Builder<records::FunctionDB>;
template class Builder<records::TableDB>;
template class Builder<records::TriggerDB>;
template class Builder<records::WorkerDB>;
template class Builder<records::LogicalFunctionRunInputDB>;
template class Builder<records::LogicalFunctionRunPointerDB>;
template class Builder<records::LogicalTableDataVersionPointerDB>;
template class Builder<records::LogicalFunctionRunDB>;
template class Builder<records::LogicalTableDataVersionDB>;
template class Builder<records::CollectionRead>;
template class Builder<records::DependencyDB>;
template class Builder<records::PermissionDB>;
template class Builder<records::InputTableVersion>;
} // namespace qx::objects

namespace qx::records {

namespace {
// Returns a callable giving an empty optional of T, so a field that may be absent starts as an
// explicit "no value". T is the inner type, not the optional.
template <class T> auto builder_no_value() {
  return [] { return std::optional<T>(); };
}
// The id is made when the returned callable runs, not when it is registered.
template <class T> auto builder_new_id() {
  return [] { return T::new_id(); };
}
// Passed by name as the default itself, unlike the two helpers above, which are called to produce
// one.
AtTime builder_clock_now() { return AtTime(unique_utc_now()); }
} // namespace

// A session starts active with new ids for both tokens, and its status change time comes from the
// clock unless the caller sets it.
SessionDBBuilder::SessionDBBuilder() {
  default_to(&SessionDB::access_token_id, builder_new_id<AccessTokenId>());
  default_to(&SessionDB::refresh_token_id, builder_new_id<RefreshTokenId>());
  default_to(&SessionDB::status_change_on, builder_clock_now);
  default_to(&SessionDB::status, [] { return SessionStatus::Active; });
}

RoleDBBuilder::RoleDBBuilder() {
  default_to(&RoleDB::id, builder_new_id<RoleId>());
  default_to(&RoleDB::kind, [] { return RoleKind::Default; });
  // A role belongs to no project unless one is set.
  default_to(&RoleDB::project_id, builder_no_value<ProjectId>());
  default_to(&RoleDB::fixed, [] { return Fixed(false); });
}

GroupDBBuilder::GroupDBBuilder() {
  default_to(&GroupDB::id, builder_new_id<GroupId>());
  default_to(&GroupDB::system, [] { return System(false); });
}

UserDBBuilder::UserDBBuilder() {
  default_to(&UserDB::id, builder_new_id<UserId>());
  default_to(&UserDB::system, [] { return UserSystem(false); });
}

UserRoleDBBuilder::UserRoleDBBuilder() {
  default_to(&UserRoleDB::id, builder_new_id<UserRoleId>());
  default_to(&UserRoleDB::fixed, [] { return Fixed(false); });
}

// Two ids are generated: id names this version, function_id the function across versions. A row
// for a new version of an existing function must set function_id itself, or it would get a fresh
// one and count as another function.
FunctionDBBuilder::FunctionDBBuilder() {
  default_to(&FunctionDB::id, builder_new_id<FunctionVersionId>());
  default_to(&FunctionDB::function_id, builder_new_id<FunctionId>());
  default_to(&FunctionDB::base_path, builder_no_value<BasePath>());
  default_to(&FunctionDB::stage_id, builder_new_id<StageId>());
  // The stage path falls back to the default BasePath, while base_path above falls back to no
  // value at all.
  default_to(&FunctionDB::stage_base_path, [] { return DefaultValue<BasePath>::make(); });
  default_to(&FunctionDB::status, [] { return FunctionStatus::Active; });
}

// Only the version id is generated; the table's own id has no default here.
TableDBBuilder::TableDBBuilder() {
  default_to(&TableDB::id, builder_new_id<TableVersionId>());
  default_to(&TableDB::private_, [] { return Private(false); });
  default_to(&TableDB::partitioned, [] { return Partitioned(false); });
  default_to(&TableDB::table_type, [] { return TableType::Regular; });
}

// As with functions, a further version of an existing trigger must carry over trigger_id, because
// the default is a new one.
TriggerDBBuilder::TriggerDBBuilder() {
  default_to(&TriggerDB::id, builder_new_id<TriggerVersionId>());
  default_to(&TriggerDB::trigger_id, builder_new_id<TriggerId>());
}

// A worker begins as scheduled, with no start or end time, no message status and no link to an
// execution, transaction or function run. Code that moves it on has to fill these in.
WorkerDBBuilder::WorkerDBBuilder() {
  default_to(&WorkerDB::id, builder_new_id<WorkerId>());
  default_to(&WorkerDB::execution_id, builder_no_value<ExecutionId>());
  default_to(&WorkerDB::transaction_id, builder_no_value<TransactionId>());
  default_to(&WorkerDB::physical_function_run_id, builder_no_value<PhysicalFunctionRunId>());
  default_to(&WorkerDB::message_status, [] { return WorkerMessageStatus::None; });
  default_to(&WorkerDB::started_on, builder_no_value<AtTime>());
  default_to(&WorkerDB::ended_on, builder_no_value<AtTime>());
  default_to(&WorkerDB::status, [] { return WorkerStatus::Scheduled; });
}

// The three requirement fields start empty, so an input without a requirement needs no extra
// calls.
LogicalFunctionRunInputDBBuilder::LogicalFunctionRunInputDBBuilder() {
  using R = LogicalFunctionRunInputDB;
  default_to(&R::id, builder_new_id<LogicalFunctionRunInputId>());
  default_to(&R::requirement_logical_table_data_version_id, builder_no_value<LogicalTableDataVersionId>());
  default_to(&R::requirement_input_idx, builder_no_value<InputIdx>());
  default_to(&R::requirement_dependency_pos, builder_no_value<DependencyPos>());
}

// A pointer may exist before any physical run does, so that id starts empty.
LogicalFunctionRunPointerDBBuilder::LogicalFunctionRunPointerDBBuilder() {
  using R = LogicalFunctionRunPointerDB;
  default_to(&R::id, builder_new_id<LogicalFunctionRunPointerId>());
  default_to(&R::physical_function_run_id, builder_no_value<PhysicalFunctionRunId>());
}

LogicalTableDataVersionPointerDBBuilder::LogicalTableDataVersionPointerDBBuilder() {
  using R = LogicalTableDataVersionPointerDB;
  default_to(&R::id, builder_new_id<LogicalTableDataVersionPointerId>());
  default_to(&R::physical_table_data_version_id, builder_no_value<PhysicalTableDataVersionId>());
}

// Only the id has a default, so the remaining fields must be set before building.
LogicalFunctionRunDBBuilder::LogicalFunctionRunDBBuilder() {
  default_to(&LogicalFunctionRunDB::id, builder_new_id<LogicalFunctionRunId>());
}

LogicalTableDataVersionDBBuilder::LogicalTableDataVersionDBBuilder() {
  default_to(&LogicalTableDataVersionDB::id, builder_new_id<LogicalTableDataVersionId>());
}

// The same split as for functions: id is per version, dependency_id is shared by the versions and
// must be set when adding one.
DependencyDBBuilder::DependencyDBBuilder() {
  default_to(&DependencyDB::id, builder_new_id<DependencyVersionId>());
  default_to(&DependencyDB::dependency_id, builder_new_id<DependencyId>());
}

PermissionDBBuilder::PermissionDBBuilder() {
  default_to(&PermissionDB::id, builder_new_id<PermissionId>());
  default_to(&PermissionDB::fixed, [] { return Fixed(false); });
}

// None of these defaults generates an id or a time: an input version starts with no run, trigger
// time, data version or location.
InputTableVersionBuilder::InputTableVersionBuilder() {
  default_to(&InputTableVersion::execution_id, builder_no_value<ExecutionId>());
  default_to(&InputTableVersion::transaction_id, builder_no_value<TransactionId>());
  default_to(&InputTableVersion::function_run_id, builder_no_value<PhysicalFunctionRunId>());
  default_to(&InputTableVersion::triggered_on, builder_no_value<AtTime>());
  default_to(&InputTableVersion::table_data_version_id, builder_no_value<PhysicalTableDataVersionId>());
  default_to(&InputTableVersion::location, builder_no_value<Location>());
}

} // namespace qx::records
