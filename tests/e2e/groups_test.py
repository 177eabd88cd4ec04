"""The groups of a project over HTTP against the real qx-server: create, read, list with filters and paging,
update and delete, with the refusals about taken names, system groups, other projects' groups and rights."""
import json
import urllib.parse

import server_test
import users_test
from auth_test import unique, value
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog

GROUP_KEYS = ["id", "name", "description", "created_on", "created_by_id", "modified_on", "modified_by_id", "system",
              "created_by", "modified_by"]
NOT_FOUND = "[Group] The requested entity was not found"


def setUpModule():
    server_test.CATALOG = Catalog()


def new_project():
    project = new_id()
    sql(f"INSERT INTO projects VALUES ('{project}', 'p_{project[:10]}', '', '/p', now(), '{ADMIN}', now(), "
        f"'{ADMIN}', NULL)")
    return project


class Groups(users_test.UserCase):
    # A role of the tests' own holds the view right: custom roles need "rbac".
    settings = {"security_mode": "rbac"}

    def setUp(self):
        self.project, self.other = new_project(), new_project()
        super().setUp()

    def path(self, rest="", project=None):
        return f"/projects/~{project or self.project}/groups{rest}"

    def count(self, condition):
        return value(f"SELECT count(*) FROM groups WHERE project_id = '{self.project}' AND {condition}")

    def test_create_read_update_and_delete(self):
        name, taken = unique("Sales"), unique("Ops")
        group = self.data("POST", self.path(), 201, {"name": name, "description": "numbers"})
        self.assertEqual(list(group), GROUP_KEYS)
        self.assertEqual((group["name"], group["description"], group["system"]), (name, "numbers", False))
        self.assertEqual((group["created_on"], group["created_by_id"], group["created_by"]),
                         (group["modified_on"], group["modified_by_id"], group["modified_by"]))
        self.assertEqual((group["created_by_id"], group["created_by"]), (ADMIN, "admin"))
        self.assertEqual(self.data("POST", self.path(), 201, {"name": taken})["description"], "")
        self.refused("POST", self.path(), 400, f"A Group already exists for 'name' = '{name}'", {"name": name},
                     code="SqlError::0001")
        self.assertEqual(self.count(f"name = '{name}'"), "1")
        elsewhere = self.data("POST", self.path(project=self.other), 201, {"name": name})

        for reference in (name, f"~{group['id']}"):
            self.assertEqual(self.data("GET", self.path(f"/{reference}"), 200), group)
        for reference in (name.upper(), f"~{elsewhere['id']}", f"~{new_id()}"):
            with self.subTest(reference=reference):
                self.refused("GET", self.path(f"/{reference}"), 404, NOT_FOUND, code="SqlError::1001")
                self.refused("POST", self.path(f"/{reference}"), 404, NOT_FOUND, {"description": "x"})
                self.refused("DELETE", self.path(f"/{reference}"), 404, NOT_FOUND)
        self.assertEqual(self.data("GET", self.path(f"/{name}", self.other), 200), elsewhere)

        same = self.data("POST", self.path(f"/{name}"), 200, {"name": name})
        self.assertEqual((same["name"], same["description"]), (name, "numbers"))
        self.refused("POST", self.path(f"/{name}"), 400, f"A Group already exists for 'name' = '{taken}'",
                     {"name": taken}, code="SqlError::0001")
        touched = self.data("POST", self.path(f"/~{group['id']}"), 200, {})
        self.assertEqual({k: v for k, v in touched.items() if k not in ("modified_on",)},
                         {k: v for k, v in same.items() if k not in ("modified_on",)})
        self.assertGreaterEqual(touched["modified_on"], same["modified_on"])
        changed = self.data("POST", self.path(f"/{name}"), 200, {"name": None, "description": "all numbers"})
        self.assertEqual((changed["name"], changed["description"]), (name, "all numbers"))

        self.assertIsNone(self.data("DELETE", self.path(f"/~{group['id']}"), 200))
        self.refused("GET", self.path(f"/{name}"), 404, NOT_FOUND)
        self.assertEqual(self.data("GET", self.path(f"/{name}", self.other), 200), elsewhere)

    def test_system_groups_stay_as_they_are(self):
        system = new_id()
        sql(f"INSERT INTO groups VALUES ('{system}', '{self.project}', 'seeded', 'kept', now(), '{ADMIN}', now(), "
            f"'{ADMIN}', true)")
        message = "The group [seeded] is a system group and cannot be updated or deleted"
        for method, reference, body in (("POST", "seeded", {"description": "x"}),
                                        ("POST", f"~{system}", {"name": unique("Other")}),
                                        ("DELETE", f"~{system}", None)):
            with self.subTest(method=method, reference=reference):
                got, text = self.call(method, self.path(f"/{reference}"),
                                      None if body is None else json.dumps(body).encode(),
                                      {"Content-Type": "application/json"}, self.admin)
                self.assert_refused(got, text, 400, message, "GroupError::0000")
                self.assertEqual(json.loads(text)["error"], "invalid_request")
        self.assertEqual(value(f"SELECT name || '|' || description FROM groups WHERE id = '{system}'"), "seeded|kept")
        self.assertTrue(self.data("GET", self.path("/seeded"), 200)["system"])

    def test_list_filters_orders_and_pages(self):
        empty = self.data("GET", self.path(), 200)
        self.assertEqual((empty["len"], empty["data"], empty["next"], empty["previous"]), (0, [], None, None))
        prefix = unique("Lst")
        made = [self.data("POST", self.path(), 201, {"name": f"{prefix}_{i}", "description": f"d{i}"})
                for i in range(3)]
        self.data("POST", self.path(project=self.other), 201, {"name": unique("Hidden")})

        def page(**params):
            return self.data("GET", self.path(f"?{urllib.parse.urlencode(params, doseq=True)}"), 200)

        self.assertEqual([g["id"] for g in page()["data"]], [g["id"] for g in made])
        self.assertEqual([g["id"] for g in page(order_by="name-")["data"]], [g["id"] for g in reversed(made)])
        self.assertEqual([g["name"] for g in page(filter="description:eq:d1")["data"]], [f"{prefix}_1"])
        self.assertEqual(len(page(filter=f"name:lk:{prefix}_*")["data"]), 3)
        first = page(len=2, order_by="name")
        self.assertEqual((first["next"], first["next_pagination_id"]), (f"{prefix}_1", made[1]["id"]))
        rest = page(len=2, order_by="name", next=first["next"], pagination_id=first["next_pagination_id"])
        self.assertEqual([g["id"] for g in rest["data"]], [made[2]["id"]])
        for params, description in (({"filter": f"id:eq:{made[0]['id']}"}, "Undefined field: id"),
                                    ({"filter": "system:lk:t*"}, "Undefined like filter: system"),
                                    ({"order_by": "created_on"}, "Undefined order by: created_on")):
            with self.subTest(params=params):
                self.refused("GET", self.path(f"?{urllib.parse.urlencode(params)}"), 400, description)

    def test_bodies(self):
        name = unique("Arr")
        cases = [(json.dumps([name]).encode(), 201, None),
                 (json.dumps([unique("Arr2"), "with a description"]).encode(), 201, None),
                 (b"[]", 400, "struct GroupCreate with 2 elements"),
                 (b'{"description": "no name"}', 400, "name"),
                 (json.dumps({"name": "1digit"}).encode(), 400, None),
                 (json.dumps({"name": "x", "description": None}).encode(), 400, None)]
        for body, status, part in cases:
            with self.subTest(body=body):
                got, text = self.call("POST", self.path(), body, {"Content-Type": "application/json"}, self.admin)
                self.assertEqual(got, status, text)
                if status == 400:
                    description = json.loads(text)["error_description"]
                    self.assertTrue(description.startswith("Error deserializing JSON request: "), text)
                    self.assertIn(part or "", description)
        got, text = self.call("POST", self.path(f"/{name}"), json.dumps([unique("Solo")]).encode(),
                              {"Content-Type": "application/json"}, self.admin)
        self.assertEqual(got, 400, text)
        self.assertIn("struct GroupUpdate with 2 elements", json.loads(text)["error_description"])
        self.assertEqual(self.data("POST", self.path(f"/{name}"), 200, [None, "described"])["description"],
                         "described")

    def test_a_viewer_reads_groups_but_does_not_change_them(self):
        name = unique("gus")
        self.create(name)
        viewers = new_id()
        sql(f"""
            INSERT INTO roles (id, name, description, created_on, created_by_id, modified_on, modified_by_id, kind,
                               project_id, fixed)
              VALUES ('{viewers}', 'v_{viewers[:8]}', '', now(), '{ADMIN}', now(), '{ADMIN}', 'custom', NULL, false);
            INSERT INTO permissions VALUES ('{new_id()}', '{viewers}', 'view_project', 'project', '{self.project}',
                                            '{ADMIN}', now(), false);
        """)
        token = self.logged_in(name)
        got, text = self.call("GET", self.path(), token=token)
        self.assertEqual(got, 403, text)
        # Through the route, so that the cached grants are reloaded with the permission written above.
        self.data("POST", f"/roles/~{viewers}/users", 201, {"user": name})
        group = self.data("POST", self.path(), 201, {"name": unique("Seen")})
        self.assertEqual(self.data("GET", self.path(), 200, token=token)["data"], [group])
        self.assertEqual(self.data("GET", self.path(f"/~{group['id']}"), 200, token=token), group)
        got, text = self.call("GET", self.path(project=self.other), token=token)
        self.assertEqual(got, 403, text)
        for method, path, body in (("POST", self.path(), {"name": unique("Nope")}),
                                   ("POST", self.path(f"/~{group['id']}"), {"description": "x"}),
                                   ("DELETE", self.path(f"/~{group['id']}"), None),
                                   ("DELETE", self.path("/no_such_group"), None)):
            with self.subTest(method=method, path=path):
                got, text = self.call(method, path, None if body is None else json.dumps(body).encode(),
                                      {"Content-Type": "application/json"}, token)
                self.assertEqual(got, 403, text)
                self.assertEqual(json.loads(text)["code"], "RbacError::3000", text)
        self.assertEqual(self.count("true"), "1")


if __name__ == "__main__":
    import unittest
    unittest.main()
