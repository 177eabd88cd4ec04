"""Collections over HTTP against the real qx-server: the lifecycle of data-factory, source and destination
collections with their connections, the list across projects with filters, order and paging both ways, the
rights each route needs, concurrent creates of one name, and secrets that never come back out."""
import contextlib
import json
import os
import stat
import subprocess
import threading
import time
import urllib.parse

import server_test
import users_test
from auth_test import unique, value
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog

COLLECTION_KEYS = ["id", "project_id", "name", "description", "created_on", "created_by_id", "modified_on",
                   "modified_by_id", "group_id", "base_path", "effective_base_path", "collection_type",
                   "connection_id", "project", "created_by", "modified_by", "group"]
LIST_KEYS = ["list_params", "len", "data", "previous", "previous_pagination_id", "next", "next_pagination_id"]
GROUPS = {"default": "00000000000000000000000208", "sources": "0000000000000000000000020c",
          "destinations": "0000000000000000000000020g"}
SECRET = "s3cr3t-value-never-shown"


def setUpModule():
    server_test.CATALOG = Catalog()


def new_project(name):
    """A project as its creation leaves it: its row, its three system groups and its admin, dev and view roles
    with one permission each. Returns the project's id and its roles by suffix."""
    project = new_id()
    roles = {suffix: new_id() for suffix in ("admin", "dev", "view")}
    statements = [f"""INSERT INTO projects VALUES ('{project}', '{name}', '', '/{name}', now(), '{ADMIN}', now(),
                                                  '{ADMIN}', NULL);"""]
    for group, group_id in GROUPS.items():
        statements.append(f"""INSERT INTO groups VALUES ('{group_id}', '{project}', '{group}', '', now(), '{ADMIN}',
                                                        now(), '{ADMIN}', true);""")
    for suffix, permission in (("admin", "manage_project"), ("dev", "develop_project"), ("view", "view_project")):
        statements.append(f"""
            INSERT INTO roles VALUES ('{roles[suffix]}', '{name}_{suffix}', 'Project {name}', now(), '{ADMIN}', now(),
                                      '{ADMIN}', 'project_{suffix}', '{project}', true);
            INSERT INTO permissions VALUES ('{new_id()}', '{roles[suffix]}', '{permission}', 'project', '{project}',
                                            '{ADMIN}', now(), true);""")
    sql("\n".join(statements))
    return project, roles


def grant(user_name, role):
    sql(f"""INSERT INTO users_roles SELECT '{new_id()}', id, '{role}', now(), '{ADMIN}', false FROM users
            WHERE name = '{user_name}'""")


def connection_body(kind="postgres", name="whatever"):
    return {"connection": f"type: {kind}\nname: {name}\nhost: db.example\n",
            "secrets": [{"key": "password", "value": SECRET}], "vars": [{"key": "port", "value": "5432"}]}


class Collections(users_test.UserCase):
    settings = {"security_mode": "rbac"}

    def setUp(self):
        super().setUp()
        self.project_name = unique("proj")
        self.project, self.roles = new_project(self.project_name)
        self.base = f"/projects/~{self.project}/collections"

    def connections_folder(self):
        return os.path.join(self.folder, "connections")

    def stored_files(self):
        found = []
        for root, _, files in os.walk(self.connections_folder()):
            found.extend(os.path.join(root, f) for f in files)
        return found

    def source_feed(self):
        """A source collection "feed" with its connection: the paths of its stored document and record."""
        self.data("POST", self.base, 201, {"name": "feed", "description": "", "group": "sources",
                                           **connection_body()})
        [document] = [f for f in self.stored_files() if f.endswith(".json")]
        [record] = [f for f in self.stored_files() if f.endswith(".yaml")]
        return document, record

    def test_lifecycle_of_the_three_kinds(self):
        factory = self.data("POST", self.base, 201, {"name": "sales", "description": "numbers"})
        self.assertEqual(list(factory), COLLECTION_KEYS)
        self.assertEqual((factory["collection_type"], factory["group"], factory["group_id"], factory["connection_id"],
                          factory["base_path"], factory["effective_base_path"], factory["project"]),
                         ("F", "default", GROUPS["default"], None, None, f"/{self.project_name}", self.project_name))
        self.assertEqual(self.data("GET", f"{self.base}/sales", 200), factory)

        source = self.data("POST", self.base, 201, {"name": "feed", "description": "in", "group": "sources",
                                                    "base_path": "/own", **connection_body()})
        self.assertEqual((source["collection_type"], source["base_path"]), ("S", "/own"))
        self.assertIsNotNone(source["connection_id"])
        self.assertEqual(value(f"SELECT kind FROM connections WHERE id = '{source['connection_id']}'"), "postgres")
        destination = self.data("POST", self.base, 201, {"name": "out", "description": "egress",
                                                         "group": "destinations", **connection_body("s3")})
        self.assertEqual(destination["collection_type"], "D")

        # The stored document carries the collection's name; values stay on the server.
        connection = self.data("GET", f"{self.base}/feed/connection", 200)
        self.assertEqual(connection, {"id": source["connection_id"],
                                      "connection": {"type": "postgres", "name": "feed", "host": "db.example"},
                                      "secret_names": ["password"], "var_names": ["port"]})

        # Update: a rename of a source renames its stored document; a null base path removes the own path.
        renamed = self.data("POST", f"{self.base}/feed", 200, {"name": "feed2", "base_path": None})
        self.assertEqual((renamed["name"], renamed["base_path"], renamed["description"]), ("feed2", None, "in"))
        self.assertGreaterEqual(renamed["modified_on"], source["modified_on"])
        self.assertEqual(self.data("GET", f"{self.base}/feed2/connection", 200)["connection"]["name"], "feed2")
        # The document file follows the name; the old one is gone.
        self.assertEqual(sorted(os.path.basename(f) for f in self.stored_files() if f.endswith(".json")),
                         ["feed2.json", "out.json"])
        self.refused("POST", f"{self.base}/feed2", 400, "The collection update request has nothing to update",
                     {"description": None}, code="CollectionError::0000")
        self.refused("POST", f"{self.base}/feed2", 400, "A Active Collection already exists for 'name' = 'sales'",
                     {"name": "sales"})
        self.assertEqual(self.data("POST", f"{self.base}/sales", 200, {"description": "more"})["description"], "more")

        # Delete: the name is free again, the stored connection is gone.
        for name in ("sales", "feed2", "out"):
            self.assertIsNone(self.data("DELETE", f"{self.base}/{name}", 200))
            self.refused("GET", f"{self.base}/{name}", 404, "[Active Collection] The requested entity was not found")
        self.assertEqual(value(f"SELECT name_when_deleted FROM collections WHERE id = '{factory['id']}'"), "sales")
        self.assertEqual(self.stored_files(), [])
        again = self.data("POST", self.base, 201, {"name": "sales", "description": "again"})
        self.assertNotEqual(again["id"], factory["id"])

    def documents(self):
        return sorted(os.path.basename(f) for f in self.stored_files() if f.endswith(".json"))

    @contextlib.contextmanager
    def blocked(self, path):
        """A folder where a file of the store goes: writing that file fails, for any user."""
        os.makedirs(os.path.join(path, "x"))
        try:
            yield
        finally:
            os.rmdir(os.path.join(path, "x"))
            os.rmdir(path)

    def test_a_rename_that_cannot_write_its_document_keeps_the_former_one(self):
        document, _ = self.source_feed()
        with open(document) as f:
            before = f.read()
        with self.blocked(os.path.join(os.path.dirname(document), "feed2.json")):
            got, text = self.post_json(f"{self.base}/feed", {"name": "feed2"}, self.admin)
            self.assertEqual(got, 500, text)
            with open(document) as f:
                self.assertEqual(f.read(), before)
            self.assertEqual(self.data("GET", f"{self.base}/feed/connection", 200)["connection"]["name"], "feed")
        # Once the way is free the rename goes through.
        self.data("POST", f"{self.base}/feed", 200, {"name": "feed2"})
        self.assertEqual(self.documents(), ["feed2.json"])

    def test_an_update_that_cannot_write_its_record_leaves_no_document_of_its_own(self):
        document, record = self.source_feed()
        with open(document) as f:
            before = f.read()
        # The record's next content goes to its temporary file first.
        with self.blocked(os.path.splitext(record)[0] + ".tmp"):
            # A rename leaves no document of the new name behind, and keeps the former one.
            got, text = self.post_json(f"{self.base}/feed", {"name": "feed2"}, self.admin)
            self.assertEqual(got, 500, text)
            self.assertEqual(self.documents(), ["feed.json"])
            # Another document under the same name: the file keeps the stored one, which reads give.
            got, text = self.post_json(f"{self.base}/feed/connection",
                                       {"connection": "type: postgres\nname: feed\nhost: other.example\n",
                                        "secrets": [{"key": "password"}], "vars": []}, self.admin)
            self.assertEqual(got, 500, text)
            with open(document) as f:
                self.assertEqual(f.read(), before)
            self.assertEqual(self.data("GET", f"{self.base}/feed/connection", 200)["connection"]["host"], "db.example")
        self.data("POST", f"{self.base}/feed", 200, {"name": "feed2"})
        self.assertEqual(self.documents(), ["feed2.json"])

    def test_an_unreadable_neighbour_record_is_skipped_with_a_warning(self):
        _, record = self.source_feed()
        broken = os.path.join(os.path.dirname(record), "0000000000000000000000zzzz.yaml")
        with open(broken, "w") as f:
            f.write(f"name: [unclosed {SECRET}")
        self.data("POST", self.base, 201, {"name": "feed3", "description": "", "group": "sources",
                                           **connection_body()})
        log = self.server.log()
        warning = f"WARN qx_bridge::connection::file: connection_store.name_check: skipped the record '{broken}' that " \
                  "does not parse"
        self.assertTrue(warning in log, warning)
        self.assertFalse(SECRET in log)

    def test_connection_upsert(self):
        self.data("POST", self.base, 201, {"name": "sales", "description": ""})
        source = self.data("POST", self.base, 201, {"name": "feed", "description": "", "group": "sources",
                                                     **connection_body()})
        path = f"{self.base}/feed/connection"
        document = "type: postgres\nname: feed\nhost: other.example\n"
        cases = [
            (f"{self.base}/sales/connection", {"connection": document, "secrets": [], "vars": []},
             "collection 'sales' is a DataFactory and does not carry connection info"),
            (path, {"secrets": []},
             "a connection upsert must include the dehydrated connection, its secrets and its vars (the lists may "
             "be empty)"),
            (path, {"connection": "type: mysql\nname: feed\n", "secrets": [], "vars": []},
             "the connection's connector kind is 'postgres' and cannot change (got 'mysql'); delete and recreate "
             "the collection to use a different connector"),
            (path, {"connection": document, "secrets": [{"key": "port"}], "vars": [{"key": "nope"}]},
             "secrets/vars marked 'keep the stored value' are not in the store: port, nope"),
        ]
        for target, body, description in cases:
            with self.subTest(description=description):
                self.refused("POST", target, 400, description, body)
        # Entries without a value keep what is stored.
        answer = self.data("POST", path, 201, {"connection": document, "secrets": [{"key": "password"}],
                                               "vars": [{"key": "port", "value": "6543"}, {"key": "db", "value": "x"}]})
        self.assertEqual(answer, {"id": source["connection_id"],
                                  "connection": {"type": "postgres", "name": "feed", "host": "other.example"},
                                  "secret_names": ["password"], "var_names": ["port", "db"]})
        records = [f for f in self.stored_files() if f.endswith(".yaml")]
        with open(records[0]) as f:
            self.assertIn(SECRET, f.read())

    def test_refusals_of_the_create(self):
        cases = [
            ({"name": "f1", "description": "", "secrets": []}, 400,
             "collection 'f1' resolves to a DataFactory and cannot carry connection info"),
            ({"name": "s1", "description": "", "group": "sources", "connection": "type: pg\n", "secrets": []}, 400,
             "a source/destination collection is created WITH its connection: the payload must include the "
             "dehydrated connection, its secrets and its vars (the lists may be empty)"),
            ({"name": "s2", "description": "", "group": "sources", "connection": "name: x\n", "secrets": [],
              "vars": []}, 400, None),
            ({"name": "s3", "description": "", "group": "sources", "connection": "type: pg\n",
              "secrets": [{"key": "a", "value": "1"}, {"key": "b", "value": "2"}],
              "vars": [{"key": "b", "value": "3"}, {"key": "a", "value": "4"}]}, 400,
             "duplicate secret/var keys (a key must appear once across secrets and vars): b, a"),
            ({"name": "s4", "description": "", "group": "sources", "connection": "type: pg\n",
              "secrets": [{"key": "a"}], "vars": []}, 400,
             "secrets/vars without a value mean 'keep the stored value', but nothing is stored yet for a new "
             "collection"),
            ({"name": "g1", "description": "", "group": "nope"}, 404, "[Group] The requested entity was not found"),
            ({"name": "s5", "description": "", "group": "sources", "connection": "type: pg\n",
              "secrets": [["a", "1", "more"]], "vars": []}, 400,
             "Error deserializing JSON request: Failed to parse the request body as JSON: secrets[0]: invalid length 3, "
             "expected fewer elements in array at line 1 column 111"),
        ]
        for body, status, description in cases:
            with self.subTest(name=body["name"]):
                got, text = self.post_json(self.base, body, self.admin)
                self.assertEqual(got, status, text)
                if description is not None:
                    self.assertEqual(json.loads(text)["error_description"], description, text)
                else:
                    self.assertIn("invalid dehydrated connection: ", text)
        self.assertEqual(value(f"SELECT count(*) FROM collections WHERE project_id = '{self.project}'"), "0")
        self.assertEqual(self.stored_files(), [])
        # A project deleted before the create's write takes no collection.
        sql(f"UPDATE projects SET name_when_deleted = name, name = 'gone_{self.project}' WHERE id = '{self.project}'")
        got, text = self.post_json(self.base, {"name": "late", "description": ""}, self.admin)
        self.assertEqual(got, 404, text)

    def test_rights_and_401_before_404(self):
        for method, path in (("GET", "/collections"), ("GET", f"{self.base}/nothing"), ("POST", self.base),
                             ("POST", f"{self.base}/nothing"), ("DELETE", f"{self.base}/nothing"),
                             ("GET", "/projects/no_such_project/collections/x")):
            with self.subTest(method=method, path=path):
                got, _ = self.call(method, path, b"{}", {"Content-Type": "application/json"})
                self.assertEqual(got, 401)

        # The server loads every grant at its first check: the callers and their grants come first.
        viewer, developer, outsider = self.new_user("viewer"), self.new_user("developer"), self.new_user("outsider")
        grant(viewer, self.roles["view"])
        grant(developer, self.roles["dev"])
        viewer_token, developer_token, outsider_token = (self.login(name, self.admin_password)["access_token"]
                                                         for name in (viewer, developer, outsider))
        self.data("POST", self.base, 201, {"name": "sales", "description": ""})
        self.data("POST", self.base, 201, {"name": "feed", "description": "", "group": "sources", **connection_body()})
        project = f"project:{self.project}"

        def forbidden(need):
            return f"Forbidden: requester does not satisfy qx_authz::rbac::layers::{need} on {project}"

        self.data("GET", f"{self.base}/sales", 200, token=viewer_token)
        for method, path, body in (("POST", self.base, {"name": "x", "description": ""}),
                                   ("POST", f"{self.base}/sales", {"description": "x"}),
                                   ("DELETE", f"{self.base}/sales", None),
                                   ("DELETE", f"{self.base}/no_such_collection", None)):
            with self.subTest(method=method, path=path):
                self.refused(method, path, 403, forbidden("DevelopProject"), body, viewer_token)
        # A developer changes data factories, but sources and destinations also need manage rights.
        self.data("POST", f"{self.base}/sales", 200, {"description": "dev"}, developer_token)
        for method, path, body in (("POST", self.base, {"name": "s", "description": "", "group": "sources",
                                                        **connection_body()}),
                                   ("POST", f"{self.base}/feed", {"description": "x"}),
                                   ("DELETE", f"{self.base}/feed", None)):
            with self.subTest(method=method, path=path):
                self.refused(method, path, 403, forbidden("ManageProject"), body, developer_token)
        self.assertIsNone(self.data("DELETE", f"{self.base}/sales", 200, token=developer_token))
        # A caller without any grant on the project is refused before the collection is looked up.
        self.refused("GET", f"{self.base}/nothing", 403, forbidden("ViewProject"), token=outsider_token)

    def test_list_sees_only_granted_projects_and_pages_both_ways(self):
        other_name = unique("other")
        other, other_roles = new_project(other_name)
        # The server loads every grant at its first check: the callers and their grants come first.
        member, stranger = self.new_user("member"), self.new_user("stranger")
        grant(member, other_roles["view"])
        member_token, stranger_token = (self.login(name, self.admin_password)["access_token"]
                                        for name in (member, stranger))
        prefix = unique("c")
        mine = [self.data("POST", self.base, 201, {"name": f"{prefix}_{i}", "description": f"d{i % 2}"})
                for i in range(5)]
        theirs = self.data("POST", f"/projects/~{other}/collections", 201, {"name": f"{prefix}_x", "description": ""})

        def page(token=None, **params):
            return self.data("GET", f"/collections?{urllib.parse.urlencode(params, doseq=True)}", 200, token=token)

        everything = page(filter=f"name:lk:{prefix}*")
        self.assertEqual(list(everything), LIST_KEYS)
        self.assertEqual(everything["len"], 6)
        self.assertEqual(sorted(c["id"] for c in everything["data"]), sorted([c["id"] for c in mine] + [theirs["id"]]))
        self.assertEqual(everything["list_params"]["filter"], [f"name:lk:{prefix}*"])

        # A user with a grant on the other project only sees its collections; without grants nothing.
        self.assertEqual([c["id"] for c in page(member_token, filter=f"name:lk:{prefix}*")["data"]], [theirs["id"]])
        self.assertEqual(page(stranger_token)["len"], 0)

        # Pages of two ordered by name descending, forward to the end and back again.
        query = {"filter": [f"name:lk:{prefix}_*", f"project:eq:{self.project_name}"], "order_by": "name-", "len": 2}
        expected = [c["name"] for c in reversed(mine)]
        seen, current = [], page(**query)
        self.assertIsNone(current["previous"])
        pages = [current]
        while True:
            seen.extend(c["name"] for c in current["data"])
            if current["next"] is None:
                break
            current = page(**query, next=current["next"], pagination_id=current["next_pagination_id"])
            pages.append(current)
        self.assertEqual(seen, expected)
        self.assertEqual([len(p["data"]) for p in pages], [2, 2, 1])
        back = page(**query, previous=pages[-1]["previous"], pagination_id=pages[-1]["previous_pagination_id"])
        self.assertEqual([c["name"] for c in back["data"]], expected[2:4])
        self.assertEqual((back["next"], back["next_pagination_id"]), (expected[3], pages[1]["data"][-1]["id"]))
        first = page(**query, previous=back["previous"], pagination_id=back["previous_pagination_id"])
        self.assertEqual([c["name"] for c in first["data"]], expected[:2])
        self.assertIsNone(first["previous"])

        by_type = page(filter=[f"name:lk:{prefix}*", "collection_type:eq:F", "description:eq:d1"], order_by="name")
        self.assertEqual([c["name"] for c in by_type["data"]], [f"{prefix}_1", f"{prefix}_3"])
        for params, message in (({"filter": "collection_type:lk:F"}, "Undefined like filter: collection_type"),
                                ({"filter": "id:eq:x"}, "Undefined field: id"),
                                ({"order_by": "created_on"}, "Undefined order by: created_on"),
                                ({"next": "a", "previous": "b", "pagination_id": "c"},
                                 "Previous and Next parameters cannot be used together")):
            with self.subTest(params=params):
                got, text = self.call("GET", f"/collections?{urllib.parse.urlencode(params)}", token=self.admin)
                self.assertEqual(got, 400, text)
                self.assertIn(message, text)
        got, text = self.call("GET", "/collections?filter=collection_type:eq:Source", token=self.admin)
        self.assertEqual(got, 400, text)
        self.assertIn("Source", text)

    def test_two_clients_racing_for_one_name(self):
        results = []

        def create():
            results.append(self.post_json(self.base, {"name": "contested", "description": ""}, self.admin))

        for _ in range(5):
            sql(f"UPDATE collections SET name_when_deleted = name, name = 'old_' || id "
                f"WHERE project_id = '{self.project}' AND name = 'contested'")
            results.clear()
            threads = [threading.Thread(target=create) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            statuses = sorted(status for status, _ in results)
            self.assertEqual(statuses, [201, 400], results)
            loser = next(text for status, text in results if status == 400)
            self.assertIn("already exists", loser)
        self.assertEqual(value(f"SELECT count(*) FROM collections_active WHERE name = 'contested' "
                               f"AND project_id = '{self.project}'"), "1")

    def test_a_create_waits_for_a_project_delete_in_progress(self):
        # A delete holds the project's row until it commits; the create waits for it and finds no project.
        script = (f"SET search_path TO {server_test.CATALOG.schema}; "
                  f"SELECT set_config('app.bypass_rls', 'on', false); BEGIN; "
                  f"UPDATE projects SET name_when_deleted = name, name = 'gone_' || id WHERE id = '{self.project}'; "
                  f"SELECT pg_sleep(2); COMMIT;")
        catalog = server_test.CATALOG
        deleting = subprocess.Popen(
            ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", catalog.pg["host"], "-p", catalog.pg["port"], "-U",
             catalog.schema, "-d", catalog.pg["database"], "-c", script],
            env=dict(os.environ, PGPASSWORD=catalog.owner_password), stdout=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if value(f"SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                         f"JOIN pg_namespace n ON n.oid = c.relnamespace AND n.nspname = '{catalog.schema}' "
                         f"WHERE c.relname = 'projects' AND l.mode = 'RowExclusiveLock' AND l.granted") != "0":
                    break
                time.sleep(0.02)
            started = time.monotonic()
            got, text = self.post_json(self.base, {"name": "late", "description": ""}, self.admin)
            waited = time.monotonic() - started
        finally:
            self.assertEqual(deleting.wait(timeout=30), 0)
        self.assertEqual(got, 404, text)
        self.assertIn("[Active Project] The requested entity was not found", text)
        self.assertGreater(waited, 0.5)
        self.assertEqual(value(f"SELECT count(*) FROM collections WHERE project_id = '{self.project}'"), "0")

    def test_secrets_are_never_echoed_nor_logged(self):
        source = self.data("POST", self.base, 201, {"name": "feed", "description": "", "group": "sources",
                                                     **connection_body()})
        self.data("POST", f"{self.base}/feed", 200, {"name": "feed3"})
        for path in (f"{self.base}/feed3", f"{self.base}/feed3/connection", "/collections"):
            got, text = self.call("GET", path, token=self.admin)
            self.assertEqual(got, 200, text)
            self.assertNotIn(SECRET, text)
        # Refused bodies are logged, but never with a secret's value.
        got, _ = self.post_json(self.base, {"name": "feed3", "description": "", "group": "sources",
                                            **connection_body()}, self.admin)
        self.assertEqual(got, 400)
        self.assertNotIn(SECRET, self.server.log())
        records = [f for f in self.stored_files() if f.endswith(".yaml")]
        self.assertEqual(len(records), 1, self.stored_files())
        self.assertEqual(stat.S_IMODE(os.stat(records[0]).st_mode) & 0o077, 0)
        self.assertIsNotNone(source["connection_id"])


if __name__ == "__main__":
    import unittest
    unittest.main()
