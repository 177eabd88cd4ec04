"""Permissions over HTTP against the real qx-server: the permissions of roles in the "rbac" security mode,
the flat permission grants of the "simple" mode, and the routes each mode leaves out."""
import json
import urllib.parse

import server_test
import users_test
from auth_test import unique, value
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog

PERMISSION_KEYS = ["id", "role_id", "permission_type", "entity_type", "entity_id", "granted_by_id", "granted_on",
                   "fixed", "granted_by", "role", "entity"]
ALL_ENTITIES = "00000000000000000000000204"
NOT_ROUTED = {"code": "qx_apiserver::apiserver::v1::80", "error": "not_found",
              "error_description": "API endpoint not found"}


def forbidden(requirement, entity):
    return f"Forbidden: requester does not satisfy {requirement} on {entity}"


def new_project(name=None, roles=("view", "dev", "admin")):
    """An active project with the per-project roles the simple mode expects, each with its one permission."""
    project, name = new_id(), name or unique("prj")
    statements = [f"INSERT INTO projects VALUES ('{project}', '{name}', '', '/{name}', now(), '{ADMIN}', now(), "
                  f"'{ADMIN}', NULL);"]
    kinds = {"view": ("project_view", "view_project"), "dev": ("project_dev", "develop_project"),
             "admin": ("project_admin", "manage_project")}
    for suffix in roles:
        role, (kind, permission) = new_id(), kinds[suffix]
        statements.append(f"INSERT INTO roles VALUES ('{role}', '{name}_{suffix}', '', now(), '{ADMIN}', now(), "
                          f"'{ADMIN}', '{kind}', '{project}', true);")
        statements.append(f"INSERT INTO permissions VALUES ('{new_id()}', '{role}', '{permission}', 'project', "
                          f"'{project}', '{ADMIN}', now(), true);")
    sql("\n".join(statements))
    return project, name


def add_member(user_name, role_name):
    """A membership written behind the server's back: only before the server's first grant load."""
    sql(f"INSERT INTO users_roles SELECT '{new_id()}', u.id, r.id, now(), '{ADMIN}', false FROM users u, roles r "
        f"WHERE u.name = '{user_name}' AND r.name = '{role_name}'")


class PermissionCase(users_test.UserCase):

    @classmethod
    def setUpClass(cls):
        # A catalog per security mode: custom roles made in "rbac" would stop a "simple" start.
        server_test.CATALOG = Catalog()

    def send(self, method, path, body, token=None):
        return self.call(method, path, None if body is None else json.dumps(body).encode(),
                         {"Content-Type": "application/json"}, token or self.admin)

    def assert_not_routed(self, method, path):
        got, text = self.send(method, path, {})
        self.assertEqual((got, json.loads(text)), (404, NOT_ROUTED), f"{method} {path}")


class RolePermissions(PermissionCase):
    settings = {"security_mode": "rbac"}

    def permissions(self, role, **params):
        return self.data("GET", f"/roles/{role}/permissions?{urllib.parse.urlencode(params, doseq=True)}", 200)

    def test_create_list_and_delete(self):
        role = self.data("POST", "/roles", 201, {"name": unique("Ops")})
        name = role["name"]
        project, project_name = new_project()
        on_one = self.data("POST", f"/roles/{name}/permissions", 201,
                           {"permission_type": "manage_project", "entity_name": project_name, "extra": 1})
        self.assertEqual(list(on_one), PERMISSION_KEYS)
        self.assertEqual({k: on_one[k] for k in ("role_id", "permission_type", "entity_type", "entity_id",
                                                 "granted_by_id", "fixed", "granted_by", "role", "entity")},
                         {"role_id": role["id"], "permission_type": "manage_project", "entity_type": "project",
                          "entity_id": project, "granted_by_id": ADMIN, "fixed": False, "granted_by": "admin",
                          "role": name, "entity": project_name})
        on_all = self.data("POST", f"/roles/~{role['id']}/permissions", 201, {"permission_type": "manage_project"})
        system = self.data("POST", f"/roles/{name}/permissions", 201,
                           {"permission_type": "create_projects", "entity_name": None})
        self.assertEqual((on_all["entity_type"], on_all["entity_id"], on_all["entity"]), ("project", None, None))
        self.assertEqual((system["entity_type"], system["entity_id"]), ("system", None))
        for made in (on_all, system):
            self.assertEqual(value(f"SELECT entity_id FROM permissions WHERE id = '{made['id']}'"), ALL_ENTITIES)

        listed = self.permissions(name)
        self.assertEqual(self.permissions(f"~{role['id']}"), listed)
        self.assertEqual(listed["len"], 3)
        self.assertEqual([p["id"] for p in listed["data"]], sorted(p["id"] for p in (on_one, on_all, system)))
        self.assertEqual(listed["data"][[p["id"] for p in listed["data"]].index(on_one["id"])], on_one)
        ordered = self.permissions(name, order_by="permission_type-")["data"]
        self.assertEqual([p["permission_type"] for p in ordered][0], "manage_project")
        self.assertEqual(self.permissions(name, filter=f"role:lk:{name[:3]}*")["len"], 3)
        self.assertEqual(self.permissions(name, filter=f"entity:lk:{project_name}")["len"], 1)
        self.assertEqual(self.permissions("default")["len"], 1)
        for params in ({"filter": "permission_type:lk:manage*"}, {"order_by": "entity"}, {"order_by": "granted_on"}):
            with self.subTest(params=params):
                got, text = self.call("GET", f"/roles/{name}/permissions?{urllib.parse.urlencode(params)}",
                                      token=self.admin)
                self.assertEqual(got, 400, text)

        sys_admin_grant = value("SELECT p.id FROM permissions p JOIN roles r ON r.id = p.role_id "
                                "WHERE r.name = 'sys_admin' AND p.permission_type = 'manage_access'")
        missing = new_id()
        refusals = [
            ("POST", f"/roles/{name}/permissions", {"permission_type": "fly"}, 400,
             "Permission 'fly' is not registered in the authorization registry (no built-in or extension entity kind "
             "declares it)", "PermissionError::0003"),
            ("POST", "/roles/sys_admin/permissions", {"permission_type": "fly"}, 400,
             "Role 'sys_admin' is system-managed; its permissions cannot be modified", "PermissionError::0002"),
            ("POST", f"/roles/{project_name}_admin/permissions", {"permission_type": "view_project"}, 400,
             f"Role '{project_name}_admin' is system-managed; its permissions cannot be modified", None),
            ("POST", f"/roles/{name}/permissions", {"permission_type": "view_project", "entity_name": "nowhere"}, 404,
             "[Active Project] The requested entity was not found", "SqlError::1001"),
            ("POST", "/roles/no_such_role/permissions", {"permission_type": "view_project"}, 404,
             "[Role] The requested entity was not found", "SqlError::1001"),
            ("GET", "/roles/no_such_role/permissions", None, 404, "[Role] The requested entity was not found", None),
            ("DELETE", f"/roles/default/permissions/{on_one['id']}", None, 400,
             "The given role does not have the given permission", "PermissionError::0001"),
            ("DELETE", f"/roles/no_such_role/permissions/{on_one['id']}", None, 400,
             "The given role does not have the given permission", None),
            ("DELETE", f"/roles/sys_admin/permissions/{sys_admin_grant}", None, 400,
             "The permission is a system permission that cannot be deleted", "PermissionError::0000"),
            ("DELETE", f"/roles/{name}/permissions/{missing}", None, 404,
             "[Permission] The requested entity was not found", None),
        ]
        for method, path, body, status, description, code in refusals:
            with self.subTest(method=method, path=path, body=body):
                self.refused(method, path, status, description, body, code=code)
        got, text = self.send("POST", f"/roles/{name}/permissions", {"entity_name": project_name})
        self.assertEqual(got, 400, text)
        self.assertTrue(json.loads(text)["error_description"].startswith("Error deserializing JSON request: "), text)
        # The query is read before the path: with both wrong, the query answers.
        for path, start in (("/roles/~nope/permissions?len=x", "Failed to deserialize query string: "),
                            ("/roles/~nope/permissions", "Invalid URL: "),
                            (f"/roles/{name}/permissions?len=x", "Failed to deserialize query string: ")):
            with self.subTest(path=path):
                got, text = self.call("GET", path, token=self.admin)
                self.assertEqual(got, 400, text)
                self.assertTrue(text.startswith(start), text)

        # The "default" role takes new permissions, and its seeded one can go like any other.
        added = self.data("POST", "/roles/default/permissions", 201, {"permission_type": "view_project",
                                                                      "entity_name": project_name})
        self.assertIsNone(self.data("DELETE", f"/roles/default/permissions/{added['id']}", 200))
        for reference, permission in ((name, on_one), (f"~{role['id']}", on_all)):
            self.assertIsNone(self.data("DELETE", f"/roles/{reference}/permissions/{permission['id']}", 200))
        self.refused("DELETE", f"/roles/{name}/permissions/{on_one['id']}", 404,
                     "[Permission] The requested entity was not found")
        self.assertEqual([p["id"] for p in self.permissions(name)["data"]], [system["id"]])

    def test_rights_follow_the_permissions_of_the_requesters_roles(self):
        project, project_name = new_project()
        other, _ = new_project()
        keeper = self.data("POST", "/roles", 201, {"name": unique("Keepers")})["name"]
        target = self.data("POST", "/roles", 201, {"name": unique("Targets")})["name"]
        name = unique("gil")
        self.create(name)
        add_member(name, keeper)
        self.server.kill()  # the membership above must not meet grants cached before it
        self.server = self.started(self.config(jwt={"secret": self.jwt_secret, "access_token_expiration": 3600,
                                                    "refresh_token_expiration": 36000}, **self.settings))
        self.admin = self.login("admin", self.admin_password)["access_token"]
        token = self.logged_in(name)
        seeded = value("SELECT p.id FROM permissions p JOIN roles r ON r.id = p.role_id "
                       "WHERE r.name = 'sys_admin' AND p.permission_type = 'manage_access'")
        manage_roles = forbidden("qx_authz::rbac::layers::ManageRoles", "system:__system__")
        refusals = [
            ("GET", f"/roles/{target}/permissions", None, 403, manage_roles),
            ("GET", "/roles/no_such_role/permissions", None, 404, "[Role] The requested entity was not found"),
            ("POST", f"/roles/{target}/permissions", {"permission_type": "view_project", "entity_name": project_name},
             403, forbidden("(ManageAccess, ManageProject)", f"project:{project}")),
            ("POST", f"/roles/{target}/permissions", {"permission_type": "manage_project"}, 403,
             forbidden("ManageAccess", "system:__system__")),
            ("DELETE", f"/roles/sys_admin/permissions/{seeded}", None, 403,
             forbidden("ManageAccess", "system:__system__")),
            ("DELETE", f"/roles/{target}/permissions/{new_id()}", None, 404,
             "[Permission] The requested entity was not found"),
        ]
        for method, path, body, status, description in refusals:
            with self.subTest(method=method, path=path):
                self.refused(method, path, status, description, body, token=token)

        # Granted to the requester's role, the right holds from the very next request on.
        self.data("POST", f"/roles/{keeper}/permissions", 201,
                  {"permission_type": "manage_project", "entity_name": project_name})
        made = self.data("POST", f"/roles/{target}/permissions", 201,
                         {"permission_type": "view_project", "entity_name": project_name}, token=token)
        self.assertEqual(made["granted_by"], name)
        self.refused("POST", f"/roles/{target}/permissions", 403, forbidden("ManageAccess", "system:__system__"),
                     {"permission_type": "manage_project"}, token=token)
        self.refused("POST", f"/roles/{target}/permissions", 403,
                     forbidden("(ManageAccess, ManageProject)", f"project:{other}"),
                     {"permission_type": "view_project", "entity_name": value(
                         f"SELECT name FROM projects WHERE id = '{other}'")}, token=token)
        self.assertIsNone(self.data("DELETE", f"/roles/{target}/permissions/{made['id']}", 200, token=token))
        keeper_grant = self.permissions(keeper)["data"][0]["id"]
        self.data("DELETE", f"/roles/{keeper}/permissions/{keeper_grant}", 200)
        self.refused("POST", f"/roles/{target}/permissions", 403,
                     forbidden("(ManageAccess, ManageProject)", f"project:{project}"),
                     {"permission_type": "view_project", "entity_name": project_name}, token=token)

    def test_the_permission_grants_are_not_routed(self):
        for method, path in (("POST", "/permission-grants"), ("DELETE", "/permission-grants"),
                             ("GET", "/permission-grants/by-user?user=admin"),
                             ("GET", "/permission-grants/by-project?project=x")):
            self.assert_not_routed(method, path)


class PermissionGrants(PermissionCase):
    settings = {}  # "simple", the default

    def grant(self, body, status=201, token=None):
        got, text = self.send("POST", "/permission-grants", body, token)
        self.assertEqual(got, status, text)
        return json.loads(text)

    def by_user(self, user, token=None):
        return self.data("GET", f"/permission-grants/by-user?user={urllib.parse.quote(user)}", 200, token=token)

    def by_project(self, project, token=None):
        return self.data("GET", f"/permission-grants/by-project?project={urllib.parse.quote(project)}", 200,
                         token=token)

    def test_grant_list_and_revoke(self):
        project, project_name = new_project()
        name = unique("ann")
        user = self.create(name)
        # Every user holds the "default" role, and with it the right to create projects.
        self.assertEqual(self.by_user(name)["data"], [{"permission": "create_projects", "project": None}])
        grants = [{"permission": "view_project", "project": project_name},
                  {"permission": "develop_project", "project": f"~{project}"},
                  {"permission": "create_projects"}, {"permission": "manage_system", "project": None}]
        for body in grants:
            answer = self.grant({"user": name, **body})
            self.assertEqual((list(answer), answer["data"]), (["version", "context", "data"], None))
        mine = self.by_user(f"~{user['id']}")
        self.assertEqual(list(mine), ["list_params", "len", "data", "previous", "previous_pagination_id", "next",
                                      "next_pagination_id"])
        self.assertEqual(mine["len"], 4)
        self.assertCountEqual(mine["data"], [{"permission": "view_project", "project": project_name},
                                             {"permission": "develop_project", "project": project_name},
                                             {"permission": "create_projects", "project": None},
                                             {"permission": "manage_system", "project": None}])
        self.assertEqual(self.data("GET", f"/permission-grants/by-user?user={name}&len=1", 200), mine)
        access = self.by_project(project_name)
        self.assertEqual(self.by_project(f"~{project}"), access)
        self.assertCountEqual(access["data"], [
            {"user": name, "permission": "view_project", "source": f"project ({project_name}_view)"},
            {"user": name, "permission": "develop_project", "source": f"project ({project_name}_dev)"},
            {"user": name, "permission": "manage_system", "source": "system (manage_system)"},
            {"user": "admin", "permission": "manage_system", "source": "system (manage_system)"}])
        self.assertIn({"permission": "manage_system", "project": None}, self.by_user("admin")["data"])

        view_role = value(f"SELECT id FROM roles WHERE name = '{project_name}_view'")
        keys = f" for 'role_id' = '{view_role}', 'user_id' = '{user['id']}'"
        answer = self.grant({"user": name, "permission": "view_project", "project": project_name}, 400)
        self.assertEqual((answer["error_description"], answer["code"]),
                         ("A User Role already exists" + keys, "SqlError::0001"))
        revoke = {"user": name, "permission": "view_project", "project": project_name}
        self.assertIsNone(self.data("DELETE", "/permission-grants", 200, revoke))
        self.refused("DELETE", "/permission-grants", 404, "Could not find the requested User Role" + keys, revoke,
                     code="SqlError::1000")
        self.assertNotIn({"permission": "view_project", "project": project_name}, self.by_user(name)["data"])

        sql(f"UPDATE users_roles SET fixed = true WHERE user_id = '{user['id']}' AND role_id = "
            f"(SELECT id FROM roles WHERE name = 'project_creator')")
        self.refused("DELETE", "/permission-grants", 400,
                     f"The role [project_creator] for user [{name}] is a fixed user role and cannot be deleted",
                     {"user": name, "permission": "create_projects"}, code="UserRoleError::0000")
        self.assertIn({"permission": "create_projects", "project": None}, self.by_user(name)["data"])
        self.data("DELETE", "/permission-grants", 200, {"user": name, "permission": "manage_system"})
        self.assertNotIn({"permission": "manage_system", "project": None}, self.by_user(name)["data"])

    def test_refusals(self):
        project, project_name = new_project()
        broken, broken_name = new_project(roles=("view", "admin"))
        name = unique("bea")
        self.create(name)
        refusals = [
            ({"permission": "view_project"}, 400, "Permission 'view_project' is project-scoped and requires a project",
             "SimplePermissionError::0001"),
            ({"permission": "manage_system", "project": "nowhere"}, 400,
             "Permission 'manage_system' is system-scoped and must not carry a project", "SimplePermissionError::0002"),
            ({"permission": "view_all_projects"}, 400,
             "'view_all_projects' is not available in Simple Security Mode; grant 'view_project'/'develop_project' "
             "per project, or switch to RBAC Mode View to grant an org-wide wildcard", "SimplePermissionError::0000"),
            ({"permission": "develop_all_projects", "project": project_name}, 400,
             "'develop_all_projects' is not available in Simple Security Mode; grant 'view_project'/"
             "'develop_project' per project, or switch to RBAC Mode View to grant an org-wide wildcard", None),
            ({"permission": "develop_project", "project": broken_name}, 400,
             f"Per-project role '{broken_name}_dev' not found for project; the project may be malformed",
             "SimplePermissionError::0003"),
            ({"permission": "view_project", "project": "nowhere"}, 404,
             "[Active Project] The requested entity was not found", "SqlError::1001"),
            ({"user": "system", "permission": "create_projects"}, 404, "[User] The requested entity was not found",
             "SqlError::1001"),
            ({"user": "nobody_at_all", "permission": "create_projects"}, 404,
             "[User] The requested entity was not found", None),
        ]
        for body, status, description, code in refusals:
            for method in ("POST", "DELETE"):
                with self.subTest(method=method, body=body):
                    self.refused(method, "/permission-grants", status, description, {"user": name, **body},
                                 code=code)
        for method, body in (("POST", {"user": name, "permission": "fly"}), ("DELETE", None),
                             ("POST", {"permission": "create_projects"})):
            with self.subTest(method=method, body=body):
                got, text = self.send(method, "/permission-grants", body)
                self.assertEqual(got, 400, text)
                self.assertTrue(json.loads(text)["error_description"].startswith("Error deserializing JSON request: "))
        for query in ("by-user", "by-user?user=admin&user=admin", "by-project", "by-user?user=~nope"):
            with self.subTest(query=query):
                got, text = self.call("GET", f"/permission-grants/{query}", token=self.admin)
                self.assertEqual(got, 400, text)
                self.assertTrue(text.startswith("Failed to deserialize query string"), text)
        self.refused("GET", "/permission-grants/by-user?user=nobody_at_all", 404,
                     "[User] The requested entity was not found")
        self.refused("GET", "/permission-grants/by-project?project=nowhere", 404,
                     "[Active Project] The requested entity was not found")
        self.assertEqual(value(f"SELECT count(*) FROM users_roles u JOIN users n ON n.id = u.user_id "
                               f"WHERE n.name = '{name}'"), "1")

    def test_rights_of_a_project_administrator(self):
        project, project_name = new_project()
        other, other_name = new_project()
        boss, member = unique("boss"), unique("cal")
        self.create(boss)
        member_id = self.create(member)["id"]
        add_member(boss, f"{project_name}_admin")
        self.server.kill()  # the membership above must not meet grants cached before it
        self.server = self.started(self.config(jwt={"secret": self.jwt_secret, "access_token_expiration": 3600,
                                                    "refresh_token_expiration": 36000}))
        self.admin = self.login("admin", self.admin_password)["access_token"]
        token = self.logged_in(boss)
        self.grant({"user": member, "permission": "manage_project", "project": project_name}, token=token)
        self.assertEqual(len(self.by_project(project_name, token=token)["data"]), 3)
        self.assertCountEqual(self.by_user(boss, token=token)["data"],
                              [{"permission": "manage_project", "project": project_name},
                               {"permission": "create_projects", "project": None}])
        refusals = [
            ("POST", "/permission-grants", {"user": member, "permission": "create_projects"}, 403,
             forbidden("ManageAccess", "system:__system__")),
            ("POST", "/permission-grants", {"user": member, "permission": "view_project", "project": other_name},
             403, forbidden("(ManageAccess, ManageProject)", f"project:{other}")),
            ("DELETE", "/permission-grants", {"user": "nobody_at_all", "permission": "create_projects"}, 404,
             "[User] The requested entity was not found"),
            ("GET", f"/permission-grants/by-project?project={other_name}", None, 403,
             forbidden("(qx_authz::rbac::layers::ManageAccess, qx_authz::rbac::layers::ManageProject)",
                       f"project:{other}")),
            ("GET", f"/permission-grants/by-user?user={member}", None, 403,
             forbidden("(qx_authz::rbac::layers::SelfUser, qx_authz::rbac::layers::ManageAccess)",
                       f"user:{member_id}")),
        ]
        for method, path, body, status, description in refusals:
            with self.subTest(method=method, path=path, body=body):
                self.refused(method, path, status, description, body, token=token)

        # A grant or a revoke counts from the very next request on.
        member_token = self.logged_in(member)
        self.assertEqual(len(self.by_project(project_name, token=member_token)["data"]), 3)
        self.assertIsNone(self.data("DELETE", "/permission-grants", 200,
                                    {"user": member, "permission": "manage_project", "project": project_name},
                                    token=token))
        self.refused("GET", f"/permission-grants/by-project?project={project_name}", 403,
                     forbidden("(qx_authz::rbac::layers::ManageAccess, qx_authz::rbac::layers::ManageProject)",
                               f"project:{project}"), token=member_token)

    def test_the_role_management_routes_are_not_routed(self):
        for method, path in (("GET", "/roles"), ("POST", "/roles"), ("GET", "/roles/sys_admin"),
                             ("DELETE", "/roles/sys_admin"), ("GET", "/roles/sys_admin/permissions"),
                             ("POST", "/roles/sys_admin/permissions"),
                             ("DELETE", f"/roles/sys_admin/permissions/{new_id()}")):
            self.assert_not_routed(method, path)


if __name__ == "__main__":
    import unittest
    unittest.main()
