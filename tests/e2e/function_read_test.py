"""Function reads over HTTP against the real qx-server: the function lists of a project and of a collection,
the patch list, the version history at a time, and the bundle download (streamed, cacheable), with the
refusals and the rights each route needs."""
import concurrent.futures
import itertools
import json
import os
import secrets
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import server_test
import users_test
from auth_test import unique
from handlers_test import ADMIN, BASE32HEX, new_id, sql
from server_test import Catalog

FUNCTION_KEYS = ["id", "collection_id", "name", "description", "decorator", "connector", "connection",
                 "runtime_values", "function_id", "base_path", "stage_id", "stage_base_path", "storage_version",
                 "bundle_id", "snippet", "defined_on", "defined_by_id", "status", "enabled", "collection", "group_id",
                 "defined_by"]
VERSION_KEYS = FUNCTION_KEYS[:20] + ["defined_by", "patch_of"]
FORBIDDEN = "Forbidden: requester does not satisfy qx_authz::rbac::layers::{} on project:{}"
SEQUENCE = itertools.count(1)


def setUpModule():
    server_test.CATALOG = Catalog()


def ordered_id():
    """An identifier greater than every one made before it in this run, as version ids are."""
    return (f"0{next(SEQUENCE):09d}" + "".join(secrets.choice(BASE32HEX) for _ in range(15))
            + secrets.choice("048cgkos"))


class FunctionReads(users_test.UserCase):
    # A role of the tests' own holds the view right: custom roles need "rbac".
    settings = {"security_mode": "rbac"}

    def setUp(self):
        super().setUp()
        self.catalog_rows()

    # ---- the one fixture that builds the catalog ---------------------------------------------------------

    def catalog_rows(self):
        """A project with the collections "sales" and "spare"; in "sales" the function "load" (two versions and
        two patches of the second), the frozen "hold" and "gone" (deleted a day ago); in "spare" the function
        "other". "load" runs the uploaded bundle `self.bundle` holding `self.payload`."""
        self.project, group = new_id(), new_id()
        self.sales, self.spare = new_id(), new_id()
        sql(f"""
            INSERT INTO projects VALUES ('{self.project}', 'p_{self.project[:10]}', '', '/p', now(), '{ADMIN}', now(),
                                         '{ADMIN}', NULL);
            INSERT INTO groups VALUES ('{group}', '{self.project}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}', false);
            INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                     modified_by_id, group_id, collection_type)
              VALUES ('{self.sales}', '{self.project}', 'sales', '', now(), '{ADMIN}', now(), '{ADMIN}', '{group}', 'F'),
                     ('{self.spare}', '{self.project}', 'spare', '', now(), '{ADMIN}', now(), '{ADMIN}', '{group}', 'F');
        """)
        self.payload = os.urandom(3 * 1024 * 1024 + 7)
        self.bundle = self.upload(self.payload)
        self.load, hold, gone, other = new_id(), new_id(), new_id(), new_id()
        self.load_v1, self.load_v2, self.gone_v1 = ordered_id(), ordered_id(), ordered_id()
        rows = [(self.load_v1, self.sales, "load", self.load, "4 days", "A"),
                (self.gone_v1, self.sales, "gone", gone, "4 days", "A"),
                (self.load_v2, self.sales, "load", self.load, "3 days", "A"),
                (ordered_id(), self.sales, "hold", hold, "3 days", "F"),
                (ordered_id(), self.sales, "gone", gone, "1 day", "D"),
                (ordered_id(), self.spare, "other", other, "3 days", "A")]
        values = ",\n".join(
            f"('{version}', '{self.project}', '{collection}', '{name}', 'd {name}', 'T', '{{}}', '{function}', "
            f"'{new_id()}', '/', 'V1', '{self.bundle}', 's', now() - interval '{age}', '{ADMIN}', '{status}', true)"
            for version, collection, name, function, age, status in rows)
        self.patch_1, self.patch_2 = ordered_id(), ordered_id()
        sql(f"""
            INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values,
                                   function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                                   defined_on, defined_by_id, status, enabled)
              VALUES {values};
            INSERT INTO function_patches VALUES
              ('{self.patch_1}', '{self.project}', '{self.load_v2}', '{self.load}', '{self.sales}', 'p1',
               '{self.bundle}', '{{}}', 'first fix', now() - interval '2 days', '{ADMIN}', 'A'),
              ('{self.patch_2}', '{self.project}', '{self.load_v2}', '{self.load}', '{self.sales}', 'p2',
               '{self.bundle}', '{{}}', 'second fix', now() - interval '1 day', '{ADMIN}', 'D');
        """)

    def upload(self, payload):
        got, text = self.call("POST", f"/projects/~{self.project}/collections/sales/function-bundle-upload", payload,
                              {"Content-Type": "application/octet-stream"}, self.admin)
        self.assertEqual(got, 201, text)
        return json.loads(text)["data"]["id"]

    # ---- helpers --------------------------------------------------------------------------------------------

    def functions_path(self, rest=""):
        return f"/projects/~{self.project}{rest}"

    def page(self, path, token=None, **query):
        pairs = [(k, v) for k, values in query.items() for v in (values if isinstance(values, list) else [values])]
        return self.data("GET", path + ("?" + urllib.parse.urlencode(pairs) if pairs else ""), 200, token=token)

    def names(self, path, **query):
        return [row["name"] for row in self.page(path, **query)["data"]]

    def raw(self, path, headers=None, token=None):
        """Status, headers and the bytes of the body."""
        url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
        all_headers = dict(headers or {})
        if token:
            all_headers["Authorization"] = f"Bearer {token}"
        request = urllib.request.Request(url, headers=all_headers)
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def viewer(self):
        """A user whose one role may view the project but not develop in it."""
        name = unique("vic")
        user = self.create(name)
        role = new_id()
        sql(f"""
            INSERT INTO roles (id, name, description, created_on, created_by_id, modified_on, modified_by_id, kind,
                               project_id, fixed)
              VALUES ('{role}', 'v_{role[:8]}', '', now(), '{ADMIN}', now(), '{ADMIN}', 'custom', NULL, false);
            INSERT INTO permissions VALUES ('{new_id()}', '{role}', 'view_project', 'project', '{self.project}',
                                            '{ADMIN}', now(), false);
        """)
        # Through the route, so that the cached grants are reloaded with the permission written above.
        self.data("POST", f"/roles/~{role}/users", 201, {"user": user["name"]})
        return self.logged_in(name)

    # ---- lists ----------------------------------------------------------------------------------------------

    def test_function_lists_leave_out_deleted_functions_and_page(self):
        listed = self.page(self.functions_path("/functions"))
        self.assertEqual(list(listed), ["list_params", "len", "data", "previous", "previous_pagination_id", "next",
                                        "next_pagination_id"])
        self.assertEqual(sorted(row["name"] for row in listed["data"]), ["hold", "load", "other"])
        self.assertEqual(listed["len"], 3)
        self.assertEqual(listed["next"], None)
        load = next(row for row in listed["data"] if row["name"] == "load")
        self.assertEqual(list(load), FUNCTION_KEYS)
        self.assertEqual((load["id"], load["function_id"], load["bundle_id"], load["collection"], load["defined_by"]),
                         (self.load_v2, self.load, self.bundle, "sales", "admin"))
        self.assertEqual([row["id"] for row in listed["data"]], sorted(row["id"] for row in listed["data"]))

        for reference in ("sales", f"~{self.sales}"):
            path = self.functions_path(f"/collections/{reference}/functions")
            self.assertEqual(self.names(path, order_by="name"), ["hold", "load"])
        self.assertEqual(self.names(self.functions_path("/functions"), order_by="name-"), ["other", "load", "hold"])
        self.assertEqual(self.names(self.functions_path("/functions"), filter="status:eq:F"), ["hold"])
        self.assertEqual(self.names(self.functions_path("/functions"), filter=["name:lk:*o*", "collection:eq:sales"],
                                    order_by="name"), ["hold", "load"])

        # One row a page, forwards by name and back again.
        seen, query = [], {"len": 1, "order_by": "name"}
        while True:
            page = self.page(self.functions_path("/functions"), **query)
            seen += [row["name"] for row in page["data"]]
            if page["next"] is None:
                break
            query = {"len": 1, "order_by": "name", "next": page["next"], "pagination_id": page["next_pagination_id"]}
        self.assertEqual(seen, ["hold", "load", "other"])
        back = self.page(self.functions_path("/functions"), len=1, order_by="name", previous=page["previous"],
                         pagination_id=page["previous_pagination_id"])
        self.assertEqual([row["name"] for row in back["data"]], ["load"])

        refused = [("order_by", "snippet", "Undefined order by: snippet"),
                   ("filter", "id:eq:x", "Undefined field: id"),
                   ("filter", "decorator:lk:T*", "Undefined like filter: decorator")]
        for key, value, description in refused:
            with self.subTest(key=key, value=value):
                self.refused("GET", self.functions_path("/functions?") + urllib.parse.urlencode({key: value}), 400,
                             description)
        self.refused("GET", self.functions_path("/collections/nothing/functions"), 404,
                     "[Active Collection] The requested entity was not found")

    def test_patch_list_is_newest_first(self):
        path = self.functions_path("/collections/sales/functions/load/patches")
        patches = self.page(path)
        self.assertEqual([row["id"] for row in patches["data"]], [self.patch_2, self.patch_1])
        self.assertEqual(list(patches["data"][0]), ["id", "parent_function_version_id", "function_id",
                                                    "collection_id", "snippet", "bundle_id", "runtime_values",
                                                    "description", "defined_on", "defined_by_id", "status"])
        self.assertEqual(patches["data"][0]["parent_function_version_id"], self.load_v2)
        self.assertEqual([row["id"] for row in self.page(path, order_by="defined_on")["data"]],
                         [self.patch_1, self.patch_2])
        first = self.page(path, len=1)
        self.assertEqual([row["id"] for row in first["data"]], [self.patch_2])
        rest = self.page(path, len=1, next=first["next"], pagination_id=first["next_pagination_id"])
        self.assertEqual([row["id"] for row in rest["data"]], [self.patch_1])
        for missing in ("gone", "other", "nothing"):
            with self.subTest(function=missing):
                self.refused("GET", self.functions_path(f"/collections/sales/functions/{missing}/patches"), 404,
                             "[Function] The requested entity was not found")

    # ---- history --------------------------------------------------------------------------------------------

    def test_history_at_a_time(self):
        path = self.functions_path("/collections/sales/functions/load/history")
        history = self.page(path)
        self.assertEqual([row["id"] for row in history["data"]],
                         [self.load_v1, self.load_v2, self.patch_1, self.patch_2])
        self.assertEqual(list(history["data"][0]), VERSION_KEYS)
        self.assertEqual([row["patch_of"] for row in history["data"]], [None, None, self.load_v2, self.load_v2])
        self.assertEqual([row["id"] for row in self.page(path, filter="patch_of:is:null")["data"]],
                         [self.load_v1, self.load_v2])
        three_and_a_half_days_ago = int((time.time() - 3.5 * 86400) * 1000)
        self.assertEqual([row["id"] for row in self.page(path, at=three_and_a_half_days_ago)["data"]],
                         [self.load_v1])
        self.assertEqual([row["id"] for row in self.page(path, at=three_and_a_half_days_ago, order_by="id-",
                                                         len=5)["data"]], [self.load_v1])
        self.assertEqual([row["id"] for row in self.page(f"{path}", order_by="id-", len=2)["data"]],
                         [self.patch_2, self.patch_1])
        # Deleted a day ago: gone now, there two days ago.
        gone = self.functions_path("/collections/sales/functions/gone/history")
        self.refused("GET", gone, 404, "[Function] The requested entity was not found")
        self.assertEqual([row["id"] for row in self.page(gone, at=int((time.time() - 2 * 86400) * 1000))["data"]],
                         [self.gone_v1])
        self.refused("GET", self.functions_path("/collections/spare/functions/load/history"), 404,
                     "[Function] The requested entity was not found")
        got, text = self.call("GET", f"{path}?at=1&at=2", token=self.admin)
        self.assertEqual(got, 400, text)
        self.assertTrue(text.startswith("Failed to deserialize query string: "), text)
        self.refused("GET", f"{path}?filter=runtime_values:eq:x", 400, "Undefined field: runtime_values")

    # ---- one function ---------------------------------------------------------------------------------------

    def register(self, collection, name, **fields):
        body = {"name": name, "description": "", "bundle_id": self.bundle if collection == "sales" else None,
                "snippet": "def f(): pass", "decorator": "T", "reuse_frozen_tables": False, **fields}
        if body["bundle_id"] is None:
            got, text = self.call("POST", f"/projects/~{self.project}/collections/{collection}/function-bundle-upload",
                                  b"b", {"Content-Type": "application/octet-stream"}, self.admin)
            self.assertEqual(got, 201, text)
            body["bundle_id"] = json.loads(text)["data"]["id"]
        return self.data("POST", self.functions_path(f"/collections/{collection}/functions"), 201, body)

    def test_read_shows_the_function_with_its_tables_triggers_dependencies_and_workers(self):
        self.register("sales", "producer", tables=["t1", "t2"])
        self.register("spare", "remote", tables=["r1"])
        cron = '{"mask": "0 * * * *"}'
        consumer = self.register("sales", "consumer", tables=["out1", "out2"],
                                 dependencies=["t1", "t2@HEAD~1", "spare/r1", "t1@HEAD"], triggers=["t1", "spare/r1"],
                                 workers={"CT": cron})
        path = self.functions_path("/collections/sales/functions/consumer")
        read = self.data("GET", path, 200)
        self.assertEqual(list(read), FUNCTION_KEYS + ["dependencies", "triggers", "workers", "tables"])
        self.assertEqual({k: read[k] for k in FUNCTION_KEYS}, consumer)
        # Output tables and dependencies newest position first; the function's own state table is left out.
        self.assertEqual(read["tables"], ["out2", "out1"])
        self.assertEqual(read["dependencies"], ["sales/t1@HEAD", "spare/r1", "sales/t2@HEAD~1", "sales/t1"])
        self.assertEqual(sorted(read["triggers"]), ["sales/t1", "spare/r1"])
        stored = sql(f"SELECT w.id FROM workers w JOIN functions f ON f.id = w.function_version_id "
                     f"WHERE f.function_id = '{consumer['function_id']}' AND w.worker_type = 'CT'").split()
        self.assertEqual(list(read["workers"]), ["CT"])
        worker = read["workers"]["CT"]
        head, counter = worker.rsplit("-", 1)
        self.assertIn(f"{head}-{int(counter):010d}", stored)

        # By ids as well as by names.
        self.assertEqual(self.data("GET", self.functions_path(
            f"/collections/~{self.sales}/functions/~{consumer['function_id']}"), 200), read)

        # A function without any: empty lists and map; a frozen one is shown.
        load = self.data("GET", self.functions_path("/collections/sales/functions/load"), 200)
        self.assertEqual((load["id"], load["tables"], load["triggers"], load["dependencies"], load["workers"]),
                         (self.load_v2, [], [], [], {}))
        self.assertEqual(self.data("GET", self.functions_path("/collections/sales/functions/hold"), 200)["status"], "F")

        # A disabled worker is not shown.
        sql(f"UPDATE workers SET worker_enabled = false WHERE id = '{head}-{int(counter):010d}'")
        self.assertEqual(self.data("GET", path, 200)["workers"], {})

        for missing in ("gone", "other", "nothing", f"~{new_id()}"):
            with self.subTest(function=missing):
                self.refused("GET", self.functions_path(f"/collections/sales/functions/{missing}"), 404,
                             "[Function] The requested entity was not found")
        self.refused("GET", self.functions_path("/collections/nothing/functions/load"), 404,
                     "[Function] The requested entity was not found")

    def test_concurrent_updates_agree_on_the_current_version(self):
        self.register("sales", "busy", tables=["b1"])
        path = self.functions_path("/collections/sales/functions/busy")
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            written = list(pool.map(
                lambda i: self.data("POST", path, 200, {"description": f"d{i}", "tables": ["b1"]})["id"], range(16)))
        # The version stored last is the current one for the read, the lists and the history alike.
        last = max(written, key=lambda version: int(version.rsplit("-", 1)[1]))
        read = self.data("GET", path, 200)
        listed = [f for f in self.page(self.functions_path("/collections/sales/functions"))["data"]
                  if f["name"] == "busy"]
        history = self.page(f"{path}/history", order_by="defined_on-", len=1)["data"]
        self.assertEqual((read["id"], [f["id"] for f in listed], history[0]["id"]), (last, [last], last))
        self.assertEqual(read["tables"], ["b1"])

    def test_read_rights(self):
        path = self.functions_path("/collections/sales/functions/load")
        got, _, _ = self.raw(path)
        self.assertEqual(got, 401)
        self.assertEqual(self.data("GET", path, 200, token=self.viewer())["id"], self.load_v2)
        # Existence shows before the right: an unknown function is not found, a known one forbidden.
        outsider = self.logged_in(self.create(unique("oli"))["name"])
        self.refused("GET", path, 403, FORBIDDEN.format("ViewProject", self.project), token=outsider)
        self.refused("GET", self.functions_path("/collections/sales/functions/nothing"), 404,
                     "[Function] The requested entity was not found", token=outsider)

    # ---- bundle download ------------------------------------------------------------------------------------

    def test_bundle_download_streams_the_uploaded_bytes(self):
        path = f"/function-versions/{self.load_v2}/bundle"
        digest = sql(f"SELECT hash FROM bundles WHERE id = '{self.bundle}'").split()[-1]
        got, headers, body = self.raw(path, token=self.admin)
        self.assertEqual(got, 200, body[:200])
        self.assertEqual(body, self.payload)
        self.assertEqual(headers["Content-Type"], "application/octet-stream")
        self.assertEqual(headers["Content-Disposition"], f'attachment; filename="load-{self.load_v2}.tar.zst"')
        self.assertEqual(headers["ETag"], f'"{digest}"')
        self.assertEqual(headers["Cache-Control"], "immutable, max-age=31536000")
        self.assertEqual(headers["Content-Length"], str(len(self.payload)))
        # An older version of a live function, and a patch, download too.
        self.assertEqual(self.raw(f"/function-versions/{self.load_v1}/bundle", token=self.admin)[2], self.payload)
        self.assertEqual(self.raw(f"/function-versions/{self.patch_1}/bundle", token=self.admin)[2], self.payload)

        url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
        out = os.path.join(self.folder, "over-h2.bin")
        subprocess.run(["curl", "-s", "-S", "--fail", "--max-time", "60", "--http2-prior-knowledge", "-H",
                        f"Authorization: Bearer {self.admin}", "-o", out, url], check=True, timeout=90)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.payload)

        conditions = [({"If-None-Match": f'"{digest}"'}, 304),
                      ({"If-None-Match": f'W/"{digest}"'}, 304),
                      ({"If-None-Match": "*"}, 304),
                      ({"If-None-Match": f'"other", nonsense, "{digest}"'}, 304),
                      ({"If-None-Match": '"other"'}, 200)]
        for headers_sent, status in conditions:
            with self.subTest(headers=headers_sent):
                got, headers, body = self.raw(path, headers_sent, token=self.admin)
                self.assertEqual(got, status)
                self.assertEqual(headers["ETag"], f'"{digest}"')
                self.assertEqual(len(body), 0 if status == 304 else len(self.payload))

    def test_bundle_download_refusals(self):
        gone = sql(f"SELECT id FROM functions WHERE name = 'gone' AND status = 'A'").split()[-1]
        deleted = sql(f"SELECT id FROM functions WHERE name = 'gone' AND status = 'D'").split()[-1]
        missing = new_id()
        for version in (gone, deleted, missing):
            with self.subTest(version=version):
                got, _, body = self.raw(f"/function-versions/{version}/bundle", token=self.admin)
                self.assertEqual(got, 404, body)
                answer = json.loads(body)
                self.assertEqual(answer["code"], "DownloadBundleError::1000")
                self.assertEqual(answer["error_description"], f"Function version '{version}' not found")
        got, _, body = self.raw(f"/function-versions/{missing}/bundle")
        self.assertEqual(got, 401, body)
        got, _, body = self.raw("/function-versions/not-an-id/bundle", token=self.admin)
        self.assertEqual(got, 400, body)
        # A stored object that is gone is the storage's answer, not the version's.
        for folder, _, files in os.walk(self.storage):
            if f"{self.bundle}.tar.zst" in files:
                os.remove(os.path.join(folder, f"{self.bundle}.tar.zst"))
        got, _, body = self.raw(f"/function-versions/{self.load_v2}/bundle", token=self.admin)
        self.assertNotIn(got, (200, 304), body)
        self.assertNotIn(b"DownloadBundleError", body)

    # ---- rights ---------------------------------------------------------------------------------------------

    def test_rights(self):
        for path in (self.functions_path("/functions"), f"/function-versions/{self.load_v2}/bundle",
                     self.functions_path("/collections/sales/functions/load/history")):
            with self.subTest(path=path):
                got, _, _ = self.raw(path)
                self.assertEqual(got, 401)
        viewer = self.viewer()
        self.assertEqual(self.names(self.functions_path("/collections/sales/functions"), token=viewer,
                                    order_by="name"), ["hold", "load"])
        self.assertEqual(len(self.page(self.functions_path("/collections/sales/functions/load/history"),
                                       token=viewer)["data"]), 4)
        got, _, body = self.raw(f"/function-versions/{self.load_v2}/bundle", token=viewer)
        self.assertEqual(got, 403, body)
        answer = json.loads(body)
        self.assertEqual((answer["code"], answer["error_description"]),
                         ("RbacError::3000", FORBIDDEN.format("DevelopProject", self.project)))
        # Existence shows before the right: an unknown version is 404 to anyone.
        got, _, body = self.raw(f"/function-versions/{new_id()}/bundle", token=viewer)
        self.assertEqual(got, 404, body)

        # A user without any right on the project: the lists are refused, an unknown collection is not found.
        outsider = self.logged_in(self.create(unique("oli"))["name"])
        self.refused("GET", self.functions_path("/functions"), 403, FORBIDDEN.format("ViewProject", self.project),
                     token=outsider)
        self.refused("GET", self.functions_path("/collections/sales/functions/load/patches"), 403,
                     FORBIDDEN.format("ViewProject", self.project), token=outsider)
        self.refused("GET", self.functions_path("/collections/nothing/functions"), 404,
                     "[Active Collection] The requested entity was not found", token=outsider)


if __name__ == "__main__":
    import unittest
    unittest.main()
