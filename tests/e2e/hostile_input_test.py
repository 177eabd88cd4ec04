"""Hostile input against the real qx-server: injection attempts in the filters, order-by, cursors and
lengths of every list route answer the list errors (or an empty page, a value being only a value) and change
nothing; hostile path parameters (traversal, encoded dots, NUL, over-long, non-UTF-8) are refused or not
found, and a NUL in a resource path names no file; numbers beyond any value are refused as such; forged,
expired, tampered, over-long and ended tokens let no one in."""
import base64
import http.client
import os
import hashlib
import hmac
import json
import time
import urllib.parse

import server_test
import users_test
from auth_test import claims, value
from groups_test import new_project
from handlers_test import ADMIN, b64url, new_id, sql
from handlers_test import RouteCase
from server_test import Catalog
from web_test import WebCase

LIST_ERRORS = ("Invalid order-by value", "Invalid condition value", "Undefined field: ", "Undefined filter: ",
               "Undefined like filter: ", "Undefined order by: ", "Previous and Next", "Natural Id must",
               "Invalid between condition", "Undefined is filter: ", "Error parsing value: ", "Empty value for filter")


def setUpModule():
    server_test.CATALOG = Catalog()


def catalog_shape():
    """Row counts of the catalog's tables: what an injected statement would change."""
    return value("""SELECT string_agg(relname || '=' || n_live_tup, ',' ORDER BY relname) FROM (
                      SELECT c.relname, (xpath('/row/c/text()', query_to_xml(
                               format('SELECT count(*) AS c FROM %I.%I', n.nspname, c.relname), false, true, '')))[1]::text
                               AS n_live_tup
                        FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
                       WHERE n.nspname = current_schema() AND c.relkind = 'r') t""")


class HostileInput(users_test.UserCase):
    # The role routes are served in this mode.
    settings = {"security_mode": "rbac"}

    def setUp(self):
        super().setUp()
        self.project = new_project()
        # In the project, the collection "zc" with the function "zf" and its table "zt", for the lists under them
        # (named past the range of the injected between-filter below).
        group, collection, function, version = new_id(), new_id(), new_id(), new_id()
        sql(f"""INSERT INTO groups VALUES ('{group}', '{self.project}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}',
                                          false);
                INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                         modified_by_id, group_id, collection_type)
                     VALUES ('{collection}', '{self.project}', 'zc', '', now(), '{ADMIN}', now(), '{ADMIN}', '{group}',
                             'F');
                INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values,
                                       function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                                       defined_on, defined_by_id, status, enabled)
                     VALUES ('{version}', '{self.project}', '{collection}', 'zf', 'd', 'T', '{{}}', '{function}',
                             '{new_id()}', '/', 'V1', '{new_id()}', 'x', now(), '{ADMIN}', 'A', true);
                INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, function_version_id,
                                    function_param_pos, private, partitioned, defined_on, defined_by_id, status,
                                    table_type)
                     VALUES ('{new_id()}', '{self.project}', '{collection}', '{new_id()}', 'zt', '{function}',
                             '{version}', 0, false, false, now(), '{ADMIN}', 'A', 'R')""")

    def get(self, path, token=None):
        return self.call("GET", path, token=token or self.admin)

    def test_injection_attempts_in_list_parameters_answer_list_errors_and_change_nothing(self):
        p = f"/projects/~{self.project}"
        routes = ["/collections", "/executions", "/function-runs", "/projects", "/roles", "/users", "/workers",
                  "/transactions", f"{p}/groups", f"{p}/functions", f"{p}/tables", "/roles/sys_admin/permissions",
                  "/roles/sys_admin/users", f"{p}/kelvane", f"{p}/collections/zc/functions",
                  f"{p}/collections/zc/tables", f"{p}/collections/zc/functions/zf/history",
                  f"{p}/collections/zc/functions/zf/patches", f"{p}/collections/zc/tables/zt/data-versions"]
        # Refused with a list error on every route.
        refused = [
            {"filter": "name' OR 1=1--:eq:x"},
            {"filter": 'name"; DROP TABLE users; --:eq:x'},
            {"filter": "name:eq"},
            {"filter": "(SELECT 1):eq:1"},
            {"order_by": "name;DROP TABLE users"},
            {"order_by": "(SELECT 1)"},
            {"order_by": 'name"-'},
            {"order_by": "1"},
            {"next": "x", "previous": "y"},
        ]
        # Values are bound: a page (maybe empty), or a refusal of the value by its type.
        values = [
            {"filter": "name:eq:x' OR '1'='1"},
            {"filter": "name:lk:%' OR 1=1 --"},
            {"filter": "name:eq:a\x00b"},
            {"filter": "name:btw:a'::z'"},
            {"next": "' OR 1=1 --"},
            {"previous": "x\x00"},
            {"len": "1;DROP TABLE users"},
            {"len": "-1"},
            {"len": "99999999999999999999"},
        ]
        before = catalog_shape()
        for route in routes:
            for params in refused:
                with self.subTest(route=route, params=params):
                    got, text = self.get(f"{route}?{urllib.parse.urlencode(params)}")
                    self.assertEqual(got, 400, text)
                    self.assertTrue(any(e in json.loads(text)["error_description"] for e in LIST_ERRORS), text)
            for params in values:
                with self.subTest(route=route, params=params):
                    got, text = self.get(f"{route}?{urllib.parse.urlencode(params)}")
                    self.assertIn(got, (200, 400), text)
                    if got == 400:
                        # The query string's own refusal is plain text.
                        if not text.startswith("Failed to deserialize query string: "):
                            description = json.loads(text)["error_description"]
                            self.assertTrue(any(e in description for e in LIST_ERRORS), text)
                    else:
                        page = json.loads(text)["data"]
                        if "filter" in params:
                            self.assertEqual(page["data"], [], text)
        self.assertEqual(catalog_shape(), before)

    def test_hostile_path_parameters_are_refused_or_not_found(self):
        p = self.project
        routes = [f"/projects/{{x}}", f"/projects/~{p}/groups/{{x}}", f"/projects/~{p}/collections/{{x}}",
                  f"/projects/~{p}/collections/{{x}}/functions", "/users/{x}", "/roles/{x}", "/executions/{x}",
                  "/function-versions/{x}/bundle", f"/projects/~{p}/collections/c/tables/{{x}}/schema",
                  "/transactions/{x}"]
        hostile = ["..", "%2e%2e", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", "..%2f..%2fetc", "%252e%252e", "a%00b", "~%00",
                   "x" * 5000, "~" + "0" * 5000, "%ff%fe", "%C0%AE%C0%AE", "~..%2F..", "%2F", "~pdv20261218-" + "9" * 40]
        before = catalog_shape()
        for route in routes:
            for x in hostile:
                with self.subTest(route=route, x=x[:20]):
                    got, text = self.get(route.format(x=x))
                    self.assertIn(got, (400, 404), text[:300])
                    self.assertNotIn("root:", text)
        self.assertEqual(catalog_shape(), before)

    def test_forged_expired_tampered_over_long_and_ended_tokens_let_no_one_in(self):
        tokens = self.login("admin", self.admin_password)
        good = tokens["access_token"]
        got, text = self.get("/auth/info", token=good)
        self.assertEqual(got, 200, text)
        head, body, signature = good.split(".")
        own = claims(good)

        def signed(header, payload, secret=self.jwt_secret):
            h = b64url(json.dumps(header).encode())
            c = b64url(json.dumps(payload).encode())
            mac = hmac.new(secret.encode(), f"{h}.{c}".encode(), hashlib.sha256).digest()
            return f"{h}.{c}.{b64url(mac)}"

        hs256 = {"typ": "JWT", "alg": "HS256"}
        flipped = body[:-2] + ("A" if body[-2] != "A" else "B") + body[-1]
        cases = {
            "alg none": f"{b64url(json.dumps({'typ': 'JWT', 'alg': 'none'}).encode())}.{body}.",
            "alg none, signature kept": f"{b64url(json.dumps({'typ': 'JWT', 'alg': 'none'}).encode())}.{body}.{signature}",
            "alg RS256 signed as HS256": signed({"typ": "JWT", "alg": "RS256"}, own),
            "wrong key": signed(hs256, own, secret="not the server's secret"),
            "expired": signed(hs256, {**own, "exp": int(time.time()) - 60}),
            "tampered claims": f"{head}.{flipped}.{signature}",
            "tampered signature": f"{head}.{body}.{signature[::-1]}",
            "other session id": signed(hs256, {**own, "jti": own["jti"][::-1]}),
            "claims not JSON": f"{head}.{b64url(b'not json')}.{signature}",
            "two parts": f"{head}.{body}",
            "four parts": f"{good}.{signature}",
            "over-long": f"{head}.{b64url(json.dumps({**own, 'pad': 'a' * 20000}).encode())}.{signature}",
            "empty": "",
            "non-UTF-8": "\udcff\udcfe",
        }
        for name, token in cases.items():
            with self.subTest(token=name):
                headers = {"Authorization": f"Bearer {token}".encode("utf-8", "surrogateescape").decode("latin-1")}
                got, text = self.call("GET", "/auth/info", headers=headers)
                self.assertEqual(got, 401, text)
        # Longer than any head the server reads.
        got, text = self.call("GET", "/auth/info", headers={"Authorization": "Bearer " + "a" * 100000})
        self.assertEqual(got, 431, text)
        # An ended session's token, though well signed and unexpired, is refused too.
        got, text = self.call("POST", "/auth/logout", token=good)
        self.assertEqual(got, 200, text)
        got, text = self.get("/auth/info", token=good)
        self.assertEqual(got, 401, text)
        got, text = self.get("/auth/info", token=self.admin)
        self.assertEqual(got, 200, text)


class HostileResourcePaths(WebCase):
    def test_a_nul_in_a_resource_path_names_no_file(self):
        with open(os.path.join(self.resources, "index.txt"), "w") as f:
            f.write("index")
        status, _, body = self.raw("GET", "/api/v1/resources/index.txt", token=True)
        self.assertEqual((status, body), (200, b"index"))
        # The name before the NUL is a file: the whole name is none.
        for target in ("/api/v1/resources/index.txt%00anything", "/api/v1/resources/index.txt%00",
                       "/api/v1/resources/index.txt%00.svg", "/api/v1/resources/conns/foo.svg%00",
                       "/api/v1/resources/conns%00/foo.svg", "/api/v1/resources/%00", "/api/v1/resources/conns%00"):
            with self.subTest(target=target):
                self.assert_resource_not_found(target)


class HostileNumbers(RouteCase):
    def login(self, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        self.addCleanup(conn.close)
        conn.request("POST", "/api/v1/auth/login", body=body, headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, r.read()

    def test_a_number_beyond_any_value_is_refused_as_out_of_range(self):
        prefix = "Error deserializing JSON request: Failed to parse the request body as JSON: "
        cases = [
            ('{"name": 1e999999, "password": "xxxxxxxxxx"}', "name: number out of range at line 1 column 17"),
            ('{"name": 1' + "0" * 1000000 + ', "password": "xxxxxxxxxx"}',
             "name: number out of range at line 1 column 1000010"),
            ('{"name": "admin", "password": -2.5e400}', "password: number out of range at line 1 column 38"),
        ]
        for body, text in cases:
            with self.subTest(body=body[:30]):
                status, answer = self.login(body.encode())
                self.assertEqual(status, 400, answer[:300])
                self.assertEqual(json.loads(answer), {"code": "JsonError::0000", "error": "invalid_request",
                                                      "error_description": prefix + text})
        # A number below the range of a double reads as zero, which is no name.
        status, answer = self.login(b'{"name": 1e-999999, "password": "x"}')
        self.assertEqual(status, 400, answer[:300])
        self.assertIn("invalid type: floating point `0`, expected a string", json.loads(answer)["error_description"])
