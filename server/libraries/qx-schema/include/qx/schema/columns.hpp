/*
 * Turns one macro list into compile-time tables that tell a statement which relation to address
 * and which columns to name, in which order. The list is expanded first into forward declarations
 * of the records, then into a tag class and a CatalogFormDecl specialisation for each entry, and
 * last into the type list AllCatalogForms. Column names are computed from the record's
 * Boost.Describe description when a form's columns are first used, so a record may stay incomplete
 * until then. Whole column lists are read through field_list and column_count, single columns
 * through CatalogColumn or column. A wrong name or member stops the build, because the lookups run
 * as constant expressions.
 */
#pragma once
// The catalog's tables and views as records meet them, one record form per way. A form is declared
// once below: its class, its name in messages, its relation and its record. Its columns are the
// record's described members in order (a member named after a keyword drops its trailing "_"), or,
// for a form that writes part of a row, the named members of the record. A statement names a column
// through its record's member (&LogicalFunctionRunDB::status), checked when compiled.
//
// The records are declared here, not defined: what reads a form's columns includes the record.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "qx/objects/types/basic/typed_sql_value.hpp"

// clang-format off
// HOME: the form whose relation a member of the record names; SHARED: another relation with the
// record's columns; PART: some members of the record, in the given order, on the given relation.
#define QX_CATALOG_FORMS(HOME, SHARED, PART)                                                                           \
  HOME(CollectionCreateColumns, "Collection Create", "collections", CollectionCreateDB)                                \
  HOME(CollectionActiveColumns, "Active Collection", "collections_active", ActiveCollectionDB)                         \
  HOME(CollectionResolvedColumns, "Collection", "collections_resolved", CollectionDB)                                  \
  PART(CollectionDeleteColumns, "Collection Delete", "collections", CollectionCreateDB, "name", "modified_on",         \
    "modified_by_id", "name_when_deleted")                                                                             \
  HOME(CollectionWithNamesColumns, "Active Collection", "collections__with_names", ActiveCollectionDBWithNames)        \
  HOME(ConnectionColumns, "Connection", "connections", ConnectionDB)                                                   \
  HOME(DependencyColumns, "Dependency", "dependencies", DependencyDB)                                                  \
  HOME(DependencyWithNamesColumns, "Dependency", "dependencies__with_names", DependencyDBWithNames)                    \
  HOME(PermissionWithNamesColumns, "Permission", "permissions__with_names", PermissionDBWithNames)                     \
  HOME(PermissionColumns, "Permission", "permissions", PermissionDB)                                                   \
  HOME(TransactionColumns, "Transaction", "transactions", TransactionDB)                                               \
  HOME(TransactionWithStatusColumns, "Transaction", "transactions__with_status", TransactionDBWithStatus)              \
  HOME(GlobalStatusSummaryColumns, "Global Status Summary", "global_status_summary", GlobalStatusSummaryDB)            \
  HOME(PhysicalFunctionRunWithNamesColumns, "Physical Function Run", "physical_function_runs__with_names",             \
    PhysicalFunctionRunDBWithNames)                                                                                    \
  HOME(PhysicalFunctionRunColumns, "Physical Function Run", "physical_function_runs", PhysicalFunctionRunDB)           \
  HOME(PhysicalTableDataVersionWithFunctionColumns, "Physical Table Data Version",                                     \
    "physical_table_data_versions__with_function", PhysicalTableDataVersionDBWithFunction)                             \
  HOME(PhysicalTableDataVersionWithNamesColumns, "Physical Table Data Version",                                        \
    "physical_table_data_versions__with_names", PhysicalTableDataVersionDBWithNames)                                   \
  HOME(PhysicalTableDataVersionColumns, "Physical Table Data Version", "physical_table_data_versions",                 \
    PhysicalTableDataVersionDB)                                                                                        \
  HOME(SessionWithNamesColumns, "Session", "sessions__with_names", SessionDBWithNames)                                 \
  PART(SessionPasswordChangeColumns, "Session Password Change", "sessions", SessionDB, "status_change_on", "status")   \
  PART(SessionLogoutColumns, "Session Logout", "sessions", SessionDB, "status_change_on", "status")                    \
  HOME(SessionColumns, "Session", "sessions", SessionDB)                                                               \
  PART(SessionNewTokenColumns, "Session New Token", "sessions", SessionDB, "status_change_on", "status")               \
  HOME(RoleWithNamesColumns, "Role", "roles__with_names", RoleDBWithNames)                                             \
  HOME(RoleColumns, "Role", "roles", RoleDB)                                                                           \
  HOME(UserWithNamesColumns, "User", "users__with_names", UserDBWithNames)                                             \
  HOME(UserColumns, "User", "users", UserDB)                                                                           \
  HOME(GroupColumns, "Group", "groups", GroupDB)                                                                       \
  HOME(GroupWithNamesColumns, "Group", "groups__with_names", GroupDBWithNames)                                         \
  HOME(TableWithNamesColumns, "Table", "tables__with_names", TableDBWithNames)                                         \
  HOME(TableColumns, "Table", "tables", TableDB)                                                                       \
  HOME(BundleColumns, "Bundle", "bundles", BundleDB)                                                                   \
  HOME(WorkerColumns, "Worker", "workers", WorkerDB)                                                                   \
  HOME(WorkerWithNamesColumns, "Worker", "workers__with_names", WorkerDBWithNames)                                     \
  HOME(FunctionRunWithNamesColumns, "Function Run", "function_runs__with_names", FunctionRun)                          \
  HOME(LogicalTableDataVersionPointerColumns, "Logical Table Data Version Pointer",                                    \
    "logical_table_data_version_pointers", LogicalTableDataVersionPointerDB)                                           \
  HOME(LogicalFunctionRunPointerColumns, "Logical Function Run Pointer", "logical_function_run_pointers",              \
    LogicalFunctionRunPointerDB)                                                                                       \
  HOME(LogicalFunctionRunColumns, "Logical Function Run", "logical_function_runs", LogicalFunctionRunDB)               \
  HOME(TableDataVersionWithNamesColumns, "Table Data Version", "table_data_versions__with_names",                      \
    TableDataVersionDBWithNames)                                                                                       \
  HOME(LogicalFunctionRunInputColumns, "Logical Function Run Input", "logical_function_run_inputs",                    \
    LogicalFunctionRunInputDB)                                                                                         \
  SHARED(LogicalTableDataVersionActiveColumns, "Active Logical Table Data Version",                                    \
    "logical_table_data_versions__active", LogicalTableDataVersionDB)                                                  \
  HOME(LogicalTableDataVersionColumns, "Logical Table Data Version", "logical_table_data_versions",                    \
    LogicalTableDataVersionDB)                                                                                         \
  HOME(ProjectActiveColumns, "Active Project", "projects_active", ActiveProjectDB)                                     \
  HOME(ProjectResolvedColumns, "Project", "projects_resolved", ProjectDB)                                              \
  PART(ProjectDeleteColumns, "Project Delete", "projects", ProjectCreateDB, "name", "modified_on",                     \
    "modified_by_id", "name_when_deleted")                                                                             \
  HOME(ProjectCreateColumns, "Project Create", "projects", ProjectCreateDB)                                            \
  HOME(ProjectWithNamesColumns, "Active Project", "projects__with_names", ActiveProjectDBWithNames)                    \
  HOME(TriggerWithNamesColumns, "Trigger", "triggers__with_names", TriggerDBWithNames)                                 \
  HOME(TriggerColumns, "Trigger", "triggers", TriggerDB)                                                               \
  HOME(FunctionWithNamesColumns, "Function", "functions__with_names", FunctionDBWithNames)                             \
  HOME(FunctionPatchColumns, "Function Patch", "function_patches", FunctionPatchDB)                                    \
  HOME(FunctionVersionWithNamesColumns, "Function Version", "function_versions__with_names",                           \
    FunctionVersionDBWithNames)                                                                                        \
  HOME(FunctionColumns, "Function", "functions", FunctionDB)                                                           \
  HOME(ExecutionColumns, "Execution", "executions", ExecutionDB)                                                       \
  HOME(ExecutionWithStatusColumns, "Execution", "executions__with_status", ExecutionDBWithStatus)                      \
  HOME(ExecutionWithNamesColumns, "Execution", "executions__with_names", ExecutionDBWithNames)                         \
  HOME(UserRoleWithNamesColumns, "User Role", "users_roles__with_names", UserRoleDBWithNames)                          \
  HOME(UserRoleColumns, "User Role", "users_roles", UserRoleDB)                                                        \
  PART(CollectionUpdateColumns, "Collection Update", "collections", CollectionCreateDB, "name", "description",         \
    "modified_on", "modified_by_id", "base_path")                                                                      \
  PART(PhysicalFunctionRunUpdateColumns, "Update Physical Function Run", "physical_function_runs",                     \
    PhysicalFunctionRunDB, "dispatched_on", "started_on", "ended_on", "status", "ended_on_hour_ms",                    \
    "ended_on_day_ms", "ended_on_week_ms", "ended_on_month_ms", "metric_table_versions", "metric_rows",                \
    "metric_data_bytes")                                                                                               \
  PART(TableDataVersionUpdateColumns, "Update Table Data Version", "physical_table_data_versions",                     \
    PhysicalTableDataVersionDB, "has_data", "schema_changed", "column_count", "row_count", "data_bytes",               \
    "schema_hash", "with_data_table_data_version_id")                                                                  \
  PART(LogicalFunctionRunUpdateColumns, "Update Logical Function Run", "logical_function_runs",                        \
    LogicalFunctionRunDB, "status")                                                                                    \
  PART(WorkerMessageStatusUpdateColumns, "Update Worker Message Status", "workers", WorkerDB, "message_status")
// clang-format on

#define QX_DETAIL_FORM_RECORD(Form, display, relation, Record, ...) struct Record;
namespace qx::records {
// One macro serves the three kinds of entry, since its trailing "..." swallows the member names of
// a PART. A record used by several forms, such as SessionDB, is declared several times, which the
// language allows for a class declaration.
QX_CATALOG_FORMS(QX_DETAIL_FORM_RECORD, QX_DETAIL_FORM_RECORD, QX_DETAIL_FORM_RECORD)
} // namespace qx::records
#undef QX_DETAIL_FORM_RECORD

namespace qx::objects {

// Specialised once per record form by QX_CATALOG_FORMS.
template <class F> struct CatalogFormDecl;
// The form of the relation a record's members name, for the records that have one.
template <class R> struct RecordHomeForm;

// CatalogFormDecl has no general definition, so for a class outside the list these requirements
// are simply not met and the constraint fails at the call. The record need not be complete to
// satisfy the concept, and `part` is not checked here.
template <class F>
concept CatalogForm = requires {
  typename CatalogFormDecl<F>::Record;
  { CatalogFormDecl<F>::display_name } -> std::convertible_to<std::string_view>;
  { CatalogFormDecl<F>::relation } -> std::convertible_to<std::string_view>;
};

// Holds for a record that has a HOME entry. SHARED and PART entries do not give a record a home,
// so they cannot satisfy this by themselves.
template <class R>
concept HomedRecord = requires {
  typename RecordHomeForm<R>::type;
};

// Naming the record does not need its definition; asking for its columns does.
template <CatalogForm F> using form_record_t = typename CatalogFormDecl<F>::Record;
// For LogicalTableDataVersionDB this is LogicalTableDataVersionColumns, the HOME entry, and not
// the SHARED form over the active view.
template <HomedRecord R> using home_form_t = typename RecordHomeForm<R>::type;

// The name of the form in messages, such as "Collection Create".
template <CatalogForm F> constexpr std::string_view display_name() { return CatalogFormDecl<F>::display_name; }

// The table or view the form addresses.
template <CatalogForm F> constexpr std::string_view table_ident() { return CatalogFormDecl<F>::relation; }

namespace detail {
// Takes the public data members that the record itself describes, in the order of the description.
// Inherited members are left out because mod_inherited is not requested, so a record that derives
// from another must describe here what it wants as columns.
template <class R> using described_fields = boost::describe::describe_members<R, boost::describe::mod_public>;

// The column a record member reads: "private_" reads "private".
constexpr std::string_view column_text(std::string_view member) {
  // Drops one underscore at most: "x__" becomes "x_", and a member named "_" would become an empty
  // column name, which valid_form rejects.
  if (member.ends_with('_'))
    member.remove_suffix(1);
  // The result is a shorter view of the same text, not a copy. For "private_" the underscore still
  // follows the seven characters of the view, so code that needs a terminated string must copy by
  // length.
  return member;
}

// Computed once per record type during compilation. Reordering the described members reorders the
// columns of the record's HOME and SHARED forms, so code that binds or reads values by position
// must follow the same order.
template <class R>
inline constexpr auto record_columns = [] {
  // The length comes from the described members, so the array has no spare entries and its size is
  // part of its type.
  std::array<std::string_view, boost::mp11::mp_size<described_fields<R>>::value> out{};
  std::size_t i = 0;
  // Visits the descriptors in list order, so index i here is the same index that member_column
  // counts to.
  boost::mp11::mp_for_each<described_fields<R>>([&](auto member) { out[i++] = column_text(member.name); });
  return out;
}();

// Finds a column by its final name, after the trailing underscore is dropped. A PART entry
// therefore has to say "private", not "private_", for a member spelled private_.
template <class R> constexpr std::size_t record_column_index(std::string_view column) {
  const auto& columns = record_columns<R>;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == column)
      return i;
  throw "the record has no member of that name"; // a compile error: not a constant expression
}

// The columns a form reads or writes: the whole record when its part is empty, otherwise the named
// members in the order of the part, whatever their order in the record.
template <CatalogForm F>
inline constexpr auto form_columns = [] {
  using Decl = CatalogFormDecl<F>;
  using R = typename Decl::Record;
  // The two branches return arrays of different lengths, hence different types. The choice has to
  // be made with `if constexpr`, so that the lambda's return type is deduced from the branch that
  // is kept.
  if constexpr (Decl::part.empty()) {
    return record_columns<R>;
  } else {
    std::array<std::string_view, Decl::part.size()> out{};
    // Each name is looked up in the record instead of being copied from the part, so a misspelt or
    // renamed column fails to compile. For CollectionDeleteColumns the loop yields name,
    // modified_on, modified_by_id, name_when_deleted. A name given twice passes this step;
    // valid_form is what detects it.
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = record_columns<R>[record_column_index<R>(Decl::part[i])];
    return out;
  }
}();

// The column of a record member, in static storage.
template <class R, class M> consteval std::string_view member_column(M R::*member) {
  // Starts at one past the last index, which stands for "not found" until a descriptor matches.
  std::size_t found = record_columns<R>.size();
  std::size_t i = 0;
  boost::mp11::mp_for_each<described_fields<R>>([&](auto d) {
    // Pointers to members of different types cannot be compared, so the type test has to be an `if
    // constexpr` that removes the comparison for the other fields. The descriptor's pointer is a
    // constant, hence remove_cv_t before the types are compared. Several fields may share the type
    // M; the value comparison then picks the right one.
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(d.pointer)>, M R::*>)
      if (d.pointer == member)
        found = i;
    // Counts each descriptor, matching or not. Moving this inside the test would break the
    // correspondence with record_columns and return the name of another column.
    ++i;
  });
  // Reached for a member that the record does not describe as public. As the function is
  // consteval, the throw makes the call ill-formed and nothing is left to handle at run time.
  if (found == record_columns<R>.size())
    throw "the member is not a described field of the record";
  return record_columns<R>[found];
}

// Compares final column names exactly, including case, against the form's own list; for a PART
// this is narrower than the record.
template <CatalogForm F> consteval bool form_has_column(std::string_view column) {
  for (std::string_view c : form_columns<F>)
    if (c == column)
      return true;
  return false;
}
} // namespace detail

// N, the number of columns.
template <CatalogForm F> constexpr std::size_t column_count() { return detail::form_columns<F>.size(); }

// The column identifiers in order.
template <CatalogForm F> constexpr std::span<const std::string_view> field_list() { return detail::form_columns<F>; }

// A column of a catalog relation, as statements and conditions name it.
struct CatalogColumn {
  // Both fields are views. Text given to the two-argument constructor must outlive the column,
  // while the member constructor points at static text.
  std::string_view relation;
  std::string_view name;

  // Checks nothing: neither the relation nor the column has to be in the catalog list, and it may
  // run outside constant evaluation. The member constructor below takes the record's HOME
  // relation, so &SessionDB::status gives "sessions" and "status". To name the same column on a
  // SHARED relation, use column with that form.
  constexpr CatalogColumn(std::string_view relation_name, std::string_view column_name)
      : relation(relation_name), name(column_name) {}
  // A member of a record names its column of the record's own relation.
  template <HomedRecord R, class M>
  consteval CatalogColumn(M R::*member)
      : relation(table_ident<home_form_t<R>>()), name(detail::member_column<R>(member)) {}

  // Relation and name both count, by their text: "name" of "collections" and "name" of "projects"
  // are different columns.
  friend constexpr bool operator==(const CatalogColumn&, const CatalogColumn&) = default;
};

// A member of the form's record naming a column of the form's relation.
template <CatalogForm F, class M> consteval CatalogColumn column(M form_record_t<F>::*member) {
  // F must be written out, as it cannot be deduced from the argument; M is deduced. The first
  // check is that the record describes the member at all.
  const std::string_view name = detail::member_column<form_record_t<F>>(member);
  // The second check matters for a PART. LogicalFunctionRunUpdateColumns lists only "status", so
  // any other member of LogicalFunctionRunDB is refused here, though the record has it.
  if (!detail::form_has_column<F>(name))
    throw "the form does not have the member's column";
  // Takes the relation from the form, not from the record's home. With
  // LogicalTableDataVersionActiveColumns the column is one of
  // "logical_table_data_versions__active".
  return {table_ident<F>(), name};
}

// Carries the forms as types only; a program goes through them by unpacking F.
template <class... F> struct CatalogFormList { static constexpr std::size_t size = sizeof...(F); };

namespace detail {
// Tells whether a form names a relation and has at least one column, with no column name empty or
// repeated. It needs the complete record, since it reads form_columns.
template <CatalogForm F> consteval bool valid_form() {
  const auto& columns = form_columns<F>;
  if (table_ident<F>().empty() || columns.empty())
    return false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].empty())
      return false;
    // Compares a column with the earlier ones only, so each pair is looked at once. With name,
    // modified_on, name the match comes at i = 2, j = 0. Two members such as x and x_ would also
    // collide here, since both read as "x".
    for (std::size_t j = 0; j < i; ++j)
      if (columns[i] == columns[j])
        return false;
  }
  // Says nothing about the database: whether the relation and its columns exist there is not
  // looked at.
  return true;
}

// An empty array means "no restriction", so form_columns takes the whole record. A PART without
// names would mean the same, not a form without columns.
consteval std::array<std::string_view, 0> no_part() { return {}; }
// Makes the array's length equal the number of names. The views point at the string literals of
// the list, which last for the whole program.
template <class... Names> consteval auto part_of(Names... names) {
  return std::array<std::string_view, sizeof...(Names)>{std::string_view(names)...};
}
} // namespace detail

} // namespace qx::objects

// The parts argument arrives as one parenthesised call, so the commas between its names do not
// split it into several macro arguments. Storing it with `auto` keeps its length in the type,
// which form_columns needs for its `if constexpr`.
#define QX_DETAIL_FORM_DECL(Form, display, table, RecordType, parts)                                                   \
  struct Form {};                                                                                                      \
  template <> struct CatalogFormDecl<Form> {                                                                           \
    using Record = records::RecordType;                                                                                \
    static constexpr std::string_view display_name = display;                                                          \
    static constexpr std::string_view relation = table;                                                                \
    static constexpr auto part = parts;                                                                                \
  };
// Adds the way back from record to form. Two HOME entries for one record would specialise
// RecordHomeForm twice, which does not compile, so each record has at most one home.
#define QX_DETAIL_FORM_HOME(Form, display, table, RecordType)                                                          \
  QX_DETAIL_FORM_DECL(Form, display, table, RecordType, ::qx::objects::detail::no_part())                              \
  template <> struct RecordHomeForm<records::RecordType> { using type = Form; };
// Leaves RecordHomeForm alone, so a member pointer still leads to the HOME relation. The form uses
// all the record's columns, so a member added to the record must be a column of this relation as
// well as of the home one.
#define QX_DETAIL_FORM_SHARED(Form, display, table, RecordType)                                                        \
  QX_DETAIL_FORM_DECL(Form, display, table, RecordType, ::qx::objects::detail::no_part())
// The names after the record become the part, in the order written. As with SHARED, no home is
// set: SessionDB has three PART entries, yet its members lead to SessionColumns.
#define QX_DETAIL_FORM_PART(Form, display, table, RecordType, ...)                                                     \
  QX_DETAIL_FORM_DECL(Form, display, table, RecordType, ::qx::objects::detail::part_of(__VA_ARGS__))
// Puts the comma before the form, so the entries can follow one another without a special case for
// the last. The expansion then begins with a comma and needs something in front of it.
#define QX_DETAIL_FORM_LIST_ENTRY(Form, ...) , Form

namespace qx::objects {

// Must stand in qx::objects, where the specialised templates are declared and where records::
// finds the forward declarations made above. It creates the tag classes too, so AllCatalogForms
// can only come after it.
QX_CATALOG_FORMS(QX_DETAIL_FORM_HOME, QX_DETAIL_FORM_SHARED, QX_DETAIL_FORM_PART)

namespace detail {
// Drops the first type. The `void` written before the expansion below takes the place in front of
// the leading comma, and only the forms reach CatalogFormList: void, A, B becomes
// CatalogFormList<A, B>.
template <class Sentinel, class... F> struct FormListAfter { using type = CatalogFormList<F...>; };
} // namespace detail
// Every record form, in the order of declaration.
using AllCatalogForms = detail::FormListAfter<void QX_CATALOG_FORMS(
    QX_DETAIL_FORM_LIST_ENTRY, QX_DETAIL_FORM_LIST_ENTRY, QX_DETAIL_FORM_LIST_ENTRY)>::type;

} // namespace qx::objects

#undef QX_DETAIL_FORM_DECL
#undef QX_DETAIL_FORM_HOME
#undef QX_DETAIL_FORM_SHARED
#undef QX_DETAIL_FORM_PART
#undef QX_DETAIL_FORM_LIST_ENTRY
#undef QX_CATALOG_FORMS
