#pragma once
// The identifiers of the catalog's tables, views and columns, one identifier set per record form (one
// way in which a record meets the catalog). Each form is an enumeration: ordinal 0 names the table or
// view, ordinals 1 to N its columns in the order of the record's fields. A column is declared once by
// its enumerator; its identifier text is derived from it (CreatedOn is "created_on").

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "qx/objects/types/basic/typed_sql_value.hpp"

namespace qx::objects {

// An identifier text in static storage: catalog identifiers are short, lower case ASCII.
struct IdentText {
  std::array<char, 48> chars{};
  std::size_t size = 0;

  constexpr std::string_view view() const { return {chars.data(), size}; }
};

namespace detail {
consteval IdentText verbatim_ident(std::string_view text) {
  IdentText out;
  for (char c : text)
    out.chars[out.size++] = c; // an identifier too long for the buffer fails to compile here
  return out;
}

// "FunctionVersionId" gives "function_version_id".
consteval IdentText snake_case_ident(std::string_view camel) {
  IdentText out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    char c = camel[i];
    if (c >= 'A' && c <= 'Z') {
      if (i != 0)
        out.chars[out.size++] = '_';
      c = static_cast<char>(c - 'A' + 'a');
    }
    out.chars[out.size++] = c;
  }
  return out;
}
} // namespace detail

// Specialised once per record form by QX_CATALOG_FORMS below.
template <class F> struct CatalogFormDecl;

template <class F>
concept CatalogForm = std::is_enum_v<F> && requires {
  { CatalogFormDecl<F>::display_name } -> std::convertible_to<std::string_view>;
  CatalogFormDecl<F>::texts[0];
};

// The name of the form in messages, such as "Collection Create".
template <CatalogForm F> constexpr std::string_view display_name() { return CatalogFormDecl<F>::display_name; }

// N, the number of columns.
template <CatalogForm F> constexpr std::size_t column_count() { return CatalogFormDecl<F>::texts.size() - 1; }

// Whether ordinal 0 is a variant. The one form without it holds its columns alone and leaves the
// table to the statement that uses it.
template <CatalogForm F> constexpr bool has_table_variant() { return CatalogFormDecl<F>::table_variant; }

template <CatalogForm F> constexpr std::size_t ordinal(F f) {
  return static_cast<std::size_t>(f) + (has_table_variant<F>() ? 0 : 1);
}

// The variant of an ordinal, or nothing for an ordinal the form does not have.
template <CatalogForm F> constexpr std::optional<F> form_variant(std::size_t ordinal) {
  std::size_t first = has_table_variant<F>() ? 0 : 1;
  if (ordinal < first || ordinal > column_count<F>())
    return std::nullopt;
  return static_cast<F>(ordinal - first);
}

namespace detail {
template <CatalogForm F>
inline constexpr auto form_idents = [] {
  const auto& texts = CatalogFormDecl<F>::texts;
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(texts)>>> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = texts[i].view();
  return out;
}();
} // namespace detail

// The identifier text of a variant: the table or view for ordinal 0, else the column.
template <CatalogForm F> constexpr std::string_view ident(F f) {
  std::size_t i = ordinal(f);
  return i <= column_count<F>() ? detail::form_idents<F>[i] : std::string_view{};
}

template <CatalogForm F> std::string to_string(F f) { return std::string(ident(f)); }

// The table or view the form addresses.
template <CatalogForm F> constexpr std::string_view table_ident() { return detail::form_idents<F>[0]; }

// The column identifiers, ordinals 1 to N in order.
template <CatalogForm F> constexpr std::span<const std::string_view> field_list() {
  return std::span<const std::string_view>(detail::form_idents<F>).subspan(1);
}

// The ordinal of the first column whose field holds exactly the given value type, given the value
// types of the form's fields in column order; N + 1, an ordinal that names no column, when no field
// has it. A later column of a type already seen is reachable by its ordinal only.
template <CatalogForm F, class... Fields>
requires(sizeof...(Fields) == column_count<F>()) std::size_t column_of_type(TypeId type) {
  const TypeId fields[] = {type_id_of<Fields>()...};
  for (std::size_t i = 0; i < sizeof...(Fields); ++i)
    if (fields[i] == type)
      return i + 1;
  return column_count<F>() + 1;
}

template <class... F> struct CatalogFormList { static constexpr std::size_t size = sizeof...(F); };

namespace detail {
template <CatalogForm F> consteval bool valid_form() {
  auto idents = form_idents<F>;
  for (std::size_t i = 0; i < idents.size(); ++i) {
    if (idents[i].empty())
      return false;
    for (std::size_t j = 0; j < i; ++j)
      if (idents[i] == idents[j])
        return false;
  }
  return true;
}
} // namespace detail

} // namespace qx::objects

#define QX_DETAIL_FORM_TABLE_true Table,
#define QX_DETAIL_FORM_TABLE_false
#define QX_DETAIL_FORM_COLUMN(Column) Column,
#define QX_DETAIL_FORM_COLUMN_TEXT(Column) , ::qx::objects::detail::snake_case_ident(#Column)
#define QX_DETAIL_FORM_DECLARE(Form, table_variant_flag, display, table, COLUMNS)                                      \
  enum class Form : std::uint8_t { QX_DETAIL_FORM_TABLE_##table_variant_flag COLUMNS(QX_DETAIL_FORM_COLUMN) };         \
  template <> struct CatalogFormDecl<Form> {                                                                           \
    static constexpr std::string_view display_name = display;                                                          \
    static constexpr bool table_variant = table_variant_flag;                                                          \
    static constexpr std::array texts{::qx::objects::detail::verbatim_ident(table)                                     \
                                          COLUMNS(QX_DETAIL_FORM_COLUMN_TEXT)};                                        \
  };                                                                                                                   \
  static_assert(::qx::objects::detail::valid_form<Form>(), #Form ": an identifier is empty or repeated");
#define QX_DETAIL_FORM_LIST_ENTRY(Form, ...) , Form

namespace qx::objects {

// clang-format off
#define QX_COLLECTION_CREATE_COLUMNS(V) \
  V(Id)                                 \
  V(Name)                               \
  V(Description)                        \
  V(CreatedOn)                          \
  V(CreatedById)                        \
  V(ModifiedOn)                         \
  V(ModifiedById)                       \
  V(NameWhenDeleted)                    \
  V(GroupId)                            \
  V(BasePath)                           \
  V(CollectionType)                     \
  V(ConnectionId)

#define QX_COLLECTION_ACTIVE_COLUMNS(V) \
  V(Id)                                 \
  V(ProjectId)                          \
  V(Name)                               \
  V(Description)                        \
  V(CreatedOn)                          \
  V(CreatedById)                        \
  V(ModifiedOn)                         \
  V(ModifiedById)                       \
  V(GroupId)                            \
  V(BasePath)                           \
  V(EffectiveBasePath)                  \
  V(CollectionType)                     \
  V(ConnectionId)

#define QX_COLLECTION_RESOLVED_COLUMNS(V) QX_COLLECTION_ACTIVE_COLUMNS(V) V(Deleted)

#define QX_COLLECTION_DELETE_COLUMNS(V) \
  V(Name)                               \
  V(ModifiedOn)                         \
  V(ModifiedById)                       \
  V(NameWhenDeleted)

#define QX_COLLECTION_WITH_NAMES_COLUMNS(V) \
  QX_COLLECTION_ACTIVE_COLUMNS(V)           \
  V(Project)                                \
  V(CreatedBy)                              \
  V(ModifiedBy)                             \
  V(Group)

#define QX_CONNECTION_COLUMNS(V) \
  V(Id)                          \
  V(Kind)                        \
  V(CreatedOn)                   \
  V(CreatedById)                 \
  V(ModifiedOn)                  \
  V(ModifiedById)

#define QX_DEPENDENCY_COLUMNS(V) \
  V(Id)                          \
  V(CollectionId)                \
  V(DependencyId)                \
  V(FunctionId)                  \
  V(TableCollectionId)           \
  V(TableFunctionId)             \
  V(TableId)                     \
  V(TableVersions)               \
  V(DepPos)                      \
  V(Status)                      \
  V(DefinedOn)                   \
  V(DefinedById)                 \
  V(System)

#define QX_DEPENDENCY_WITH_NAMES_COLUMNS(V) \
  QX_DEPENDENCY_COLUMNS(V)                  \
  V(Collection)                             \
  V(TableCollection)

#define QX_PERMISSION_COLUMNS(V) \
  V(Id)                          \
  V(RoleId)                      \
  V(PermissionType)              \
  V(EntityType)                  \
  V(EntityId)                    \
  V(GrantedById)                 \
  V(GrantedOn)                   \
  V(Fixed)

#define QX_PERMISSION_WITH_NAMES_COLUMNS(V) \
  QX_PERMISSION_COLUMNS(V)                  \
  V(GrantedBy)                              \
  V(Role)                                   \
  V(Entity)

#define QX_TRANSACTION_COLUMNS(V) \
  V(Id)                           \
  V(CollectionId)                 \
  V(ExecutionId)                  \
  V(TransactionBy)                \
  V(TransactionKey)               \
  V(TriggeredOn)                  \
  V(TriggeredById)                \
  V(GroupId)

#define QX_TRANSACTION_WITH_STATUS_COLUMNS(V) \
  QX_TRANSACTION_COLUMNS(V)                   \
  V(ProjectId)                                \
  V(StartedOn)                                \
  V(EndedOn)                                  \
  V(Status)                                   \
  V(Collection)                               \
  V(Execution)                                \
  V(TriggeredBy)                              \
  V(Group)                                    \
  V(Project)                                  \
  V(FunctionRunStatusCount)

#define QX_GLOBAL_STATUS_SUMMARY_COLUMNS(V) V(Status) V(FunctionRunStatusCount)

#define QX_PHYSICAL_FUNCTION_RUN_COLUMNS(V) \
  V(Id)                                     \
  V(ProjectId)                              \
  V(CollectionId)                           \
  V(FunctionId)                             \
  V(FunctionVersionId)                      \
  V(ExecutionId)                            \
  V(TransactionId)                          \
  V(TriggeredOn)                            \
  V(TriggeredById)                          \
  V(Trigger)                                \
  V(DispatchedOn)                           \
  V(StartedOn)                              \
  V(EndedOn)                                \
  V(Status)                                 \
  V(FunctionVersionPatchId)                 \
  V(EndedOnHourMs)                          \
  V(EndedOnDayMs)                           \
  V(EndedOnWeekMs)                          \
  V(EndedOnMonthMs)                         \
  V(MetricTableVersions)                    \
  V(MetricRows)                             \
  V(MetricDataBytes)

#define QX_PHYSICAL_FUNCTION_RUN_WITH_NAMES_COLUMNS(V) \
  QX_PHYSICAL_FUNCTION_RUN_COLUMNS(V)                  \
  V(Name)                                              \
  V(Collection)                                        \
  V(Project)                                           \
  V(Connection)                                        \
  V(Execution)                                         \
  V(ExecutionFunctionVersionId)                        \
  V(TriggeredBy)

#define QX_PHYSICAL_TABLE_DATA_VERSION_COLUMNS(V) \
  V(Id)                                           \
  V(ProjectId)                                    \
  V(CollectionId)                                 \
  V(TableId)                                      \
  V(Name)                                         \
  V(TableVersionId)                               \
  V(FunctionVersionId)                            \
  V(FunctionVersionPatchId)                       \
  V(ExecutionId)                                  \
  V(TransactionId)                                \
  V(PhysicalFunctionRunId)                        \
  V(FunctionParamPos)                             \
  V(TriggeredOn)                                  \
  V(BasePath)                                     \
  V(HasData)                                      \
  V(SchemaChanged)                                \
  V(ColumnCount)                                  \
  V(RowCount)                                     \
  V(DataBytes)                                    \
  V(SchemaHash)                                   \
  V(WithDataTableDataVersionId)

#define QX_PHYSICAL_TABLE_DATA_VERSION_WITH_FUNCTION_COLUMNS(V) \
  QX_PHYSICAL_TABLE_DATA_VERSION_COLUMNS(V)                     \
  V(TriggeredById)                                              \
  V(StartedOn)                                                  \
  V(EndedOn)                                                    \
  V(Status)                                                     \
  V(StorageVersion)

#define QX_PHYSICAL_TABLE_DATA_VERSION_WITH_NAMES_COLUMNS(V) \
  QX_PHYSICAL_TABLE_DATA_VERSION_WITH_FUNCTION_COLUMNS(V)    \
  V(Collection)                                              \
  V(Function)                                                \
  V(CreatedBy)

#define QX_SESSION_COLUMNS(V) \
  V(AccessTokenId)            \
  V(RefreshTokenId)           \
  V(UserId)                   \
  V(CreatedOn)                \
  V(ExpiresOn)                \
  V(StatusChangeOn)           \
  V(Status)

#define QX_SESSION_WITH_NAMES_COLUMNS(V) QX_SESSION_COLUMNS(V) V(UserName)

#define QX_SESSION_PASSWORD_CHANGE_COLUMNS(V) V(StatusChangeOn) V(Status)

#define QX_SESSION_LOGOUT_COLUMNS(V) V(StatusChangeOn) V(Status)

#define QX_SESSION_NEW_TOKEN_COLUMNS(V) V(StatusChangeOn) V(Status)

#define QX_ROLE_COLUMNS(V) \
  V(Id)                    \
  V(Name)                  \
  V(Description)           \
  V(CreatedOn)             \
  V(CreatedById)           \
  V(ModifiedOn)            \
  V(ModifiedById)          \
  V(Kind)                  \
  V(ProjectId)             \
  V(Fixed)

#define QX_ROLE_WITH_NAMES_COLUMNS(V) \
  QX_ROLE_COLUMNS(V)                  \
  V(CreatedBy)                        \
  V(ModifiedBy)

#define QX_USER_COLUMNS(V) \
  V(Id)                    \
  V(Name)                  \
  V(FullName)              \
  V(Email)                 \
  V(CreatedOn)             \
  V(CreatedById)           \
  V(ModifiedOn)            \
  V(ModifiedById)          \
  V(PasswordHash)          \
  V(PasswordSetOn)         \
  V(PasswordMustChange)    \
  V(Enabled)               \
  V(System)

#define QX_USER_WITH_NAMES_COLUMNS(V) \
  QX_USER_COLUMNS(V)                  \
  V(CreatedBy)                        \
  V(ModifiedBy)

#define QX_GROUP_COLUMNS(V) \
  V(Id)                     \
  V(Name)                   \
  V(Description)            \
  V(CreatedOn)              \
  V(CreatedById)            \
  V(ModifiedOn)             \
  V(ModifiedById)           \
  V(System)

#define QX_GROUP_WITH_NAMES_COLUMNS(V) \
  QX_GROUP_COLUMNS(V)                  \
  V(CreatedBy)                         \
  V(ModifiedBy)

#define QX_TABLE_COLUMNS(V) \
  V(Id)                     \
  V(CollectionId)           \
  V(TableId)                \
  V(Name)                   \
  V(FunctionId)             \
  V(FunctionVersionId)      \
  V(FunctionParamPos)       \
  V(Private)                \
  V(Partitioned)            \
  V(DefinedOn)              \
  V(DefinedById)            \
  V(Status)                 \
  V(TableType)

#define QX_TABLE_WITH_NAMES_COLUMNS(V) \
  QX_TABLE_COLUMNS(V)                  \
  V(System)                            \
  V(DefinedBy)                         \
  V(Collection)                        \
  V(Function)

#define QX_BUNDLE_COLUMNS(V) \
  V(Id)                      \
  V(CollectionId)            \
  V(Hash)                    \
  V(BasePath)                \
  V(Status)                  \
  V(CreatedOn)               \
  V(CreatedById)

#define QX_WORKER_COLUMNS(V) \
  V(Id)                      \
  V(ProjectId)               \
  V(CollectionId)            \
  V(ExecutionId)             \
  V(TransactionId)           \
  V(PhysicalFunctionRunId)   \
  V(FunctionVersionId)       \
  V(MessageStatus)           \
  V(StartedOn)               \
  V(EndedOn)                 \
  V(Status)                  \
  V(WorkerType)              \
  V(WorkerEnabled)           \
  V(WorkerConfig)

#define QX_WORKER_WITH_NAMES_COLUMNS(V) \
  QX_WORKER_COLUMNS(V)                  \
  V(LogicalFunctionRunId)               \
  V(Collection)                         \
  V(ConnectionId)                       \
  V(Connection)                         \
  V(Execution)                          \
  V(Function)                           \
  V(Enabled)                            \
  V(FunctionVersionPatchId)             \
  V(Project)

#define QX_LOGICAL_FUNCTION_RUN_COLUMNS(V) \
  V(Id)                                    \
  V(ProjectId)                             \
  V(CollectionId)                          \
  V(ExecutionId)                           \
  V(TransactionId)                         \
  V(FunctionId)                            \
  V(FunctionVersionId)                     \
  V(Trigger)                               \
  V(TriggeredOn)                           \
  V(TriggeredById)                         \
  V(Status)                                \
  V(GroupId)

#define QX_FUNCTION_RUN_WITH_NAMES_COLUMNS(V) \
  QX_LOGICAL_FUNCTION_RUN_COLUMNS(V)          \
  V(Name)                                     \
  V(Collection)                               \
  V(CollectionDeleted)                        \
  V(Execution)                                \
  V(TriggeredBy)                              \
  V(Group)                                    \
  V(Project)                                  \
  V(PhysicalFunctionRunId)                    \
  V(StartedOn)                                \
  V(EndedOn)                                  \
  V(PhysicalStatus)                           \
  V(FunctionVersionPatchId)                   \
  V(EndedOnHourMs)                            \
  V(EndedOnDayMs)                             \
  V(EndedOnWeekMs)                            \
  V(EndedOnMonthMs)                           \
  V(MetricTableVersions)                      \
  V(MetricRows)                               \
  V(MetricDataBytes)

#define QX_LOGICAL_TABLE_DATA_VERSION_POINTER_COLUMNS(V) \
  V(Id)                                                  \
  V(ProjectId)                                           \
  V(LogicalTableDataVersionId)                           \
  V(Status)                                              \
  V(PhysicalTableDataVersionId)                          \
  V(SetOn)                                               \
  V(SetById)                                             \
  V(Reason)

#define QX_LOGICAL_FUNCTION_RUN_POINTER_COLUMNS(V) \
  V(Id)                                            \
  V(ProjectId)                                     \
  V(LogicalFunctionRunId)                          \
  V(Status)                                        \
  V(PhysicalFunctionRunId)                         \
  V(SetOn)                                         \
  V(SetById)                                       \
  V(Reason)

#define QX_LOGICAL_TABLE_DATA_VERSION_COLUMNS(V) \
  V(Id)                                          \
  V(ProjectId)                                   \
  V(CollectionId)                                \
  V(ExecutionId)                                 \
  V(TransactionId)                               \
  V(TableId)                                     \
  V(ProducerLogicalFunctionRunId)                \
  V(FunctionParamPos)                            \
  V(Private)                                     \
  V(TriggeredOn)                                 \
  V(TriggeredById)                               \
  V(GroupId)

#define QX_TABLE_DATA_VERSION_WITH_NAMES_COLUMNS(V) \
  QX_LOGICAL_TABLE_DATA_VERSION_COLUMNS(V)          \
  V(Collection)                                     \
  V(Execution)                                      \
  V(TriggeredBy)                                    \
  V(Group)                                          \
  V(PhysicalTableDataVersionId)                     \
  V(Name)                                           \
  V(TableVersionId)                                 \
  V(FunctionVersionId)                              \
  V(FunctionVersionPatchId)                         \
  V(HasData)                                        \
  V(SchemaChanged)                                  \
  V(ColumnCount)                                    \
  V(RowCount)                                       \
  V(DataBytes)                                      \
  V(SchemaHash)                                     \
  V(WithDataTableDataVersionId)                     \
  V(PhysicalFunctionRunId)                          \
  V(StartedOn)                                      \
  V(EndedOn)                                        \
  V(Status)                                         \
  V(PhysicalStatus)                                 \
  V(Function)                                       \
  V(StorageVersion)

#define QX_LOGICAL_FUNCTION_RUN_INPUT_COLUMNS(V) \
  V(Id)                                          \
  V(CollectionId)                                \
  V(ExecutionId)                                 \
  V(TransactionId)                               \
  V(LogicalFunctionRunId)                        \
  V(RequirementLogicalTableDataVersionId)        \
  V(RequirementInputIdx)                         \
  V(RequirementDependencyPos)                    \
  V(RequirementVersionPos)

#define QX_LOGICAL_TABLE_DATA_VERSION_ACTIVE_COLUMNS(V) QX_LOGICAL_TABLE_DATA_VERSION_COLUMNS(V)

#define QX_PROJECT_ACTIVE_COLUMNS(V) \
  V(Id)                              \
  V(Name)                            \
  V(Description)                     \
  V(BasePath)                        \
  V(CreatedOn)                       \
  V(CreatedById)                     \
  V(ModifiedOn)                      \
  V(ModifiedById)

#define QX_PROJECT_RESOLVED_COLUMNS(V) QX_PROJECT_ACTIVE_COLUMNS(V) V(Deleted)

#define QX_PROJECT_DELETE_COLUMNS(V) \
  V(Name)                            \
  V(ModifiedOn)                      \
  V(ModifiedById)                    \
  V(NameWhenDeleted)

#define QX_PROJECT_CREATE_COLUMNS(V) QX_PROJECT_ACTIVE_COLUMNS(V) V(NameWhenDeleted)

#define QX_PROJECT_WITH_NAMES_COLUMNS(V) \
  QX_PROJECT_ACTIVE_COLUMNS(V)           \
  V(CreatedBy)                           \
  V(ModifiedBy)

#define QX_TRIGGER_COLUMNS(V) \
  V(Id)                       \
  V(CollectionId)             \
  V(TriggerId)                \
  V(FunctionId)               \
  V(TriggerByCollectionId)    \
  V(TriggerByFunctionId)      \
  V(TriggerByTableId)         \
  V(Status)                   \
  V(DefinedOn)                \
  V(DefinedById)              \
  V(System)

#define QX_TRIGGER_WITH_NAMES_COLUMNS(V) \
  QX_TRIGGER_COLUMNS(V)                  \
  V(Collection)                          \
  V(TriggerByCollection)

#define QX_FUNCTION_COLUMNS(V) \
  V(Id)                        \
  V(CollectionId)              \
  V(Name)                      \
  V(Description)               \
  V(Decorator)                 \
  V(Connector)                 \
  V(Connection)                \
  V(RuntimeValues)             \
  V(FunctionId)                \
  V(BasePath)                  \
  V(StageId)                   \
  V(StageBasePath)             \
  V(StorageVersion)            \
  V(BundleId)                  \
  V(Snippet)                   \
  V(DefinedOn)                 \
  V(DefinedById)               \
  V(Status)                    \
  V(Enabled)

#define QX_FUNCTION_WITH_NAMES_COLUMNS(V) \
  QX_FUNCTION_COLUMNS(V)                  \
  V(Collection)                           \
  V(GroupId)                              \
  V(DefinedBy)

#define QX_FUNCTION_PATCH_COLUMNS(V) \
  V(Id)                              \
  V(ParentFunctionVersionId)         \
  V(FunctionId)                      \
  V(CollectionId)                    \
  V(Snippet)                         \
  V(BundleId)                        \
  V(RuntimeValues)                   \
  V(Description)                     \
  V(DefinedOn)                       \
  V(DefinedById)                     \
  V(Status)

#define QX_FUNCTION_VERSION_WITH_NAMES_COLUMNS(V) \
  QX_FUNCTION_COLUMNS(V)                          \
  V(Collection)                                   \
  V(DefinedBy)                                    \
  V(PatchOf)

#define QX_EXECUTION_COLUMNS(V) \
  V(Id)                         \
  V(Name)                       \
  V(CollectionId)               \
  V(FunctionId)                 \
  V(FunctionVersionId)          \
  V(TriggeredOn)                \
  V(TriggeredById)              \
  V(TriggerType)                \
  V(ExternalUid)                \
  V(RecursionOptions)

#define QX_EXECUTION_WITH_NAMES_COLUMNS(V) \
  QX_EXECUTION_COLUMNS(V)                  \
  V(Collection)                            \
  V(CollectionDeleted)                     \
  V(Function)                              \
  V(TriggeredBy)                           \
  V(Project)

#define QX_EXECUTION_WITH_STATUS_COLUMNS(V) \
  QX_EXECUTION_WITH_NAMES_COLUMNS(V)        \
  V(ProjectId)                              \
  V(StartedOn)                              \
  V(EndedOn)                                \
  V(Status)                                 \
  V(FunctionRunStatusCount)

#define QX_USER_ROLE_COLUMNS(V) \
  V(Id)                         \
  V(UserId)                     \
  V(RoleId)                     \
  V(AddedOn)                    \
  V(AddedById)                  \
  V(Fixed)

#define QX_USER_ROLE_WITH_NAMES_COLUMNS(V) \
  QX_USER_ROLE_COLUMNS(V)                  \
  V(User)                                  \
  V(Role)                                  \
  V(AddedBy)

#define QX_COLLECTION_UPDATE_COLUMNS(V) \
  V(Name)                               \
  V(Description)                        \
  V(ModifiedOn)                         \
  V(ModifiedById)                       \
  V(BasePath)

#define QX_PHYSICAL_FUNCTION_RUN_UPDATE_COLUMNS(V) \
  V(DispatchedOn)                                  \
  V(StartedOn)                                     \
  V(EndedOn)                                       \
  V(Status)                                        \
  V(EndedOnHourMs)                                 \
  V(EndedOnDayMs)                                  \
  V(EndedOnWeekMs)                                 \
  V(EndedOnMonthMs)                                \
  V(MetricTableVersions)                           \
  V(MetricRows)                                    \
  V(MetricDataBytes)

#define QX_TABLE_DATA_VERSION_UPDATE_COLUMNS(V) \
  V(HasData)                                    \
  V(SchemaChanged)                              \
  V(ColumnCount)                                \
  V(RowCount)                                   \
  V(DataBytes)                                  \
  V(SchemaHash)                                 \
  V(WithDataTableDataVersionId)

#define QX_LOGICAL_FUNCTION_RUN_UPDATE_COLUMNS(V) V(Status)

#define QX_WORKER_MESSAGE_STATUS_UPDATE_COLUMNS(V) V(MessageStatus)

#define QX_CATALOG_FORMS(F)                                                                                        \
                                                                                                                   \
  F(CollectionCreateColumns, true, "Collection Create", "collections", QX_COLLECTION_CREATE_COLUMNS)               \
  F(CollectionActiveColumns, true, "Active Collection", "collections_active", QX_COLLECTION_ACTIVE_COLUMNS)        \
  F(CollectionResolvedColumns, true, "Collection", "collections_resolved", QX_COLLECTION_RESOLVED_COLUMNS)         \
  F(CollectionDeleteColumns, true, "Collection Delete", "collections", QX_COLLECTION_DELETE_COLUMNS)               \
  F(CollectionWithNamesColumns, true, "Active Collection",                                                         \
    "collections__with_names", QX_COLLECTION_WITH_NAMES_COLUMNS)                                                   \
  F(ConnectionColumns, true, "Connection", "connections", QX_CONNECTION_COLUMNS)                                   \
  F(DependencyColumns, true, "Dependency", "dependencies", QX_DEPENDENCY_COLUMNS)                                  \
  F(DependencyWithNamesColumns, true, "Dependency", "dependencies__with_names", QX_DEPENDENCY_WITH_NAMES_COLUMNS)  \
  F(PermissionWithNamesColumns, true, "Permission", "permissions__with_names", QX_PERMISSION_WITH_NAMES_COLUMNS)   \
  F(PermissionColumns, true, "Permission", "permissions", QX_PERMISSION_COLUMNS)                                   \
  F(TransactionColumns, true, "Transaction", "transactions", QX_TRANSACTION_COLUMNS)                               \
  F(TransactionWithStatusColumns, true, "Transaction",                                                             \
    "transactions__with_status", QX_TRANSACTION_WITH_STATUS_COLUMNS)                                               \
  F(GlobalStatusSummaryColumns, true, "Global Status Summary",                                                     \
    "global_status_summary", QX_GLOBAL_STATUS_SUMMARY_COLUMNS)                                                     \
  F(PhysicalFunctionRunWithNamesColumns, true, "Physical Function Run",                                            \
    "physical_function_runs__with_names", QX_PHYSICAL_FUNCTION_RUN_WITH_NAMES_COLUMNS)                             \
  F(PhysicalFunctionRunColumns, true, "Physical Function Run",                                                     \
    "physical_function_runs", QX_PHYSICAL_FUNCTION_RUN_COLUMNS)                                                    \
  F(PhysicalTableDataVersionWithFunctionColumns, true, "Physical Table Data Version",                              \
    "physical_table_data_versions__with_function", QX_PHYSICAL_TABLE_DATA_VERSION_WITH_FUNCTION_COLUMNS)           \
  F(PhysicalTableDataVersionWithNamesColumns, true, "Physical Table Data Version",                                 \
    "physical_table_data_versions__with_names", QX_PHYSICAL_TABLE_DATA_VERSION_WITH_NAMES_COLUMNS)                 \
  F(PhysicalTableDataVersionColumns, true, "Physical Table Data Version",                                          \
    "physical_table_data_versions", QX_PHYSICAL_TABLE_DATA_VERSION_COLUMNS)                                        \
  F(SessionWithNamesColumns, true, "Session", "sessions__with_names", QX_SESSION_WITH_NAMES_COLUMNS)               \
  F(SessionPasswordChangeColumns, true, "Session Password Change", "sessions", QX_SESSION_PASSWORD_CHANGE_COLUMNS) \
  F(SessionLogoutColumns, true, "Session Logout", "sessions", QX_SESSION_LOGOUT_COLUMNS)                           \
  F(SessionColumns, true, "Session", "sessions", QX_SESSION_COLUMNS)                                               \
  F(SessionNewTokenColumns, true, "Session New Token", "sessions", QX_SESSION_NEW_TOKEN_COLUMNS)                   \
  F(RoleWithNamesColumns, true, "Role", "roles__with_names", QX_ROLE_WITH_NAMES_COLUMNS)                           \
  F(RoleColumns, true, "Role", "roles", QX_ROLE_COLUMNS)                                                           \
  F(UserWithNamesColumns, true, "User", "users__with_names", QX_USER_WITH_NAMES_COLUMNS)                           \
  F(UserColumns, true, "User", "users", QX_USER_COLUMNS)                                                           \
  F(GroupColumns, true, "Group", "groups", QX_GROUP_COLUMNS)                                                       \
  F(GroupWithNamesColumns, true, "Group", "groups__with_names", QX_GROUP_WITH_NAMES_COLUMNS)                       \
  F(TableWithNamesColumns, true, "Table", "tables__with_names", QX_TABLE_WITH_NAMES_COLUMNS)                       \
  F(TableColumns, true, "Table", "tables", QX_TABLE_COLUMNS)                                                       \
  F(BundleColumns, true, "Bundle", "bundles", QX_BUNDLE_COLUMNS)                                                   \
  F(WorkerColumns, true, "Worker", "workers", QX_WORKER_COLUMNS)                                                   \
  F(WorkerWithNamesColumns, true, "Worker", "workers__with_names", QX_WORKER_WITH_NAMES_COLUMNS)                   \
  F(FunctionRunWithNamesColumns, true, "Function Run",                                                             \
    "function_runs__with_names", QX_FUNCTION_RUN_WITH_NAMES_COLUMNS)                                               \
  F(LogicalTableDataVersionPointerColumns, true, "Logical Table Data Version Pointer",                             \
    "logical_table_data_version_pointers", QX_LOGICAL_TABLE_DATA_VERSION_POINTER_COLUMNS)                          \
  F(LogicalFunctionRunPointerColumns, true, "Logical Function Run Pointer",                                        \
    "logical_function_run_pointers", QX_LOGICAL_FUNCTION_RUN_POINTER_COLUMNS)                                      \
  F(LogicalFunctionRunColumns, true, "Logical Function Run",                                                       \
    "logical_function_runs", QX_LOGICAL_FUNCTION_RUN_COLUMNS)                                                      \
  F(TableDataVersionWithNamesColumns, true, "Table Data Version",                                                  \
    "table_data_versions__with_names", QX_TABLE_DATA_VERSION_WITH_NAMES_COLUMNS)                                   \
  F(LogicalFunctionRunInputColumns, true, "Logical Function Run Input",                                            \
    "logical_function_run_inputs", QX_LOGICAL_FUNCTION_RUN_INPUT_COLUMNS)                                          \
  F(LogicalTableDataVersionActiveColumns, true, "Active Logical Table Data Version",                               \
    "logical_table_data_versions__active", QX_LOGICAL_TABLE_DATA_VERSION_ACTIVE_COLUMNS)                           \
  F(LogicalTableDataVersionColumns, true, "Logical Table Data Version",                                            \
    "logical_table_data_versions", QX_LOGICAL_TABLE_DATA_VERSION_COLUMNS)                                          \
  F(ProjectActiveColumns, true, "Active Project", "projects_active", QX_PROJECT_ACTIVE_COLUMNS)                    \
  F(ProjectResolvedColumns, true, "Project", "projects_resolved", QX_PROJECT_RESOLVED_COLUMNS)                     \
  F(ProjectDeleteColumns, true, "Project Delete", "projects", QX_PROJECT_DELETE_COLUMNS)                           \
  F(ProjectCreateColumns, true, "Project Create", "projects", QX_PROJECT_CREATE_COLUMNS)                           \
  F(ProjectWithNamesColumns, true, "Active Project", "projects__with_names", QX_PROJECT_WITH_NAMES_COLUMNS)        \
  F(TriggerWithNamesColumns, true, "Trigger", "triggers__with_names", QX_TRIGGER_WITH_NAMES_COLUMNS)               \
  F(TriggerColumns, true, "Trigger", "triggers", QX_TRIGGER_COLUMNS)                                               \
  F(FunctionWithNamesColumns, true, "Function", "functions__with_names", QX_FUNCTION_WITH_NAMES_COLUMNS)           \
  F(FunctionPatchColumns, true, "Function Patch", "function_patches", QX_FUNCTION_PATCH_COLUMNS)                   \
  F(FunctionVersionWithNamesColumns, true, "Function Version",                                                     \
    "function_versions__with_names", QX_FUNCTION_VERSION_WITH_NAMES_COLUMNS)                                       \
  F(FunctionColumns, true, "Function", "functions", QX_FUNCTION_COLUMNS)                                           \
  F(ExecutionColumns, true, "Execution", "executions", QX_EXECUTION_COLUMNS)                                       \
  F(ExecutionWithStatusColumns, true, "Execution", "executions__with_status", QX_EXECUTION_WITH_STATUS_COLUMNS)    \
  F(ExecutionWithNamesColumns, true, "Execution", "executions__with_names", QX_EXECUTION_WITH_NAMES_COLUMNS)       \
  F(UserRoleWithNamesColumns, true, "User Role", "users_roles__with_names", QX_USER_ROLE_WITH_NAMES_COLUMNS)       \
  F(UserRoleColumns, true, "User Role", "users_roles", QX_USER_ROLE_COLUMNS)                                       \
  F(CollectionUpdateColumns, false, "Collection Update", "collections", QX_COLLECTION_UPDATE_COLUMNS)              \
  F(PhysicalFunctionRunUpdateColumns, true, "Update Physical Function Run",                                        \
    "physical_function_runs", QX_PHYSICAL_FUNCTION_RUN_UPDATE_COLUMNS)                                             \
  F(TableDataVersionUpdateColumns, true, "Update Table Data Version",                                              \
    "physical_table_data_versions", QX_TABLE_DATA_VERSION_UPDATE_COLUMNS)                                          \
  F(LogicalFunctionRunUpdateColumns, true, "Update Logical Function Run",                                          \
    "logical_function_runs", QX_LOGICAL_FUNCTION_RUN_UPDATE_COLUMNS)                                               \
  F(WorkerMessageStatusUpdateColumns, true, "Update Worker Message Status",                                        \
    "workers", QX_WORKER_MESSAGE_STATUS_UPDATE_COLUMNS)

QX_CATALOG_FORMS(QX_DETAIL_FORM_DECLARE)

namespace detail {
template <class Sentinel, class... F> struct FormListAfter {
  using type = CatalogFormList<F...>;
};
} // namespace detail
// Every record form, in the order of declaration.
using AllCatalogForms = detail::FormListAfter<void QX_CATALOG_FORMS(QX_DETAIL_FORM_LIST_ENTRY)>::type;

// The lists above are read only through the declarations they made.
#undef QX_COLLECTION_CREATE_COLUMNS
#undef QX_COLLECTION_ACTIVE_COLUMNS
#undef QX_COLLECTION_RESOLVED_COLUMNS
#undef QX_COLLECTION_DELETE_COLUMNS
#undef QX_COLLECTION_WITH_NAMES_COLUMNS
#undef QX_CONNECTION_COLUMNS
#undef QX_DEPENDENCY_COLUMNS
#undef QX_DEPENDENCY_WITH_NAMES_COLUMNS
#undef QX_PERMISSION_COLUMNS
#undef QX_PERMISSION_WITH_NAMES_COLUMNS
#undef QX_TRANSACTION_COLUMNS
#undef QX_TRANSACTION_WITH_STATUS_COLUMNS
#undef QX_GLOBAL_STATUS_SUMMARY_COLUMNS
#undef QX_PHYSICAL_FUNCTION_RUN_COLUMNS
#undef QX_PHYSICAL_FUNCTION_RUN_WITH_NAMES_COLUMNS
#undef QX_PHYSICAL_TABLE_DATA_VERSION_COLUMNS
#undef QX_PHYSICAL_TABLE_DATA_VERSION_WITH_FUNCTION_COLUMNS
#undef QX_PHYSICAL_TABLE_DATA_VERSION_WITH_NAMES_COLUMNS
#undef QX_SESSION_COLUMNS
#undef QX_SESSION_WITH_NAMES_COLUMNS
#undef QX_SESSION_PASSWORD_CHANGE_COLUMNS
#undef QX_SESSION_LOGOUT_COLUMNS
#undef QX_SESSION_NEW_TOKEN_COLUMNS
#undef QX_ROLE_COLUMNS
#undef QX_ROLE_WITH_NAMES_COLUMNS
#undef QX_USER_COLUMNS
#undef QX_USER_WITH_NAMES_COLUMNS
#undef QX_GROUP_COLUMNS
#undef QX_GROUP_WITH_NAMES_COLUMNS
#undef QX_TABLE_COLUMNS
#undef QX_TABLE_WITH_NAMES_COLUMNS
#undef QX_BUNDLE_COLUMNS
#undef QX_WORKER_COLUMNS
#undef QX_WORKER_WITH_NAMES_COLUMNS
#undef QX_LOGICAL_FUNCTION_RUN_COLUMNS
#undef QX_FUNCTION_RUN_WITH_NAMES_COLUMNS
#undef QX_LOGICAL_TABLE_DATA_VERSION_POINTER_COLUMNS
#undef QX_LOGICAL_FUNCTION_RUN_POINTER_COLUMNS
#undef QX_LOGICAL_TABLE_DATA_VERSION_COLUMNS
#undef QX_TABLE_DATA_VERSION_WITH_NAMES_COLUMNS
#undef QX_LOGICAL_FUNCTION_RUN_INPUT_COLUMNS
#undef QX_LOGICAL_TABLE_DATA_VERSION_ACTIVE_COLUMNS
#undef QX_PROJECT_ACTIVE_COLUMNS
#undef QX_PROJECT_RESOLVED_COLUMNS
#undef QX_PROJECT_DELETE_COLUMNS
#undef QX_PROJECT_CREATE_COLUMNS
#undef QX_PROJECT_WITH_NAMES_COLUMNS
#undef QX_TRIGGER_COLUMNS
#undef QX_TRIGGER_WITH_NAMES_COLUMNS
#undef QX_FUNCTION_COLUMNS
#undef QX_FUNCTION_WITH_NAMES_COLUMNS
#undef QX_FUNCTION_PATCH_COLUMNS
#undef QX_FUNCTION_VERSION_WITH_NAMES_COLUMNS
#undef QX_EXECUTION_COLUMNS
#undef QX_EXECUTION_WITH_NAMES_COLUMNS
#undef QX_EXECUTION_WITH_STATUS_COLUMNS
#undef QX_USER_ROLE_COLUMNS
#undef QX_USER_ROLE_WITH_NAMES_COLUMNS
#undef QX_COLLECTION_UPDATE_COLUMNS
#undef QX_PHYSICAL_FUNCTION_RUN_UPDATE_COLUMNS
#undef QX_TABLE_DATA_VERSION_UPDATE_COLUMNS
#undef QX_LOGICAL_FUNCTION_RUN_UPDATE_COLUMNS
#undef QX_WORKER_MESSAGE_STATUS_UPDATE_COLUMNS
#undef QX_CATALOG_FORMS
// clang-format on

} // namespace qx::objects

// A form's variant prints as its identifier text, as statements and error messages name it.
template <class F>
requires qx::objects::CatalogForm<F>
struct fmt::formatter<F> : fmt::formatter<std::string_view> {
  auto format(F f, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qx::objects::ident(f), ctx);
  }
};
