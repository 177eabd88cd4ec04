"""User management over HTTP against the real qx-server: create, read, list with filters and paging,
update and delete, with the refusals about system users, one's own account and missing rights."""
import json
import urllib.parse

import server_test
import auth_test
from auth_test import claims, unique, value
from handlers_test import ADMIN, sql
from server_test import Catalog

SYSTEM_USER = "00000000000000000000000000"
DEFAULT_ROLE = "0000000000000000000000000g"
USER_KEYS = ["id", "name", "full_name", "email", "created_on", "created_by_id", "modified_on", "modified_by_id",
             "password_set_on", "password_must_change", "enabled", "system", "created_by", "modified_by"]


def setUpModule():
    server_test.CATALOG = Catalog()


class UserCase(auth_test.SessionCase):
    """A session of the administrator and the calls of the user routes; no tests of its own."""

    def setUp(self):
        super().setUp()
        self.admin = self.login("admin", self.admin_password)["access_token"]

    def data(self, method, path, status, body=None, token=None):
        token = token or self.admin
        if body is None:
            got, text = self.call(method, path, token=token)
        else:
            got, text = self.call(method, path, json.dumps(body).encode(), {"Content-Type": "application/json"},
                                  token)
        self.assertEqual(got, status, f"{method} {path}: {text}")
        answer = json.loads(text)
        self.assertEqual(list(answer), ["version", "context", "data"], text)
        return answer["data"]

    def refused(self, method, path, status, description, body=None, token=None, code=None):
        token = token or self.admin
        if body is None:
            got, text = self.call(method, path, token=token)
        else:
            got, text = self.call(method, path, json.dumps(body).encode(), {"Content-Type": "application/json"},
                                  token)
        self.assert_refused(got, text, status, description, code)

    def create(self, name, **fields):
        return self.data("POST", "/users", 201, {"name": name, "full_name": fields.pop("full_name", "Full Name"),
                                                 "password": "first password", **fields})

    def logged_in(self, name):
        """A session of the user after it set its password."""
        got, text = self.post_json("/auth/password_change", {"name": name, "old_password": "first password",
                                                             "new_password": "second password"})
        self.assertEqual(got, 200, text)
        return self.login(name, "second password")["access_token"]


class Users(UserCase):
    def test_create_read_update_and_delete(self):
        name = unique("ann")
        user = self.create(name)
        self.assertEqual(list(user), USER_KEYS)
        self.assertEqual((user["name"], user["email"], user["enabled"], user["password_must_change"], user["system"]),
                         (name, None, True, True, False))
        self.assertEqual(user["created_on"], user["password_set_on"])
        self.assertEqual((user["created_by_id"], user["created_by"]), (ADMIN, "admin"))
        self.assertEqual(value(f"SELECT role_id || '|' || fixed FROM users_roles WHERE user_id = '{user['id']}'"),
                         f"{DEFAULT_ROLE}|true")
        self.assertEqual(self.create(unique("bob"), enabled=False, email=None)["enabled"], False)
        self.refused("POST", "/users", 400, f"A User already exists for 'name' = '{name}'",
                     {"name": name, "full_name": "x", "password": "first password"})
        got, text = self.post_json("/users", {"name": name, "full_name": "x"}, self.admin)
        self.assertEqual(got, 400, text)

        for reference in (name, f"~{user['id']}"):
            self.assertEqual(self.data("GET", f"/users/{reference}", 200), user)
        self.refused("GET", "/users/system", 404, "User not found", code="UserError::1000")
        self.refused("GET", f"/users/~{SYSTEM_USER}", 404, "User not found")

        updated = self.data("POST", f"/users/{name}", 200, {"full_name": "New Name", "email": "ann@example.com"})
        self.assertEqual((updated["full_name"], updated["email"], updated["modified_by"]),
                         ("New Name", "ann@example.com", "admin"))
        updated = self.data("POST", f"/users/~{user['id']}", 200, {"email": None, "full_name": None})
        self.assertEqual((updated["full_name"], updated["email"]), ("New Name", None))
        refusals = [
            ("POST", f"/users/{name}", {}, "The user update request has nothing to update", "UserError::0002"),
            ("POST", "/users/system", {}, "System users cannot be modified or deleted", "UserError::2001"),
            ("POST", "/users/admin", {"password": "a new password"},
             "Password change is not allowed. Use the dedicated password change endpoint", "UserError::0000"),
            ("POST", "/users/admin", {"enabled": True}, "You cannot enable or disable your own user account",
             "UserError::0001"),
            ("DELETE", "/users/admin", None, "You cannot delete your own user account", "UserError::2000"),
            ("DELETE", "/users/system", None, "System users cannot be modified or deleted", "UserError::2001"),
        ]
        for method, path, body, description, code in refusals:
            with self.subTest(method=method, path=path, body=body):
                self.refused(method, path, 400, description, body, code=code)
        self.assertIsNone(self.data("DELETE", f"/users/~{user['id']}", 200))
        self.refused("GET", f"/users/{name}", 404, "[User] The requested entity was not found")
        self.assertEqual(value(f"SELECT count(*) FROM users_roles WHERE user_id = '{user['id']}'"), "0")

    def test_an_email_address_in_use_is_refused_naming_the_field(self):
        email = f"{unique('fay')}@example.com"
        holder = self.create(unique("fay"), email=email)
        other = unique("gus")
        self.refused("POST", "/users", 400, f"A User already exists for 'email' = '{email}'",
                     {"name": other, "full_name": "x", "password": "first password", "email": email},
                     code="SqlError::0001")
        self.refused("GET", f"/users/{other}", 404, "[User] The requested entity was not found")
        self.create(other)
        self.refused("POST", f"/users/{other}", 400, f"A User already exists for 'email' = '{email}'",
                     {"email": email}, code="SqlError::0001")
        # Its holder may write it again, and once it is free another user may take it.
        self.assertEqual(self.data("POST", f"/users/~{holder['id']}", 200, {"email": email})["email"], email)
        self.data("POST", f"/users/~{holder['id']}", 200, {"email": None})
        self.assertEqual(self.data("POST", f"/users/{other}", 200, {"email": email})["email"], email)

    def test_reset_disable_and_delete_end_the_users_sessions(self):
        cases = [({"password": "reset password"}, "i_pc"), ({"enabled": False}, "i_ud"), (None, "i_ud")]
        for change, status in cases:
            with self.subTest(change=change):
                name = unique("cy")
                self.create(name)
                token = self.logged_in(name)
                self.data("GET", "/auth/info", 200, token=token)
                if change is None:
                    self.data("DELETE", f"/users/{name}", 200)
                else:
                    self.data("POST", f"/users/{name}", 200, change)
                self.assertEqual(value(f"SELECT status FROM sessions WHERE access_token_id = "
                                       f"'{claims(token)['jti']}'"), status)
                got, _ = self.call("GET", "/auth/info", token=token)
                self.assertEqual(got, 401)
        name = unique("dee")
        self.create(name)
        self.logged_in(name)
        reset = self.data("POST", f"/users/{name}", 200, {"password": "reset password"})
        self.assertTrue(reset["password_must_change"])
        self.assertGreater(reset["password_set_on"], reset["created_on"])
        got, text = self.post_json("/auth/login", {"name": name, "password": "second password"})
        self.assert_refused(got, text, 401, "Authentication failed")

    def test_rights_of_a_user_without_manage_access(self):
        name = unique("eve")
        user = self.create(name)
        token = self.logged_in(name)
        self.assertEqual(self.data("GET", f"/users/~{user['id']}", 200, token=token)["name"], name)
        self.assertEqual(self.data("GET", "/auth/info", 200, token=token)["full_name"], "Full Name")
        own = self.data("POST", f"/users/{name}", 200, {"full_name": "Eve Own"}, token=token)
        self.assertEqual((own["full_name"], own["modified_by"]), ("Eve Own", name))
        # What the caller reads of itself is what it has just written, and so are its new roles.
        info = self.data("GET", "/auth/info", 200, token=token)
        self.assertEqual((info["full_name"], info["modified_by"], info["modified_on"]),
                         ("Eve Own", name, own["modified_on"]))
        self.refused("POST", f"/users/{name}", 400,
                     "Password change is not allowed. Use the dedicated password change endpoint",
                     {"password": "another password"}, token=token)
        for method, path, body in (("GET", "/users/admin", None), ("POST", "/users/admin", {"full_name": "x"}),
                                   ("POST", "/users", {"name": unique("x"), "full_name": "x",
                                                       "password": "first password"}),
                                   ("DELETE", "/users/nobody_at_all", None)):
            with self.subTest(method=method, path=path):
                if body is None:
                    got, text = self.call(method, f"{path}", token=token)
                else:
                    got, text = self.call(method, path, json.dumps(body).encode(),
                                          {"Content-Type": "application/json"}, token)
                self.assertEqual(got, 403, text)
        # A user that does not exist is not found before any right is checked.
        got, _ = self.call("GET", "/users/nobody_at_all", token=token)
        self.assertEqual(got, 404)

    def test_list_filters_and_pages(self):
        prefix = unique("pg")
        made = [self.create(f"{prefix}_{i}", full_name=f"Page {i}") for i in range(3)]

        def page(**params):
            query = urllib.parse.urlencode(params, doseq=True)
            return self.data("GET", f"/users?{query}", 200)

        everyone = page(len=1000)
        names = [u["name"] for u in everyone["data"]]
        self.assertNotIn("system", names)
        self.assertIn("admin", names)
        self.assertEqual(list(everyone), ["list_params", "len", "data", "previous", "previous_pagination_id", "next",
                                          "next_pagination_id"])

        first = page(filter=f"name:lk:{prefix}*", order_by="name", len=2)
        self.assertEqual([u["id"] for u in first["data"]], [made[0]["id"], made[1]["id"]])
        self.assertIsNone(first["previous"])
        self.assertEqual((first["next"], first["next_pagination_id"]), (made[1]["name"], made[1]["id"]))
        second = page(filter=f"name:lk:{prefix}*", order_by="name", len=2, next=first["next"],
                      pagination_id=first["next_pagination_id"])
        self.assertEqual([u["id"] for u in second["data"]], [made[2]["id"]])
        self.assertIsNone(second["next"])
        self.assertEqual(second["previous_pagination_id"], made[2]["id"])
        back = page(filter=f"name:lk:{prefix}*", order_by="name", len=2, previous=second["previous"],
                    pagination_id=second["previous_pagination_id"])
        self.assertEqual([u["id"] for u in back["data"]], [made[0]["id"], made[1]["id"]])
        self.assertIsNone(back["previous"])

        descending = page(filter=f"name:lk:{prefix}*", order_by="name-")
        self.assertEqual([u["id"] for u in descending["data"]], [u["id"] for u in reversed(made)])
        either = page(filter=[f"name:eq:{prefix}_0", f"name:eq:{prefix}_2"])
        self.assertEqual(sorted(u["id"] for u in either["data"]), sorted([made[0]["id"], made[2]["id"]]))
        both = page(filter=[f"name:eq:{prefix}_0", "full_name:eq:Page 1"])
        self.assertEqual(both["data"], [])
        self.assertIsNone(both["next"])
        for params in ({"filter": "id:eq:x"}, {"order_by": "email"}):
            with self.subTest(params=params):
                got, text = self.call("GET", f"/users?{urllib.parse.urlencode(params)}", token=self.admin)
                self.assertEqual(got, 400, text)


class MoreUsers(UserCase):
    """Kept out of Users, whose subclasses would each run them again."""

    def test_a_new_user_holds_the_default_roles_grants_at_once(self):
        # The grants are cached before the user exists: its creation must not leave it out of them.
        self.data("GET", "/projects", 200)
        name = unique("fay")
        self.create(name)
        token = self.logged_in(name)
        self.assertEqual(self.data("GET", "/projects", 200, token=token)["data"], [])
        project = self.data("POST", "/projects", 201, {"name": unique("fayp"), "description": "",
                                                       "base_path": "/"}, token=token)
        self.assertEqual(self.data("GET", f"/projects/~{project['id']}", 200, token=token)["name"], project["name"])


    def test_texts_holding_a_nul_character_are_refused_not_cut(self):
        name, project = unique("gus"), unique("gusp")
        user = self.create(name)
        self.data("POST", "/projects", 201, {"name": project, "description": "d"})
        for method, path, body in (("POST", "/users", {"name": unique("hal"), "full_name": "ab\u0000cd",
                                                       "password": "first password"}),
                                   ("POST", f"/users/{name}", {"full_name": "ab\u0000cd"}),
                                   ("POST", "/projects", {"name": unique("halp"), "description": "ab\u0000cd"}),
                                   ("POST", f"/projects/{project}", {"description": "ab\u0000cd"})):
            with self.subTest(method=method, path=path, body=body):
                got, text = self.call(method, path, json.dumps(body).encode(), {"Content-Type": "application/json"},
                                      self.admin)
                self.assertEqual(got, 400, text)
                description = json.loads(text)["error_description"]
                field = next(key for key, v in body.items() if "\u0000" in v)
                self.assertTrue(description.startswith("Error deserializing JSON request: "), description)
                self.assertIn(f"{field}: Could not parse 'ab\\0cd', expected: a text without NUL characters",
                              description)
        self.assertEqual(self.data("GET", f"/users/~{user['id']}", 200)["full_name"], "Full Name")
        self.assertEqual(self.data("GET", f"/projects/{project}", 200)["description"], "d")
        self.assertEqual(value("SELECT count(*) FROM users WHERE full_name LIKE 'ab%' OR name LIKE 'hal%'"), "0")
        self.assertEqual(value("SELECT count(*) FROM projects WHERE name LIKE 'halp%'"), "0")

if __name__ == "__main__":
    import unittest
    unittest.main()
