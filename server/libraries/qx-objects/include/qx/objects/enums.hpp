/*
 * Declares the catalog's enumerations in two steps: a list macro names the variants through a
 * parameter V, then QX_PARSED_TYPED_ENUM or QX_TYPED_ENUM takes that list with a type name and a
 * description text. A list must be defined before the declaration that uses it, and all lists are
 * undefined at the end so that their names do not reach the including files. Codes are distinct
 * only within one type: "F" is Frozen, DataFactory, Failed or Finished depending on the
 * enumeration, so a stored code means nothing without its column's type. The array of inactive
 * logical statuses and the in-flight test for physical ones are kept by hand beside the lists, and
 * a new run status has to be weighed against them.
 */
#pragma once
// The closed sets of kinds and states of the catalog. Each line V(Name, "code", json forms...) is one
// variant in declared order; the code is what the database column, JSON, the API and list filters
// carry, the name shows only in debug output. Enumerations with JSON forms read JSON through them
// alone; the others are read from JSON nowhere.

#include <array>
#include <cstdint>
#include <string_view>

#include "qx/objects/types/basic/typed_enum.hpp"

namespace qx::objects {

// clang-format off
#define QX_DECORATOR(V)                        \
  V(Publisher, "P", "P", "p", "publisher")     \
  V(Transformer, "T", "T", "t", "transformer") \
  V(Subscriber, "S", "S", "s", "subscriber")
// The list is passed by name, without its argument, so that the declaring macro can supply its own
// V. In a list with JSON forms the code comes twice, first as the code and then as a form: without
// the second "P", the text "P" would not be among the forms read from JSON. Thus "P", "p" and
// "publisher" are three spellings of Publisher, while "P" is the one carried onwards. A variant
// appended to a multi-line list needs a backslash on the line before it, or the macro ends there
// and the new line falls outside it.
QX_PARSED_TYPED_ENUM(Decorator, QX_DECORATOR, "")

#define QX_FUNCTION_STATUS(V) V(Active, "A") V(Frozen, "F") V(Deleted, "D")
QX_PARSED_TYPED_ENUM(FunctionStatus, QX_FUNCTION_STATUS, "")

#define QX_COLLECTION_TYPE(V) V(DataFactory, "F") V(Source, "S") V(Destination, "D")
QX_PARSED_TYPED_ENUM(CollectionType, QX_COLLECTION_TYPE,
                     "Flavour of a collection, inferred from its group at creation time and then\n"
                     "immutable. `DataFactory` is the default; `Source`/`Destination` collections\n"
                     "carry connection info.")

#define QX_LOGICAL_FUNCTION_RUN_STATUS(V)         \
  V(Scheduled, "S", "S", "s", "scheduled")        \
  V(Requested, "RR", "RR", "requested", "rr")     \
  V(ReScheduled, "RS", "RS", "rescheduled", "rs") \
  V(Running, "R", "R", "r", "running")            \
  V(Done, "D", "D", "d", "done")                  \
  V(Error, "E", "E", "e", "error")                \
  V(Failed, "F", "F", "f", "failed")              \
  V(OnHold, "H", "H", "h", "onhold")              \
  V(Committed, "C", "C", "c", "committed")        \
  V(Canceled, "X", "X", "canceled", "x")          \
  V(Yanked, "Y", "Y", "y", "yanked")
// The diagram is documentation for API readers; the services that change run statuses apply the
// transitions, this type accepts every variant.
QX_PARSED_TYPED_ENUM(LogicalFunctionRunStatus, QX_LOGICAL_FUNCTION_RUN_STATUS,
                     "Represents the state of a function run.\n"
                     "\n"
                     "```mermaid\n"
                     "stateDiagram-v2\n"
                     "    [*] --> Scheduled\n"
                     "    Canceled --> [*]\n"
                     "    Yanked --> [*]\n"
                     "\n"
                     "    Scheduled --> Requested\n"
                     "    Requested --> Scheduled\n"
                     "    Requested --> Running\n"
                     "    Requested --> ReScheduled\n"
                     "    Scheduled --> OnHold\n"
                     "    Scheduled --> Canceled\n"
                     "    Running --> Done\n"
                     "    Running --> Error\n"
                     "    Running --> Failed\n"
                     "    Running --> Canceled\n"
                     "    OnHold --> Canceled\n"
                     "    OnHold --> Scheduled\n"
                     "    Error --> Running\n"
                     "    Error --> Canceled\n"
                     "    Failed --> ReScheduled\n"
                     "    Failed --> Canceled\n"
                     "    Done --> Canceled\n"
                     "    Done --> Committed\n"
                     "    Committed --> Yanked\n"
                     "```")

// The statuses in which a logical run is neither waiting nor running.
inline constexpr std::array<LogicalFunctionRunStatus, 6> logical_function_run_inactive_statuses{
    LogicalFunctionRunStatus::Committed, LogicalFunctionRunStatus::Done,     LogicalFunctionRunStatus::Error,
    LogicalFunctionRunStatus::Failed,    LogicalFunctionRunStatus::Canceled, LogicalFunctionRunStatus::Yanked,
};

// No variant here has JSON forms, so this status is not read from JSON. Five variants carry the
// same codes as their namesakes in the logical list (Requested "RR", Running "R", Done "D", Error
// "E", Failed "F"), and "DP" exists only here. A bare "R" therefore does not tell an attempt's
// status from a logical run's, and the two types must not be swapped when reading a column. The
// codes have to stay distinct within the list, since two variants sharing one could not be told
// apart once stored.
#define QX_PHYSICAL_FUNCTION_RUN_STATUS(V) \
  V(Requested, "RR")                       \
  V(Dispatched, "DP")                      \
  V(Running, "R")                          \
  V(Done, "D")                             \
  V(Error, "E")                            \
  V(Failed, "F")
// The diagram is only the text argument of the declaration, so changing an arrow changes no
// behaviour, and code that moves a status has to be kept in step with it by hand. Done and Error
// have no way out in it, but Failed does: an attempt abandoned while Dispatched goes from "DP" to
// "F", and an operator's recover then takes it to "RR". This differs from the logical diagram,
// where Error may return to Running. Adjacent literals are joined as they stand, so each line of
// the diagram needs its own newline.
QX_PARSED_TYPED_ENUM(PhysicalFunctionRunStatus, QX_PHYSICAL_FUNCTION_RUN_STATUS,
                     "Per-attempt status on `physical_function_runs`. Independent of\n"
                     "[`LogicalFunctionRunStatus`] (LFR/LTDV-canonical, sticky-Committed).\n"
                     "\n"
                     "```text\n"
                     "  Requested ─► Dispatched ─► Running ─► Done | Error | Failed\n"
                     "  Failed    ─► Requested                       (operator recover)\n"
                     "  Requested | Dispatched | Running ─► Failed   (recover abandons the attempt)\n"
                     "```")

// An attempt that is still on its way: requested, handed to a worker, or running.
constexpr bool physical_function_run_in_flight(PhysicalFunctionRunStatus status) {
  // The three statuses are the ones the diagram above lets a recover abandon, so the two should
  // change together. Done, Error and Failed give false; a Failed attempt gives true again once it
  // is put back to Requested. Because this is a chain of comparisons and not a switch, a variant
  // added to the list counts as not in flight, without a compiler warning, until it is named here.
  return status == PhysicalFunctionRunStatus::Requested || status == PhysicalFunctionRunStatus::Dispatched ||
         status == PhysicalFunctionRunStatus::Running;
}

// Stalled has the code "L" because "S" already belongs to Scheduled in this list. Scheduled,
// Running, Committed, Canceled and Yanked share their codes with the logical run statuses they
// summarise, whereas Stalled and Unexpected have no counterpart among the runs. In the other
// direction, run states such as Done, Error, Failed and OnHold have no variant here, so a run's
// code cannot simply be copied into a transaction: "D" or "F" would match nothing in this list.
#define QX_TRANSACTION_STATUS(V) \
  V(Scheduled, "S")              \
  V(Running, "R")                \
  V(Stalled, "L")                \
  V(Committed, "C")              \
  V(Canceled, "X")               \
  V(Yanked, "Y")                 \
  V(Unexpected, "U")
// The declaration computes no summary; code that sets the status has to uphold the rule in the
// text. With three runs, Committed is right only when all three are Committed; two Committed and
// one Done do not make it so. ExecutionStatus makes no such promise, and its list has Finished
// where this one has Committed, Canceled and Yanked. The literal ending in "within the " has no
// newline on purpose of the joined sentence: its trailing space keeps the next word apart, and
// both pieces read as one line.
QX_PARSED_TYPED_ENUM(TransactionStatus, QX_TRANSACTION_STATUS,
                     "Represents the status of a transaction. Note transactions are atomic status wise.\n"
                     "So final status (e.g., Committed, Canceled, Yanked) means all function runs within the "
                     "transaction\n"
                     "do have the same status.\n"
                     "It is a summary of the statuses of all function runs within the transaction.")

#define QX_EXECUTION_STATUS(V) \
  V(Scheduled, "S")            \
  V(Running, "R")              \
  V(Stalled, "L")              \
  V(Finished, "F")             \
  V(Unexpected, "U")
QX_PARSED_TYPED_ENUM(ExecutionStatus, QX_EXECUTION_STATUS,
                     "Represents the status of an execution.\n"
                     "It is a summary of the statuses of all function runs within the execution.")

#define QX_TRIGGER_TYPE(V)                          \
  V(Manual, "M", "M", "m", "manual")                \
  V(CronTrigger, "CT", "CT", "crontrigger", "ct")   \
  V(StageTrigger, "ST", "ST", "st", "stagetrigger")
QX_PARSED_TYPED_ENUM(TriggerType, QX_TRIGGER_TYPE, "")

#define QX_TRIGGER(V) V(Manual, "M") V(Dependency, "D")
QX_TYPED_ENUM(Trigger, QX_TRIGGER, "")

#define QX_WORKER_TYPE(V) V(FunctionRunner, "F") V(CronTrigger, "CT") V(StageTrigger, "ST")
QX_PARSED_TYPED_ENUM(WorkerType, QX_WORKER_TYPE, "")

#define QX_WORKER_TYPE_DTO(V)                       \
  V(CronTrigger, "CT", "CT", "crontrigger", "ct")   \
  V(StageTrigger, "ST", "ST", "st", "stagetrigger")
QX_TYPED_ENUM(WorkerTypeDto, QX_WORKER_TYPE_DTO, "")

#define QX_WORKER_STATUS(V) \
  V(Scheduled, "S")         \
  V(Requested, "RR")        \
  V(Running, "R")           \
  V(Done, "D")              \
  V(StopScheduled, "SPS")   \
  V(StopRequested, "SPR")   \
  V(Stopped, "SP")          \
  V(Error, "E")             \
  V(Failed, "F")            \
  V(Canceled, "X")
QX_PARSED_TYPED_ENUM(WorkerStatus, QX_WORKER_STATUS, "")

#define QX_WORKER_MESSAGE_STATUS(V) V(None, "N") V(Locked, "L") V(Unlocked, "U")
QX_PARSED_TYPED_ENUM(WorkerMessageStatus, QX_WORKER_MESSAGE_STATUS, "")

#define QX_TABLE_TYPE(V)                         \
  V(Regular, "R", "R", "r", "regular")           \
  V(DQData, "DQD", "DQD", "dqd", "dqdata")       \
  V(DQSummary, "DQS", "DQS", "dqs", "dqsummary")
QX_TYPED_ENUM(TableType, QX_TABLE_TYPE, "")

// The meanings of the codes below are set by the services that write them; the names only help
// reading debug output.
#define QX_TABLE_STATUS(V) V(Active, "A") V(Frozen, "F") V(Deleted, "D")
QX_TYPED_ENUM(TableStatus, QX_TABLE_STATUS, "")

#define QX_TRIGGER_STATUS(V) V(Active, "A") V(Frozen, "F") V(Deleted, "D")
QX_TYPED_ENUM(TriggerStatus, QX_TRIGGER_STATUS, "")

#define QX_DEPENDENCY_STATUS(V) V(Active, "A") V(Deleted, "D")
QX_TYPED_ENUM(DependencyStatus, QX_DEPENDENCY_STATUS, "")

#define QX_BUNDLE_STATUS(V) V(Pending, "P") V(Ready, "R")
QX_TYPED_ENUM(BundleStatus, QX_BUNDLE_STATUS, "")

#define QX_LOGICAL_POINTER_STATUS(V) V(Pending, "P") V(Bound, "B") V(Voided, "V")
QX_TYPED_ENUM(LogicalPointerStatus, QX_LOGICAL_POINTER_STATUS, "")

#define QX_LOGICAL_POINTER_REASON(V) \
  V(InitialMint, "IM")               \
  V(Id, "ID")                        \
  V(It, "IT")                        \
  V(Tc, "TC")                        \
  V(Uc, "UC")                        \
  V(Or, "OR")                        \
  V(Ov, "OV")                        \
  V(Rr, "RR")
QX_TYPED_ENUM(LogicalPointerReason, QX_LOGICAL_POINTER_REASON, "")

#define QX_ROLE_KIND(V)                \
  V(SysAdmin, "sys_admin")             \
  V(Default, "default")                \
  V(ProjectCreator, "project_creator") \
  V(ProjectAdmin, "project_admin")     \
  V(ProjectDev, "project_dev")         \
  V(ProjectView, "project_view")       \
  V(Custom, "custom")
QX_TYPED_ENUM(RoleKind, QX_ROLE_KIND,
              "The kind of a role, stored in `roles.kind` (the user-visible role kinds\n"
              "plus the API-created `custom` kind). The built-in system roles\n"
              "(`sys_admin`/`default`/`project_creator`) have `project_id` NULL; the three\n"
              "per-project kinds (`project_admin`/`project_dev`/`project_view`) carry a `project_id`.\n"
              "`custom` is the kind of any role created through the RBAC `role create`\n"
              "surface — its presence is what makes a configuration unrepresentable in\n"
              "Simple Security Mode (condition 1).")

#define QX_SESSION_STATUS(V)        \
  V(Active, "a")                    \
  V(InactivePasswordChange, "i_pc") \
  V(InactiveNewToken, "i_nt")       \
  V(InactiveLogout, "i_l")          \
  V(InactiveUserDisabled, "i_ud")
QX_TYPED_ENUM(SessionStatus, QX_SESSION_STATUS, "")

// A node of the metrics flow graph: a real collection or group, or one of the three synthetic nodes.
#define QX_NODE_KIND(V)                          \
  V(Dim, "Dim")                                  \
  V(ExternalSource, "ExternalSource")            \
  V(ExternalDestination, "ExternalDestination")  \
  V(Unused, "Unused")
QX_PARSED_TYPED_ENUM(NodeKind, QX_NODE_KIND, "")

#define QX_STORAGE_VERSION(V) V(V1, "V1")
QX_TYPED_ENUM(StorageVersion, QX_STORAGE_VERSION, "Kept 1:1 with `qx_storage::location::StorageLocation`.")

// The flat permission names of the simple security mode; never stored in a table.
#define QX_SIMPLE_PERMISSION_TYPE(V)                                                          \
  V(ViewProject, "view_project", "view_project", "viewproject")                               \
  V(DevelopProject, "develop_project", "develop_project", "developproject")                   \
  V(ManageProject, "manage_project", "manage_project", "manageproject")                       \
  V(CreateProjects, "create_projects", "create_projects", "createprojects")                   \
  V(ManageSystem, "manage_system", "manage_system", "managesystem")                           \
  V(ViewAllProjects, "view_all_projects", "view_all_projects", "viewallprojects")             \
  V(DevelopAllProjects, "develop_all_projects", "develop_all_projects", "developallprojects")
QX_TYPED_ENUM(SimplePermissionType, QX_SIMPLE_PERMISSION_TYPE,
              " The flat permission names exposed on the Simple Security Mode surface\n"
              ". These never hit a table directly: the facade in `qx-services`\n"
              " (`simple_permission`) translates each one into the RBAC role-membership /\n"
              " `role_permission` reads it maps to.\n"
              "\n"
              " Three are project-scoped (`view_project`/`develop_project`/`manage_project`,\n"
              " always *on a project*) and two are system-scoped\n"
              " (`create_projects`/`manage_system`, instance-wide). `manage_system` is full\n"
              " system admin (`sys_admin`): user/role administration plus authority over all\n"
              " projects. The org-wide read/develop wildcards\n"
              " (`view_all_projects`/`develop_all_projects`) are intentionally absent — they\n"
              " have no Simple-surface name and are reachable only in RBAC Mode View.")


// The lists above are read only through the declarations they made.
#undef QX_DECORATOR
#undef QX_FUNCTION_STATUS
#undef QX_COLLECTION_TYPE
#undef QX_LOGICAL_FUNCTION_RUN_STATUS
#undef QX_PHYSICAL_FUNCTION_RUN_STATUS
#undef QX_TRANSACTION_STATUS
#undef QX_EXECUTION_STATUS
#undef QX_TRIGGER_TYPE
#undef QX_TRIGGER
#undef QX_WORKER_TYPE
#undef QX_WORKER_TYPE_DTO
#undef QX_WORKER_STATUS
#undef QX_WORKER_MESSAGE_STATUS
#undef QX_TABLE_TYPE
#undef QX_TABLE_STATUS
#undef QX_TRIGGER_STATUS
#undef QX_DEPENDENCY_STATUS
#undef QX_BUNDLE_STATUS
#undef QX_NODE_KIND
#undef QX_LOGICAL_POINTER_STATUS
#undef QX_LOGICAL_POINTER_REASON
#undef QX_ROLE_KIND
#undef QX_SESSION_STATUS
#undef QX_STORAGE_VERSION
#undef QX_SIMPLE_PERMISSION_TYPE
// clang-format on

} // namespace qx::objects
