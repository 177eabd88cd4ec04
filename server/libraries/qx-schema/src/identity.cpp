// Users, roles, sessions and permissions; projects, groups, connections and collections.

#include <fmt/format.h>

#include "objects.hpp"

namespace qx::schema::definitions {

using enum SqlType;

// Builds the schema objects for users, roles, sessions, permissions, projects, groups, connections
// and collections, together with the rows a new catalog starts with. cols joins qualified column
// names with commas for the view texts here and for the function versions view; it needs at least
// one column, since an empty list would leave a stray comma in the SQL. Projects and collections
// have layered views: a resolved one that includes deleted rows, an active one without them, and a
// named one on top. Seeds depend on each other by name, so users and roles must be filled before
// memberships, and roles before permissions.
std::string cols(std::string_view table, std::initializer_list<std::string_view> columns) {
  std::string out;
  for (auto c : columns) {
    // The text is empty just before the first column, so a separator goes in front of each later
    // one and none is left at the end.
    if (!out.empty())
      out += ", ";
    out += col(table, c);
  }
  return out;
}

namespace {

// Seeded rows are created and modified by the system user.
const std::string system_user = "'" + std::string(system_user_id) + "'";

// Contributes a seed and declares no table, so quorilex_system has to exist by the time the
// statement runs.
class SystemObject final : public SchemaTable {
  Statements seeds() const override {
    return {"INSERT INTO \"quorilex_system\" (\"name\", \"value\") VALUES ('quorilex_version', '2')"};
  }
};

// email may be null, and PostgreSQL lets a unique column hold any number of nulls, so several
// users can go without one. No reference is declared from created_by_id or modified_by_id to
// users; the views resolve them by joins.
TableDef users_table() {
  return {"users",
          false,
          {not_null("id").pk(), not_null("name").uniq(), not_null("full_name"), null("email").uniq(),
           not_null("created_on", Timestamptz), not_null("created_by_id"), not_null("modified_on", Timestamptz),
           not_null("modified_by_id"), not_null("password_hash"), not_null("password_set_on", Timestamptz),
           not_null("password_must_change", Bool), not_null("enabled", Bool), not_null("system", Bool)},
          {},
          {}};
}

class UsersObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {users_table()}; }
  std::vector<IndexDef> create_indexes() const override {
    return {{"users___enabled___idx", "users", {"enabled"}}, {"users___system___idx", "users", {"system"}}};
  }
  // The aliases created_by_user and modified_by_user are not defined in this text: they come from
  // the joins that created_modified_joins appends after the FROM clause. Dropping that call, or
  // renaming an alias on one side, makes the view invalid. The other named views built with that
  // call rely on the same pair.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {{"users__with_names", "SELECT \"users\".*, " + name_or_id("created_by_user", "users", "created_by_id") +
                                      " AS \"created_by\", " +
                                      name_or_id("modified_by_user", "users", "modified_by_id") +
                                      " AS \"modified_by\" FROM \"users\"" + created_modified_joins("users")}};
  }
  // Creates the system user first and then the administrator, who is recorded as created by it.
  // The system user's own row names itself as creator, which works because created_by_id is not a
  // declared reference.
  Statements seeds() const override {
    // The 13 columns are shared by both statements, so their VALUES lists must keep this order.
    const std::string columns = "\"id\", \"name\", \"full_name\", \"email\", \"created_on\", \"created_by_id\", "
                                "\"modified_on\", \"modified_by_id\", \"password_hash\", \"password_set_on\", "
                                "\"password_must_change\", \"enabled\", \"system\"";
    // system_user already includes its quotes and goes into a bare placeholder, whereas
    // admin_user_id does not and is quoted in the text; mixing the two up breaks the SQL. The
    // system user is stored as not enabled, with '!' in the hash column. current_setting fails in
    // PostgreSQL when the setting is unknown, so the install must set the administrator's hash in
    // the same session before this statement, or the seed stops with an error.
    return {
        fmt::format("INSERT INTO \"users\" ({}) VALUES ({}, 'system', 'System', NULL, CURRENT_TIMESTAMP, {}, "
                    "CURRENT_TIMESTAMP, {}, '!', CURRENT_TIMESTAMP, FALSE, FALSE, TRUE)",
                    columns, system_user, system_user, system_user),
        // The administrator's hash comes from the install's transaction, never from this text.
        fmt::format("INSERT INTO \"users\" ({}) VALUES ('{}', 'admin', 'Administrator', '-', CURRENT_TIMESTAMP, {}, "
                    "CURRENT_TIMESTAMP, {}, current_setting('{}'), CURRENT_TIMESTAMP, FALSE, TRUE, FALSE)",
                    columns, admin_user_id, system_user, system_user, admin_password_hash_setting),
    };
  }
};

// id is not a key by itself; the constraint covers project_id and id together, so the same group
// id may appear in two projects as two separate rows. The foreign key of collections points at
// this pair, and PostgreSQL demands such a constraint on the columns that a foreign key refers to.
TableDef groups_table() {
  return {"groups",
          false,
          {not_null("id"), not_null("project_id"), not_null("name"), not_null("description"),
           not_null("created_on", Timestamptz), not_null("created_by_id"), not_null("modified_on", Timestamptz),
           not_null("modified_by_id"), not_null("system", Bool)},
          {{true, {"project_id", "id"}}},
          {}};
}

// A group belongs to a project, so both its identity and its name index start with project_id.
class GroupsObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override { return {groups_table()}; }
  std::vector<IndexDef> create_indexes() const override {
    return {{"groups___project_id__name___idx", "groups", {"project_id", "name"}, true}};
  }
  // Lists its columns one by one in order to place each resolved name right after its id column; a
  // column added to groups_table does not appear here until it is added to this list.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {{"groups__with_names",
             "SELECT " + cols("groups", {"id", "project_id", "name", "description", "created_on", "created_by_id"}) +
                 ", " + name_or_id("created_by_user", "groups", "created_by_id") + " AS \"created_by\", " +
                 cols("groups", {"modified_on", "modified_by_id"}) + ", " +
                 name_or_id("modified_by_user", "groups", "modified_by_id") + " AS \"modified_by\", " +
                 col("groups", "system") + " FROM \"groups\"" + created_modified_joins("groups")}};
  }
};

// Deleting a project can leave its row in place: a non-null name_when_deleted marks it as deleted
// and holds the name to show. The unique rule on name covers deleted rows too, so a name becomes
// free for a new project only once the deleted row's name is changed.
class ProjectsObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {{"projects",
             false,
             {not_null("id").pk(), not_null("name").uniq(), not_null("description"), not_null("base_path"),
              not_null("created_on", Timestamptz), not_null("created_by_id"), not_null("modified_on", Timestamptz),
              not_null("modified_by_id"), null("name_when_deleted")},
             {},
             {}}};
  }
  // A project is found by name through the views, whose name is the resolved one: a lookup by name
  // reads this index instead of every project of the catalog.
  std::vector<IndexDef> create_indexes() const override {
    // The column list is empty because the expression takes its place. PostgreSQL uses such an
    // index only when the query computes the same expression, so the COALESCE here must keep the
    // same arguments in the same order as the one in projects_resolved.
    return {{"projects___resolved_name___idx", "projects", {}, false, {}, "COALESCE(\"name_when_deleted\", \"name\")"}};
  }
  // The three views are built on one another and must be created in this order. In
  // projects_resolved, a row with name x1 and name_when_deleted sales shows the name sales and
  // deleted true; with a null name_when_deleted it shows x1 and false. projects_active keeps the
  // second kind, and projects__with_names adds the user names to it. Since name_when_deleted has
  // no unique rule, a deleted and a live project can share a resolved name, so a search by name in
  // projects_resolved may find more than one row.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {
        {"projects_resolved", "SELECT " + col("projects", "id") + ", COALESCE(" + col("projects", "name_when_deleted") +
                                  ", " + col("projects", "name") + ") AS \"name\", " +
                                  cols("projects", {"description", "base_path", "created_on", "created_by_id",
                                                    "modified_on", "modified_by_id", "name_when_deleted"}) +
                                  ", " + col("projects", "name_when_deleted") +
                                  " IS NOT NULL AS \"deleted\" FROM \"projects\""},
        {"projects_active", "SELECT " +
                                cols("projects_resolved", {"id", "name", "description", "base_path", "created_on",
                                                           "created_by_id", "modified_on", "modified_by_id"}) +
                                " FROM \"projects_resolved\" WHERE " + col("projects_resolved", "name_when_deleted") +
                                " IS NULL"},
        {"projects__with_names",
         "SELECT " +
             cols("projects_active", {"id", "name", "description", "base_path", "created_on", "created_by_id"}) + ", " +
             name_or_id("created_by_user", "projects_active", "created_by_id") + " AS \"created_by\", " +
             cols("projects_active", {"modified_on", "modified_by_id"}) + ", " +
             name_or_id("modified_by_user", "projects_active", "modified_by_id") +
             " AS \"modified_by\" FROM \"projects_active\"" + created_modified_joins("projects_active")},
    };
  }
};

// Like groups, connections are identified by project_id and id together, which is what the foreign
// key of collections needs to refer to.
class ConnectionsObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {{"connections",
             false,
             {not_null("id"), not_null("project_id"), not_null("kind"), not_null("created_on", Timestamptz),
              not_null("created_by_id"), not_null("modified_on", Timestamptz), not_null("modified_by_id")},
             {{true, {"project_id", "id"}}},
             {}}};
  }
};

// Collections are marked as deleted in the same way as projects, through name_when_deleted. The
// groups and connections tables must be created first, as both are targets of its foreign keys.
class CollectionsObject final : public SchemaTable {
  // Both foreign keys include project_id, so a collection can use only a group or connection of
  // its own project: one in project p1 that names a group existing only in p2 is refused.
  // connection_id may be null, and PostgreSQL does not check a multi-column key with a null in it,
  // so a collection without a connection is accepted. group_id has no such way out, as it is never
  // null.
  std::vector<TableDef> create_table() const override {
    return {{"collections",
             false,
             {not_null("id").pk(), not_null("project_id"), not_null("name"), not_null("description"),
              not_null("created_on", Timestamptz), not_null("created_by_id"), not_null("modified_on", Timestamptz),
              not_null("modified_by_id"), null("name_when_deleted"), not_null("group_id"), null("base_path"),
              not_null("collection_type"), null("connection_id")},
             {},
             {{{"project_id", "group_id"}, "groups", {"project_id", "id"}},
              {{"project_id", "connection_id"}, "connections", {"project_id", "id"}}}}};
  }
  std::vector<IndexDef> create_indexes() const override {
    return {{"collections___project_id__name___idx", "collections", {"project_id", "name"}, true},
            {"collections___group_id___idx", "collections", {"group_id"}}};
  }
  // effective_base_path is the collection's own base_path if set, else its project's: null with a
  // project path of /data gives /data, while /c gives /c. Definitions join collections_resolved so
  // that rows of deleted collections keep their names. collections__with_names starts from the
  // active collections but joins projects_resolved, so a live collection of a deleted project is
  // still listed. Groups are joined on id and project_id, because a match on id alone could find
  // the same id in another project and repeat the collection.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {
        {"collections_resolved",
         "SELECT " + cols("collections", {"id", "project_id"}) + ", COALESCE(" +
             col("collections", "name_when_deleted") + ", " + col("collections", "name") + ") AS \"name\", " +
             cols("collections", {"description", "created_on", "created_by_id", "modified_on", "modified_by_id",
                                  "name_when_deleted", "group_id", "base_path", "collection_type", "connection_id"}) +
             ", COALESCE(" + col("collections", "base_path") + ", " + col("projects", "base_path") +
             ") AS \"effective_base_path\", " + col("collections", "name_when_deleted") +
             " IS NOT NULL AS \"deleted\" FROM \"collections\" LEFT JOIN \"projects\" ON " +
             col("collections", "project_id") + " = " + col("projects", "id")},
        {"collections_active",
         "SELECT " +
             cols("collections_resolved", {"id", "project_id", "name", "description", "created_on", "created_by_id",
                                           "modified_on", "modified_by_id", "group_id", "base_path", "collection_type",
                                           "connection_id", "effective_base_path"}) +
             " FROM \"collections_resolved\" WHERE " + col("collections_resolved", "name_when_deleted") + " IS NULL"},
        {"collections__with_names",
         "SELECT \"collections_active\".*, " + name_or_id("created_by_user", "collections_active", "created_by_id") +
             " AS \"created_by\", " + name_or_id("modified_by_user", "collections_active", "modified_by_id") +
             " AS \"modified_by\", " + col("groups_for_collection", "name") + " AS \"group\", " +
             col("projects_resolved", "name") + " AS \"project\" FROM \"collections_active\"" +
             created_modified_joins("collections_active") + " LEFT JOIN \"groups\" AS \"groups_for_collection\" ON " +
             col("collections_active", "group_id") + " = " + col("groups_for_collection", "id") + " AND " +
             col("collections_active", "project_id") + " = " + col("groups_for_collection", "project_id") +
             " INNER JOIN \"projects_resolved\" ON " + col("collections_active", "project_id") + " = " +
             col("projects_resolved", "id")},
    };
  }
};

// A role may belong to a project or, with a null project_id, to none; a null is not checked
// against projects. Role names are unique across the whole catalog and not per project, and the
// seeds of memberships and permissions rely on that when they look a role up by name.
class RolesObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {{"roles",
             false,
             {not_null("id").pk(), not_null("name").uniq(), not_null("description"),
              not_null("created_on", Timestamptz), not_null("created_by_id"), not_null("modified_on", Timestamptz),
              not_null("modified_by_id"), not_null("kind"), null("project_id"), not_null("fixed", Bool)},
             {},
             {references("project_id", "projects")}}};
  }
  std::vector<IndexDef> create_indexes() const override {
    return {{"roles___project_id___idx", "roles", {"project_id"}}};
  }
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {{"roles__with_names",
             "SELECT " + cols("roles", {"id", "name", "description", "created_on", "created_by_id"}) + ", " +
                 name_or_id("created_by_user", "roles", "created_by_id") + " AS \"created_by\", " +
                 cols("roles", {"modified_on", "modified_by_id"}) + ", " +
                 name_or_id("modified_by_user", "roles", "modified_by_id") + " AS \"modified_by\", " +
                 cols("roles", {"kind", "project_id", "fixed"}) + " FROM \"roles\"" + created_modified_joins("roles")}};
  }
  // Creates the three built-in roles, with no project and with fixed set.
  Statements seeds() const override {
    struct Row {
      const char* id;
      const char* name;
      const char* description;
    };
    // The names are used as lookup keys by the seeds of users_roles and permissions. Renaming a
    // role here alone makes those statements select nothing, which inserts no row and raises no
    // error.
    const Row rows[] = {{"00000000000000000000000008", "sys_admin", "System Administrator Role"},
                        {"0000000000000000000000000g", "default", "Default Role"},
                        {"0000000000000000000000020o", "project_creator", "Project Creator Role"}};
    Statements out;
    // The name is passed twice, since it also fills kind: sys_admin is stored with the kind
    // sys_admin.
    for (const auto& r : rows)
      out.push_back(fmt::format("INSERT INTO \"roles\" (\"id\", \"name\", \"description\", \"created_on\", "
                                "\"created_by_id\", \"modified_on\", \"modified_by_id\", \"kind\", \"project_id\", "
                                "\"fixed\") VALUES ('{}', '{}', '{}', CURRENT_TIMESTAMP, {}, CURRENT_TIMESTAMP, {}, "
                                "'{}', NULL, TRUE)",
                                r.id, r.name, r.description, system_user, system_user, r.name));
    return out;
  }
};

// Joins users to roles. role_id is a declared reference and user_id is not, so the database itself
// does not check that the user exists.
class UsersRolesObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {{"users_roles",
             false,
             {not_null("id").pk(), not_null("user_id"), not_null("role_id"), not_null("added_on", Timestamptz),
              not_null("added_by_id"), not_null("fixed", Bool)},
             {},
             {references("role_id", "roles")}}};
  }
  // The first index starts with user_id and so cannot serve a search by role alone, which is what
  // the second is for. Its name begins with roles although it lies on users_roles.
  std::vector<IndexDef> create_indexes() const override {
    // A role's memberships are found by the role too: its deletion, and the deletion of a project's roles,
    // remove them, and the database checks that none is left before the role goes.
    return {{"roles___user_id__role_id___idx", "users_roles", {"user_id", "role_id"}, true},
            {"users_roles___role_id___idx", "users_roles", {"role_id"}}};
  }
  // users is joined twice, once for the member and once, under the alias added_by_user, for
  // whoever added the membership. All joins are left joins, so a membership still shows when one
  // of these rows is not found.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {{"users_roles__with_names",
             "SELECT " + cols("users_roles", {"id", "user_id"}) + ", " + name_or_id("users", "users_roles", "user_id") +
                 " AS \"user\", " + col("users_roles", "role_id") + ", " +
                 name_or_id("roles", "users_roles", "role_id") + " AS \"role\", " +
                 cols("users_roles", {"added_on", "added_by_id"}) + ", " +
                 name_or_id("added_by_user", "users_roles", "added_by_id") + " AS \"added_by\", " +
                 col("users_roles", "fixed") + " FROM \"users_roles\" LEFT JOIN \"users\" ON " +
                 col("users_roles", "user_id") + " = " + col("users", "id") + " LEFT JOIN \"roles\" ON " +
                 col("users_roles", "role_id") + " = " + col("roles", "id") +
                 " LEFT JOIN \"users\" AS \"added_by_user\" ON " + col("users_roles", "added_by_id") + " = " +
                 col("added_by_user", "id")}};
  }
  // Gives the administrator the roles sys_admin and default. Each statement pairs every user with
  // every role and then keeps the pair whose names match; as both names are unique, that is one
  // row at most. It runs after the seeds of users and roles: if either name is not there yet, it
  // inserts nothing and reports no error.
  Statements seeds() const override {
    const std::pair<const char*, const char*> rows[] = {{"0000000000000000000000000k", "sys_admin"},
                                                        {"0000000000000000000000000o", "default"}};
    Statements out;
    for (const auto& [id, role] : rows)
      out.push_back(fmt::format("INSERT INTO \"users_roles\" (\"id\", \"user_id\", \"role_id\", \"added_on\", "
                                "\"added_by_id\", \"fixed\") SELECT '{}', {}, {}, CURRENT_TIMESTAMP, {}, TRUE FROM "
                                "\"users\", \"roles\" WHERE {} = 'admin' AND {} = '{}'",
                                id, col("users", "id"), col("roles", "id"), system_user, col("users", "name"),
                                col("roles", "name"), role));
    return out;
  }
};

// One row per session, keyed by the access token's id; the refresh token's id is unique as well,
// so either one leads to a single session.
class SessionsObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {{"sessions",
             false,
             {not_null("access_token_id").pk(), not_null("refresh_token_id").uniq(), not_null("user_id"),
              not_null("created_on", Timestamptz), not_null("expires_on", Timestamptz),
              not_null("status_change_on", Timestamptz), not_null("status")},
             {},
             {}}};
  }
  // The index on expires_on lets sessions be found by a time limit, and the one on user_id finds
  // those of one user, without reading the whole table.
  std::vector<IndexDef> create_indexes() const override {
    return {{"sessions___expires_on___idx", "sessions", {"expires_on"}},
            {"sessions___user_id___idx", "sessions", {"user_id"}}};
  }
  // This is an inner join, unlike the left joins to users in the other named views, so a session
  // whose user no longer exists is left out. That is why the name is read directly, with no
  // fallback to the id.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {{"sessions__with_names", "SELECT \"sessions\".*, " + col("users", "name") +
                                         " AS \"user_name\" FROM \"sessions\" JOIN \"users\" ON " +
                                         col("sessions", "user_id") + " = " + col("users", "id")}};
  }
};

// Each row grants a role one permission on an entity. The reference to roles means that a role's
// permissions must be removed before the role can be.
class PermissionsObject final : public SchemaTable {
  std::vector<TableDef> create_table() const override {
    return {{"permissions",
             false,
             {not_null("id").pk(), not_null("role_id"), not_null("permission_type"), not_null("entity_type"),
              not_null("entity_id"), not_null("granted_by_id"), not_null("granted_on", Timestamptz),
              not_null("fixed", Bool)},
             {},
             {references("role_id", "roles")}}};
  }
  // The second index is needed because entity_id comes last in the first one, which therefore
  // cannot help to find the grants on a given entity.
  std::vector<IndexDef> create_indexes() const override {
    return {{"permissions___role_id__permission_type__entity___idx",
             "permissions",
             {"role_id", "permission_type", "entity_type", "entity_id"},
             true},
            {"permissions___entity_id___idx", "permissions", {"entity_id"}}};
  }
  // The column list leaves out entity_id because the CASE below supplies a column of that name,
  // and PostgreSQL refuses a view with the same column name twice. The CASE turns all_entities_id
  // into null, so readers see a null entity_id where the stored one is never null. The entity's
  // name is looked up among projects only, including deleted ones; where no project has that id
  // the name is null.
  std::vector<ViewDef> create_views(SqlBackend) const override {
    return {{"permissions__with_names",
             "SELECT " +
                 cols("permissions",
                      {"id", "role_id", "permission_type", "entity_type", "granted_by_id", "granted_on", "fixed"}) +
                 ", " + name_or_id("users", "permissions", "granted_by_id") + " AS \"granted_by\", CASE WHEN " +
                 col("permissions", "entity_id") + " = '" + std::string(all_entities_id) + "' THEN NULL::text ELSE " +
                 col("permissions", "entity_id") + " END AS \"entity_id\", " + col("roles", "name") + " AS \"role\", " +
                 col("projects_resolved", "name") + " AS \"entity\" FROM \"permissions\" LEFT JOIN \"users\" ON " +
                 col("permissions", "granted_by_id") + " = " + col("users", "id") + " LEFT JOIN \"roles\" ON " +
                 col("permissions", "role_id") + " = " + col("roles", "id") + " LEFT JOIN \"projects_resolved\" ON " +
                 col("permissions", "entity_id") + " = " + col("projects_resolved", "id")}};
  }
  // Grants the built-in roles their first permissions, finding each role by its name, so it has to
  // run after the seeds of roles.
  Statements seeds() const override {
    struct Row {
      const char* id;
      const char* role;
      const char* permission;
      const char* entity;
      bool fixed;
    };
    // The one row that is not fixed is the create_projects permission of the default role; the
    // others are stored with fixed set to true.
    const Row rows[] = {{"00000000000000000000000010", "sys_admin", "manage_access", "system", true},
                        {"00000000000000000000000014", "sys_admin", "create_projects", "system", true},
                        {"00000000000000000000000100", "sys_admin", "manage_roles", "system", true},
                        {"00000000000000000000000104", "sys_admin", "manage_project", "project", true},
                        {"00000000000000000000000108", "default", "create_projects", "system", false},
                        {"0000000000000000000000020s", "project_creator", "create_projects", "system", true}};
    Statements out;
    // Each row becomes an INSERT that selects from roles: the row for project_creator takes that
    // role's id from the table and adds create_projects on system. Role names are unique, so one
    // row at most is inserted, and none, without an error, if the role is not found. entity_id is
    // all_entities_id for each of them.
    for (const auto& r : rows)
      out.push_back(fmt::format("INSERT INTO \"permissions\" (\"id\", \"role_id\", \"permission_type\", "
                                "\"entity_type\", \"entity_id\", \"granted_by_id\", \"granted_on\", \"fixed\") SELECT "
                                "'{}', {}, '{}', '{}', '{}', {}, CURRENT_TIMESTAMP, {} FROM \"roles\" WHERE {} = '{}'",
                                r.id, col("roles", "id"), r.permission, r.entity, all_entities_id, system_user,
                                r.fixed ? "TRUE" : "FALSE", col("roles", "name"), r.role));
    return out;
  }
};

} // namespace

// These functions only build the objects, each call a new one owned by the caller; nothing here
// puts them in order. Whoever creates the schema must see to it that tables come before the views
// and foreign keys that use them, for example groups, connections and the project views before
// collections.
Object system_object() { return std::make_unique<SystemObject>(); }
Object users_object() { return std::make_unique<UsersObject>(); }
Object groups_object() { return std::make_unique<GroupsObject>(); }
Object projects_object() { return std::make_unique<ProjectsObject>(); }
Object connections_object() { return std::make_unique<ConnectionsObject>(); }
Object collections_object() { return std::make_unique<CollectionsObject>(); }
Object roles_object() { return std::make_unique<RolesObject>(); }
Object users_roles_object() { return std::make_unique<UsersRolesObject>(); }
Object sessions_object() { return std::make_unique<SessionsObject>(); }
Object permissions_object() { return std::make_unique<PermissionsObject>(); }

} // namespace qx::schema::definitions
