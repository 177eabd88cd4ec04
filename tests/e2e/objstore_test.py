"""The real qx-server on storage mounts in object stores: an S3 bucket (s3rver) and an Azure Blob Storage
container (azurite), both started by the objstores fixture on loopback. A bundle is uploaded, a function
registered with it and read, and the bundle downloaded byte-equal; a 100 MiB bundle goes both ways while the
server's memory stays far below its size; a wrong key, a missing bucket and a dead endpoint are internal errors
with a clear line in the log, and leave neither a half-written object nor a catalog row.

Tables in the store are written the way runs leave them: catalog rows, and Parquet objects written with the
table engine and put where a run's data version lies, through the emulator's own API. Their schemas and
samples (every format, windows, queries) read as a local table's do, hostile queries are refused, and a
missing object or a wrong key is an internal error with the reason in the log."""
import base64
import csv
import datetime
import email.utils
import hashlib
import hmac
import io
import json
import os
import re
import secrets
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import server_test
from handlers_test import ADMIN, access_token, new_id, sql
from server_test import Catalog, Server, ServerCase, held_port
from tables_test import Engine

INFO_PATH = os.environ["QX_TEST_OBJSTORE_INFO"]
MIB = 1024 * 1024


def read_info():
    with open(INFO_PATH) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


INFO = read_info()


def setUpModule():
    server_test.CATALOG = Catalog()


def s3_mount(prefix, bucket=None, **options):
    opts = {"endpoint": f"http://127.0.0.1:{INFO['s3_port']}", "key_id": INFO["s3_key"], "secret": INFO["s3_secret"]}
    opts.update(options)
    return {"id": "root", "path": "/", "uri": f"s3://{bucket or INFO['bucket']}/{prefix}/", "options": opts}


def az_mount(prefix, bucket=None, **options):
    opts = {"endpoint": f"http://127.0.0.1:{INFO['az_port']}/{INFO['az_account']}",
            "account_name": INFO["az_account"], "account_key": INFO["az_key"]}
    opts.update(options)
    return {"id": "root", "path": "/", "uri": f"az://{bucket or INFO['bucket']}/{prefix}/", "options": opts}


def stored_names(scheme, prefix):
    """The names of the objects below the prefix, as the emulator holds them."""
    if scheme == "s3":
        names = []
        base = os.path.join(INFO["folder"], "s3", INFO["bucket"], prefix)
        for folder, _, files in os.walk(base):
            names += [os.path.relpath(os.path.join(folder, f), base) for f in files]
        return sorted(n.removesuffix("._S3rver_object") for n in names if n.endswith("._S3rver_object"))
    # Azure: List Blobs, signed with the account's Shared Key.
    account, key = INFO["az_account"], INFO["az_key"]
    path = f"/{account}/{INFO['bucket']}"
    query = {"comp": "list", "prefix": prefix + "/", "restype": "container"}
    headers = {"x-ms-date": email.utils.formatdate(usegmt=True), "x-ms-version": "2021-08-06"}
    to_sign = ("GET\n" + "\n" * 11 + "".join(f"{k}:{v}\n" for k, v in sorted(headers.items()))
               + f"/{account}{path}" + "".join(f"\n{k}:{v}" for k, v in sorted(query.items())))
    signature = base64.b64encode(hmac.new(base64.b64decode(key), to_sign.encode(), hashlib.sha256).digest())
    headers["Authorization"] = f"SharedKey {account}:{signature.decode()}"
    url = f"http://127.0.0.1:{INFO['az_port']}{path}?{urllib.parse.urlencode(query)}"
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=30) as r:
        listing = r.read().decode()
    return sorted(n[len(prefix) + 1:] for n in re.findall(r"<Name>([^<]*)</Name>", listing))


def s3_put(key, body):
    """PUT of an object into the bucket, signed with Signature Version 4."""
    host = f"127.0.0.1:{INFO['s3_port']}"
    path = f"/{INFO['bucket']}/" + urllib.parse.quote(key)
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    payload = hashlib.sha256(body).hexdigest()
    headers = {"host": host, "x-amz-content-sha256": payload, "x-amz-date": stamp}
    names = ";".join(sorted(headers))
    canonical = "\n".join(["PUT", path, "", "".join(f"{k}:{headers[k]}\n" for k in sorted(headers)), names, payload])
    scope = f"{day}/us-east-1/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key_bytes = ("AWS4" + INFO["s3_secret"]).encode()
    for part in (day, "us-east-1", "s3", "aws4_request"):
        key_bytes = hmac.new(key_bytes, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key_bytes, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = (f"AWS4-HMAC-SHA256 Credential={INFO['s3_key']}/{scope}, SignedHeaders={names}, "
                                f"Signature={signature}")
    del headers["host"]
    request = urllib.request.Request(f"http://{host}{path}", data=body, method="PUT",
                                     headers=dict(headers, **{"Content-Type": "application/octet-stream"}))
    with urllib.request.urlopen(request, timeout=60) as r:
        assert r.status == 200, r.status


def az_put(name, body):
    """Put Blob of a block blob into the container, signed with the account's Shared Key."""
    account, key = INFO["az_account"], INFO["az_key"]
    path = f"/{account}/{INFO['bucket']}/" + urllib.parse.quote(name)
    headers = {"x-ms-blob-type": "BlockBlob", "x-ms-date": email.utils.formatdate(usegmt=True),
               "x-ms-version": "2021-08-06"}
    to_sign = (f"PUT\n\n\n{len(body)}\n\napplication/octet-stream\n" + "\n" * 6
               + "".join(f"{k}:{v}\n" for k, v in sorted(headers.items())) + f"/{account}{path}")
    signature = base64.b64encode(hmac.new(base64.b64decode(key), to_sign.encode(), hashlib.sha256).digest())
    headers["Authorization"] = f"SharedKey {account}:{signature.decode()}"
    request = urllib.request.Request(f"http://127.0.0.1:{INFO['az_port']}{path}", data=body, method="PUT",
                                     headers=dict(headers, **{"Content-Type": "application/octet-stream"}))
    with urllib.request.urlopen(request, timeout=60) as r:
        assert r.status == 201, r.status


def parquet_bytes(folder, select, options=""):
    """The Parquet file of the query's rows, written by the table engine as a run writes its tables."""
    path = os.path.join(folder, f"table-{secrets.token_hex(4)}.parquet")
    engine = Engine()
    try:
        engine.run(f"COPY ({select}) TO '{path}' (FORMAT parquet{options})")
    finally:
        engine.close()
    with open(path, "rb") as f:
        body = f.read()
    os.remove(path)
    return body


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) / 1024


class ObjectStoreServer(ServerCase):
    """A server whose root mount is in an object store; a session of the administrator and a project with the
    collection "sales"."""

    scheme = None

    def mount(self, prefix, **kw):
        return (s3_mount if self.scheme == "s3" else az_mount)(prefix, **kw)

    def setUp(self):
        super().setUp()
        self.secret = secrets.token_hex(16)
        token_id = new_id()
        self.project, group, self.collection = new_id(), new_id(), new_id()
        sql(f"""
            INSERT INTO sessions VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour',
                                         now(), 'a');
            INSERT INTO projects VALUES ('{self.project}', 'p_{self.project[:8]}', '', '/p', now(), '{ADMIN}', now(),
                                         '{ADMIN}', NULL);
            INSERT INTO groups VALUES ('{group}', '{self.project}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}', false);
            INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                     modified_by_id, group_id, collection_type)
              VALUES ('{self.collection}', '{self.project}', 'sales', '', now(), '{ADMIN}', now(), '{ADMIN}',
                      '{group}', 'F');
        """)
        self.token = access_token(self.secret, token_id)
        self.prefix = f"e2e-{secrets.token_hex(6)}"

    def serve(self, mount, **config):
        config = self.config(jwt={"secret": self.secret}, storage={"mounts": [mount]}, **config)
        return self.started(config)

    def serve_with_temporary_folder(self, mount):
        """A server whose temporary folder is one of the test's own, and that folder."""
        temporary = os.path.join(self.folder, "tmp")
        os.makedirs(temporary, exist_ok=True)
        env = {"PATH": "/usr/bin:/bin", "HOME": self.folder, "TMPDIR": temporary}
        env.update({k: v for k, v in os.environ.items()
                    if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LD_LIBRARY_PATH")})
        config = self.config(jwt={"secret": self.secret}, storage={"mounts": [mount]})
        server = Server(self.folder, config, (), env)
        self.addCleanup(server.kill)
        server.wait_ready()
        return server, temporary

    def table(self, name, select=None, options=""):
        """A table of the collection "sales" with one data version, committed by a run of the function "load":
        its catalog rows, and its Parquet object of the query's rows in the store where the version lies (none
        without a query). The object's name below the mount's prefix."""
        p, c = self.project, self.collection
        if not hasattr(self, "function"):
            self.function, self.version, self.group = new_id(), new_id(), sql(
                f"SELECT group_id FROM collections WHERE id = '{c}'").split()[-1]
            sql(f"""
                INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values,
                                       function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                                       defined_on, defined_by_id, status, enabled)
                  VALUES ('{self.version}', '{p}', '{c}', 'load', 'd', 'T', '{{}}', '{self.function}', '{new_id()}',
                          '/', 'V1', '{new_id()}', 'x', '2026-01-01T00:00:00Z', '{ADMIN}', 'A', true);""")
        g, table, table_version = self.group, new_id(), new_id()
        execution, transaction, run, attempt = new_id(), new_id(), new_id(), new_id()
        logical, physical, day = new_id(), new_id(), "2026-01-02T00:00:00Z"
        sql(f"""
            INSERT INTO tables (id, project_id, collection_id, table_id, name, function_id, function_version_id,
                                function_param_pos, private, partitioned, defined_on, defined_by_id, status, table_type)
              VALUES ('{table_version}', '{p}', '{c}', '{table}', '{name}', '{self.function}', '{self.version}', 0,
                      false, false, '2026-01-01T00:00:00Z', '{ADMIN}', 'A', 'R');
            INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on,
                                    triggered_by_id)
              VALUES ('{execution}', '{p}', '{c}', '{self.version}', '{self.function}', now(), '{ADMIN}');
            INSERT INTO transactions VALUES ('{transaction}', '{p}', '{c}', '{execution}', 'F', 'k', now(), '{ADMIN}',
                                             '{g}');
            INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id,
                                               function_id, function_version_id, trigger, triggered_on,
                                               triggered_by_id, status, group_id)
              VALUES ('{run}', '{p}', '{c}', '{execution}', '{transaction}', '{self.function}', '{self.version}', 'M',
                      now(), '{ADMIN}', 'C', '{g}');
            INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                                transaction_id, triggered_on, triggered_by_id, trigger, function_id,
                                                status, started_on, ended_on, ended_on_hour_ms, metric_rows)
              VALUES ('{attempt}', '{p}', '{c}', '{self.version}', '{execution}', '{transaction}', now(), '{ADMIN}',
                      'M', '{self.function}', 'D', now(), now(), 3600000, 10);
            INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id,
                                                      function_version_id, execution_id, transaction_id,
                                                      physical_function_run_id, function_param_pos, triggered_on,
                                                      base_path, has_data)
              VALUES ('{physical}', '{p}', '{c}', '{table}', '{name}', '{table_version}', '{self.version}',
                      '{execution}', '{transaction}', '{attempt}', 0, '{day}', '/', true);
            INSERT INTO logical_table_data_versions VALUES ('{logical}', '{p}', '{c}', '{execution}', '{transaction}',
                                                            '{table}', '{run}', 0, false, '{day}', '{ADMIN}', '{g}');
            INSERT INTO logical_table_data_version_pointers VALUES ('{new_id()}', '{p}', '{logical}', 'B',
                                                                    '{physical}', '{day}', '{ADMIN}', 'IM');""")
        name_in_store = f"c/{c}/d/{physical}/t/{table}/{table_version}.t"
        if select is not None:
            body = parquet_bytes(self.folder, select, options)
            (s3_put if self.scheme == "s3" else az_put)(f"{self.prefix}/{name_in_store}", body)
        return name_in_store

    def table_get(self, server, table, route, **query):
        path = f"/projects/~{self.project}/collections/sales/tables/{table}/{route}"
        if query:
            path += "?" + urllib.parse.urlencode(query)
        url = f"http://127.0.0.1:{server.port}/api/v1{path}"
        request = urllib.request.Request(url, headers={"Authorization": f"Bearer {self.token}"})
        try:
            with urllib.request.urlopen(request, timeout=120) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def sample_rows(self, server, table, **query):
        status, headers, body = self.table_get(server, table, "sample", format="csv", **query)
        self.assertEqual((status, headers["Content-Type"]), (200, "text/csv"), (query, body))
        return list(csv.reader(io.StringIO(body.decode())))

    def read_parquet(self, body):
        """The columns (joined by commas) and the row count of a Parquet answer, read by the table engine."""
        path = os.path.join(self.folder, f"answer-{secrets.token_hex(4)}.parquet")
        with open(path, "wb") as f:
            f.write(body)
        engine = Engine()
        try:
            columns = engine.value(f"SELECT string_agg(column_name, ',') FROM (DESCRIBE SELECT * FROM "
                                   f"read_parquet('{path}'))")
            return columns, int(engine.value(f"SELECT count(*) FROM read_parquet('{path}')"))
        finally:
            engine.close()

    def request(self, server, method, path, body=None, headers=None, stream_to=None):
        url = f"http://127.0.0.1:{server.port}/api/v1{path}"
        headers = dict(headers or {}, Authorization=f"Bearer {self.token}")
        request = urllib.request.Request(url, data=body, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=300) as r:
                if stream_to is None:
                    return r.status, r.read()
                size = 0
                while chunk := r.read(MIB):
                    stream_to.update(chunk)
                    size += len(chunk)
                return r.status, size
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def upload(self, server, body):
        return self.request(server, "POST", f"/projects/~{self.project}/collections/sales/function-bundle-upload",
                            body, {"Content-Type": "application/octet-stream"})

    def bundle_rows(self):
        return int(sql(f"SELECT count(*) FROM bundles WHERE collection_id = '{self.collection}'").split()[-1])

    def assert_internal_error(self, got, body, server, words):
        self.assertEqual(got, 500, body)
        self.assertEqual(json.loads(body)["error_description"], "An internal error occurred")
        log = server.log()
        for word in words:
            self.assertIn(word, log)
        # The server goes on serving.
        self.assertIsNone(server.proc.poll())
        self.assertEqual(self.request(server, "GET", "/ping")[0], 200)

    # ---- the road of a bundle -----------------------------------------------------------------------------

    def test_a_bundle_is_stored_registered_read_and_downloaded_byte_equal(self):
        server = self.serve(self.mount(self.prefix))
        payload = os.urandom(3 * MIB + 5)
        got, body = self.upload(server, payload)
        self.assertEqual(got, 201, body)
        bundle = json.loads(body)["data"]["id"]
        # Below the project's base path "/p".
        self.assertEqual(stored_names(self.scheme, self.prefix),
                         [f"p/bundles/c/{self.collection}/f/{bundle}.tar.zst"])

        function = {"name": "load", "description": "", "bundle_id": bundle, "snippet": "def f(): pass",
                    "decorator": "T", "reuse_frozen_tables": False}
        got, body = self.request(server, "POST", f"/projects/~{self.project}/collections/sales/functions",
                                 json.dumps(function).encode(), {"Content-Type": "application/json"})
        self.assertEqual(got, 201, body)
        version = json.loads(body)["data"]["id"]
        got, body = self.request(server, "GET", f"/projects/~{self.project}/collections/sales/functions/load")
        self.assertEqual(got, 200, body)
        self.assertEqual((json.loads(body)["data"]["id"], json.loads(body)["data"]["bundle_id"]), (version, bundle))

        got, body = self.request(server, "GET", f"/function-versions/{version}/bundle")
        self.assertEqual(got, 200, body[:200])
        self.assertEqual(body, payload)

    def test_a_100_mib_bundle_streams_both_ways_in_bounded_memory(self):
        server = self.serve(self.mount(self.prefix))
        # Settled after start-up: the first requests load what every request uses.
        self.assertEqual(self.upload(server, b"warm-up")[0], 201)
        before = peak_rss_mib(server.proc.pid)
        body_file = os.path.join(self.folder, "big.bin")
        digest = hashlib.sha256()
        with open(body_file, "wb") as f:
            for _ in range(100):
                block = os.urandom(MIB)
                digest.update(block)
                f.write(block)
        with open(body_file, "rb") as f:
            got, body = self.request(server, "POST",
                                     f"/projects/~{self.project}/collections/sales/function-bundle-upload", f,
                                     {"Content-Type": "application/octet-stream", "Content-Length": str(100 * MIB)})
        self.assertEqual(got, 201, body)
        bundle = json.loads(body)["data"]["id"]
        self.assertEqual(sql(f"SELECT hash FROM bundles WHERE id = '{bundle}'").split()[-1], digest.hexdigest())
        after_upload = peak_rss_mib(server.proc.pid)

        function = {"name": "big", "description": "", "bundle_id": bundle, "snippet": "def f(): pass",
                    "decorator": "T", "reuse_frozen_tables": False}
        got, body = self.request(server, "POST", f"/projects/~{self.project}/collections/sales/functions",
                                 json.dumps(function).encode(), {"Content-Type": "application/json"})
        self.assertEqual(got, 201, body)
        version = json.loads(body)["data"]["id"]
        downloaded = hashlib.sha256()
        got, size = self.request(server, "GET", f"/function-versions/{version}/bundle", stream_to=downloaded)
        self.assertEqual((got, size), (200, 100 * MIB))
        self.assertEqual(downloaded.hexdigest(), digest.hexdigest())
        after_download = peak_rss_mib(server.proc.pid)
        print(f"\n{self.scheme}: peak RSS {before:.0f} MiB before, {after_upload:.0f} MiB after the 100 MiB upload, "
              f"{after_download:.0f} MiB after its download")
        # Parts of 8 MiB on their way to the store, chunks on their way back: far below the object's size.
        # AddressSanitizer keeps freed memory in quarantine, so under it only the transfer is checked.
        if "ASAN_OPTIONS" not in os.environ:
            self.assertLess(after_download - before, 48)

    # ---- tables ---------------------------------------------------------------------------------------------

    def test_schema_and_samples_of_tables_in_the_store_read_as_a_local_tables_do(self):
        own = self.table("t1", "SELECT range::INTEGER AS x, 'r' || range AS label, range * 10 AS \"$qx.id\" "
                               "FROM range(20)")
        other = self.table("hidden", "SELECT 'not yours' AS secret")
        # Many row groups, which the engine reads on several threads: the rows still come as they are stored.
        self.table("big", "SELECT range::INTEGER AS x, 'r' || range AS label FROM range(200000)",
                   ", ROW_GROUP_SIZE 2048")
        server, temporary = self.serve_with_temporary_folder(self.mount(self.prefix))

        status, _, body = self.table_get(server, "t1", "schema")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["data"], {"fields": [{"name": "x", "type": "INTEGER"},
                                                               {"name": "label", "type": "VARCHAR"}]})
        status, _, body = self.table_get(server, "big", "schema")
        self.assertEqual([f["name"] for f in json.loads(body)["data"]["fields"]], ["x", "label"])

        # The three formats, each with its content type; the system column never shows.
        status, headers, body = self.table_get(server, "t1", "sample")
        self.assertEqual((status, headers["Content-Type"]), (200, "application/vnd.apache.parquet"), body[:200])
        self.assertEqual(self.read_parquet(body), ("x,label", 20))
        self.assertEqual(self.read_parquet(self.table_get(server, "t1", "sample", len=0)[2]), ("x,label", 0))
        self.assertEqual(self.sample_rows(server, "t1", offset=3, len=2), [["x", "label"], ["3", "r3"], ["4", "r4"]])
        self.assertEqual(self.sample_rows(server, "t1", offset=50), [["x", "label"]])
        status, headers, body = self.table_get(server, "t1", "sample", format="json", len=2)
        self.assertEqual((status, headers["Content-Type"]), (200, "application/x-ndjson"), body)
        self.assertEqual(body, b'{"x":0,"label":"r0"}\n{"x":1,"label":"r1"}\n')
        # A query after the offset; len bounds its answer.
        self.assertEqual(self.sample_rows(server, "t1", offset=10, len=3,
                                          sql="SELECT x * 2 AS twice FROM t1 WHERE x % 2 = 1"),
                         [["twice"], ["22"], ["26"], ["30"]])
        self.assertEqual(self.sample_rows(server, "big", offset=150000, len=3),
                         [["x", "label"], ["150000", "r150000"], ["150001", "r150001"], ["150002", "r150002"]])
        self.assertEqual(self.sample_rows(server, "big", offset=199998, len=5, sql="SELECT x FROM big"),
                         [["x"], ["199998"], ["199999"]])
        self.assertEqual(self.sample_rows(server, "big", len=1000, sql="SELECT x FROM big WHERE x % 50000 = 7"),
                         [["x"], ["7"], ["50007"], ["100007"], ["150007"]])
        self.assertEqual(self.sample_rows(server, "big", sql="SELECT count(*) AS n, sum(x) AS total FROM big"),
                         [["n", "total"], ["200000", str(sum(range(200000)))]])

        # The query reaches nothing but its table: not another object of the store, not the object behind the
        # table, not a local file.
        bucket = INFO["bucket"]
        uris = [f"s3://{bucket}/{self.prefix}/{other}", f"az://{bucket}/{self.prefix}/{other}",
                f"http://127.0.0.1:{INFO['s3_port']}/{bucket}/{self.prefix}/{other}",
                f"s3://{bucket}/{self.prefix}/{own}"]
        hostile = [f"SELECT * FROM read_parquet('{uri}')" for uri in uris]
        hostile += [f"SELECT * FROM '{uris[0]}'", "SELECT * FROM read_csv('/etc/passwd')",
                    "SELECT * FROM glob('/tmp/*')", f"SELECT * FROM glob('{temporary}/*/*')",
                    "SELECT \"$qx.id\" FROM t1", "SELECT * FROM hidden", "INSTALL httpfs", "LOAD httpfs",
                    "CREATE SECRET s (TYPE s3)"]
        for query in hostile:
            status, _, body = self.table_get(server, "t1", "sample", format="csv", sql=query)
            self.assertEqual(status, 400, (query, body))
            error = json.loads(body)
            self.assertEqual(error["code"], "SampleError::0000", (query, error))
            self.assertTrue(error["error_description"].startswith("SQL Error: "), error)
            self.assertNotIn("not yours", error["error_description"])
        # Whatever was fetched for the reads is gone with their answers.
        self.assertEqual(os.listdir(temporary), [])

    def test_a_missing_object_and_a_wrong_key_are_internal_errors_with_the_reason_in_the_log(self):
        self.table("t1", "SELECT 1 AS x")
        lost = self.table("lost")  # rows, but no object in the store
        wrong = {"account_key": base64.b64encode(os.urandom(64)).decode()} if self.scheme == "az" else \
            {"key_id": "AKIDNOTKNOWN"}
        refused = ["403", "AuthorizationFailure" if self.scheme == "az" else "InvalidAccessKeyId"]
        for name, mount, table, words in (("missing object", self.mount(self.prefix), "lost",
                                           [f"Not found /c/{self.collection}/d/", lost.split("/")[-1]]),
                                          ("wrong key", self.mount(self.prefix, **wrong), "t1", refused)):
            with self.subTest(name):
                server = self.serve(mount)
                for route, query, code in (("schema", {}, "StorageServiceError::5001"),
                                           ("sample", {}, "SampleError::5000"),
                                           ("sample", {"format": "csv", "sql": "SELECT 1 AS one"},
                                            "SampleError::5000")):
                    status, _, body = self.table_get(server, table, route, **query)
                    self.assertEqual((status, json.loads(body)["code"]), (500, code), (route, query, body))
                    self.assert_internal_error(status, body, server, words)
                server.stop()
                for secret in wrong.values():
                    self.assertNotIn(secret, server.log())

    # ---- failures -------------------------------------------------------------------------------------------

    def test_a_wrong_key_a_missing_bucket_and_a_dead_endpoint_are_internal_errors(self):
        wrong = {"account_key": base64.b64encode(os.urandom(64)).decode()} if self.scheme == "az" else \
            {"key_id": "AKIDNOTKNOWN"}
        cases = [
            ("wrong key", self.mount(self.prefix, **wrong),
             ["403", "AuthorizationFailure" if self.scheme == "az" else "InvalidAccessKeyId"]),
            ("missing bucket", self.mount(self.prefix, bucket="qx-none"),
             ["404", "ContainerNotFound" if self.scheme == "az" else "NoSuchBucket"]),
            ("dead endpoint", self.mount(self.prefix, endpoint=f"http://127.0.0.1:{held_port(self)}"),
             ["Connection refused", "(after 4 tries)"]),
        ]
        for name, mount, words in cases:
            with self.subTest(name):
                server = self.serve(mount)
                got, body = self.upload(server, os.urandom(MIB))
                self.assert_internal_error(got, body, server, ["Could not write /p/bundles/c/", *words])
                self.assertEqual(self.bundle_rows(), 0)
                self.assertEqual(stored_names(self.scheme, self.prefix), [])
                server.stop()

        # A stored bundle that the store will not hand out: the download is an internal error too.
        good = self.serve(self.mount(self.prefix))
        got, body = self.upload(good, b"bundle")
        self.assertEqual(got, 201, body)
        bundle = json.loads(body)["data"]["id"]
        function = {"name": "load", "description": "", "bundle_id": bundle, "snippet": "s", "decorator": "T",
                    "reuse_frozen_tables": False}
        got, body = self.request(good, "POST", f"/projects/~{self.project}/collections/sales/functions",
                                 json.dumps(function).encode(), {"Content-Type": "application/json"})
        self.assertEqual(got, 201, body)
        version = json.loads(body)["data"]["id"]
        good.stop()
        server = self.serve(self.mount(self.prefix, **wrong))
        got, body = self.request(server, "GET", f"/function-versions/{version}/bundle")
        self.assert_internal_error(got, body, server, [f"Could not read /p/bundles/c/{self.collection}/f/{bundle}"])

    def test_start_up_refuses_a_store_it_cannot_build(self):
        # A misspelt option, and credentials in the URI: both stop the start-up, without the secret in the log.
        unknown = self.mount(self.prefix, password="hunter2")
        in_uri = self.mount(self.prefix)
        in_uri["uri"] = in_uri["uri"].replace("://", "://user:hunter2@")
        for mount in (unknown, in_uri):
            with self.subTest(uri=mount["uri"].replace("hunter2", "****")):
                server = self.start(self.config(jwt={"secret": self.secret}, storage={"mounts": [mount]}))
                self.assertEqual(server.wait_exit(), server_test.STARTUP_FAILED)
                log = server.log()
                self.assertIn("Error creating storage: CouldNotCreateObjectStore(", log)
                self.assertNotIn("hunter2", log)

    def test_credentials_never_show_in_the_log_or_the_printed_configuration(self):
        secret = INFO["az_key"] if self.scheme == "az" else INFO["s3_secret"]
        mount = self.mount(self.prefix)
        config = self.config(jwt={"secret": self.secret}, storage={"mounts": [mount]})
        # The configuration in the working folder, printed as the server would run with it.
        with open(os.path.join(self.folder, "config.yaml"), "w") as f:
            json.dump(config, f)
        printed = subprocess.run([server_test.SERVER, "--config", "current"], cwd=self.folder,
                                 env={"PATH": "/usr/bin:/bin", "HOME": self.folder}, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertIn(mount["uri"], printed.stdout)
        self.assertNotIn(secret, printed.stdout + printed.stderr)

        server = self.serve(mount)
        self.assertEqual(self.upload(server, b"x")[0], 201)
        server.stop()
        self.assertNotIn(secret, server.log())


class S3Storage(ObjectStoreServer):
    scheme = "s3"


class AzureStorage(ObjectStoreServer):
    scheme = "az"


del ObjectStoreServer
