/*
 * Holds plain value structs with public fields, a defaulted equality and a QX_RECORD list naming
 * the fields for the codec. The structs check nothing themselves, so a wrong value put into one is
 * passed on as it is. Role, Group, UserRole, Permission, ProjectRead, Function and Execution are
 * filled through builders by the row conversions of conversions.hpp, and FunctionWithTables starts
 * from a finished Function. KeyValue departs from the pattern: it has its own debug text, and the
 * formatter at the end routes fmt output through it.
 */
#pragma once
// Read records of the catalog and of identity and access, as the API answers them. Names and
// texts come from stored rows, which were checked when written; they are plain strings here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "qx/objects/clock.hpp"
#include "qx/objects/dxo/codec.hpp"
#include "qx/objects/enums.hpp"
#include "qx/objects/types/basic/id.hpp"
#include "qx/records/vocabulary.hpp"

namespace qx::records {

struct Group {
  GroupId id;
  std::string name;
  std::string description;
  UtcDateTime created_on;
  UserId created_by_id;
  UtcDateTime modified_on;
  // Records here carry a user twice: the typed identifier, and further down the name as text under
  // the same stem without "_id". Code that must tell users apart should use the identifier.
  UserId modified_by_id;
  bool system = false;
  std::string created_by;
  std::string modified_by;

  // The defaulted comparison goes through every member, names included, so two reads of the same
  // group differ once a name in them has changed.
  friend bool operator==(const Group&, const Group&) = default;
};
// The list repeats the struct's members by hand. A member added to the struct alone takes part in
// equality but is missing from this list, so change both together.
QX_RECORD(Group, (id, name, description, created_on, created_by_id, modified_on, modified_by_id, system, created_by,
                  modified_by))

struct Role {
  RoleId id;
  std::string name;
  std::string description;
  UtcDateTime created_on;
  UserId created_by_id;
  UtcDateTime modified_on;
  UserId modified_by_id;
  RoleKind kind;
  // Empty for a role that carries no project, so test it before use.
  std::optional<ProjectId> project_id;
  bool fixed = false;
  std::string created_by;
  std::string modified_by;

  friend bool operator==(const Role&, const Role&) = default;
};
QX_RECORD(Role, (id, name, description, created_on, created_by_id, modified_on, modified_by_id, kind, project_id, fixed,
                 created_by, modified_by))

struct Permission {
  PermissionId id;
  RoleId role_id;
  std::string permission_type;
  std::string entity_type;
  // May be empty, as may the entity text below; a reader has to handle a permission that names no
  // single entity.
  std::optional<EntityId> entity_id;
  UserId granted_by_id;
  UtcDateTime granted_on;
  bool fixed = false;
  std::string granted_by;
  std::string role;
  std::optional<std::string> entity;

  friend bool operator==(const Permission&, const Permission&) = default;
};
QX_RECORD(Permission, (id, role_id, permission_type, entity_type, entity_id, granted_by_id, granted_on, fixed,
                       granted_by, role, entity))

struct UserRole {
  UserRoleId id;
  UserId user_id;
  RoleId role_id;
  UtcDateTime added_on;
  UserId added_by_id;
  bool fixed = false;
  std::string user;
  std::string role;
  std::string added_by;

  friend bool operator==(const UserRole&, const UserRole&) = default;
};
QX_RECORD(UserRole, (id, user_id, role_id, added_on, added_by_id, fixed, user, role, added_by))

struct ProjectRead {
  ProjectId id;
  std::string name;
  std::string description;
  std::string base_path;
  UtcDateTime created_on;
  UserId created_by_id;
  UtcDateTime modified_on;
  UserId modified_by_id;
  std::string created_by;
  std::string modified_by;

  friend bool operator==(const ProjectRead&, const ProjectRead&) = default;
};
QX_RECORD(ProjectRead, (id, name, description, base_path, created_on, created_by_id, modified_on, modified_by_id,
                        created_by, modified_by))

// A function as its current version.
struct Function {
  // Identifies the version, while function_id further down identifies the function itself. Two
  // versions of one function share function_id and differ here, so a lookup with the wrong one of
  // the two finds something else or nothing.
  FunctionVersionId id;
  CollectionId collection_id;
  std::string name;
  std::string description;
  Decorator decorator;
  std::optional<std::string> connector;
  std::optional<std::string> connection;
  std::string runtime_values;
  FunctionId function_id;
  std::optional<std::string> base_path;
  StageId stage_id;
  std::string stage_base_path;
  // A record whose builder never sets this reads as V1, so a row of another storage version must
  // have it copied explicitly.
  StorageVersion storage_version = StorageVersion::V1;
  BundleId bundle_id;
  std::string snippet;
  UtcDateTime defined_on;
  UserId defined_by_id;
  FunctionStatus status;
  bool enabled = false;
  std::string collection;
  GroupId group_id;
  std::string defined_by;

  friend bool operator==(const Function&, const Function&) = default;
};
QX_RECORD(Function, (id, collection_id, name, description, decorator, connector, connection, runtime_values,
                     function_id, base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on,
                     defined_by_id, status, enabled, collection, group_id, defined_by))

// A function as one read shows it: its version at the time, with the names of the tables it writes,
// the tables that trigger it, the tables it reads (with the versions it reads) and its trigger workers.
struct FunctionWithTables {
  // The fields from here to defined_by repeat Function's, in the same order. A field added to
  // Function has to be added here, to this record's list and to function_with_tables_from, or this
  // read will lack it.
  FunctionVersionId id;
  CollectionId collection_id;
  std::string name;
  std::string description;
  Decorator decorator;
  std::optional<std::string> connector;
  std::optional<std::string> connection;
  std::string runtime_values;
  FunctionId function_id;
  std::optional<std::string> base_path;
  StageId stage_id;
  std::string stage_base_path;
  StorageVersion storage_version = StorageVersion::V1;
  BundleId bundle_id;
  std::string snippet;
  UtcDateTime defined_on;
  UserId defined_by_id;
  FunctionStatus status;
  bool enabled = false;
  std::string collection;
  GroupId group_id;
  std::string defined_by;
  // The references as texts: "collection/table" and, for a dependency, "@versions".
  std::vector<std::string> dependencies;
  // Unlike a dependency, a trigger carries no versions: a table t of collection c is "c/t" here,
  // where a dependency on it could be "c/t@" followed by its versions.
  std::vector<std::string> triggers;
  // Keyed by worker type, so a function shows at most one worker of each type, and iteration
  // follows the order of the keys.
  std::map<WorkerTypeDto, WorkerId> workers;
  std::vector<std::string> tables;

  friend bool operator==(const FunctionWithTables&, const FunctionWithTables&) = default;
};
QX_RECORD(FunctionWithTables,
          (id, collection_id, name, description, decorator, connector, connection, runtime_values, function_id,
           base_path, stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id, status,
           enabled, collection, group_id, defined_by, dependencies, triggers, workers, tables))

struct CollectionRead {
  CollectionId id;
  ProjectId project_id;
  std::string name;
  std::string description;
  UtcDateTime created_on;
  UserId created_by_id;
  UtcDateTime modified_on;
  UserId modified_by_id;
  GroupId group_id;
  std::optional<std::string> base_path;
  // Always present, whereas base_path above is empty when the collection has none of its own; read
  // this one when a path is needed in either case.
  std::string effective_base_path;
  CollectionType collection_type;
  std::optional<ConnectionId> connection_id;
  std::string project;
  std::string created_by;
  std::string modified_by;
  std::string group;

  friend bool operator==(const CollectionRead&, const CollectionRead&) = default;
};
QX_RECORD(CollectionRead,
          (id, project_id, name, description, created_on, created_by_id, modified_on, modified_by_id, group_id,
           base_path, effective_base_path, collection_type, connection_id, project, created_by, modified_by, group))

// A collection's connection as the API shows it: secret and variable values never leave the server.
struct ConnectionRead {
  std::optional<ConnectionId> id;
  // Free-form JSON, which is a JSON null until it is set.
  boost::json::value connection;
  std::vector<std::string> secret_names;
  std::vector<std::string> var_names;

  // Only names are held, so two connections that differ in nothing but a secret's value compare
  // equal.
  friend bool operator==(const ConnectionRead&, const ConnectionRead&) = default;
};
QX_RECORD(ConnectionRead, (id, connection, secret_names, var_names))

struct Execution {
  ExecutionId id;
  std::optional<std::string> name;
  CollectionId collection_id;
  FunctionId function_id;
  FunctionVersionId function_version_id;
  UtcDateTime triggered_on;
  UserId triggered_by_id;
  TriggerType trigger_type;
  std::optional<std::string> external_uid;
  std::string collection;
  // Also named as a string in the QX_RECORD_DEFAULTS line below, so a rename has to change it
  // there as well.
  bool collection_deleted = false;
  std::string function;
  std::string triggered_by;
  std::optional<std::string> project;
  ProjectId project_id;
  // This and ended_on can each be empty, so a duration can be computed only after testing both.
  std::optional<UtcDateTime> started_on;
  std::optional<UtcDateTime> ended_on;
  ExecutionStatus status;
  // Filled by execution_from_row with zeros for statuses no run has. Equality ignores the order of
  // the entries but not the zeros: a map with one status at 2 and another at 0 differs from a map
  // holding only the first.
  std::unordered_map<LogicalFunctionRunStatus, std::int32_t> function_run_status_count;

  friend bool operator==(const Execution&, const Execution&) = default;
};
QX_RECORD(Execution, (id, name, collection_id, function_id, function_version_id, triggered_on, triggered_by_id,
                      trigger_type, external_uid, collection, collection_deleted, function, triggered_by, project,
                      project_id, started_on, ended_on, status, function_run_status_count))
QX_RECORD_DEFAULTS(Execution, "collection_deleted")

// A registry entry of the agent store.
struct RegistryRead {
  std::string kind;
  bool system = false;
  std::string doc_id;
  // The document as its stored JSON text.
  std::string payload;
  bool tombstone = false;
  UtcDateTime updated_on;
  bool needs_embedding = false;
  std::optional<UtcDateTime> embedded_on;
  bool enabled = false;
  // A bare integer that starts at 0, not one of the typed identifiers used by the other records,
  // so the compiler won't catch it being mixed up with another number.
  std::int32_t id = 0;

  friend bool operator==(const RegistryRead&, const RegistryRead&) = default;
};
QX_RECORD(RegistryRead,
          (kind, system, doc_id, payload, tombstone, updated_on, needs_embedding, embedded_on, enabled, id))

// One secret or variable. Its value never reaches a log: the debug form shows <redacted>.
struct KeyValue {
  std::string key;
  // No value and an empty string are different states, and equality keeps them apart.
  std::optional<std::string> value;

  // Text meant for a log must come from here or from the fmt formatter at the end, never from the
  // value field directly.
  std::string debug() const;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};
QX_RECORD(KeyValue, (key, value))

// The session as the authorization layer reads it; never written to JSON.
struct SessionDBWithNames {
  // The access token, refresh token and user identifiers have distinct types, so swapping two of
  // them in an assignment should not go unnoticed.
  AccessTokenId access_token_id;
  RefreshTokenId refresh_token_id;
  UserId user_id;
  UtcDateTime created_on;
  UtcDateTime expires_on;
  UtcDateTime status_change_on;
  SessionStatus status;
  std::string user_name;

  friend bool operator==(const SessionDBWithNames&, const SessionDBWithNames&) = default;
};
QX_RECORD(SessionDBWithNames,
          (access_token_id, refresh_token_id, user_id, created_on, expires_on, status_change_on, status, user_name))

} // namespace qx::records

// Inheriting the string_view formatter brings its parsing of format specifications, so a width
// such as {:>20} applies to the debug text as a whole.
template <> struct fmt::formatter<qx::records::KeyValue> : fmt::formatter<std::string_view> {
  auto format(const qx::records::KeyValue& kv, format_context& ctx) const {
    // debug() returns a temporary string that lives until the end of this full expression, so the
    // view made from it stays valid during the call; keeping the view in a variable first would
    // leave it dangling.
    return fmt::formatter<std::string_view>::format(kv.debug(), ctx);
  }
};
