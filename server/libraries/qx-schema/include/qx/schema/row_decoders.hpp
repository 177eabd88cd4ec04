#pragma once
// The row decoders of the catalog records, compiled once (row_decoders.cpp): a file that reads a
// catalog record with decode_row, decode_rows or the fetch calls uses them instead of instantiating
// the decoder of every field again. Include this header wherever catalog records are read.

#include <vector>

#include "qx/database/row.hpp"
#include "qx/records/access_rows.hpp"
#include "qx/records/rows/collections.hpp"
#include "qx/records/rows/data_versions.hpp"
#include "qx/records/rows/executions.hpp"
#include "qx/records/rows/functions.hpp"
#include "qx/records/rows/identity.hpp"
#include "qx/records/rows/metrics.hpp"
#include "qx/records/rows/permissions.hpp"
#include "qx/records/rows/runs.hpp"
#include "qx/records/rows/tables.hpp"
#include "qx/records/rows/transactions.hpp"
#include "qx/records/rows/triggers.hpp"
#include "qx/records/rows/workers.hpp"

// The decoding functions of one record, as an explicit instantiation inside namespace qx::database:
// `Kind` is `extern` for the declaration, empty for the one definition.
#define QX_CATALOG_ROW_DECODER(Kind, Record)                                                                           \
  Kind template detail::FieldColumns<Record> detail::field_columns<Record>(const PgRows&);                             \
  Kind template PgResultOf<Record> detail::decode_row_at<Record>(const PgRows&, int,                                   \
                                                                 const detail::FieldColumns<Record>&);                 \
  Kind template PgResultOf<Record> decode_row<Record>(const PgRows&, int);                                             \
  Kind template PgResultOf<std::vector<Record>> decode_rows<Record>(const PgRows&);

// Every catalog record the server reads from rows, each as X(record).
#define QX_CATALOG_ROW_RECORDS(X)                                                                                      \
  X(::qx::objects::dxo::CollectionDB)                                                                                  \
  X(::qx::objects::dxo::ActiveCollectionDB)                                                                            \
  X(::qx::objects::dxo::ActiveCollectionDBWithNames)                                                                   \
  X(::qx::objects::dxo::GroupDB)                                                                                       \
  X(::qx::objects::dxo::GroupDBWithNames)                                                                              \
  X(::qx::objects::dxo::ConnectionDB)                                                                                  \
  X(::qx::objects::dxo::PhysicalTableDataVersionDB)                                                                    \
  X(::qx::objects::dxo::PhysicalTableDataVersionDBWithFunction)                                                        \
  X(::qx::objects::dxo::PhysicalTableDataVersionDBWithNames)                                                           \
  X(::qx::objects::dxo::LogicalTableDataVersionDB)                                                                     \
  X(::qx::objects::dxo::TableDataVersionDBWithNames)                                                                   \
  X(::qx::objects::dxo::ExecutionDB)                                                                                   \
  X(::qx::objects::dxo::ExecutionDBWithStatus)                                                                         \
  X(::qx::objects::dxo::FunctionDB)                                                                                    \
  X(::qx::objects::dxo::FunctionDBWithNames)                                                                           \
  X(::qx::objects::dxo::FunctionVersionDBWithNames)                                                                    \
  X(::qx::objects::dxo::FunctionDBWithBundlePath)                                                                      \
  X(::qx::objects::dxo::BundleDB)                                                                                      \
  X(::qx::objects::dxo::FunctionPatchDB)                                                                               \
  X(::qx::objects::dxo::UserDB)                                                                                        \
  X(::qx::objects::dxo::UserDBWithNames)                                                                               \
  X(::qx::objects::dxo::RoleDB)                                                                                        \
  X(::qx::objects::dxo::RoleDBWithNames)                                                                               \
  X(::qx::objects::dxo::UserRoleDB)                                                                                    \
  X(::qx::objects::dxo::UserRoleDBWithNames)                                                                           \
  X(::qx::objects::dxo::SessionDB)                                                                                     \
  X(::qx::objects::dxo::ActiveProjectDB)                                                                               \
  X(::qx::objects::dxo::ActiveProjectDBWithNames)                                                                      \
  X(::qx::objects::dxo::InflightRow)                                                                                   \
  X(::qx::objects::dxo::NodeOutputTableRow)                                                                            \
  X(::qx::objects::dxo::NodeRow)                                                                                       \
  X(::qx::objects::dxo::EdgeRow)                                                                                       \
  X(::qx::objects::dxo::EdgeTableRow)                                                                                  \
  X(::qx::objects::dxo::PermissionDBWithNames)                                                                         \
  X(::qx::objects::dxo::LogicalFunctionRunDB)                                                                          \
  X(::qx::objects::dxo::LogicalFunctionRunInputDB)                                                                     \
  X(::qx::objects::dxo::PhysicalFunctionRunDB)                                                                         \
  X(::qx::objects::dxo::PhysicalFunctionRunDBWithNames)                                                                \
  X(::qx::objects::dxo::PhysicalFunctionRunToExecute)                                                                  \
  X(::qx::objects::dxo::FunctionRun)                                                                                   \
  X(::qx::objects::dxo::LogicalFunctionRunPointerDB)                                                                   \
  X(::qx::objects::dxo::LogicalTableDataVersionPointerDB)                                                              \
  X(::qx::objects::dxo::TableDB)                                                                                       \
  X(::qx::objects::dxo::TableDBWithNames)                                                                              \
  X(::qx::objects::dxo::TransactionDB)                                                                                 \
  X(::qx::objects::dxo::TransactionDBWithStatus)                                                                       \
  X(::qx::objects::dxo::DependencyDBWithNames)                                                                         \
  X(::qx::objects::dxo::TriggerDB)                                                                                     \
  X(::qx::objects::dxo::TriggerDBWithNames)                                                                            \
  X(::qx::objects::dxo::WorkerDB)                                                                                      \
  X(::qx::objects::dxo::WorkerDBWithNames)                                                                             \
  X(::qx::objects::dxo::DependencyDB)                                                                                  \
  X(::qx::objects::dxo::PermissionDB)

namespace qx::database {
#define QX_EXTERN_CATALOG_ROW_DECODER(Record) QX_CATALOG_ROW_DECODER(extern, Record)
QX_CATALOG_ROW_RECORDS(QX_EXTERN_CATALOG_ROW_DECODER)
#undef QX_EXTERN_CATALOG_ROW_DECODER
} // namespace qx::database
