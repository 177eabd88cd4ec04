#pragma once
// Builders of the catalog rows that the services write. Every builder is the generic record builder
// with the defaults of its record: a defaulted field takes its default at each build when it was not
// given (a new identifier per build), every other field must be given, in field order. Optional
// fields without a default must be given too, possibly as absent.

#include <optional>

#include "qx/objects/builder.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/dxo/rows/collections.hpp"
#include "qx/objects/dxo/rows/data_versions.hpp"
#include "qx/objects/dxo/rows/functions.hpp"
#include "qx/objects/dxo/rows/identity.hpp"
#include "qx/objects/dxo/rows/runs.hpp"
#include "qx/objects/dxo/rows/tables.hpp"
#include "qx/objects/dxo/rows/transactions.hpp"
#include "qx/objects/dxo/rows/triggers.hpp"
#include "qx/objects/dxo/rows/workers.hpp"
#include "qx/objects/enums.hpp"

namespace qx::objects::dxo {

// The changes written when a role is updated: an absent name or description is left as it is.
struct RoleDBUpdate {
  std::optional<RoleName> name;
  std::optional<Description> description;
  AtTime modified_on;
  UserId modified_by_id;
};
QX_RECORD(RoleDBUpdate, (name, description, modified_on, modified_by_id))

namespace detail {
template <class T> auto none() {
  return [] { return std::optional<T>(); };
}
template <class T> auto new_id() {
  return [] { return T::new_id(); };
}
inline AtTime record_clock_now() { return AtTime(unique_utc_now()); }
} // namespace detail

struct SessionDBBuilder : Builder<SessionDB> {
  SessionDBBuilder() {
    default_to(&SessionDB::access_token_id, detail::new_id<AccessTokenId>());
    default_to(&SessionDB::refresh_token_id, detail::new_id<RefreshTokenId>());
    default_to(&SessionDB::status_change_on, detail::record_clock_now);
    default_to(&SessionDB::status, [] { return SessionStatus::Active; });
  }
};

// A role of kind "default" (not the first kind) in no project, not fixed, unless given.
struct RoleDBBuilder : Builder<RoleDB> {
  RoleDBBuilder() {
    default_to(&RoleDB::id, detail::new_id<RoleId>());
    default_to(&RoleDB::kind, [] { return RoleKind::Default; });
    default_to(&RoleDB::project_id, detail::none<ProjectId>());
    default_to(&RoleDB::fixed, [] { return Fixed(false); });
  }
};

using RoleDBUpdateBuilder = Builder<RoleDBUpdate>;

struct GroupDBBuilder : Builder<GroupDB> {
  GroupDBBuilder() {
    default_to(&GroupDB::id, detail::new_id<GroupId>());
    default_to(&GroupDB::system, [] { return System(false); });
  }
};

struct UserDBBuilder : Builder<UserDB> {
  UserDBBuilder() {
    default_to(&UserDB::id, detail::new_id<UserId>());
    default_to(&UserDB::system, [] { return UserSystem(false); });
  }
};

struct UserRoleDBBuilder : Builder<UserRoleDB> {
  UserRoleDBBuilder() {
    default_to(&UserRoleDB::id, detail::new_id<UserRoleId>());
    default_to(&UserRoleDB::fixed, [] { return Fixed(false); });
  }
};

// A new function version id (from the process-wide generator), function id and stage id, no base
// path, stage base path "/", status active, unless given.
struct FunctionDBBuilder : Builder<FunctionDB> {
  FunctionDBBuilder() {
    default_to(&FunctionDB::id, detail::new_id<FunctionVersionId>());
    default_to(&FunctionDB::function_id, detail::new_id<FunctionId>());
    default_to(&FunctionDB::base_path, detail::none<BasePath>());
    default_to(&FunctionDB::stage_id, detail::new_id<StageId>());
    default_to(&FunctionDB::stage_base_path, [] { return DefaultValue<BasePath>::make(); });
    default_to(&FunctionDB::status, [] { return FunctionStatus::Active; });
  }
};

struct TableDBBuilder : Builder<TableDB> {
  TableDBBuilder() {
    default_to(&TableDB::id, detail::new_id<TableVersionId>());
    default_to(&TableDB::private_, [] { return Private(false); });
    default_to(&TableDB::partitioned, [] { return Partitioned(false); });
    default_to(&TableDB::table_type, [] { return TableType::Regular; });
  }
};

struct TriggerDBBuilder : Builder<TriggerDB> {
  TriggerDBBuilder() {
    default_to(&TriggerDB::id, detail::new_id<TriggerVersionId>());
    default_to(&TriggerDB::trigger_id, detail::new_id<TriggerId>());
  }
};

// A new worker id from the process-wide generator; no execution, transaction, run or times; message
// status "N" and status "S", unless given.
struct WorkerDBBuilder : Builder<WorkerDB> {
  WorkerDBBuilder() {
    default_to(&WorkerDB::id, detail::new_id<WorkerId>());
    default_to(&WorkerDB::execution_id, detail::none<ExecutionId>());
    default_to(&WorkerDB::transaction_id, detail::none<TransactionId>());
    default_to(&WorkerDB::physical_function_run_id, detail::none<PhysicalFunctionRunId>());
    default_to(&WorkerDB::message_status, [] { return WorkerMessageStatus::None; });
    default_to(&WorkerDB::started_on, detail::none<AtTime>());
    default_to(&WorkerDB::ended_on, detail::none<AtTime>());
    default_to(&WorkerDB::status, [] { return WorkerStatus::Scheduled; });
  }
};

struct LogicalFunctionRunInputDBBuilder : Builder<LogicalFunctionRunInputDB> {
  LogicalFunctionRunInputDBBuilder() {
    using R = LogicalFunctionRunInputDB;
    default_to(&R::id, detail::new_id<LogicalFunctionRunInputId>());
    default_to(&R::requirement_logical_table_data_version_id, detail::none<LogicalTableDataVersionId>());
    default_to(&R::requirement_input_idx, detail::none<InputIdx>());
    default_to(&R::requirement_dependency_pos, detail::none<DependencyPos>());
  }
};

// A new pointer id and no physical attempt bound, unless given.
struct LogicalFunctionRunPointerDBBuilder : Builder<LogicalFunctionRunPointerDB> {
  LogicalFunctionRunPointerDBBuilder() {
    using R = LogicalFunctionRunPointerDB;
    default_to(&R::id, detail::new_id<LogicalFunctionRunPointerId>());
    default_to(&R::physical_function_run_id, detail::none<PhysicalFunctionRunId>());
  }
};

struct LogicalTableDataVersionPointerDBBuilder : Builder<LogicalTableDataVersionPointerDB> {
  LogicalTableDataVersionPointerDBBuilder() {
    using R = LogicalTableDataVersionPointerDB;
    default_to(&R::id, detail::new_id<LogicalTableDataVersionPointerId>());
    default_to(&R::physical_table_data_version_id, detail::none<PhysicalTableDataVersionId>());
  }
};

// A new logical run id from the process-wide generator, unless given.
struct LogicalFunctionRunDBBuilder : Builder<LogicalFunctionRunDB> {
  LogicalFunctionRunDBBuilder() { default_to(&LogicalFunctionRunDB::id, detail::new_id<LogicalFunctionRunId>()); }
};

// A new logical table data version id from the process-wide generator, unless given.
struct LogicalTableDataVersionDBBuilder : Builder<LogicalTableDataVersionDB> {
  LogicalTableDataVersionDBBuilder() {
    default_to(&LogicalTableDataVersionDB::id, detail::new_id<LogicalTableDataVersionId>());
  }
};

// Every field of a transaction row comes from the plan.
using TransactionDBBuilder = Builder<TransactionDB>;

} // namespace qx::objects::dxo
