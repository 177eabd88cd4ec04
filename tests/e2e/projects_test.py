"""Projects over HTTP against the real qx-server: create (with the project's groups, roles and the
creator's administrator role), read, list with filters and paging, update (the roles follow the name)
and delete, with the refusals and the rights each route needs."""
import json
import re
import threading
import urllib.parse

import server_test
import users_test
from auth_test import unique, value
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog

PROJECT_KEYS = ["id", "name", "description", "base_path", "created_on", "created_by_id", "modified_on",
                "modified_by_id", "created_by", "modified_by"]
NOT_FOUND = "[Active Project] The requested entity was not found"


def setUpModule():
    server_test.CATALOG = Catalog()


class Projects(users_test.UserCase):
    # Project roles cannot be represented in "simple" mode: a restart on this catalog needs "rbac".
    settings = {"security_mode": "rbac"}

    def project(self, name, token=None, **fields):
        return self.data("POST", "/projects", 201, {"name": name, "description": fields.pop("description", "d"),
                                                     **fields}, token)

    def roles_of(self, project_id):
        rows = sql(f"SELECT name, description, kind, fixed FROM roles WHERE project_id = '{project_id}' ORDER BY name")
        return [tuple(line.split("|")) for line in rows.strip().splitlines()[1:]]

    def plain_user(self):
        """A user that holds no role at all, so no right to create or list projects."""
        name = unique("nia")
        user = self.create(name)
        sql(f"DELETE FROM users_roles WHERE user_id = '{user['id']}'")
        return user, self.logged_in(name)

    def test_create_seeds_groups_roles_and_the_creators_admin_role(self):
        name = unique("sales")
        project = self.project(name, description="numbers")
        self.assertEqual(list(project), PROJECT_KEYS)
        self.assertEqual((project["name"], project["description"], project["base_path"]), (name, "numbers", "/"))
        self.assertEqual((project["created_by_id"], project["modified_by_id"]), (ADMIN, ADMIN))
        self.assertEqual((project["created_by"], project["modified_by"]), ("admin", "admin"))
        self.assertEqual(project["created_on"], project["modified_on"])
        self.assertEqual(self.project(unique("deep"), base_path="/a/b")["base_path"], "/a/b")

        groups = sql(f"SELECT id, name, system FROM groups WHERE project_id = '{project['id']}' ORDER BY id")
        self.assertEqual(groups.strip().splitlines()[1:], ["00000000000000000000000208|default|t",
                                                            "0000000000000000000000020c|sources|t",
                                                            "0000000000000000000000020g|destinations|t"])
        self.assertEqual(self.roles_of(project["id"]), [
            (f"{name}_admin", f"Project {name} administrators", "project_admin", "t"),
            (f"{name}_dev", f"Project {name} developers", "project_dev", "t"),
            (f"{name}_view", f"Project {name} viewers", "project_view", "t")])
        grants = sql(f"""SELECT r.name, p.permission_type, p.entity_type, p.entity_id, p.fixed FROM permissions p
                         JOIN roles r ON r.id = p.role_id WHERE r.project_id = '{project['id']}' ORDER BY r.name""")
        self.assertEqual(grants.strip().splitlines()[1:], [
            f"{name}_admin|manage_project|project|{project['id']}|t",
            f"{name}_dev|develop_project|project|{project['id']}|t",
            f"{name}_view|view_project|project|{project['id']}|t"])
        held = sql(f"""SELECT r.name, ur.fixed FROM users_roles ur JOIN roles r ON r.id = ur.role_id
                       WHERE ur.user_id = '{ADMIN}' AND r.project_id = '{project['id']}'""")
        self.assertEqual(held.strip().splitlines()[1:], [f"{name}_admin|f"])

    def test_create_refusals_leave_nothing_behind(self):
        name = unique("dup")
        self.project(name)
        self.refused("POST", "/projects", 400, f"A Active Project already exists for 'name' = '{name}'",
                     {"name": name, "description": "again"}, code="SqlError::0001")
        # The name is a valid project name, but its administrator role name is too long for a role.
        long_name = "p" + "x" * 97
        got, text = self.post_json("/projects", {"name": long_name, "description": "d"}, self.admin)
        self.assertEqual(got, 400, text)
        self.assertEqual(value(f"SELECT count(*) FROM projects WHERE name = '{long_name}'"), "0")
        # A taken name is the first refusal, before what the new project could not start with.
        taken_long = unique("long").ljust(98, "x")
        sql(f"""INSERT INTO projects VALUES ('{new_id()}', '{taken_long}', '', '/', now(), '{ADMIN}', now(),
                                            '{ADMIN}', NULL)""")
        self.refused("POST", "/projects", 400, f"A Active Project already exists for 'name' = '{taken_long}'",
                     {"name": taken_long, "description": "d"}, code="SqlError::0001")
        # A role that already holds the name of one of the new project's roles ends the creation at that
        # role: nothing written before it stays.
        taken = unique("taken")
        sql(f"""INSERT INTO roles VALUES ('{new_id()}', '{taken}_dev', '', now(), '{ADMIN}', now(), '{ADMIN}',
                                         'custom', NULL, false)""")
        self.refused("POST", "/projects", 400, "[Role] A record with this value already exists",
                     {"name": taken, "description": "d"}, code="SqlError::0002")
        self.assertEqual(value(f"SELECT count(*) FROM projects WHERE name = '{taken}'"), "0")
        self.assertEqual(value(f"SELECT count(*) FROM roles WHERE name LIKE '{taken}%'"), "1")
        for body, missing in (({"name": unique("x")}, "description"), ({"description": "d"}, "name")):
            with self.subTest(body=body):
                got, text = self.post_json("/projects", body, self.admin)
                self.assertEqual(got, 400, text)
                self.assertIn(f"`{missing}`", json.loads(text)["error_description"])
        got, text = self.post_json("/projects", {"name": unique("x"), "description": "d", "base_path": None},
                                   self.admin)
        self.assertEqual(got, 400, text)

    def test_two_clients_racing_for_one_name(self):
        name = unique("race")
        answers = []

        def create():
            answers.append(self.post_json("/projects", {"name": name, "description": "d"}, self.admin))

        threads = [threading.Thread(target=create) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(got for got, _ in answers), [201, 400], answers)
        self.assertEqual(value(f"SELECT count(*) FROM projects_active WHERE name = '{name}'"), "1")

    def test_read_update_and_delete(self):
        name = unique("north")
        project = self.project(name)
        for reference in (name, f"~{project['id']}"):
            self.assertEqual(self.data("GET", f"/projects/{reference}", 200), project)
        self.refused("GET", f"/projects/{name.upper()}", 404, NOT_FOUND, code="SqlError::1001")
        got, text = self.call("GET", "/projects/~not-an-id", token=self.admin)
        self.assertEqual(got, 400, text)
        self.assertTrue(text.startswith("Invalid URL: "), text)

        for body in ({}, {"name": None, "description": None}):
            self.refused("POST", f"/projects/{name}", 400, "The project update request has nothing to update", body,
                         code="ProjectError::0000")
        described = self.data("POST", f"/projects/{name}", 200, {"description": "new words", "base_path": "/x"})
        self.assertEqual((described["name"], described["description"], described["base_path"]),
                         (name, "new words", "/"))
        self.assertIn(f"{name}_admin", [r[0] for r in self.roles_of(project["id"])])

        custom = unique("Custom")
        sql(f"""INSERT INTO roles VALUES ('{new_id()}', '{custom}', 'mine', now(), '{ADMIN}', now(), '{ADMIN}',
                                         'custom', '{project['id']}', false)""")
        other = unique("other")
        self.project(other)
        self.refused("POST", f"/projects/{name}", 400, f"A Active Project already exists for 'name' = '{other}'",
                     {"name": other})
        taken = unique("taken")
        sql(f"""INSERT INTO roles VALUES ('{new_id()}', '{taken}_view', '', now(), '{ADMIN}', now(), '{ADMIN}',
                                         'custom', NULL, false)""")
        self.refused("POST", f"/projects/{name}", 400, f"A Role already exists for 'name' = '{taken}_view'",
                     {"name": taken})
        self.assertIn(f"{name}_admin", [r[0] for r in self.roles_of(project["id"])])

        renamed = unique("south")
        changed = self.data("POST", f"/projects/~{project['id']}", 200, {"name": renamed})
        self.assertEqual((changed["name"], changed["description"], changed["id"]), (renamed, "new words",
                                                                                   project["id"]))
        self.assertEqual(self.roles_of(project["id"]), sorted([
            (custom, "mine", "custom", "f"),
            (f"{renamed}_admin", f"Project {renamed} administrators", "project_admin", "t"),
            (f"{renamed}_dev", f"Project {renamed} developers", "project_dev", "t"),
            (f"{renamed}_view", f"Project {renamed} viewers", "project_view", "t")]))
        # The former name is free at once.
        self.project(name)

        # A project with an active collection cannot go.
        collection, group = new_id(), "00000000000000000000000208"
        sql(f"""INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                         modified_by_id, group_id, collection_type)
                VALUES ('{collection}', '{project['id']}', 'c', '', now(), '{ADMIN}', now(), '{ADMIN}', '{group}',
                        'F')""")
        message = (f"Project `{project['id']}` still has collections and cannot be deleted; delete its collections "
                   "first. (Deleting a non-empty project would strand its data: the rows remain but become "
                   "unreachable once the project is gone.)")
        self.refused("DELETE", f"/projects/{renamed}", 400, message, code="ProjectError::2001")
        sql(f"UPDATE collections SET name = 'deleted_{collection}', name_when_deleted = 'c'"
            f" WHERE id = '{collection}'")

        self.assertIsNone(self.data("DELETE", f"/projects/{renamed}", 200))
        row = sql(f"SELECT name, name_when_deleted FROM projects WHERE id = '{project['id']}'").strip().splitlines()[-1]
        deleted_name, former = row.split("|")
        self.assertRegex(deleted_name, r"^deleted_[0-9a-v]{26}$")
        self.assertEqual(former, renamed)
        self.assertEqual(self.roles_of(project["id"]), [])
        self.assertEqual(value(f"""SELECT count(*) FROM users_roles ur LEFT JOIN roles r ON r.id = ur.role_id
                                   WHERE r.id IS NULL"""), "0")
        for method, body in (("GET", None), ("POST", {"description": "x"}), ("DELETE", None)):
            for reference in (renamed, f"~{project['id']}"):
                with self.subTest(method=method, reference=reference):
                    self.refused(method, f"/projects/{reference}", 404, NOT_FOUND, body)
        again = self.project(renamed)
        self.assertNotEqual(again["id"], project["id"])

    def test_list_filters_and_pages(self):
        prefix = unique("lst")
        made = [self.project(f"{prefix}_{i}", description=f"d{i}", base_path=f"/b{i}") for i in range(3)]

        def page(**params):
            return self.data("GET", f"/projects?{urllib.parse.urlencode(params, doseq=True)}", 200)

        first = page(filter=f"name:lk:{prefix}*", order_by="name", len=2)
        self.assertEqual(list(first), ["list_params", "len", "data", "previous", "previous_pagination_id", "next",
                                       "next_pagination_id"])
        self.assertEqual([p["id"] for p in first["data"]], [made[0]["id"], made[1]["id"]])
        self.assertIsNone(first["previous"])
        self.assertEqual((first["next"], first["next_pagination_id"]), (made[1]["name"], made[1]["id"]))
        second = page(filter=f"name:lk:{prefix}*", order_by="name", len=2, next=first["next"],
                      pagination_id=first["next_pagination_id"])
        self.assertEqual([p["id"] for p in second["data"]], [made[2]["id"]])
        self.assertIsNone(second["next"])
        back = page(filter=f"name:lk:{prefix}*", order_by="name", len=2, previous=second["previous"],
                    pagination_id=second["previous_pagination_id"])
        self.assertEqual([p["id"] for p in back["data"]], [made[0]["id"], made[1]["id"]])
        descending = page(filter=f"name:lk:{prefix}*", order_by="base_path-")
        self.assertEqual([p["id"] for p in descending["data"]], [p["id"] for p in reversed(made)])
        by_path = page(filter=[f"name:lk:{prefix}*", "base_path:lk:/b1*"], unknown="ignored")
        self.assertEqual([p["id"] for p in by_path["data"]], [made[1]["id"]])
        for params, text in (({"filter": "id:eq:x"}, "Undefined field: id"),
                             ({"order_by": "created_on"}, "Undefined order by: created_on")):
            with self.subTest(params=params):
                got, answer = self.call("GET", f"/projects?{urllib.parse.urlencode(params)}", token=self.admin)
                self.assertEqual(got, 400, answer)
                self.assertIn(text, answer)
        got, answer = self.call("GET", "/projects?len=-1", token=self.admin)
        self.assertEqual(got, 400, answer)
        self.assertTrue(answer.startswith("Failed to deserialize query string"), answer)

    def test_rights(self):
        name = unique("guarded")
        project = self.project(name)
        # No token: refused before the project is looked up.
        for method, path in (("GET", "/projects"), ("GET", "/projects/no_such_project"),
                             ("DELETE", "/projects/no_such_project")):
            with self.subTest(method=method, path=path):
                got, _ = self.call(method, path)
                self.assertEqual(got, 401)

        user, token = self.plain_user()
        forbidden = "Forbidden: requester does not satisfy qx_authz::rbac::layers::{} on {}"
        self.refused("POST", "/projects", 403, forbidden.format("CreateProjects", "system:__system__"),
                     {"name": unique("nope"), "description": "d"}, token=token, code="RbacError::3000")
        self.refused("GET", "/projects", 403, forbidden.format("CreateProjects", "system:__system__"), token=token)
        project_entity = f"project:{project['id']}"
        self.refused("GET", f"/projects/{name}", 403, forbidden.format("ViewProject", project_entity), token=token)
        self.refused("POST", f"/projects/{name}", 403, forbidden.format("ManageProject", project_entity),
                     {"description": "x"}, token=token)
        self.refused("DELETE", f"/projects/{name}", 403, forbidden.format("ManageProject", project_entity),
                     token=token)
        # A project that does not exist is not found whatever the caller's rights.
        self.refused("GET", "/projects/no_such_project", 404, NOT_FOUND, token=token)
        self.refused("DELETE", "/projects/no_such_project", 404, NOT_FOUND, token=token)

        # With create_projects and the view role of one project, the list shows exactly that project.
        creator, viewer = "0000000000000000000000020o", value(f"SELECT id FROM roles WHERE name = '{name}_view'")
        sql(f"""INSERT INTO users_roles VALUES ('{new_id()}', '{user['id']}', '{creator}', now(), '{ADMIN}', false);
                INSERT INTO users_roles VALUES ('{new_id()}', '{user['id']}', '{viewer}', now(), '{ADMIN}', false)""")
        self.server.stop()
        self.server = self.started(self.config(jwt={"secret": self.jwt_secret, "access_token_expiration": 3600,
                                                    "refresh_token_expiration": 36000}, **self.settings))
        listed = self.data("GET", "/projects?len=1000", 200, token=token)
        self.assertEqual([p["id"] for p in listed["data"]], [project["id"]])
        self.assertEqual(self.data("GET", f"/projects/{name}", 200, token=token)["id"], project["id"])
        self.refused("DELETE", f"/projects/{name}", 403, forbidden.format("ManageProject", project_entity),
                     token=token)
        # A project the user creates is the user's to manage at once.
        own = self.project(unique("mine"), token)
        self.assertEqual(len(self.data("GET", "/projects?len=1000", 200, token=token)["data"]), 2)
        self.assertIsNone(self.data("DELETE", f"/projects/~{own['id']}", 200, token=token))


if __name__ == "__main__":
    import unittest
    unittest.main()
