/*
 * Turns each list of member and text pairs into a scoped enum and a constexpr array in the same
 * order, so that a member's number is the index of its text. text() does the lookup, and ref()
 * passes the result through quoted() to get what a statement contains. The three declaring macros
 * are undefined at the end, while the list macros stay defined.
 */
#pragma once
// The names that composed statements create themselves (aliases, result columns, recursive parts), one
// identifier set each, and the qualifiers they give catalog relations. Catalog columns are named
// through their records (qx/schema/columns.hpp). Every member renders as a quoted identifier.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace qx::schema::ids {

// Only declared here: QX_IDS_DECLARE specializes it. For an enum without a specialization the type
// stays incomplete, so the concept below is false and text() and ref() reject the enum at compile
// time.
template <class S> struct IdentSetDecl;

template <class S>
concept IdentSet = std::is_enum_v<S> && requires {
  IdentSetDecl<S>::texts[0];
};

// The member's static text.
template <IdentSet S> constexpr std::string_view text(S member) {
  // There is no bounds check, so the member must be a declared enumerator, not a number cast to
  // the enum. RecursiveVersions::RecursionVersions has the value 1 and gives texts[1],
  // "recursion_versions".
  return IdentSetDecl<S>::texts[static_cast<std::size_t>(member)];
}

std::string quoted(std::string_view name);

// "member"
template <IdentSet S> std::string ref(S member) { return quoted(text(member)); }

// Qualifiers that statements give catalog relations.
inline constexpr std::string_view producer_lfr = "producer_lfr";
inline constexpr std::string_view latest_pointer = "lp";
// This and the next two are the same texts as MetricsAliases P, C and G below, so a change to one
// side has to be made on the other too.
inline constexpr std::string_view metrics_source = "p";
inline constexpr std::string_view metrics_collection = "c";
inline constexpr std::string_view metrics_group = "g";
inline constexpr std::string_view table_data_versions_with_names = "table_data_versions__with_names";

} // namespace qx::schema::ids

#define QX_IDS_MEMBER(Member, text) Member,
// The leading comma continues the array after its first text. Each element is written as a
// string_view because the array's type is deduced from its elements.
#define QX_IDS_TEXT(Member, text) , std::string_view(#text)
// Expands the same list twice, once for enumerators and once for texts, so the two cannot fall out
// of step. Member 0 is passed separately because each later text starts with a comma.
#define QX_IDS_DECLARE(Set, First, first, COLUMNS)                                                                     \
  enum class Set : std::uint8_t { First, COLUMNS(QX_IDS_MEMBER) };                                                     \
  template <> struct IdentSetDecl<Set> {                                                                               \
    static constexpr std::array texts{std::string_view(#first) COLUMNS(QX_IDS_TEXT)};                                  \
  };

namespace qx::schema::ids {

// clang-format off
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
// RecursiveVersions is both a member here and the name of the set, which a scoped enum allows.
#define QX_RECURSIVE_VERSIONS_REST(V) V(RecursionVersions, recursion_versions) V(UpstreamVersions, upstream_versions)  \
  V(DownstreamVersions, downstream_versions) V(RecursiveVersions, recursive_versions) V(PathUp, path_up)               \
  V(DepthUp, depth_up) V(PathDown, path_down) V(DepthDown, depth_down) V(Rn, rn) V(Reachable, reachable)
// clang-format on

QX_IDS_DECLARE(MetricsAliases, P, p, QX_METRICS_ALIASES_REST)
QX_IDS_DECLARE(MetricsColumns, Bucket, bucket, QX_METRICS_COLUMNS_REST)
QX_IDS_DECLARE(RecursiveVersions, ReferenceVersions, reference_versions, QX_RECURSIVE_VERSIONS_REST)

} // namespace qx::schema::ids

#undef QX_IDS_DECLARE
#undef QX_IDS_MEMBER
#undef QX_IDS_TEXT
