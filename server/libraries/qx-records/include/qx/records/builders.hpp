#pragma once
// Builders of the catalog rows that the services write. Every builder is the generic record builder
// with the defaults of its record: a defaulted field takes its default at each build when it was not
// given (a new identifier per build), every other field must be given, in field order. Optional
// fields without a default must be given too, possibly as absent.

#include <optional>

#include "qx/objects/builder.hpp"
#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

// The defaults are set by constructors defined in builders.cpp, and each builder's record is
// instantiated there once: a file that builds a row compiles none of the builder machinery again.

struct SessionDBBuilder : Builder<SessionDB> {
  SessionDBBuilder();
};

// A role of kind "default" (not the first kind) in no project, not fixed, unless given.
struct RoleDBBuilder : Builder<RoleDB> {
  RoleDBBuilder();
};

struct GroupDBBuilder : Builder<GroupDB> {
  GroupDBBuilder();
};

struct UserDBBuilder : Builder<UserDB> {
  UserDBBuilder();
};

struct UserRoleDBBuilder : Builder<UserRoleDB> {
  UserRoleDBBuilder();
};

// A new function version id (from the process-wide generator), function id and stage id, no base
// path, stage base path "/", status active, unless given.
struct FunctionDBBuilder : Builder<FunctionDB> {
  FunctionDBBuilder();
};

struct TableDBBuilder : Builder<TableDB> {
  TableDBBuilder();
};

struct TriggerDBBuilder : Builder<TriggerDB> {
  TriggerDBBuilder();
};

// A new worker id from the process-wide generator; no execution, transaction, run or times; message
// status "N" and status "S", unless given.
struct WorkerDBBuilder : Builder<WorkerDB> {
  WorkerDBBuilder();
};

struct LogicalFunctionRunInputDBBuilder : Builder<LogicalFunctionRunInputDB> {
  LogicalFunctionRunInputDBBuilder();
};

// A new pointer id and no physical attempt bound, unless given.
struct LogicalFunctionRunPointerDBBuilder : Builder<LogicalFunctionRunPointerDB> {
  LogicalFunctionRunPointerDBBuilder();
};

struct LogicalTableDataVersionPointerDBBuilder : Builder<LogicalTableDataVersionPointerDB> {
  LogicalTableDataVersionPointerDBBuilder();
};

// A new logical run id from the process-wide generator, unless given.
struct LogicalFunctionRunDBBuilder : Builder<LogicalFunctionRunDB> {
  LogicalFunctionRunDBBuilder();
};

// A new logical table data version id from the process-wide generator, unless given.
struct LogicalTableDataVersionDBBuilder : Builder<LogicalTableDataVersionDB> {
  LogicalTableDataVersionDBBuilder();
};

} // namespace qx::records

namespace qx::objects {
extern template class Builder<records::SessionDB>;
extern template class Builder<records::RoleDB>;
extern template class Builder<records::GroupDB>;
extern template class Builder<records::UserDB>;
extern template class Builder<records::UserRoleDB>;
extern template class Builder<records::FunctionDB>;
extern template class Builder<records::TableDB>;
extern template class Builder<records::TriggerDB>;
extern template class Builder<records::WorkerDB>;
extern template class Builder<records::LogicalFunctionRunInputDB>;
extern template class Builder<records::LogicalFunctionRunPointerDB>;
extern template class Builder<records::LogicalTableDataVersionPointerDB>;
extern template class Builder<records::LogicalFunctionRunDB>;
extern template class Builder<records::LogicalTableDataVersionDB>;
} // namespace qx::objects
