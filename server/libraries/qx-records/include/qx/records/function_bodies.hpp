#pragma once
// Request bodies of functions and executions, and the refusals of registrations and patches that
// the functions service reports although the body reads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/boolean.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/objects/types/basic/snippet.hpp"
#include "qx/objects/types/basic/string.hpp"
#include "qx/objects/types/json.hpp"
#include "qx/objects/versions.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::objects::dxo {
// Absent runtime values of a registration are the empty JSON object.
template <> struct DefaultValue<FunctionRuntimeValues> {
  static FunctionRuntimeValues make() { return FunctionRuntimeValues::try_from(std::string("{}")).value(); }
};
template <> struct DefaultValue<ReuseFrozen> {
  static ReuseFrozen make() { return ReuseFrozen(false); }
};
template <> struct DefaultValue<ResetState> {
  static ResetState make() { return ResetState(false); }
};
template <> struct DefaultValue<ResetStage> {
  static ResetStage make() { return ResetStage(false); }
};
template <> struct DefaultValue<FunctionOnly> {
  static FunctionOnly make() { return FunctionOnly(false); }
};
template <> struct DefaultValue<OverrideDisabledTrigger> {
  static OverrideDisabledTrigger make() { return OverrideDisabledTrigger(false); }
};
template <> struct DefaultValue<SkipIfRunning> {
  static SkipIfRunning make() { return SkipIfRunning(false); }
};
} // namespace qx::objects::dxo

namespace qx::records {

struct FunctionRegister {
  FunctionName name;
  Description description;
  BundleId bundle_id;
  RawSnippet snippet;
  Decorator decorator;
  std::optional<Connector> connector;
  std::optional<ConnectionKind> connection;
  std::optional<BasePath> base_path;
  std::optional<std::vector<TableDependencyDto>> dependencies;
  std::optional<std::vector<TableTriggerDto>> triggers;
  std::optional<std::vector<TableNameDto>> tables;
  std::optional<std::map<TableNameDto, TableType>> table_types;
  FunctionRuntimeValues runtime_values;
  ReuseFrozen reuse_frozen_tables;
  std::optional<Enabled> enabled;
  std::optional<std::map<WorkerTypeDto, objects::WorkerConfig>> workers;
};
QX_RECORD(FunctionRegister,
          (name, description, bundle_id, snippet, decorator, connector, connection, base_path, dependencies, triggers,
           tables, table_types, runtime_values, reuse_frozen_tables, enabled, workers))
QX_RECORD_DEFAULTS(FunctionRegister, "runtime_values")
QX_RECORD_MIN_LENGTH(FunctionRegister, 14)

struct FunctionUpdate {
  std::optional<FunctionName> name;
  std::optional<Description> description;
  std::optional<BundleId> bundle_id;
  std::optional<RawSnippet> snippet;
  std::optional<Decorator> decorator;
  // Absent keeps the previous version's value; null removes it.
  std::optional<std::optional<Connector>> connector;
  std::optional<std::optional<ConnectionKind>> connection;
  std::optional<std::vector<TableDependencyDto>> dependencies;
  std::optional<std::vector<TableTriggerDto>> triggers;
  std::optional<std::vector<TableNameDto>> tables;
  std::optional<std::map<TableNameDto, TableType>> table_types;
  std::optional<FunctionRuntimeValues> runtime_values;
  ReuseFrozen reuse_frozen_tables;
  std::optional<Enabled> enabled;
  // A value overrides the storage prefix of the new version; none carries the previous one forward.
  std::optional<BasePath> base_path;
  std::optional<std::map<WorkerTypeDto, objects::WorkerConfig>> workers;
  ResetState reset_state;
  ResetStage reset_stage;
};
QX_RECORD(FunctionUpdate,
          (name, description, bundle_id, snippet, decorator, connector, connection, dependencies, triggers, tables,
           table_types, runtime_values, reuse_frozen_tables, enabled, base_path, workers, reset_state, reset_stage))
QX_RECORD_DEFAULTS(FunctionUpdate, "reuse_frozen_tables", "reset_state", "reset_stage")

struct FunctionPatch {
  FunctionVersionId patch_of;
  BundleId bundle_id;
  RawSnippet snippet;
  std::optional<FunctionRuntimeValues> runtime_values;
  std::optional<Description> description;
};
QX_RECORD(FunctionPatch, (patch_of, bundle_id, snippet, runtime_values, description))
QX_RECORD_MIN_LENGTH(FunctionPatch, 3)

struct FunctionEnable {
  Enabled enabled;
};
QX_RECORD(FunctionEnable, (enabled))

struct ExecutionRequest {
  std::optional<ExecutionName> name;
  FunctionOnly function_only;
  OverrideDisabledTrigger override_disabled_trigger;
  SkipIfRunning skip_if_running;
  std::optional<ExternalUid> external_uid;
};
QX_RECORD(ExecutionRequest, (name, function_only, override_disabled_trigger, skip_if_running, external_uid))
QX_RECORD_DEFAULTS(ExecutionRequest, "function_only", "override_disabled_trigger", "skip_if_running")
QX_RECORD_MIN_LENGTH(ExecutionRequest, 1)

struct ExecutionRequestInternal {
  std::optional<ExecutionName> name;
  FunctionOnly function_only;
  SkipIfRunning skip_if_running;
  std::optional<ExternalUid> external_uid;
  TriggerType trigger_type;
};
QX_RECORD(ExecutionRequestInternal, (name, function_only, skip_if_running, external_uid, trigger_type))
QX_RECORD_DEFAULTS(ExecutionRequestInternal, "function_only", "skip_if_running")
QX_RECORD_MIN_LENGTH(ExecutionRequestInternal, 5)

struct UserRoleCreate {
  UserName user;
};
QX_RECORD(UserRoleCreate, (user))

// What a registration's steps refuse although the body reads; every variant is an input error.
struct RegisterFunctionError {
  static constexpr std::string_view type_name = "RegisterFunctionError";

  enum class Kind : std::uint16_t {
    TableAlreadyExists = 0,          // names: the tables; a: the collection
    DependencyTableDoesNotExist = 1, // a: the table
    SelfTrigger = 2,                 // a: the table
    TriggerTableDoesNotExist = 3,    // a: the table
    FrozenTableAlreadyExists = 4,    // a: the table; b: the collection; c: the reason
    PrivateTableDependency = 5,      // a: the collection; b: the table
    DuplicateTableDefinition = 6,    // names: the repeated tables
    ConnectionKindRequired = 7,      // decorator
    ConnectionKindNotAllowed = 8,    // a: the connection kind
    CollectionHasNoConnection = 9,   // a: the collection
    ConnectionKindMismatch = 10,     // a: the function's kind; b: the collection; c: the collection's kind
    InvalidCronTriggerConfig = 11,   // a: the member at fault, empty for the whole text; b: what is wrong
  };

  Kind kind;
  std::string a;
  std::string b;
  std::string c;
  std::vector<std::string> names;
  Decorator decorator = Decorator::Publisher;
  // The reference of variants 1 to 3, which their debug form shows field by field: with its versions
  // for a dependency, without them for a trigger.
  std::optional<objects::TableDependency> reference = std::nullopt;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  // The variant's name and its fields in order: TableAlreadyExists(["t"], "c").
  std::string debug() const;
  ApiError api_error() const { return ApiError::InputError; }
};

// A patch whose patched version does not fit the request's path; input errors.
struct CreateFunctionPatchError {
  static constexpr std::string_view type_name = "CreateFunctionPatchError";

  enum class Kind : std::uint16_t { WrongCollection = 0, WrongFunction = 1, DeletedParent = 2 };

  Kind kind;
  FunctionVersionId patch_of;

  std::uint16_t code() const { return static_cast<std::uint16_t>(kind); }
  std::string message() const;
  // WrongCollection(fv20250115-0000000007).
  std::string debug() const;
  ApiError api_error() const { return ApiError::InputError; }
};

} // namespace qx::records
