"""The service routes of the real qx-server, over HTTP/1.1 with a bearer token: each route takes its inputs,
calls its service once and answers with the envelope, or with the first input's refusal."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import secrets
import socket
import struct
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

import server_test
from server_test import Catalog, ServerCase

ADMIN = "00000000000000000000000004"
BASE32HEX = "0123456789abcdefghijklmnopqrstuv"


def new_id():
    """A 26-character identifier text: 128 bits in base32hex, the last character's two spare bits zero."""
    return "0" + "".join(secrets.choice(BASE32HEX) for _ in range(24)) + secrets.choice("048cgkos")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def access_token(secret, token_id, exp=None):
    head = b64url(json.dumps({"typ": "JWT", "alg": "HS256"}).encode())
    claims = b64url(json.dumps({"jti": token_id, "exp": int(time.time()) + 3600 if exp is None else exp}).encode())
    signature = hmac.new(secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
    return f"{head}.{claims}.{b64url(signature)}"


def sql(statements):
    """Statements on the module's catalog as its owner, every project visible."""
    catalog = server_test.CATALOG
    env = dict(os.environ, PGPASSWORD=catalog.owner_password)
    script = f"SET search_path TO {catalog.schema}; SELECT set_config('app.bypass_rls', 'on', false);\n{statements}"
    r = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", catalog.pg["host"], "-p", catalog.pg["port"],
                        "-U", catalog.schema, "-d", catalog.pg["database"], "-A", "-t", "-c", script],
                       env=env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"psql failed: {r.stderr}")
    return r.stdout


def setUpModule():
    server_test.CATALOG = Catalog()


class RouteCase(ServerCase):
    """One server with a session of the administrator, a project with a collection and a function. A fixture
    with no tests of its own: the route tests are in Routes and in each area's module."""

    def setUp(self):
        super().setUp()
        self.secret = secrets.token_hex(16)
        token_id = new_id()
        self.project, self.group, self.collection = new_id(), new_id(), new_id()
        self.function = new_id()
        sql(f"""
            INSERT INTO sessions (access_token_id, refresh_token_id, user_id, created_on, expires_on,
                                  status_change_on, status)
              VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour', now(), 'a');
            INSERT INTO projects (id, name, description, base_path, created_on, created_by_id, modified_on,
                                  modified_by_id, name_when_deleted)
              VALUES ('{self.project}', 'p_{self.project[:8]}', '', '/p', now(), '{ADMIN}', now(), '{ADMIN}', NULL);
            INSERT INTO groups (id, project_id, name, description, created_on, created_by_id, modified_on,
                                modified_by_id, system)
              VALUES ('{self.group}', '{self.project}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}', false);
            INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                     modified_by_id, group_id, collection_type)
              VALUES ('{self.collection}', '{self.project}', 'sales', 'numbers', now(), '{ADMIN}', now(), '{ADMIN}',
                      '{self.group}', 'F');
            INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values,
                                   function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                                   defined_on, defined_by_id, status, enabled)
              VALUES ('{new_id()}', '{self.project}', '{self.collection}', 'load', 'd', 'T', '{{}}', '{self.function}',
                      '{new_id()}', '/', 'V1', '{new_id()}', 'x', now() - interval '1 day', '{ADMIN}', 'A', true);
        """)
        self.token = access_token(self.secret, token_id)
        etc = os.path.join(self.folder, "etc")
        os.makedirs(etc)
        with open(os.path.join(etc, "server-version.yaml"), "w") as f:
            f.write("version: 9.8.7\n")
        config = self.config(jwt={"secret": self.secret})
        self.server = self.started(config)

    def request(self, method, path, body=None, headers=None, token=True):
        url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
        all_headers = dict(headers or {})
        if token:
            all_headers["Authorization"] = f"Bearer {self.token}"
        req = urllib.request.Request(url, data=body, method=method, headers=all_headers)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def data(self, method, path, status, body=None, headers=None):
        got, text = self.request(method, path, body, headers)
        self.assertEqual(got, status, f"{method} {path}: {text}")
        answer = json.loads(text)
        self.assertEqual(list(answer), ["version", "context", "data"], text)
        return answer["data"]



class Routes(RouteCase):
    def test_system_routes(self):
        status = self.data("GET", "/status", 200)
        self.assertEqual(list(status), ["status", "latency_as_nanos"])
        self.assertEqual(status["status"], "OK")
        self.assertGreater(status["latency_as_nanos"], 0)

        info = self.data("GET", "/runtime-info", 200)
        self.assertEqual(info, {"version": "9.8.7", "build_manifest": "", "python_versions": []})
        self.assertEqual(list(info), ["version", "build_manifest", "python_versions"])

        user = self.data("GET", "/auth/info", 200)
        self.assertEqual((user["id"], user["name"]), (ADMIN, "admin"))
        self.assertEqual(list(user)[-1], "user_roles")
        self.assertTrue(user["user_roles"])

        # Every one of them needs a bearer token.
        for path in ("/status", "/runtime-info", "/auth/info"):
            got, _ = self.request("GET", path, token=False)
            self.assertEqual(got, 401, path)

    def test_a_failed_statement_is_logged_once_by_each_layer_it_passes(self):
        # The database refuses one group name with a detail of its own.
        sql("""CREATE FUNCTION refuse_group() RETURNS trigger LANGUAGE plpgsql AS $$
                 BEGIN
                   IF NEW.name = 'refused' THEN
                     RAISE EXCEPTION 'groups are closed' USING DETAIL = 'closed by the test';
                   END IF;
                   RETURN NEW;
                 END $$;
               CREATE TRIGGER refuse_group BEFORE INSERT ON groups FOR EACH ROW EXECUTE FUNCTION refuse_group();""")
        self.addCleanup(sql, "DROP TRIGGER refuse_group ON groups; DROP FUNCTION refuse_group();")
        groups = f"/projects/~{self.project}/groups"
        body = json.dumps({"name": "refused"}).encode()
        cases = [  # request, status, the failure's records (target, level), what the envelope's record shows
            (("POST", groups, body, {"Content-Type": "application/json"}), 500,
             [("qy_objects::errors", "ERROR"), ("qx_tower::default_services", "ERROR"),
              ("qy_apiserver::status::qx_error_status", "ERROR"), ("qx_apiserver::layers::tracing", "ERROR")],
             'detail: "closed by the test"'),
            (("GET", f"{groups}/nothing"), 404,
             [("qy_objects::errors", "WARN"), ("qx_tower::default_services", "WARN"),
              ("qy_apiserver::status::qx_error_status", "DEBUG")],
             'RowNotFound("Group", PgError { kind: RowNotFound'),
        ]
        for request, status, expected, shown in cases:
            with self.subTest(request=request[:2]):
                mark = len(self.server.log())
                got, text = self.request(*request)
                self.assertEqual(got, status, text)
                time.sleep(0.3)
                records = re.split(r"\n(?=\d{4}-\d\d-\d\dT)", self.server.log()[mark:])
                ids = {re.search(r"request\{id=([-0-9a-f]+)", r).group(1) for r in records if "request{id=" in r}
                self.assertEqual(len(ids), 1, records)
                # Every record of the failure: those at warning or error level, and the status mapping's.
                written = [(m.group(2), m.group(1), record) for record in records
                           if (m := re.match(r"\S+ +(\w+) .*?: (q[xy]_[a-z_:]+): ", record))
                           and (m.group(1) in ("WARN", "ERROR") or m.group(2) == expected[2][0])]
                self.assertEqual([(target, level) for target, level, _ in written], expected, records)
                self.assertIn(shown, written[1][2])

    def test_a_segment_that_does_not_decode_is_refused_after_the_token_layers(self):
        def internal(method, path, token=None):
            conn = http.client.HTTPConnection("127.0.0.1", self.server.internal_port, timeout=10)
            conn.request(method, f"/api/v1{path}", headers={"Authorization": f"Bearer {token}"} if token else {})
            r = conn.getresponse()
            text = r.read().decode()
            conn.close()
            return r.status, text

        bearer_401 = self.request("GET", "/status", token=False)
        self.assertEqual(bearer_401[0], 401)
        cases = [
            ("/projects/%zz/collections/c", "Invalid URL: Cannot parse `%zz` with percent-decoding"),
            ("/projects/%FF/collections/c", "Invalid URL: Invalid UTF-8 in `project`"),
            (f"/projects/~{self.project}/collections/a%zz", "Invalid URL: Cannot parse `a%zz` with percent-decoding"),
            ("/users/%FF", "Invalid URL: Invalid UTF-8 in `user`"),
            ("/resources/a%zzb", "Invalid URL: Cannot parse `a%zzb` with percent-decoding"),
            ("/ai-agent/store/threads/%FF", "Invalid URL: Invalid UTF-8 in `thread_id`"),
        ]
        for path, refusal in cases:
            with self.subTest(path=path):
                # Without a token the bearer layer answers first, as for any path it reads.
                self.assertEqual(self.request("GET", path, token=False), bearer_401)
                self.assertEqual(self.request("GET", path), (400, refusal))
        # The internal API's token layer answers first too: no token, then a token for another path.
        missing = (401, '{"code":"InternalTokenError::4010","error":"unauthorized",'
                        '"error_description":"Missing internal token"}')
        for method, path in (("GET", "/internal/workers/%zz/message"),
                             ("POST", "/internal/function-runs/%FF/workers/w"),
                             ("GET", "/internal/function-versions/a%zz/execution-status")):
            with self.subTest(path=path):
                self.assertEqual(internal(method, path), missing)
                self.assertEqual(internal(method, path, "not-a-token")[0], 401)

    def test_collection_reads(self):
        base = f"/projects/~{self.project}/collections"
        for reference in ("sales", f"~{self.collection}"):
            collection = self.data("GET", f"{base}/{reference}", 200)
            self.assertEqual((collection["id"], collection["name"]), (self.collection, "sales"))
        got, text = self.request("GET", f"{base}/nothing")
        self.assertEqual(got, 404, text)
        # A data-factory collection has no connection: the service's refusal, through the handler.
        got, text = self.request("GET", f"{base}/sales/connection")
        self.assertIn(got, (400, 404), text)
        self.assertIn('"code"', text)
        # The project layer answers before the handler for an unknown project.
        got, _ = self.request("GET", f"/projects/no_such_project/collections/sales")
        self.assertEqual(got, 404)

    def test_bundle_upload_answers_only_the_id(self):
        path = f"/projects/~{self.project}/collections/sales/function-bundle-upload"
        bundle = self.data("POST", path, 201, body=b"\x28\xb5\x2f\xfd bundle bytes",
                           headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(list(bundle), ["id"])
        stored = sql(f"SELECT collection_id FROM bundles WHERE id = '{bundle['id']}'").split()[-1]
        self.assertEqual(stored, self.collection)

    def test_bundle_uploads_that_are_no_raw_bundle_are_refused(self):
        path = f"/projects/~{self.project}/collections/sales/function-bundle-upload"
        count = f"SELECT count(*) FROM bundles WHERE collection_id = '{self.collection}'"
        before = sql(count).split()[-1]
        form = (b"--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.tar.zst\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n\x28\xb5\x2f\xfd bundle\r\n--xyz--\r\n")
        cases = [
            (b"", "application/octet-stream", "empty"),
            (b"", None, "empty"),
            (form, "multipart/form-data; boundary=xyz", "a multipart/form-data form"),
            (form, "Multipart/Form-Data ;boundary=xyz", "a multipart/form-data form"),
        ]
        for body, content_type, what in cases:
            with self.subTest(what=what, content_type=content_type):
                got, text = self.request("POST", path, body, {"Content-Type": content_type} if content_type else {})
                self.assertEqual(got, 400, text)
                error = json.loads(text)
                self.assertEqual((error["code"], error["error"]), ("UploadError::0001", "invalid_request"), text)
                self.assertEqual(error["error_description"],
                                 f"Function bundle request body is {what}: the body must be the raw bundle archive")
        self.assertEqual(sql(count).split()[-1], before)

    def test_a_form_upload_is_refused_after_the_collection_and_the_callers_right(self):
        form = b"--xyz\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nbundle\r\n--xyz--\r\n"
        headers = {"Content-Type": "multipart/form-data; boundary=xyz"}
        # A user without rights in the project, with a session of its own.
        user, token_id = new_id(), new_id()
        sql(f"""INSERT INTO users (id, name, full_name, email, created_on, created_by_id, modified_on, modified_by_id,
                                   password_hash, password_set_on, password_must_change, enabled, system)
                  SELECT '{user}', 'u_{user[:8]}', 'Full', NULL, now(), '{ADMIN}', now(), '{ADMIN}', password_hash,
                         now(), false, true, false FROM users WHERE id = '{ADMIN}';
                INSERT INTO sessions (access_token_id, refresh_token_id, user_id, created_on, expires_on,
                                      status_change_on, status)
                  VALUES ('{token_id}', '{new_id()}', '{user}', now(), now() + interval '1 hour', now(), 'a');""")
        base = f"/projects/~{self.project}/collections"
        cases = [("an unknown collection", f"{base}/nope/function-bundle-upload", self.token, 404),
                 ("a caller who may not develop", f"{base}/sales/function-bundle-upload",
                  access_token(self.secret, token_id), 403),
                 ("a caller who may", f"{base}/sales/function-bundle-upload", self.token, 400)]
        for name, path, token, status in cases:
            with self.subTest(name):
                url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
                req = urllib.request.Request(url, data=form, method="POST",
                                             headers={**headers, "Authorization": f"Bearer {token}"})
                try:
                    with urllib.request.urlopen(req, timeout=30) as r:
                        got, text = r.status, r.read().decode()
                except urllib.error.HTTPError as e:
                    got, text = e.code, e.read().decode()
                self.assertEqual(got, status, text)
        self.assertEqual(json.loads(text)["code"], "UploadError::0001")

    def test_an_upload_whose_collection_is_deleted_before_its_write_records_nothing(self):
        # A collection of its own, which nothing holds, so that it can be deleted.
        collection = new_id()
        sql(f"""INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                         modified_by_id, group_id, collection_type)
                  VALUES ('{collection}', '{self.project}', 'passing', '', now(), '{ADMIN}', now(), '{ADMIN}',
                          '{self.group}', 'F')""")
        body = b"\x28\xb5\x2f\xfd bundle bytes"
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        self.addCleanup(sock.close)
        sock.sendall(f"POST /api/v1/projects/~{self.project}/collections/passing/function-bundle-upload HTTP/1.1\r\n"
                     f"Host: 127.0.0.1\r\nAuthorization: Bearer {self.token}\r\n"
                     f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n"
                     "Expect: 100-continue\r\n\r\n".encode())

        def head(received=b""):
            while b"\r\n\r\n" not in received:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, received)
                received += chunk
            return received.split(b"\r\n\r\n", 1)

        # The server asks for the body once it found the collection and the caller's right, as it starts to
        # read it; it stores the body before it writes the bundle's row.
        going_on, rest = head()
        self.assertTrue(going_on.startswith(b"HTTP/1.1 100 Continue"), going_on)
        self.assertIsNone(self.data("DELETE", f"/projects/~{self.project}/collections/passing", 200))
        sock.sendall(body)
        answer, text = head(rest)
        while len(text) < int(re.search(rb"(?i)content-length: (\d+)", answer).group(1)):
            text += sock.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 404 "), answer)
        self.assertEqual(json.loads(text)["error_description"], "[Active Collection] The requested entity was not found")
        self.assertEqual(sql(f"SELECT count(*) FROM bundles WHERE collection_id = '{collection}'").split()[-1], "0")

    def stored_bundle(self, bundle_id):
        """The bytes stored for the bundle, found below the storage folder by their file name."""
        for folder, _, files in os.walk(self.storage):
            if f"{bundle_id}.tar.zst" in files:
                with open(os.path.join(folder, f"{bundle_id}.tar.zst"), "rb") as f:
                    return f.read()
        self.fail(f"no stored object for {bundle_id}")

    def test_bundle_uploads_past_the_setting_are_refused(self):
        limit = 1024 * 1024
        self.server.stop()
        self.server = self.started(self.config(jwt={"secret": self.secret}, bundle_max_bytes=limit))
        path = f"/projects/~{self.project}/collections/sales/function-bundle-upload"
        url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
        count = f"SELECT count(*) FROM bundles WHERE collection_id = '{self.collection}'"
        before = int(sql(count).split()[-1])
        octets = {"Content-Type": "application/octet-stream"}
        exact = os.urandom(limit)
        self.assertEqual(self.stored_bundle(self.data("POST", path, 201, body=exact, headers=octets)["id"]), exact)
        over = exact + b"x"
        body_file = os.path.join(self.folder, "over.bin")
        with open(body_file, "wb") as f:
            f.write(over)

        def http2():
            # nghttp: curl of this release takes the stream's reset after the answer for a failure. Its
            # frames for the status, then the body alone.
            command = ["nghttp", "-H", f"authorization: Bearer {self.token}", "-H",
                       "content-type: application/octet-stream", "-d", body_file, url]
            frames = subprocess.run([*command, "-v"], capture_output=True, text=True, timeout=90).stdout
            status = re.search(r":status: (\d+)", frames)
            body = subprocess.run(command, capture_output=True, text=True, timeout=90)
            return (int(status.group(1)) if status else 0), body.stdout + body.stderr

        sent = {
            "HTTP/1.1 with a length": lambda: self.request("POST", path, over, octets),
            "HTTP/1.1 chunked": lambda: self.request("POST", path, iter([over[:1000], over[1000:]]),
                                                     {**octets, "Transfer-Encoding": "chunked"}),
            "HTTP/2": http2,
        }
        for name, upload in sent.items():
            with self.subTest(name):
                got, text = upload()
                self.assertEqual(got, 400, text)
                error = json.loads(text)
                self.assertEqual((error["code"], error["error"]), ("UploadError::0002", "invalid_request"), text)
                self.assertEqual(error["error_description"],
                                 f"Function bundle is larger than its limit of {limit} bytes (the setting "
                                 f"bundle_max_bytes)")
        self.assertEqual(int(sql(count).split()[-1]), before + 1)

    def test_bundle_uploads_within_the_bound_are_stored_whole(self):
        path = f"/projects/~{self.project}/collections/sales/function-bundle-upload"
        url = f"http://127.0.0.1:{self.server.port}/api/v1{path}"
        payload = os.urandom(5 * 1024 * 1024 + 3)
        digest = hashlib.sha256(payload).hexdigest()
        body_file = os.path.join(self.folder, "bundle.bin")
        with open(body_file, "wb") as f:
            f.write(payload)
        sent = {
            "HTTP/1.1 with a length": lambda: self.data("POST", path, 201, body=payload,
                                                         headers={"Content-Type": "application/octet-stream"}),
            "HTTP/1.1 chunked": lambda: self.data("POST", path, 201, body=iter([payload[:1000], payload[1000:]]),
                                                  headers={"Content-Type": "application/octet-stream",
                                                           "Transfer-Encoding": "chunked"}),
            "HTTP/2": lambda: json.loads(subprocess.run(
                ["curl", "-s", "-S", "--max-time", "60", "--http2-prior-knowledge", "-H",
                 f"Authorization: Bearer {self.token}", "-H", "Content-Type: application/octet-stream",
                 "--data-binary", f"@{body_file}", url], capture_output=True, text=True, timeout=90,
                check=True).stdout)["data"],
        }
        for name, upload in sent.items():
            with self.subTest(name):
                bundle = upload()
                self.assertEqual(list(bundle), ["id"])
                self.assertEqual(self.stored_bundle(bundle["id"]), payload)
                stored = sql(f"SELECT hash FROM bundles WHERE id = '{bundle['id']}'").split()[-1]
                self.assertEqual(stored, digest)

    def test_writes_are_answered_while_an_upload_is_still_arriving(self):
        # The body's second half is sent only once the project creation has been answered: were the
        # upload to hold the catalog's writes while its body arrives, the creation would wait for it
        # and this test would end at the creation's time-out.
        path = f"/api/v1/projects/~{self.project}/collections/sales/function-bundle-upload"
        payload = b"\x28\xb5\x2f\xfd" + os.urandom(256 * 1024)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as upload:
            upload.sendall((f"POST {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.token}\r\n"
                            f"Content-Type: application/octet-stream\r\nContent-Length: {len(payload)}\r\n\r\n"
                            ).encode() + payload[:1000])
            created = self.data("POST", "/projects", 201,
                                body=json.dumps({"name": f"during_{new_id()[:8]}", "description": ""}).encode(),
                                headers={"Content-Type": "application/json"})
            self.assertEqual(sql(f"SELECT count(*) FROM projects WHERE id = '{created['id']}'").split()[-1], "1")
            upload.sendall(payload[1000:])
            answer = b""
            while b"\r\n\r\n" not in answer or not answer.rstrip().endswith(b"}"):
                chunk = upload.recv(65536)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 201"), answer[:200])
        bundle = json.loads(answer.split(b"\r\n\r\n", 1)[1])["data"]
        self.assertEqual(self.stored_bundle(bundle["id"]), payload)
        row = f"FROM bundles WHERE id = '{bundle['id']}'"
        self.assertEqual(sql(f"SELECT hash {row}").split()[-1], hashlib.sha256(payload).hexdigest())
        self.assertEqual(sql(f"SELECT collection_id {row}").split()[-1], self.collection)

    def raw_exchange(self, head, wait=20):
        """Sends a request head (and no more of its body) on a new connection; the answer's status
        and whether the server then closed the connection."""
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=wait) as s:
            s.sendall(head.encode())
            received = b""
            while b"\r\n\r\n" not in received:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
            status = int(received.split(b" ", 2)[1]) if received else 0
            closed = False
            try:
                while s.recv(65536):
                    pass
                closed = True
            except (socket.timeout, ConnectionResetError):
                closed = False
            return status, closed

    def test_requests_refused_anyway_are_answered_before_their_body(self):
        upload = f"/api/v1/projects/~{self.project}/collections/sales/function-bundle-upload"
        length = 2 * 1000 * 1000
        cases = [
            ("no token", f"POST {upload} HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n", 401),
            ("unknown route", f"POST /api/v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n"
                              f"Authorization: Bearer {self.token}\r\n\r\n", 404),
            ("unknown project", f"POST /api/v1/projects/nothing/collections/sales/function-bundle-upload HTTP/1.1\r\n"
                                f"Host: x\r\nContent-Length: {length}\r\nAuthorization: Bearer {self.token}\r\n\r\n",
             404),
        ]
        for name, head, expected in cases:
            with self.subTest(name):
                status, closed = self.raw_exchange(head)
                self.assertEqual(status, expected)
                self.assertTrue(closed)

    def hasty_server(self, name):
        """A second server of the same catalog and token whose requests time out after one second."""
        folder = os.path.join(self.folder, name)
        os.makedirs(folder)
        hasty = server_test.Server(folder, self.config(jwt={"secret": self.secret}, request_timeout=1))
        self.addCleanup(hasty.kill)
        hasty.wait_ready()
        return hasty

    def test_a_body_that_never_completes_is_answered_408_at_the_request_timeout(self):
        hasty = self.hasty_server("hasty")
        path = f"/api/v1/projects/~{self.project}/collections/sales/functions/load/enable"
        head = (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                f"Authorization: Bearer {self.token}\r\n\r\n" + '{"enabled"')
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", hasty.port), timeout=20) as s:
            s.sendall(head.encode())
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        # The body's wait ends at the 1 s request time-out, well before the client's own 20 s.
        self.assertLess(time.monotonic() - started, 10)
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer)
        self.assertIn(b"\r\ncontent-length: 0\r\n", answer.lower())
        self.assertTrue(answer.endswith(b"\r\n\r\n"), answer)

    def test_a_read_cut_off_at_the_request_timeout_stops_in_the_database(self):
        hasty = self.hasty_server("hasty_reads")
        catalog = server_test.CATALOG
        path = f"/api/v1/projects/~{self.project}/collections/sales"

        def get():
            request = urllib.request.Request(f"http://127.0.0.1:{hasty.port}{path}",
                                             headers={"Authorization": f"Bearer {self.token}"})
            try:
                with urllib.request.urlopen(request, timeout=30) as r:
                    return r.status
            except urllib.error.HTTPError as e:
                return e.code

        def waiting_on_locks():
            # The read's statement names the collections; the servers' own ticks do not.
            return int(sql("SELECT count(*) FROM pg_stat_activity WHERE usename = current_user "
                           "AND wait_event_type = 'Lock' AND query LIKE '%collections%'").split()[-1])

        self.assertEqual(get(), 200)  # the session and the access rights are cached from here on
        # A transaction of our own holds the collections; the server's read of one waits for it.
        locker = subprocess.Popen(
            ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", catalog.pg["host"], "-p", catalog.pg["port"],
             "-U", catalog.schema, "-d", catalog.pg["database"], "-A", "-t"],
            env=dict(os.environ, PGPASSWORD=catalog.owner_password), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        self.addCleanup(locker.kill)
        locker.stdin.write(f"SET search_path TO {catalog.schema}; BEGIN; "
                           "LOCK TABLE collections IN ACCESS EXCLUSIVE MODE; SELECT 'locked';\n")
        locker.stdin.flush()
        self.assertEqual(locker.stdout.readline().strip(), "locked")
        self.assertEqual(get(), 408)
        # The server told the database: nothing of it still waits behind the lock.
        deadline = time.monotonic() + 10
        while waiting_on_locks() != 0:
            self.assertLess(time.monotonic(), deadline, "the cut-off read still waits in the database")
            time.sleep(0.05)
        locker.stdin.write("ROLLBACK;\n")
        locker.stdin.close()
        self.assertEqual(locker.wait(timeout=30), 0)
        locker.stdout.close()
        self.assertEqual(get(), 200)

    def test_enable(self):
        path = f"/projects/~{self.project}/collections/sales/functions/load/enable"
        json_headers = {"Content-Type": "application/json"}
        function = self.data("POST", path, 200, body=b'{"enabled": false}', headers=json_headers)
        self.assertEqual((function["name"], function["enabled"]), ("load", False))
        # The array form holds the one value; other keys are ignored.
        function = self.data("POST", path, 200, body=b"[true]", headers=json_headers)
        self.assertTrue(function["enabled"])
        function = self.data("POST", path, 200, body=b'{"other": 1, "enabled": false}', headers=json_headers)
        self.assertFalse(function["enabled"])

        refused = [
            (b'{"enabled": true, "enabled": false}', json_headers),
            (b'{"enabled": "yes"}', json_headers),
            (b"{}", json_headers),
            (b"not json", json_headers),
            (b'{"enabled": true}', {"Content-Type": "text/plain"}),
        ]
        for body, headers in refused:
            got, text = self.request("POST", path, body, headers)
            self.assertEqual(got, 400, f"{body}: {text}")
            self.assertIn('"code":"JsonError::0000"', text, body)
        got, text = self.request("POST", path.replace("/load/", "/nothing/"), b'{"enabled": true}', json_headers)
        self.assertEqual(got, 404, text)

    def test_clients_that_leave_while_waiting_for_the_database_leave_the_pool_whole(self):
        """Hundreds of clients ask for the status (a database route) and reset their connections while
        their requests wait for one of the pool's four connections; afterwards every database route
        answers at once, not after the pool's acquire time-out."""
        head = (f"GET /api/v1/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {self.token}\r\n\r\n").encode()
        linger = struct.pack("ii", 1, 0)  # close() resets the connection
        for wait in (0.05, 0.0, 0.01, 0.05):
            clients = []
            for _ in range(400):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                s.sendall(head)
                clients.append(s)
            time.sleep(wait)
            for s in clients:
                s.close()
        for _ in range(20):
            started = time.monotonic()
            status = self.data("GET", "/status", 200)
            self.assertEqual(status["status"], "OK", status)
            user = self.data("GET", "/auth/info", 200)
            self.assertEqual(user["id"], ADMIN)
            # A lost connection would show as the pool's 30 s acquire time-out.
            self.assertLess(time.monotonic() - started, 10)

    def test_table_schema_inputs(self):
        base = f"/projects/~{self.project}/collections/sales/tables"
        got, text = self.request("GET", f"{base}/nothing/schema")
        self.assertEqual(got, 404, text)
        got, text = self.request("GET", f"{base}/nothing/schema?uncommitted=yes")
        self.assertEqual(got, 400, text)
        self.assertTrue(text.startswith("Failed to deserialize query string"), text)
        # A NUL in a path segment is refused by the segment's type, not cut where the text ends for the database.
        got, text = self.request("GET", f"{base}/nothing%00/schema")
        self.assertEqual(got, 400, text)
        self.assertTrue(text.startswith("Invalid URL: "), text)
        self.assertIn("Could not parse 'nothing\\0', expected: a text without NUL characters", text)



class Relay:
    """A relay to the test PostgreSQL, on a socket of its own in a folder of its own, that can be cut and
    joined again at the same address: the server's database goes away and comes back. Cut, the socket is gone
    and a connect fails at once; nothing else can take its place meanwhile."""

    def __init__(self, folder):
        pg = server_test.CATALOG.pg
        self.upstream = os.path.join(pg["host"], f".s.PGSQL.{pg['port']}")
        # The server's database settings: the socket folder and the port that names the socket in it.
        self.folder = os.path.join(folder, "relay")
        os.makedirs(self.folder)
        self.port = int(pg["port"])
        self.path = os.path.join(self.folder, f".s.PGSQL.{self.port}")
        self.sockets = []
        self.lock = threading.Lock()
        self.listener = None
        self.join()

    def join(self):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(socket.SOMAXCONN)  # a full queue would refuse a connect at once (EAGAIN)
        threading.Thread(target=self.accept, args=(self.listener,), daemon=True).start()

    def accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
                server = socket.socket(socket.AF_UNIX)
                server.connect(self.upstream)
            except OSError:
                return
            with self.lock:
                self.sockets += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(source, target):
        try:
            while data := source.recv(65536):
                target.sendall(data)
        except OSError:
            pass
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        # Shut down first: a close alone leaves a listener that a thread waits on still accepting.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        with self.lock:
            sockets, self.sockets = self.sockets, []
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class DatabaseOutage(ServerCase):
    def test_the_status_reports_a_database_that_cannot_be_reached(self):
        relay = Relay(self.folder)
        self.addCleanup(relay.cut)
        secret, token_id = secrets.token_hex(16), new_id()
        sql(f"""INSERT INTO sessions VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour',
                                             now(), 'a')""")
        entry = server_test.CATALOG.entry(postgres={"host": relay.folder, "port": relay.port})
        entry["pool"]["acquire_timeout"] = 2
        server = self.started(self.config(jwt={"secret": secret}, database=server_test.CATALOG.database(apiserver=entry)))
        url = f"http://127.0.0.1:{server.port}/api/v1/status"
        headers = {"Authorization": f"Bearer {access_token(secret, token_id)}"}

        def status():
            try:
                with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=30) as r:
                    return json.loads(r.read())["data"]["status"]
            except urllib.error.HTTPError as e:
                self.fail(f"{e.code}: {e.read().decode()}")

        # The first answer also fills the session cache, which the bearer-token check then reads.
        self.assertEqual(status(), "OK")
        relay.cut()
        for _ in range(2):
            down = status()
            self.assertEqual(list(down), ["DatabaseError"], down)
            self.assertTrue(down["DatabaseError"], down)
        relay.join()
        deadline = time.monotonic() + 30
        while status() != "OK":
            self.assertLess(time.monotonic(), deadline, "the status never saw the database again")
            time.sleep(0.2)


class RecordClockUnderLoad(RouteCase):
    def started(self, config=None, args=()):
        # At info level: the built-in debug level writes two lines per request, which would bound the load.
        path = os.path.join(self.folder, "log.yaml")
        with open(path, "w") as f:
            f.write("profile: quiet\nprofiles:\n  quiet:\n    level: info\n    directives: []\n    output: stdout\n")
        return super().started(config, ("--log-config", path, *args))

    def test_stored_times_keep_to_the_database_clock_under_thousands_of_requests_a_second(self):
        # wrk comes with the build dependencies; it drives the bearer layer from many connections while
        # this thread writes records one after the other and compares their times with the database's.
        seconds = 4
        load = subprocess.Popen(["wrk", "-t2", "-c64", f"-d{seconds}s", "-H", f"Authorization: Bearer {self.token}",
                                 f"http://127.0.0.1:{self.server.port}/api/v1/auth/info"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(load.kill)
        checked = []
        while load.poll() is None or not checked:
            name = f"clock_{self.project[:8]}_{len(checked)}"
            started = time.monotonic()
            self.data("POST", "/projects", 201, json.dumps({"name": name, "description": ""}).encode(),
                      {"Content-Type": "application/json"})
            ahead = float(sql(f"""SELECT extract(epoch FROM created_on - clock_timestamp()) FROM projects
                                  WHERE name = '{name}'""").strip().splitlines()[-1])
            checked.append((name, ahead, time.monotonic() - started))
        report = load.communicate()[0]
        print(f"\n{report}", flush=True)
        self.assertIn("Requests/sec", report)
        for name, ahead, took in checked:
            # Not in the future by a second, and not older than the write and the query took.
            self.assertLess(ahead, 1.0, f"{name} was stored {ahead:.3f} s ahead of the database clock")
            self.assertGreater(ahead, -1.0 - took, f"{name} was stored {-ahead:.3f} s behind the database clock")


if __name__ == "__main__":
    unittest.main()
