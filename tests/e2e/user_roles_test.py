"""Role assignments over HTTP against the real qx-server: giving a role to a user, reading one assignment,
listing the users of a role and taking the role away, with the refusals about fixed assignments, system
users, unknown names and missing rights."""
import json
import urllib.parse

import server_test
import users_test
from auth_test import unique, value
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog

USER_ROLE_KEYS = ["id", "user_id", "role_id", "added_on", "added_by_id", "fixed", "user", "role", "added_by"]


def setUpModule():
    server_test.CATALOG = Catalog()


class UserRoles(users_test.UserCase):
    # The custom roles of these tests need "rbac" on every start of the shared catalog.
    settings = {"security_mode": "rbac"}

    def role(self):
        return self.data("POST", "/roles", 201, {"name": unique("Team")})

    def assign(self, role, body, status=201, token=None):
        return self.data("POST", f"/roles/{role}/users", status, body, token)

    def raw(self, method, path, body, headers, token=None):
        return self.call(method, path, body, headers, token or self.admin)

    def test_assign_read_list_and_remove(self):
        role = self.role()
        names = sorted(unique(n) for n in ("ann", "bob", "cy"))
        users = {name: self.create(name) for name in names}
        token = self.logged_in(names[0])

        def own_roles():
            return [r["name"] for r in self.data("GET", "/auth/info", 200, token=token)["user_roles"]]

        self.assertNotIn(role["name"], own_roles())
        made = self.assign(role["name"], {"user": names[0]})
        # The member reads its new role at once, and no longer once it is taken away.
        self.assertIn(role["name"], own_roles())
        self.assertEqual(list(made), USER_ROLE_KEYS)
        self.assertEqual((made["user_id"], made["role_id"], made["added_by_id"], made["fixed"]),
                         (users[names[0]]["id"], role["id"], ADMIN, False))
        self.assertEqual((made["user"], made["role"], made["added_by"]), (names[0], role["name"], "admin"))
        # Unknown members are ignored; the array form holds the user alone; "~" and the id name the role.
        self.assign(role["name"], {"user": names[1], "unknown": 1})
        got, text = self.raw("POST", f"/roles/~{role['id']}/users", json.dumps([names[2]]).encode(),
                             {"Content-Type": "application/json"})
        self.assertEqual(got, 201, text)

        for role_ref in (role["name"], f"~{role['id']}"):
            for user_ref in (names[0], f"~{users[names[0]]['id']}"):
                with self.subTest(role=role_ref, user=user_ref):
                    self.assertEqual(self.data("GET", f"/roles/{role_ref}/users/{user_ref}", 200), made)

        def page(**params):
            query = urllib.parse.urlencode(params, doseq=True)
            return self.data("GET", f"/roles/{role['name']}/users?{query}", 200)

        self.assertEqual([r["user"] for r in page()["data"]], names)
        self.assertEqual([r["user"] for r in page(order_by="user-")["data"]], list(reversed(names)))
        self.assertEqual([r["user"] for r in page(order_by="added_by", filter=f"user:eq:{names[1]}")["data"]],
                         [names[1]])
        self.assertEqual(len(page(filter=[f"role:lk:{role['name'][:4]}*", "added_by:eq:admin"])["data"]), 3)
        first = page(len=2, order_by="user")
        self.assertEqual((first["len"], first["next"], first["next_pagination_id"]),
                         (2, names[1], first["data"][-1]["id"]))
        rest = page(len=2, order_by="user", next=first["next"], pagination_id=first["next_pagination_id"])
        self.assertEqual([r["user"] for r in rest["data"]], [names[2]])
        empty = self.data("GET", f"/roles/{self.role()['name']}/users", 200)
        self.assertEqual((empty["len"], empty["data"]), (0, []))
        for params, description in (({"filter": "fixed:eq:true"}, "Undefined field: fixed"),
                                    ({"filter": "id:lk:0*"}, "Undefined like filter: id"),
                                    ({"order_by": "added_on"}, "Undefined order by: added_on")):
            with self.subTest(params=params):
                self.refused("GET", f"/roles/{role['name']}/users?{urllib.parse.urlencode(params)}", 400,
                             description)

        self.assertIsNone(self.data("DELETE", f"/roles/{role['name']}/users/{names[0]}", 200))
        self.assertNotIn(role["name"], own_roles())
        for method in ("GET", "DELETE"):
            self.refused(method, f"/roles/{role['name']}/users/{names[0]}", 404,
                         "[User Role] The requested entity was not found", code="SqlError::1001")
        self.assertEqual(value(f"SELECT count(*) FROM users_roles WHERE role_id = '{role['id']}'"), "2")

    def test_refusals(self):
        role = self.role()
        name = unique("dee")
        self.create(name)
        self.assign(role["name"], {"user": name})
        got, text = self.post_json(f"/roles/{role['name']}/users", {"user": name}, self.admin)
        self.assert_refused(got, text, 400, "[User Role] A record with this value already exists for 'user_id__role_id'",
                            "SqlError::0002")
        got, text = self.post_json(f"/roles/{role['name']}/users", {"user": "system"}, self.admin)
        self.assert_refused(got, text, 400, "Roles cannot be granted to system user [system]", "UserRoleError::2000")
        self.assertEqual(json.loads(text)["error"], "not_allowed")
        message = "The role [sys_admin] for user [admin] is a fixed user role and cannot be deleted"
        got, text = self.call("DELETE", "/roles/sys_admin/users/admin", token=self.admin)
        self.assert_refused(got, text, 400, message, "UserRoleError::0000")
        self.assertEqual(json.loads(text)["error"], "invalid_request")
        self.assertEqual(value(f"SELECT count(*) FROM users_roles WHERE user_id = '{ADMIN}'"), "2")
        self.assertEqual(value(f"SELECT count(*) FROM users_roles WHERE role_id = '{role['id']}'"), "1")

        not_found = [
            ("POST", "/roles/no_such_role/users", {"user": name}, "[Role] The requested entity was not found"),
            ("POST", f"/roles/{role['name']}/users", {"user": "no_such_user"},
             "[User] The requested entity was not found"),
            ("GET", "/roles/no_such_role/users", None, "[Role] The requested entity was not found"),
            ("GET", f"/roles/{role['name']}/users/no_such_user", None, "[User] The requested entity was not found"),
            ("DELETE", f"/roles/~{new_id()}/users/{name}", None, "[Role] The requested entity was not found"),
            ("GET", f"/roles/{role['name']}/users/admin", None, "[User Role] The requested entity was not found"),
        ]
        for method, path, body, description in not_found:
            with self.subTest(method=method, path=path):
                self.refused(method, path, 404, description, body, code="SqlError::1001")
        # The query is read before the path: with both wrong, the query answers.
        for path, start in (("/roles/~nope/users?len=x", "Failed to deserialize query string: "),
                            ("/roles/~nope/users", "Invalid URL: "),
                            (f"/roles/{role['name']}/users?len=x", "Failed to deserialize query string: ")):
            with self.subTest(path=path):
                got, text = self.call("GET", path, token=self.admin)
                self.assertEqual(got, 400, text)
                self.assertTrue(text.startswith(start), text)

        # Bodies: without the user, with it twice, not JSON by its content type.
        for body, headers in ((b'{"other": 1}', {"Content-Type": "application/json"}),
                              (f'{{"user": "{name}", "user": "{name}"}}'.encode(), {"Content-Type": "application/json"}),
                              (json.dumps({"user": name}).encode(), {"Content-Type": "text/plain"})):
            with self.subTest(body=body, headers=headers):
                got, text = self.raw("POST", f"/roles/{role['name']}/users", body, headers)
                self.assertEqual(got, 400, text)
                self.assertTrue(json.loads(text)["error_description"].startswith("Error deserializing JSON request: "),
                                text)

    def test_the_lists_of_a_role_read_their_query_before_their_path(self):
        query_fault = "Failed to deserialize query string: invalid digit found in string"
        path_fault = "Invalid URL: Invalid Base32Hex value"
        role = self.role()
        for kind in ("users", "permissions"):
            cases = [(f"/roles/~zz/{kind}?len=-1", query_fault),
                     (f"/roles/{role['name']}/{kind}?len=-1", query_fault),
                     (f"/roles/~zz/{kind}?len=5", path_fault)]
            for path, refusal in cases:
                with self.subTest(path=path):
                    got, text = self.call("GET", path, token=self.admin)
                    self.assertEqual(got, 400, text)
                    self.assertTrue(text.startswith(refusal), text)
        # The other lists follow their own order: the path first.
        got, text = self.call("GET", "/function-versions/~zz/executions?len=-1", token=self.admin)
        self.assertEqual(got, 400, text)
        self.assertTrue(text.startswith("Invalid URL: "), text)

    def test_assignments_decide_the_next_request(self):
        name = unique("eve")
        self.create(name)
        token = self.logged_in(name)
        role = self.role()
        for method, path, body in (("GET", f"/roles/{role['name']}/users", None),
                                   ("GET", f"/roles/{role['name']}/users/admin", None),
                                   ("POST", f"/roles/{role['name']}/users", {"user": name}),
                                   ("DELETE", "/roles/sys_admin/users/admin", None)):
            with self.subTest(method=method, path=path):
                got, text = self.call(method, path, None if body is None else json.dumps(body).encode(),
                                      {"Content-Type": "application/json"}, token)
                self.assertEqual(got, 403, text)
        # Given the administrators' role the user manages access from its very next request, and no more
        # once it is taken away.
        self.assign("sys_admin", {"user": name})
        self.data("GET", f"/roles/{role['name']}/users", 200, token=token)
        self.data("DELETE", f"/roles/sys_admin/users/{name}", 200)
        got, text = self.call("GET", f"/roles/{role['name']}/users", token=token)
        self.assertEqual(got, 403, text)

    def test_a_role_nobody_held_grants_its_rights_from_the_assignment_on(self):
        name = unique("gus")
        self.create(name)
        token = self.logged_in(name)
        role = self.role()
        self.data("POST", f"/roles/{role['name']}/permissions", 201, {"permission_type": "manage_access"})
        # The grants are loaded while nobody holds the role, then once more after each change.
        for assigned in (False, True, False):
            with self.subTest(assigned=assigned):
                got, text = self.call("GET", "/roles/sys_admin/users", token=token)
                self.assertEqual(got, 200 if assigned else 403, text)
                if assigned:
                    self.data("DELETE", f"/roles/{role['name']}/users/{name}", 200)
                else:
                    self.assign(role["name"], {"user": name})

    def test_a_project_manager_reads_assignments_but_does_not_change_them(self):
        name = unique("fay")
        self.create(name)
        project, managers = new_id(), new_id()
        sql(f"""
            INSERT INTO projects VALUES ('{project}', 'p_{project[:8]}', '', '/p', now(), '{ADMIN}', now(),
                                         '{ADMIN}', NULL);
            INSERT INTO roles (id, name, description, created_on, created_by_id, modified_on, modified_by_id, kind,
                               project_id, fixed)
              VALUES ('{managers}', 'm_{managers[:8]}', '', now(), '{ADMIN}', now(), '{ADMIN}', 'custom', NULL, false);
            INSERT INTO permissions VALUES ('{new_id()}', '{managers}', 'manage_project', 'project', '{project}',
                                            '{ADMIN}', now(), false);
        """)
        # Through the route, so that the cached grants are reloaded with the permission written above.
        self.assign(f"~{managers}", {"user": name})
        token = self.logged_in(name)
        self.data("GET", "/roles/sys_admin/users", 200, token=token)
        self.data("GET", "/roles/sys_admin/users/admin", 200, token=token)
        for method, path, body in (("POST", "/roles/default/users", {"user": name}),
                                   ("DELETE", f"/roles/~{managers}/users/{name}", None)):
            with self.subTest(method=method):
                got, text = self.call(method, path, None if body is None else json.dumps(body).encode(),
                                      {"Content-Type": "application/json"}, token)
                self.assertEqual(got, 403, text)


if __name__ == "__main__":
    import unittest
    unittest.main()
