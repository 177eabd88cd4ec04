"""The real qx-server on storage mounts in object stores: an S3 bucket (s3rver) and an Azure Blob Storage
container (azurite), both started by the objstores fixture on loopback. A bundle is uploaded, a function
registered with it and read, and the bundle downloaded byte-equal; a 100 MiB bundle goes both ways while the
server's memory stays far below its size; a wrong key, a missing bucket and a dead endpoint are internal errors
with a clear line in the log, and leave neither a half-written object nor a catalog row."""
import base64
import email.utils
import hashlib
import hmac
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
from server_test import Catalog, ServerCase, held_port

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

    def serve(self, mount):
        config = self.config(jwt={"secret": self.secret}, storage={"mounts": [mount]})
        return self.started(config)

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
