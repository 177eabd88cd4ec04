"""Roles over HTTP against the real qx-server: create, read, list, update and delete, the fixed roles
that cannot be changed, and the rights each route needs."""
import urllib.parse

import server_test
import users_test
from auth_test import unique, value
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog

ROLE_KEYS = ["id", "name", "description", "created_on", "created_by_id", "modified_on", "modified_by_id", "kind",
             "project_id", "fixed", "created_by", "modified_by"]


def setUpModule():
    server_test.CATALOG = Catalog()


class Roles(users_test.UserCase):
    # Custom roles cannot be represented in "simple" mode: a restart on this catalog needs "rbac".
    settings = {"security_mode": "rbac"}

    def test_create_read_update_and_delete(self):
        name = unique("Analysts")
        role = self.data("POST", "/roles", 201, {"name": name, "description": "they read"})
        self.assertEqual(list(role), ROLE_KEYS)
        self.assertEqual((role["kind"], role["project_id"], role["fixed"], role["created_by"], role["modified_by"]),
                         ("custom", None, False, "admin", "admin"))
        self.assertEqual(role["created_on"], role["modified_on"])
        self.assertEqual(self.data("POST", "/roles", 201, {"name": unique("Bare")})["description"], "")
        got, text = self.post_json("/roles", {"name": name}, self.admin)
        self.assertEqual(got, 400, text)
        self.assertIn("A record with this value already exists", text)
        got, text = self.post_json("/roles", {"name": "1starts_with_a_digit"}, self.admin)
        self.assertEqual(got, 400, text)

        for reference in (name, f"~{role['id']}"):
            self.assertEqual(self.data("GET", f"/roles/{reference}", 200), role)
        self.refused("GET", "/roles/no_such_role", 404, "[Role] The requested entity was not found")

        renamed = unique("Readers")
        changed = self.data("POST", f"/roles/{name}", 200, {"name": renamed, "description": None})
        self.assertEqual((changed["name"], changed["description"]), (renamed, "they read"))
        self.assertGreaterEqual(changed["modified_on"], role["modified_on"])
        for fixed in ("sys_admin", "default"):
            with self.subTest(fixed=fixed):
                message = f"The role [{fixed}] is a fixed role and cannot be updated or deleted"
                self.refused("POST", f"/roles/{fixed}", 400, message, {"description": "x"}, code="RoleError::0000")
                self.refused("DELETE", f"/roles/{fixed}", 400, message, code="RoleError::0000")

        # A role given to a user goes together with the assignment; the user stays.
        sql(f"INSERT INTO users_roles VALUES ('{new_id()}', '{ADMIN}', '{role['id']}', now(), '{ADMIN}', false)")
        self.assertIsNone(self.data("DELETE", f"/roles/~{role['id']}", 200))
        self.refused("GET", f"/roles/~{role['id']}", 404, "[Role] The requested entity was not found")
        self.assertEqual(value(f"SELECT count(*) FROM users_roles WHERE role_id = '{role['id']}'"), "0")
        self.data("GET", "/auth/info", 200)

    def test_list_filters_and_orders(self):
        prefix = unique("Lst")
        made = [self.data("POST", "/roles", 201, {"name": f"{prefix}_{i}", "description": f"d{i}"}) for i in range(3)]

        def page(**params):
            return self.data("GET", f"/roles?{urllib.parse.urlencode(params, doseq=True)}", 200)

        found = page(filter=f"name:lk:{prefix}*", order_by="name-")
        self.assertEqual([r["id"] for r in found["data"]], [r["id"] for r in reversed(made)])
        first = page(filter=f"name:lk:{prefix}*", len=2)
        self.assertEqual(len(first["data"]), 2)
        self.assertEqual(first["next_pagination_id"], first["data"][-1]["id"])
        kinds = {r["name"]: r["kind"] for r in page(len=1000)["data"]}
        self.assertEqual((kinds["sys_admin"], kinds["default"]), ("sys_admin", "default"))
        for params in ({"filter": "kind:eq:custom"}, {"filter": "kind:lk:c*"}, {"order_by": "created_on"}):
            with self.subTest(params=params):
                got, text = self.call("GET", f"/roles?{urllib.parse.urlencode(params)}", token=self.admin)
                self.assertEqual(got, 400, text)

    def test_rights_of_a_user_without_role_management(self):
        name = unique("fay")
        self.create(name)
        token = self.logged_in(name)
        for method, path, body in (("GET", "/roles", None), ("GET", "/roles/sys_admin", None),
                                   ("POST", "/roles", {"name": unique("Nope")}),
                                   ("POST", "/roles/sys_admin", {"description": "x"}),
                                   ("DELETE", "/roles/no_such_role", None)):
            with self.subTest(method=method, path=path):
                got, text = self.call(method, path, None if body is None else users_test.json.dumps(body).encode(),
                                      {"Content-Type": "application/json"}, token)
                self.assertEqual(got, 403, text)


if __name__ == "__main__":
    import unittest
    unittest.main()
