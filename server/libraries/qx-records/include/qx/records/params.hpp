#pragma once
// Records of the query strings and path segments of the API's routes.

#include <vector>

#include "qx/objects/dxo/query.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/integer.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/basic/tagged.hpp"
#include "qx/objects/types/basic/timestamp.hpp"
#include "qx/objects/types/basic/typed_enum.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::objects {

// clang-format off
#define QX_FILE_FORMAT(V)                  \
  V(Parquet, "Parquet", "Parquet", "parquet") \
  V(Csv, "Csv", "Csv", "csv")                \
  V(Json, "Json", "Json", "json")
QX_TYPED_ENUM(FileFormat, QX_FILE_FORMAT, "")
#undef QX_FILE_FORMAT

#define QX_LOGS_EXTENSION(V) \
  V(All, "all", "all")       \
  V(Err, "err", "err")       \
  V(Fn, "fn", "fn")          \
  V(Out, "out", "out")       \
  V(Qx, "qx", "qx")
QX_TYPED_ENUM(LogsExtension, QX_LOGS_EXTENSION, "")
#undef QX_LOGS_EXTENSION
// clang-format on

} // namespace qx::objects

namespace qx::objects::dxo {
template <> struct DefaultValue<SampleOffset> {
  static SampleOffset make() { return SampleOffset::try_from(0).value(); }
};
template <> struct DefaultValue<SampleLen> {
  static SampleLen make() { return SampleLen::try_from(100).value(); }
};
// A reading without a point in time is made now, by the record clock.
template <> struct DefaultValue<AtTime> {
  static AtTime make() { return AtTime(unique_utc_now()); }
};
} // namespace qx::objects::dxo

namespace qx::records {

// The window of a table sample.
struct SampleOffsetLenParam {
  SampleOffset offset;
  SampleLen len;
};
QX_RECORD(SampleOffsetLenParam, (offset, len))
QX_RECORD_DEFAULTS(SampleOffsetLenParam, "offset", "len")

// The query run on a table sample.
struct SqlParam {
  std::optional<Sql> sql;
};
QX_RECORD(SqlParam, (sql))

struct FileFormatParam {
  FileFormat format = FileFormat::Parquet;
};
QX_RECORD(FileFormatParam, (format))
QX_RECORD_DEFAULTS(FileFormatParam, "format")

// The log kinds and attempts of a worker's logs; no retry means every attempt available.
struct WorkerLogsQueryParams {
  // Without a selection, every kind of log.
  std::vector<LogsExtension> extension{LogsExtension::All};
  std::vector<LogsCastNumber> retry;
};
QX_RECORD(WorkerLogsQueryParams, (extension, retry))
QX_RECORD_DEFAULTS(WorkerLogsQueryParams, "extension", "retry")

struct PermissionGrantUserQuery {
  UserIdName user;
};
QX_RECORD(PermissionGrantUserQuery, (user))

struct PermissionGrantProjectQuery {
  ProjectIdName project;
};
QX_RECORD(PermissionGrantProjectQuery, (project))

// The instant at which a catalog is read.
struct AtTimeParam {
  AtTime at;
};
QX_RECORD(AtTimeParam, (at))
QX_RECORD_DEFAULTS(AtTimeParam, "at")

// "uncommitted": exactly "true" or "false"; false when absent.
struct UncommittedParam {
  bool uncommitted = false;
};
QX_RECORD(UncommittedParam, (uncommitted))
QX_RECORD_DEFAULTS(UncommittedParam, "uncommitted")

// "with_disabled": an execution's plan also from a disabled function; false when absent.
struct AllowDisabledParam {
  bool with_disabled = false;
};
QX_RECORD(AllowDisabledParam, (with_disabled))
QX_RECORD_DEFAULTS(AllowDisabledParam, "with_disabled")

// Path parameter records: each segment is a name, or "~" and an identifier.

struct ProjectParam {
  ProjectIdName project;
};
QX_RECORD(ProjectParam, (project))

// The project of a project's path comes from the project-resolution layer, never from these records.
struct CollectionParam {
  CollectionIdName collection;
};
QX_RECORD(CollectionParam, (collection))

struct FunctionParam {
  CollectionIdName collection;
  FunctionIdName function;
};
QX_RECORD(FunctionParam, (collection, function))

struct TableParam {
  CollectionIdName collection;
  TableIdName table;
};
QX_RECORD(TableParam, (collection, table))

struct GroupParam {
  GroupIdName group;
};
QX_RECORD(GroupParam, (group))

struct RoleParam {
  RoleIdName role;
};
QX_RECORD(RoleParam, (role))

struct UserParam {
  UserIdName user;
};
QX_RECORD(UserParam, (user))

struct UserRoleParam {
  RoleIdName role;
  UserIdName user;
};
QX_RECORD(UserRoleParam, (role, user))

struct RolePermissionParam {
  RoleIdName role;
  PermissionId permission;
};
QX_RECORD(RolePermissionParam, (role, permission))

// Also the JSON body of the internal execution-status operation.
struct ExecutionParam {
  ExecutionId execution;
};
QX_RECORD(ExecutionParam, (execution))

struct TransactionParam {
  TransactionId transaction;
};
QX_RECORD(TransactionParam, (transaction))

struct FunctionVersionIdParam {
  FunctionVersionId function_version_id;
};
QX_RECORD(FunctionVersionIdParam, (function_version_id))

struct PhysicalTableDataVersionParam {
  PhysicalTableDataVersionId table_data_version;
};
QX_RECORD(PhysicalTableDataVersionParam, (table_data_version))

// One function's run in one execution, under the project the route resolved.
struct PhysicalFunctionRunParam {
  CollectionIdName collection;
  FunctionIdName function;
  ExecutionId execution;
};
QX_RECORD(PhysicalFunctionRunParam, (collection, function, execution))

// A function version within one execution.
struct FunctionVersionExecution {
  FunctionVersionId function_version_id;
  ExecutionId execution;
};
QX_RECORD(FunctionVersionExecution, (function_version_id, execution))

struct LogicalFunctionRunParam {
  LogicalFunctionRunId logical_function_run;
};
QX_RECORD(LogicalFunctionRunParam, (logical_function_run))

struct WorkerIdParam {
  WorkerId worker_id;
};
QX_RECORD(WorkerIdParam, (worker_id))

} // namespace qx::records
