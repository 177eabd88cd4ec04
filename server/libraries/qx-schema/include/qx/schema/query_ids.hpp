#pragma once
// The names through which composed statements address the catalog: one identifier set per relation
// (member 0 the relation, then its columns in the set's own order) and three sets of names that the
// queries create themselves. Every member renders as a quoted identifier.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace qx::schema::ids {

template <class S> struct IdentSetDecl;

template <class S>
concept IdentSet = std::is_enum_v<S> && requires {
  IdentSetDecl<S>::texts[0];
};

// The member's static text.
template <IdentSet S> constexpr std::string_view text(S member) {
  return IdentSetDecl<S>::texts[static_cast<std::size_t>(member)];
}
template <IdentSet S> constexpr std::size_t member_count() { return IdentSetDecl<S>::texts.size(); }
// Member 0: the relation of a catalog set.
template <IdentSet S> constexpr std::string_view relation() { return IdentSetDecl<S>::texts[0]; }

std::string quoted(std::string_view name);

// "member"
template <IdentSet S> std::string ref(S member) { return quoted(text(member)); }
// "relation" AS "alias"
template <IdentSet S> std::string relation_as(std::string_view alias) {
  return quoted(relation<S>()) + " AS " + quoted(alias);
}
// "relation"."column"
template <IdentSet S> std::string qualified(S column) { return quoted(relation<S>()) + "." + quoted(text(column)); }
// "qualifier"."column"
template <IdentSet S> std::string qualified_by(std::string_view qualifier, S column) {
  return quoted(qualifier) + "." + quoted(text(column));
}

// Qualifiers other than a set's own relation.
inline constexpr std::string_view producer_lfr = "producer_lfr";
inline constexpr std::string_view latest_pointer = "lp";
inline constexpr std::string_view metrics_source = "p";
inline constexpr std::string_view metrics_collection = "c";
inline constexpr std::string_view metrics_group = "g";
inline constexpr std::string_view table_data_versions_with_names = "table_data_versions__with_names";
inline constexpr std::string_view transactions_with_pending_reqs = "transactions_with_pending_reqs";

} // namespace qx::schema::ids

#define QX_IDS_MEMBER(Member, text) Member,
#define QX_IDS_TEXT(Member, text) , std::string_view(#text)
#define QX_IDS_DECLARE(Set, First, first, COLUMNS)                                                                     \
  enum class Set : std::uint8_t { First, COLUMNS(QX_IDS_MEMBER) };                                                     \
  template <> struct IdentSetDecl<Set> {                                                                               \
    static constexpr std::array texts{std::string_view(#first) COLUMNS(QX_IDS_TEXT)};                                  \
  };

namespace qx::schema::ids {

// clang-format off
#define QX_LFR_COLUMNS(V) V(Id, id) V(ProjectId, project_id) V(CollectionId, collection_id)                           \
  V(ExecutionId, execution_id) V(TransactionId, transaction_id) V(FunctionId, function_id)                             \
  V(FunctionVersionId, function_version_id) V(Trigger, trigger) V(TriggeredOn, triggered_on)                           \
  V(TriggeredById, triggered_by_id) V(Status, status) V(GroupId, group_id)
#define QX_LTDV_COLUMNS(V) V(Id, id) V(ProjectId, project_id) V(CollectionId, collection_id)                          \
  V(ExecutionId, execution_id) V(TransactionId, transaction_id) V(TableId, table_id)                                   \
  V(ProducerLogicalFunctionRunId, producer_logical_function_run_id) V(FunctionParamPos, function_param_pos)           \
  V(Private, private) V(TriggeredOn, triggered_on) V(TriggeredById, triggered_by_id) V(GroupId, group_id)
#define QX_PFR_COLUMNS(V) V(Id, id) V(ProjectId, project_id) V(CollectionId, collection_id)                           \
  V(FunctionId, function_id) V(FunctionVersionId, function_version_id) V(ExecutionId, execution_id)                    \
  V(TransactionId, transaction_id) V(TriggeredOn, triggered_on) V(TriggeredById, triggered_by_id) V(Trigger, trigger) \
  V(DispatchedOn, dispatched_on) V(StartedOn, started_on) V(EndedOn, ended_on) V(Status, status)                       \
  V(FunctionVersionPatchId, function_version_patch_id) V(EndedOnHourMs, ended_on_hour_ms)                             \
  V(EndedOnDayMs, ended_on_day_ms) V(EndedOnWeekMs, ended_on_week_ms) V(EndedOnMonthMs, ended_on_month_ms)             \
  V(MetricTableVersions, metric_table_versions) V(MetricRows, metric_rows) V(MetricDataBytes, metric_data_bytes)
#define QX_EXECUTIONS_COLUMNS(V) V(Id, id) V(Name, name) V(CollectionId, collection_id) V(FunctionId, function_id)     \
  V(FunctionVersionId, function_version_id) V(TriggeredOn, triggered_on) V(TriggeredById, triggered_by_id)            \
  V(TriggerType, trigger_type) V(ExternalUid, external_uid) V(RecursionOptions, recursion_options)
#define QX_COLLECTIONS_ACTIVE_COLUMNS(V) V(Id, id) V(ProjectId, project_id) V(Name, name) V(Description, description) \
  V(CreatedOn, created_on) V(CreatedById, created_by_id) V(ModifiedOn, modified_on) V(ModifiedById, modified_by_id)    \
  V(GroupId, group_id) V(BasePath, base_path) V(EffectiveBasePath, effective_base_path)                                \
  V(CollectionType, collection_type) V(ConnectionId, connection_id)
#define QX_POINTER_COLUMNS(V, Logical, logical, Physical, physical) V(Id, id) V(ProjectId, project_id)                \
  V(Logical, logical) V(Status, status) V(Physical, physical) V(SetOn, set_on) V(SetById, set_by_id) V(Reason, reason)
#define QX_LTDV_POINTER_COLUMNS(V) QX_POINTER_COLUMNS(V, LogicalTableDataVersionId, logical_table_data_version_id,   \
  PhysicalTableDataVersionId, physical_table_data_version_id)
#define QX_LFR_POINTER_COLUMNS(V) QX_POINTER_COLUMNS(V, LogicalFunctionRunId, logical_function_run_id,                \
  PhysicalFunctionRunId, physical_function_run_id)
#define QX_LFR_INPUT_COLUMNS(V) V(Id, id) V(CollectionId, collection_id) V(ExecutionId, execution_id)                 \
  V(TransactionId, transaction_id) V(LogicalFunctionRunId, logical_function_run_id)                                    \
  V(RequirementLogicalTableDataVersionId, requirement_logical_table_data_version_id)                                   \
  V(RequirementInputIdx, requirement_input_idx) V(RequirementDependencyPos, requirement_dependency_pos)                 \
  V(RequirementVersionPos, requirement_version_pos)
#define QX_TRANSACTIONS_COLUMNS(V) V(Id, id) V(CollectionId, collection_id) V(ExecutionId, execution_id)              \
  V(TransactionBy, transaction_by) V(TransactionKey, transaction_key) V(TriggeredOn, triggered_on)                     \
  V(TriggeredById, triggered_by_id) V(GroupId, group_id)
#define QX_WORKERS_COLUMNS(V) V(Id, id) V(ProjectId, project_id) V(CollectionId, collection_id)                       \
  V(ExecutionId, execution_id) V(TransactionId, transaction_id) V(PhysicalFunctionRunId, physical_function_run_id)    \
  V(FunctionVersionId, function_version_id) V(MessageStatus, message_status) V(StartedOn, started_on)                  \
  V(EndedOn, ended_on) V(Status, status) V(WorkerType, worker_type) V(WorkerEnabled, worker_enabled)                   \
  V(WorkerConfig, worker_config)
#define QX_GROUPS_COLUMNS(V) V(Id, id) V(Name, name) V(Description, description) V(CreatedOn, created_on)             \
  V(CreatedById, created_by_id) V(ModifiedOn, modified_on) V(ModifiedById, modified_by_id) V(System, system)
#define QX_USERS_COLUMNS(V) V(Id, id) V(Name, name) V(FullName, full_name) V(Email, email) V(CreatedOn, created_on)    \
  V(CreatedById, created_by_id) V(ModifiedOn, modified_on) V(ModifiedById, modified_by_id)                             \
  V(PasswordHash, password_hash) V(PasswordSetOn, password_set_on) V(PasswordMustChange, password_must_change)         \
  V(Enabled, enabled) V(System, system)
#define QX_SESSIONS_COLUMNS(V) V(AccessTokenId, access_token_id) V(RefreshTokenId, refresh_token_id)                  \
  V(UserId, user_id) V(CreatedOn, created_on) V(ExpiresOn, expires_on) V(StatusChangeOn, status_change_on)             \
  V(Status, status)
#define QX_BUNDLES_COLUMNS(V) V(Id, id) V(CollectionId, collection_id) V(Hash, hash) V(BasePath, base_path)           \
  V(Status, status) V(CreatedOn, created_on) V(CreatedById, created_by_id)
#define QX_CONNECTIONS_COLUMNS(V) V(Id, id) V(Kind, kind) V(CreatedOn, created_on) V(CreatedById, created_by_id)      \
  V(ModifiedOn, modified_on) V(ModifiedById, modified_by_id)
#define QX_PROJECTS_ACTIVE_COLUMNS(V) V(Id, id) V(Name, name) V(Description, description) V(BasePath, base_path)      \
  V(CreatedOn, created_on) V(CreatedById, created_by_id) V(ModifiedOn, modified_on) V(ModifiedById, modified_by_id)
#define QX_PROJECTS_RESOLVED_COLUMNS(V) V(Id, id) V(Name, name)
#define QX_COLLECTIONS_RESOLVED_COLUMNS(V) QX_COLLECTIONS_ACTIVE_COLUMNS(V) V(Deleted, deleted)
#define QX_EXECUTIONS_WITH_STATUS_COLUMNS(V) QX_EXECUTIONS_COLUMNS(V) V(Collection, collection)                       \
  V(CollectionDeleted, collection_deleted) V(Function, function) V(TriggeredBy, triggered_by) V(Project, project)      \
  V(ProjectId, project_id) V(StartedOn, started_on) V(EndedOn, ended_on) V(Status, status)                             \
  V(FunctionRunStatusCount, function_run_status_count)
#define QX_FUNCTION_RUNS_WITH_NAMES_COLUMNS(V) QX_LFR_COLUMNS(V) V(Name, name) V(Collection, collection)              \
  V(CollectionDeleted, collection_deleted) V(Execution, execution) V(TriggeredBy, triggered_by) V(Group, group)        \
  V(Project, project) V(PhysicalFunctionRunId, physical_function_run_id) V(StartedOn, started_on)                      \
  V(EndedOn, ended_on) V(PhysicalStatus, physical_status) V(FunctionVersionPatchId, function_version_patch_id)        \
  V(EndedOnHourMs, ended_on_hour_ms) V(EndedOnDayMs, ended_on_day_ms) V(EndedOnWeekMs, ended_on_week_ms)               \
  V(EndedOnMonthMs, ended_on_month_ms) V(MetricTableVersions, metric_table_versions) V(MetricRows, metric_rows)        \
  V(MetricDataBytes, metric_data_bytes)
#define QX_PFR_WITH_NAMES_COLUMNS(V) QX_PFR_COLUMNS(V) V(Name, name) V(Collection, collection) V(Project, project)     \
  V(Connection, connection) V(Execution, execution) V(ExecutionFunctionVersionId, execution_function_version_id)       \
  V(TriggeredBy, triggered_by)
#define QX_TDV_WITH_NAMES_COLUMNS(V) QX_LTDV_COLUMNS(V) V(Collection, collection) V(Execution, execution)              \
  V(TriggeredBy, triggered_by) V(Group, group) V(PhysicalTableDataVersionId, physical_table_data_version_id)           \
  V(Name, name) V(TableVersionId, table_version_id) V(FunctionVersionId, function_version_id)                          \
  V(FunctionVersionPatchId, function_version_patch_id) V(HasData, has_data) V(SchemaChanged, schema_changed)           \
  V(ColumnCount, column_count) V(RowCount, row_count) V(DataBytes, data_bytes) V(SchemaHash, schema_hash)              \
  V(WithDataTableDataVersionId, with_data_table_data_version_id) V(PhysicalFunctionRunId, physical_function_run_id)    \
  V(StartedOn, started_on) V(EndedOn, ended_on) V(Status, status) V(PhysicalStatus, physical_status)                   \
  V(Function, function) V(StorageVersion, storage_version)
// The names that the metrics and recursive-walk queries create; member 0 is an ordinary member.
#define QX_METRICS_ALIASES_REST(V) V(A, a) V(C, c) V(G, g) V(Pr, pr) V(E, e) V(Ins, ins) V(Outs, outs)                \
  V(SrcC, src_c) V(TgtC, tgt_c) V(Proj, proj)
#define QX_METRICS_COLUMNS_REST(V) V(Kind, kind) V(CollectionId, collection_id) V(CollectionName, collection_name)     \
  V(GroupId, group_id) V(GroupName, group_name) V(ProjectId, project_id) V(ProjectName, project_name)                  \
  V(Status, status) V(FnRuns, fn_runs) V(Transactions, transactions) V(TableVersionsOut, table_versions_out)            \
  V(LogicalTablesOut, logical_tables_out) V(RowCountOut, row_count_out) V(DataBytesOut, data_bytes_out)                \
  V(TableVersionsIn, table_versions_in) V(RowCountIn, row_count_in) V(DataBytesIn, data_bytes_in)                      \
  V(SourceKind, source_kind) V(Source, source) V(SourceName, source_name) V(TargetKind, target_kind) V(Target, target)  \
  V(TargetName, target_name) V(LfrId, lfr_id) V(SourceLtdvId, source_ltdv_id) V(SourceRowCount, source_row_count)      \
  V(SourceDataBytes, source_data_bytes) V(SourceProjectId, source_project_id) V(TableId, table_id) V(Tables, tables)    \
  V(LogicalTables, logical_tables) V(RowCount, row_count) V(DataBytes, data_bytes) V(TablesIn, tables_in)              \
  V(RowsIn, rows_in) V(BytesIn, bytes_in) V(TablesOut, tables_out) V(RowsOut, rows_out) V(BytesOut, bytes_out)         \
  V(Count, count)
#define QX_RECURSIVE_VERSIONS_REST(V) V(RecursionVersions, recursion_versions) V(UpstreamVersions, upstream_versions)  \
  V(DownstreamVersions, downstream_versions) V(RecursiveVersions, recursive_versions) V(PathUp, path_up)               \
  V(DepthUp, depth_up) V(PathDown, path_down) V(DepthDown, depth_down) V(Rn, rn) V(Reachable, reachable)
// clang-format on

QX_IDS_DECLARE(LogicalFunctionRuns, Relation, logical_function_runs, QX_LFR_COLUMNS)
QX_IDS_DECLARE(LogicalTableDataVersions, Relation, logical_table_data_versions, QX_LTDV_COLUMNS)
QX_IDS_DECLARE(LogicalTableDataVersionPointers, Relation, logical_table_data_version_pointers, QX_LTDV_POINTER_COLUMNS)
QX_IDS_DECLARE(LogicalFunctionRunPointers, Relation, logical_function_run_pointers, QX_LFR_POINTER_COLUMNS)
QX_IDS_DECLARE(LogicalFunctionRunInputs, Relation, logical_function_run_inputs, QX_LFR_INPUT_COLUMNS)
QX_IDS_DECLARE(PhysicalFunctionRuns, Relation, physical_function_runs, QX_PFR_COLUMNS)
QX_IDS_DECLARE(Executions, Relation, executions, QX_EXECUTIONS_COLUMNS)
QX_IDS_DECLARE(Transactions, Relation, transactions, QX_TRANSACTIONS_COLUMNS)
QX_IDS_DECLARE(Workers, Relation, workers, QX_WORKERS_COLUMNS)
QX_IDS_DECLARE(Groups, Relation, groups, QX_GROUPS_COLUMNS)
QX_IDS_DECLARE(Users, Relation, users, QX_USERS_COLUMNS)
QX_IDS_DECLARE(Sessions, Relation, sessions, QX_SESSIONS_COLUMNS)
QX_IDS_DECLARE(Bundles, Relation, bundles, QX_BUNDLES_COLUMNS)
QX_IDS_DECLARE(Connections, Relation, connections, QX_CONNECTIONS_COLUMNS)
QX_IDS_DECLARE(ProjectsActive, Relation, projects_active, QX_PROJECTS_ACTIVE_COLUMNS)
QX_IDS_DECLARE(ProjectsResolved, Relation, projects_resolved, QX_PROJECTS_RESOLVED_COLUMNS)
QX_IDS_DECLARE(CollectionsActive, Relation, collections_active, QX_COLLECTIONS_ACTIVE_COLUMNS)
QX_IDS_DECLARE(CollectionsResolved, Relation, collections_resolved, QX_COLLECTIONS_RESOLVED_COLUMNS)
QX_IDS_DECLARE(ExecutionsWithStatus, Relation, executions__with_status, QX_EXECUTIONS_WITH_STATUS_COLUMNS)
QX_IDS_DECLARE(FunctionRunsWithNames, Relation, function_runs__with_names, QX_FUNCTION_RUNS_WITH_NAMES_COLUMNS)
QX_IDS_DECLARE(PhysicalFunctionRunsWithNames, Relation, physical_function_runs__with_names, QX_PFR_WITH_NAMES_COLUMNS)
QX_IDS_DECLARE(TableDataVersionsWithNames, Relation, table_data_versions__with_names, QX_TDV_WITH_NAMES_COLUMNS)
QX_IDS_DECLARE(MetricsAliases, P, p, QX_METRICS_ALIASES_REST)
QX_IDS_DECLARE(MetricsColumns, Bucket, bucket, QX_METRICS_COLUMNS_REST)
QX_IDS_DECLARE(RecursiveVersions, ReferenceVersions, reference_versions, QX_RECURSIVE_VERSIONS_REST)

// The twelve columns of logical_function_runs, unqualified, in member order, joined by ", ".
std::string all_logical_function_run_columns();

} // namespace qx::schema::ids

#undef QX_IDS_DECLARE
#undef QX_IDS_MEMBER
#undef QX_IDS_TEXT
