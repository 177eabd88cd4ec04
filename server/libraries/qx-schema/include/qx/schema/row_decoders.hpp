/*
 * Pairs two macros: one spells the four explicit instantiations of a record, the other lists the
 * records. Decoding runs in two stages: field_columns gives a record's FieldColumns for a result,
 * and decode_row_at reads one row with them, while decode_row and decode_rows take the result
 * directly. Here the list is expanded with extern, which tells the including file not to generate
 * these functions and to link to them instead. The record headers are included because the
 * instantiations name the record types.
 */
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
  X(::qx::records::CollectionDB)                                                                                       \
  X(::qx::records::ActiveCollectionDB)                                                                                 \
  X(::qx::records::ActiveCollectionDBWithNames)                                                                        \
  X(::qx::records::GroupDB)                                                                                            \
  X(::qx::records::GroupDBWithNames)                                                                                   \
  X(::qx::records::ConnectionDB)                                                                                       \
  X(::qx::records::PhysicalTableDataVersionDB)                                                                         \
  X(::qx::records::PhysicalTableDataVersionDBWithFunction)                                                             \
  X(::qx::records::PhysicalTableDataVersionDBWithNames)                                                                \
  X(::qx::records::LogicalTableDataVersionDB)                                                                          \
  X(::qx::records::TableDataVersionDBWithNames)                                                                        \
  X(::qx::records::ExecutionDB)                                                                                        \
  X(::qx::records::ExecutionDBWithStatus)                                                                              \
  X(::qx::records::FunctionDB)                                                                                         \
  X(::qx::records::FunctionDBWithNames)                                                                                \
  X(::qx::records::FunctionVersionDBWithNames)                                                                         \
  X(::qx::records::FunctionDBWithBundlePath)                                                                           \
  X(::qx::records::BundleDB)                                                                                           \
  X(::qx::records::FunctionPatchDB)                                                                                    \
  X(::qx::records::UserDB)                                                                                             \
  X(::qx::records::UserDBWithNames)                                                                                    \
  X(::qx::records::RoleDB)                                                                                             \
  X(::qx::records::RoleDBWithNames)                                                                                    \
  X(::qx::records::UserRoleDB)                                                                                         \
  X(::qx::records::UserRoleDBWithNames)                                                                                \
  X(::qx::records::SessionDB)                                                                                          \
  X(::qx::records::ActiveProjectDB)                                                                                    \
  X(::qx::records::ActiveProjectDBWithNames)                                                                           \
  X(::qx::records::InflightRow)                                                                                        \
  X(::qx::records::PermissionDBWithNames)                                                                              \
  X(::qx::records::LogicalFunctionRunDB)                                                                               \
  X(::qx::records::LogicalFunctionRunInputDB)                                                                          \
  X(::qx::records::PhysicalFunctionRunDB)                                                                              \
  X(::qx::records::PhysicalFunctionRunDBWithNames)                                                                     \
  X(::qx::records::PhysicalFunctionRunToExecute)                                                                       \
  X(::qx::records::FunctionRun)                                                                                        \
  X(::qx::records::LogicalFunctionRunPointerDB)                                                                        \
  X(::qx::records::LogicalTableDataVersionPointerDB)                                                                   \
  X(::qx::records::TableDB)                                                                                            \
  X(::qx::records::TableDBWithNames)                                                                                   \
  X(::qx::records::TransactionDB)                                                                                      \
  X(::qx::records::TransactionDBWithStatus)                                                                            \
  X(::qx::records::DependencyDBWithNames)                                                                              \
  X(::qx::records::TriggerDB)                                                                                          \
  X(::qx::records::TriggerDBWithNames)                                                                                 \
  X(::qx::records::WorkerDB)                                                                                           \
  X(::qx::records::WorkerDBWithNames)                                                                                  \
  X(::qx::records::DependencyDB)                                                                                       \
  X(::qx::records::PermissionDB)

namespace qx::database {
// The list calls X with a record alone, so this wrapper supplies the Kind argument. An extern
// instantiation is a promise that a definition exists in the program: a listed record whose
// decoder is not instantiated anywhere compiles in the files that use it and then fails at link
// time. A record that is not listed can still be decoded, but each file that does so instantiates
// the templates itself. The wrapper is undefined right after use, so it does not leak into
// including files.
#define QX_EXTERN_CATALOG_ROW_DECODER(Record) QX_CATALOG_ROW_DECODER(extern, Record)
// Expands to four declarations per record; for UserDB these are field_columns, decode_row_at,
// decode_row and decode_rows, each instantiated for ::qx::records::UserDB. The expansion has to
// stand inside qx::database because the macro writes PgRows, PgResultOf and detail without a
// qualifier, while the records carry a leading :: and resolve from anywhere. No semicolon follows
// because the macro body ends its own declarations. List a record once: repeating a declaration is
// allowed, but an explicit instantiation definition made from the same list may appear only once
// in a program.
QX_CATALOG_ROW_RECORDS(QX_EXTERN_CATALOG_ROW_DECODER)
#undef QX_EXTERN_CATALOG_ROW_DECODER
} // namespace qx::database
