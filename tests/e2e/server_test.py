"""The real qx-server against a catalog provisioned by qx_dbmanager on the test PostgreSQL: it starts,
answers over HTTP/1.1, HTTP/2 and TLS, refuses to start on a broken set-up and stops cleanly."""
import http.client
import errno
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from ports import held_port  # noqa: F401  (the servers' tests share it from here)

SERVER = os.environ["QX_SERVER_BIN"]
DBMANAGER = os.environ["QX_DBMANAGER_BIN"]
PG_INFO = os.environ["QX_TEST_PG_INFO"]

STARTUP_FAILED = 201


def read_pg_info():
    with open(PG_INFO) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def listening_ports(log, server_name):
    """The ports of the listeners of one of the server's servers ("ApiServer", "InternalServer"), from the
    lines they log once they listen, in the order logged."""
    return [int(p) for p in re.findall(rf"server{{name=qx_apiserver::apiserver::(?:internal::)?{server_name}}}: "
                                       r"\S+: Server listening on TcpListener \{ addr: [^ ]*:(\d+),", log)]


class Catalog:
    """A fresh catalog and agent store, each in a schema of its own, provisioned once for the whole module, on
    the test cluster or on the cluster whose connection details `pg` gives."""

    def __init__(self, pg=None):
        self.pg = pg or read_pg_info()
        suffix = f"{os.getpid()}_{secrets.token_hex(3)}"
        self.schema = f"e2e_{suffix}"
        self.app_role = f"e2e_app_{suffix}"
        self.agent_schema = f"e2e_ai_{suffix}"
        self.agent_app_role = f"e2e_aiapp_{suffix}"
        self.owner_password = secrets.token_hex(12)
        self.admin_password = secrets.token_hex(12)
        env = dict(os.environ, QX_DB_OWNER_PASSWORD=self.owner_password, QX_ADMIN_PASSWORD=self.admin_password)
        for name in ("PGPASSWORD", "PGUSER", "PGDATABASE", "QX_DATABASE_DIR", "QX_URI_REPOSITORY"):
            env.pop(name, None)
        r = subprocess.run([DBMANAGER, "db", "create", "--host", self.pg["host"], "--port", self.pg["port"],
                            "--dbname", self.pg["database"], "--schema", self.schema, "--app-role", self.app_role,
                            "--server-user", self.pg["superuser"]],
                           env=env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"qx_dbmanager db create failed: {r.stdout}{r.stderr}")
        # The agent store, seeded from empty baseline files.
        with tempfile.TemporaryDirectory(prefix="qx-e2e-baseline-") as baseline:
            for name in ("baseline.jsonl", "baseline_embeddings.jsonl"):
                open(os.path.join(baseline, name), "w").close()
            env.update(QX_AIAGENT_BASELINE_FILE=os.path.join(baseline, "baseline.jsonl"),
                       QX_AIAGENT_BASELINE_EMBEDDINGS_FILE=os.path.join(baseline, "baseline_embeddings.jsonl"))
            r = subprocess.run([DBMANAGER, "aiagent", "create", "--host", self.pg["host"], "--port", self.pg["port"],
                                "--dbname", self.pg["database"], "--schema", self.agent_schema,
                                "--app-role", self.agent_app_role, "--server-user", self.pg["superuser"]],
                               env=env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"qx_dbmanager aiagent create failed: {r.stdout}{r.stderr}")

    def entry(self, **overrides):
        """The catalog's database entry."""
        return self._entry(self.schema, self.app_role, overrides)

    def agent_entry(self, **overrides):
        """The agent store's database entry."""
        return self._entry(self.agent_schema, self.agent_app_role, overrides)

    def database(self, **entries):
        """The database section: both entries, with those given in place of the module's."""
        return {"apiserver": entries.get("apiserver", self.entry()),
                "aiagent": entries.get("aiagent", self.agent_entry())}

    def _entry(self, schema, app_role, overrides):
        postgres = {"host": self.pg["host"], "port": int(self.pg["port"]), "database": self.pg["database"],
                    "username": schema, "password": self.owner_password}
        postgres.update(overrides.pop("postgres", {}))
        entry = {"postgres": postgres, "schema": schema, "app_role": app_role,
                 "pool": {"min_connections": 1, "max_connections": 4, "acquire_timeout": 5}}
        entry.update(overrides)
        return entry


CATALOG = None


def setUpModule():
    global CATALOG
    CATALOG = Catalog()


class Server:
    """One qx-server process in a folder of its own, its log in a file. It listens on port 0 unless the
    arguments give an address; `port` (the first public listener) and `internal_port` (the address workers
    call back on) are read from its log once it is ready."""

    def __init__(self, folder, config, args=(), env=None):
        self.folder = folder
        self.port = self.internal_port = None
        with open(os.path.join(folder, "config.yaml"), "w") as f:
            json.dump(config, f)  # JSON is YAML
        self.log_path = os.path.join(folder, "server.log")
        self.log_file = open(self.log_path, "w")
        if env is None:
            env = {"PATH": "/usr/bin:/bin", "HOME": folder}
        # A sanitizer build (bench/sanitize.sh) says where its reports go, and where the table engine is,
        # whatever else the server's environment holds.
        env = {**{k: v for k, v in os.environ.items()
                  if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LD_LIBRARY_PATH")}, **env}
        # How many listeners each server has once it is up.
        self.listeners = {"ApiServer": max(1, args.count("--address")),
                          "InternalServer": max(1, args.count("--internal-address"))}
        if "--internal-address" not in args:
            args = ("--internal-address", "127.0.0.1:0", *args)
        if "--address" not in args:
            args = ("--address", "127.0.0.1:0", *args)
        self.proc = subprocess.Popen([SERVER, *args], cwd=folder, env=env, stdout=self.log_file,
                                     stderr=subprocess.STDOUT)

    def log(self):
        # The command line is logged as given, which may hold bytes that are no text.
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.log_file.close()

    def wait_ready(self, timeout=60):
        """Waits until the public and internal servers listen; their ports from the log."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}:\n{self.log()}")
            log = self.log()
            m = re.search(r"Workers will call back on 127\.0\.0\.\d+:(\d+)", log)
            public = listening_ports(log, "ApiServer")
            if m and len(public) >= self.listeners["ApiServer"] and \
                    len(listening_ports(log, "InternalServer")) >= self.listeners["InternalServer"]:
                self.port = public[0]
                self.internal_port = int(m.group(1))
                return
            time.sleep(0.05)
        raise AssertionError(f"server did not start:\n{self.log()}")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.log_file.closed:
            self.log_file.close()


def curl(*args):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", "10", *args], capture_output=True, text=True, timeout=30)
    return r


class ServerCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qx-e2e-")
        # QX_KEEP_TEST_FOLDER=1 keeps each test's folder (the server's log, the workspace, the storage) to look at.
        if not os.environ.get("QX_KEEP_TEST_FOLDER"):
            self.addCleanup(shutil.rmtree, self.folder, True)
        self.storage = os.path.join(self.folder, "storage")
        os.makedirs(self.storage)

    def config(self, **overrides):
        config = {"jwt": {"secret": secrets.token_hex(16)}, "storage": {"url": f"file://{self.storage}/"},
                  "database": CATALOG.database()}
        config.update(overrides)
        return config

    def start(self, config=None, args=(), env=None):
        server = Server(self.folder, config or self.config(), args, env)
        self.addCleanup(server.kill)
        return server

    def started(self, config=None, args=(), env=None):
        # Subclasses that start their own way take no environment.
        server = self.start(config, args, env) if env else self.start(config, args)
        server.wait_ready()
        return server


class Serving(ServerCase):
    def test_ping_over_http1_and_http2_and_the_not_found_answers(self):
        server = self.started()
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        # Several requests on one keep-alive connection.
        for _ in range(3):
            conn.request("GET", "/api/v1/ping")
            r = conn.getresponse()
            self.assertEqual((r.status, r.read()), (200, b""))
        cases = [
            ("/api/v1/nothing-here", "API endpoint not found"),
            ("/api/nothing", "API endpoint not found"),
            ("/api", "API endpoint not found"),
        ]
        for path, description in cases:
            conn.request("GET", path)
            r = conn.getresponse()
            body = json.loads(r.read())
            self.assertEqual(r.status, 404, path)
            self.assertEqual(body["error"], "not_found", path)
            self.assertEqual(body["error_description"], description, path)
            self.assertEqual(list(body), ["code", "error", "error_description"], path)
            self.assertEqual(body["code"], "qx_apiserver::apiserver::v1::80", path)
        # A path parameter that is not UTF-8 once decoded is read behind the bearer layer, like any other.
        conn.request("GET", "/api/v1/projects/%FF/collections/c")
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 401)
        conn.close()

        # HTTP/2 with prior knowledge, on the same port.
        r = curl("--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                 f"http://127.0.0.1:{server.port}/api/v1/ping")
        self.assertEqual(r.stdout, "200 2", r.stderr)
        r = curl("--http2-prior-knowledge", "-w", " %{http_code}", f"http://127.0.0.1:{server.port}/api/v1/nope")
        self.assertTrue(r.stdout.endswith(" 404"), r.stdout)
        self.assertIn('"error_description":"API endpoint not found"', r.stdout)

        # The internal server answers its own not-found text, without a token.
        internal = http.client.HTTPConnection("127.0.0.1", server.internal_port, timeout=10)
        internal.request("GET", "/api/v1/no-such-path")
        r = internal.getresponse()
        body = json.loads(r.read())
        self.assertEqual(r.status, 404)
        self.assertEqual(body["error_description"], "Internal API endpoint not found")
        internal.close()

        self.assertEqual(server.stop(), 0)
        log = server.log()
        self.assertIn("Running apiserver with command: \n", log)
        order = [log.index(line) for line in ("Database is up to date, starting apiserver", "Orchestrator: ",
                                              "Workers will call back on 127.0.0.1:", "Server runner finished successfully")]
        self.assertEqual(order, sorted(order), log)
        # The text stands whole, once for the internal server's one listener; its address beside it.
        self.assertIn("A ssl folder was not provided. Protocol tls will not be available. "
                      f"address=127.0.0.1:{server.internal_port}\n", log)
        self.assertEqual(log.count("A ssl folder was not provided."), 1, log)
        self.assertIn("The ssl folder does no exist: ''. Protocol tls will not be available.", log)

    def test_router_wide_layers_of_the_public_and_internal_servers(self):
        server = self.started()
        for port, compressed in ((server.port, True), (server.internal_port, False)):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            # A preflight request is answered by the CORS layer, without an allowed origin.
            conn.request("OPTIONS", "/api/v1/ping", headers={"Origin": "http://elsewhere.example",
                                                             "Access-Control-Request-Method": "GET"})
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 200, port)
            self.assertIsNone(r.getheader("access-control-allow-origin"), port)
            methods = r.getheader("access-control-allow-methods", "")
            self.assertEqual([m.strip() for m in methods.split(",")], ["GET", "POST", "PUT", "DELETE"], port)
            # Only the public server compresses; the not-found answer is long enough to be compressed.
            conn.request("GET", "/api/v1/nothing-here", headers={"Accept-Encoding": "gzip"})
            r = conn.getresponse()
            r.read()
            self.assertEqual(r.status, 404, port)
            self.assertEqual(r.getheader("content-encoding"), "gzip" if compressed else None, port)
            conn.close()
        self.assertEqual(server.stop(), 0)

    def test_every_internal_address_is_served_and_workers_call_back_on_the_first(self):
        first, second = held_port(self), held_port(self)
        server = self.started(args=("--internal-address", f"127.0.0.1:{first}", "--internal-address", f"127.0.0.1:{second}"))
        self.assertEqual(server.internal_port, first)
        for port in (first, second):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/api/v1/nothing")
            r = conn.getresponse()
            self.assertIn(b"Internal API endpoint not found", r.read())
            conn.close()
        self.assertEqual(server.stop(), 0)

    def test_the_printed_configuration_masks_every_database_option(self):
        hidden = "do-not-print-" + secrets.token_hex(8)
        entry = CATALOG.entry()
        entry["postgres"]["options"] = {"search_path": hidden, "application_name": hidden + "-2"}
        server_entry = {"postgres": {"host": "db", "options": {"statement_timeout": hidden + "-3"}}}
        config = self.config(database={**CATALOG.database(), "apiserver": entry}, database_server=server_entry)
        with open(os.path.join(self.folder, "config.yaml"), "w") as f:
            json.dump(config, f)
        printed = subprocess.run([SERVER, "--config", "current"], cwd=self.folder,
                                 env={"PATH": "/usr/bin:/bin", "HOME": self.folder}, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertNotIn(hidden, printed.stdout + printed.stderr)
        # The keys stay, the values are masked.
        for key in ("search_path", "application_name", "statement_timeout"):
            self.assertIn(f"{key}: \"***\"\n", printed.stdout)

    def test_secrets_of_the_command_line_are_masked_in_the_log(self):
        secret = "do-not-log-" + secrets.token_hex(8)
        server = self.started(args=("--jwt-secret", secret))
        self.assertEqual(server.stop(), 0)
        self.assertNotIn(secret, server.log())

    def test_tls_with_a_generated_certificate_speaks_h2_and_http1(self):
        ssl_folder = os.path.join(self.folder, "ssl")
        os.makedirs(ssl_folder)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                        "-keyout", os.path.join(ssl_folder, "key.pem"), "-out", os.path.join(ssl_folder, "cert.pem")],
                       check=True, capture_output=True)
        server = self.started(args=("--ssl-folder", ssl_folder))
        url = f"https://127.0.0.1:{server.port}/api/v1/ping"
        r = curl("-k", "--http2", "-o", "/dev/null", "-w", "%{http_code} %{http_version}", url)
        self.assertEqual(r.stdout, "200 2", r.stderr)  # agreed through ALPN
        r = curl("-k", "--http1.1", "-o", "/dev/null", "-w", "%{http_code} %{http_version}", url)
        self.assertEqual(r.stdout, "200 1.1", r.stderr)

        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
            with context.wrap_socket(raw) as tls:
                self.assertEqual(tls.selected_alpn_protocol(), "h2")

        # Plain HTTP is not served on a TLS port.
        r = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{server.port}/api/v1/ping")
        self.assertNotEqual(r.stdout, "200")
        self.assertEqual(server.stop(signal.SIGINT), 0)
        log = server.log()
        self.assertRegex(log, rf"Server listening on TcpListener {{ addr: 127\.0\.0\.1:{server.port}, "
                              rf"socket: \d+ }} with TLS")
        # Only the internal server, which never speaks TLS, says so, its own address beside the text.
        without = [line for line in log.splitlines() if "Protocol tls will not be available" in line]
        self.assertEqual(len(without), 1, log)
        self.assertTrue(without[0].endswith("A ssl folder was not provided. Protocol tls will not be available. "
                                            f"address=127.0.0.1:{server.internal_port}"), without[0])

    def test_stop_signals_end_the_process_with_status_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                server = self.started()
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
                conn.request("GET", "/api/v1/ping")
                self.assertEqual(conn.getresponse().status, 200)
                self.assertEqual(server.stop(sig), 0)
                conn.close()
                log = server.log()
                self.assertIn("process.signal.received: initiating graceful stop", log)
                self.assertIn("Server runner finished successfully", log)
                self.assertNotIn("Server runner finished with errors", log)


class StartupFailures(ServerCase):
    def fails_with(self, config, text, args=()):
        server = self.start(config, args)
        status = server.wait_exit()
        log = server.log()
        self.assertEqual(status, STARTUP_FAILED, log)
        self.assertIn(text, log)
        self.assertNotIn("Server listening on", log)
        self.assertNotIn("Server runner finished", log)
        return log

    def test_broken_database_settings_stop_the_start_up(self):
        # A socket folder where no database listens.
        unreachable = CATALOG.entry(postgres={"host": self.folder})
        log = self.fails_with(self.config(database=CATALOG.database(apiserver=unreachable)),
                              "Error connecting to database: ")
        self.assertIn("FailedToConnectToDatabase", log)

        no_schema = CATALOG.entry(schema="e2e_never_created")
        log = self.fails_with(self.config(database=CATALOG.database(apiserver=no_schema)),
                              "Error checking if database is up to date: ")
        self.assertIn("DatabaseSchemaDoesNotExist", log)
        self.assertNotIn("Database is up to date", log)

        extra = dict(CATALOG.database(), zzz=CATALOG.entry())
        log = self.fails_with(self.config(database=extra), "Invalid database configuration: ")
        self.assertIn('Invalid database configuration: UnknownSchemaEntry(\n    "zzz",\n)', log)

        log = self.fails_with(self.config(database={}), "Invalid database configuration: ")
        self.assertIn('Invalid database configuration: MissingComponentEntry(\n    "apiserver",\n)', log)

        # The agent store is a database of the server as much as the catalog is.
        log = self.fails_with(self.config(database={"apiserver": CATALOG.entry()}), "Invalid database configuration: ")
        self.assertIn('Invalid database configuration: MissingComponentEntry(\n    "aiagent",\n)', log)
        no_store = CATALOG.database(aiagent=CATALOG.agent_entry(schema="e2e_never_created"))
        log = self.fails_with(self.config(database=no_store), "Error checking if database is up to date: ")
        self.assertNotIn("Database is up to date", log)

    def test_configuration_errors_stop_before_the_database(self):
        both = {"url": f"file://{self.storage}/",
                "mounts": [{"id": "root", "path": "/", "uri": f"file://{self.storage}/"}]}
        log = self.fails_with(self.config(storage=both), "Error resolving API Server configuration: ")
        self.assertIn('Error resolving API Server configuration: QxError {\n    domain: "ConfigError",\n'
                      '    code: "ConfigError::0005",\n', log)
        self.assertNotIn("db.pool.connect", log)

        # The refused URL says why, in the storage error it carries.
        log = self.fails_with(self.config(storage={"url": "nothing"}), "Error resolving API Server configuration: ")
        self.assertIn('    qx_error: InvalidMountDefinition(\n        ConfigurationError(\n'
                      '            "Invalid URI nothing/ : ', log)
        self.assertNotIn("db.pool.connect", log)

    def test_a_fatal_error_after_logging_is_set_up_is_one_log_event(self):
        missing = os.path.join(self.folder, "missing.yaml")
        server = self.start(None, args=("--config-file", missing))
        status = server.wait_exit()
        log = server.log()
        self.assertNotIn(status, (0, STARTUP_FAILED), log)
        self.assertIn(f"Failed to read config file '{missing}'", log)
        self.assertIn('A panic occurred panic.payload="Exiting due to configuration read failure." panic.location=', log)
        self.assertIn("panic.note=", log)

    def test_unusable_tls_material_stops_the_start_up(self):
        ssl_folder = os.path.join(self.folder, "ssl")
        os.makedirs(ssl_folder)
        with open(os.path.join(ssl_folder, "cert.pem"), "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n")
        log = self.fails_with(None, "Error creating API Server: ", args=("--ssl-folder", ssl_folder))
        self.assertIn("key.pem", log)

    def test_an_address_in_use_stops_the_start_up(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            for option, server in (("--internal-address", "Internal Server"), ("--address", "API Server")):
                log = self.fails_with(None, f"Error creating {server}: ", args=(option, f"127.0.0.1:{port}"))
                # One field a line, each once, every bracket closed.
                self.assertIn(f"Error creating {server}: Bind(\n    127.0.0.1:{port},\n    Os {{\n"
                              f"        code: {errno.EADDRINUSE},\n        kind: \"system\",\n"
                              f"        message: \"Address already in use\",\n    }},\n)\n", log)

    def test_the_same_address_twice_stops_the_start_up(self):
        port = held_port(self)
        log = self.fails_with(None, "Error creating Internal Server: Bind(",
                              args=("--internal-address", f"127.0.0.1:{port}", "--internal-address", f"127.0.0.1:{port}"))
        self.assertIn(f"127.0.0.1:{port}", log)


if __name__ == "__main__":
    unittest.main()
