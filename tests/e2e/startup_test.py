"""The start-up of the real qx-server against a catalog of its own: dated identifiers continue after a
restart, the authorization bootstrap stores the agent's identity and session, each security mode judges
the stored roles, explicit configuration files are resolved in a container, a broken server catalog
names what it could not read, TLS offers only forward-secret AEAD suites, and the catalog is reached over TLS
with a certificate authority and a client certificate given inline."""
import datetime
import importlib.machinery
import json
import os
import pty
import random
import secrets
import shutil
import subprocess
import tempfile
import tty
import unittest

import server_test
from handlers_test import ADMIN, access_token, new_id, sql
from server_test import SERVER, STARTUP_FAILED, Catalog, ServerCase

SYS_ADMIN = "00000000000000000000000008"
ALL_ENTITIES = "00000000000000000000000204"
DEFAULT_AGENT_TOKEN = "000000000000000000000a3000"


def setUpModule():
    server_test.CATALOG = Catalog()


def rows(statement):
    """The statement's rows, after the line of the helper's own set_config."""
    return [line.split("|") for line in sql(statement).splitlines()[1:] if line]


class Startup(ServerCase):
    def wait_exit_failed(self, server):
        status = server.wait_exit()
        log = server.log()
        self.assertEqual(status, STARTUP_FAILED, log)
        self.assertNotIn("Server listening on", log)
        return log

    def test_bootstrap_and_security_modes(self):
        token = new_id()
        # First start, in the default mode ("simple") with a configured agent token id: the rows are
        # written and the fresh catalog is representable.
        server = self.started(self.config(aiagent_access_token_id=token))
        self.assertEqual(server.stop(), 0)
        log = server.log()
        self.assertIn(f"qz_authz.token: seeded aiagent session for provisioned bearer access_token_id={token}", log)
        self.assertIn("Security mode 'simple': RBAC configuration is representable", log)
        self.assertNotIn("Error enabling authz extensions", log)
        self.assertEqual(rows(f"SELECT entity_id, fixed FROM permissions WHERE role_id = '{SYS_ADMIN}' "
                              "AND entity_type = 'ai' AND permission_type = 'manage_ai'"), [[ALL_ENTITIES, "t"]])
        self.assertEqual(rows("SELECT name, kind, fixed FROM roles WHERE name = 'ai_agent'"),
                         [["ai_agent", "default", "t"]])
        self.assertEqual(rows("SELECT name, system, enabled FROM users WHERE name = 'aiagent'"),
                         [["aiagent", "t", "t"]])
        self.assertEqual(rows("SELECT u.name, s.status, extract(year FROM s.expires_on AT TIME ZONE 'UTC') "
                              f"FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.access_token_id = '{token}'"),
                         [["aiagent", "a", "2100"]])
        granted = rows("SELECT p.entity_type, p.permission_type FROM permissions p JOIN roles r ON r.id = p.role_id "
                       "WHERE r.name = 'ai_agent' ORDER BY 1")
        self.assertEqual(granted, [["ai", "manage_ai"], ["project", "manage_project"], ["system", "create_projects"]])

        # The agent's session is a valid bearer token for the agent user.
        secret = secrets.token_hex(16)
        server = self.started(self.config(jwt={"secret": secret}, aiagent_access_token_id=token))
        got = server_test.curl("-H", f"Authorization: Bearer {access_token(secret, token)}",
                               f"http://127.0.0.1:{server.port}/api/v1/auth/info")
        self.assertEqual(json.loads(got.stdout)["data"]["name"], "aiagent", got.stdout)
        self.assertEqual(server.stop(), 0)
        # The second start writes nothing.
        self.assertNotIn("seeded aiagent session", server.log())
        self.assertEqual(rows(f"SELECT count(*) FROM permissions WHERE role_id = '{SYS_ADMIN}' "
                              "AND entity_type = 'ai'"), [["1"]])

        # Custom roles: "rbac" serves, "simple" refuses with the list (roles by descending id) and the
        # stage's error.
        custom, later = sorted([new_id(), new_id()])
        for role, name in ((custom, "auditors"), (later, "reviewers")):
            sql(f"INSERT INTO roles (id, name, description, created_on, created_by_id, modified_on, modified_by_id, "
                f"kind, project_id, fixed) VALUES ('{role}', '{name}', '', now(), '{ADMIN}', now(), '{ADMIN}', "
                "'custom', NULL, false)")
        server = self.started(self.config(security_mode="rbac"))
        self.assertEqual(server.stop(), 0)
        self.assertIn("Security mode 'rbac': RBAC management endpoints enabled", server.log())
        # Without the setting, the built-in token id has its session (seeded by whichever start of this
        # module's catalog came first without it).
        self.assertEqual(rows("SELECT u.name, s.status FROM sessions s JOIN users u ON u.id = s.user_id "
                              f"WHERE s.access_token_id = '{DEFAULT_AGENT_TOKEN}'"), [["aiagent", "a"]])

        for how in ({"config": self.config(), "args": ()},
                    {"config": self.config(security_mode="rbac"), "args": ("--security-mode", "simple")}):
            server = self.start(how["config"], how["args"])
            log = self.wait_exit_failed(server)
            self.assertIn("Cannot start in 'simple' security mode; RBAC configuration is not representable:\n"
                          "  - role 'reviewers' is a custom role (kind=custom); Simple Security Mode has no concept "
                          "of custom roles\n"
                          "  - role 'auditors' is a custom role (kind=custom); Simple Security Mode has no concept "
                          "of custom roles\n", log)
            self.assertIn('Error enabling authz extensions: QxError {\n'
                          '    domain: "AuthzBootstrapError",\n'
                          '    code: "AuthzBootstrapError::5002",\n', log)
            self.assertIn("NotRepresentable {\n        count: 2,\n", log)
            self.assertLess(log.index("Cannot start in 'simple' security mode;"),
                            log.index("Error enabling authz extensions: "))
        sql(f"DELETE FROM roles WHERE id IN ('{custom}', '{later}')")

        # An agent token id that is no id stops the start-up in the same stage.
        server = self.start(self.config(aiagent_access_token_id="not-an-id"))
        log = self.wait_exit_failed(server)
        self.assertIn("Error enabling authz extensions: QxError {\n", log)


class CommandLine(ServerCase):
    def test_numbers_are_decimal_and_a_huge_time_out_saturates(self):
        for text in ("0x10", " 5", "99999999999999999999", "1e3"):
            server = self.start(None, args=("--request-timeout", text))
            status = server.wait_exit()
            self.assertEqual(status, 2, f"{text!r}: {server.log()}")
            self.assertIn("Usage: qx-process [OPTIONS]", server.log())
        server = self.started(None, args=("--request-timeout", "10000000000"))
        got = server_test.curl("-w", "\n%{http_code}", f"http://127.0.0.1:{server.port}/api/v1/ping")
        self.assertTrue(got.stdout.endswith("\n200"), got.stdout)
        self.assertEqual(server.stop(), 0)


class Identifiers(ServerCase):
    """Function versions get dated ids; after a restart they continue the stored sequence."""

    def setUp(self):
        super().setUp()
        self.secret = secrets.token_hex(16)
        token_id = new_id()
        self.project, self.group, self.collection = new_id(), new_id(), new_id()
        sql(f"""
            INSERT INTO sessions VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour',
                                         now(), 'a');
            INSERT INTO projects VALUES ('{self.project}', 'p_{self.project[:8]}', '', '/p', now(), '{ADMIN}', now(),
                                         '{ADMIN}', NULL);
            INSERT INTO groups VALUES ('{self.group}', '{self.project}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}',
                                       false);
            INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                     modified_by_id, group_id, collection_type)
              VALUES ('{self.collection}', '{self.project}', 'sales', 'numbers', now(), '{ADMIN}', now(), '{ADMIN}',
                      '{self.group}', 'F');
        """)
        self.token = access_token(self.secret, token_id)

    def add_function(self, version_id, name):
        sql(f"""
            INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values,
                                   function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                                   defined_on, defined_by_id, status, enabled)
              VALUES ('{version_id}', '{self.project}', '{self.collection}', '{name}', 'd', 'T', '{{}}', '{new_id()}',
                      '{new_id()}', '/', 'V1', '{new_id()}', 'x', now() - interval '1 day', '{ADMIN}', 'A', true);
        """)

    def enable(self, server, name, times):
        path = f"/api/v1/projects/~{self.project}/collections/sales/functions/{name}/enable"
        for i in range(times):
            got = server_test.curl("-X", "POST", "-H", f"Authorization: Bearer {self.token}",
                                   "-H", "Content-Type: application/json", "-d", json.dumps({"enabled": i % 2 == 1}),
                                   "-w", "\n%{http_code}", f"http://127.0.0.1:{server.port}{path}")
            self.assertTrue(got.stdout.endswith("\n200"), got.stdout)

    def dated_ids(self):
        return [r[0] for r in rows(f"SELECT id FROM functions WHERE project_id = '{self.project}' "
                                   "AND id LIKE 'fv%' ORDER BY id")]

    def test_ids_continue_after_a_restart_and_past_a_legacy_id(self):
        today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d")
        self.add_function(new_id(), "load")
        config = self.config(jwt={"secret": self.secret})
        server = self.started(config)
        self.enable(server, "load", 12)
        self.assertEqual(server.stop(), 0)
        first = self.dated_ids()
        self.assertEqual(len(first), 12)
        # Padded to ten digits, so that text order is issue order.
        for text in first:
            self.assertRegex(text, rf"^fv{today}-\d{{10}}$")

        # A legacy id that sorts after every dated one as text, as older catalogs hold.
        self.add_function("vvvvvvvvvvvvvvvvvvvvvvvvvg", "legacy")
        server = self.started(config)
        self.enable(server, "load", 3)
        self.enable(server, "legacy", 2)
        self.assertEqual(server.stop(), 0)
        after = self.dated_ids()
        self.assertEqual(len(after), 17)
        self.assertEqual(after[:12], first)
        counters = [int(text.split("-")[1]) for text in after]
        self.assertEqual(counters, sorted(counters))
        self.assertEqual(len(set(after)), 17)
        self.assertEqual(counters[12], counters[11] + 1)


class ContainerConfigFiles(ServerCase):
    """With CONTAINER_ROOT set, explicit configuration files go through the worker runtime's resolver."""

    def container_env(self, **more):
        return {"PATH": "/usr/bin:/bin", "HOME": self.folder, "CONTAINER_ROOT": self.folder, **more}

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_files_with_and_without_placeholders_configure_the_server(self):
        secret = secrets.token_hex(16)
        token_id = new_id()
        sql(f"INSERT INTO sessions VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour', "
            "now(), 'a')")
        plain = self.write("plain.yaml", "security_mode: rbac\n")
        placeholders = self.write("placeholders.yaml", 'jwt:\n  secret: "${{env:QX_E2E_JWT_SECRET}}"\n')
        env = self.container_env(QX_E2E_JWT_SECRET=secret)

        # The folder's config.yaml has a secret of its own: the explicit file's resolved one wins.
        config = self.config()
        server = self.started(config, args=("--config-file", plain, "--config-file", placeholders), env=env)
        info = f"http://127.0.0.1:{server.port}/api/v1/auth/info"
        got = server_test.curl("-H", f"Authorization: Bearer {access_token(secret, token_id)}", info)
        self.assertEqual(json.loads(got.stdout)["data"]["name"], "admin", got.stdout)
        for other in (config["jwt"]["secret"], "${{env:QX_E2E_JWT_SECRET}}"):
            got = server_test.curl("-w", "\n%{http_code}", "-H",
                                   f"Authorization: Bearer {access_token(other, token_id)}", info)
            self.assertTrue(got.stdout.endswith("\n401"), got.stdout)
        self.assertEqual(server.stop(), 0)
        log = server.log()
        self.assertIn(f"Loading configuration from explicit file: {plain}", log)
        self.assertNotIn("Failed to resolve placeholders", log)
        # The file without placeholders is read as written.
        self.assertIn("Security mode 'rbac': RBAC management endpoints enabled", log)

    def test_an_empty_or_comment_only_file_reads_as_an_empty_mapping_in_both_modes(self):
        files = [self.write("empty.yaml", ""), self.write("comments.yaml", "# nothing set here\n\n  # nor here\n")]
        for env in (self.container_env(), None):
            with self.subTest(container=env is not None):
                args = [arg for path in files for arg in ("--config-file", path)]
                server = self.started(args=tuple(args), env=env)
                self.assertEqual(server.stop(), 0)
                log = server.log()
                self.assertNotIn("EOF while parsing", log)
                self.assertIn(f"Loading configuration from explicit file: {files[1]}", log)

    def test_a_placeholder_that_cannot_be_resolved_stops_the_start_up_naming_the_file(self):
        broken = self.write("broken.yaml", 'request_timeout: "${{env:QX_E2E_NOT_SET}}"\n')
        server = self.start(args=("--config-file", broken), env=self.container_env())
        status = server.wait_exit()
        log = server.log()
        self.assertNotIn(status, (0, STARTUP_FAILED), log)
        self.assertIn(f"Failed to resolve placeholders in config file '{broken}': Environment variable "
                      "'QX_E2E_NOT_SET' not found.", log)
        self.assertIn('panic.payload="Exiting due to configuration placeholder resolution failure."', log)
        self.assertNotIn("Server listening on", log)


class BrokenServerCatalog(ServerCase):
    def etc(self, files=(), folders=()):
        etc = os.path.join(self.folder, "etc")
        os.makedirs(etc)
        for name, text in files:
            with open(os.path.join(etc, name), "w") as f:
                f.write(text)
        for name in folders:
            os.makedirs(os.path.join(etc, name))
        return etc

    def test_missing_files_are_warned_about_and_answered_with_their_defaults(self):
        etc = self.etc(files=[("valid-python-versions.yaml", "versions: ['3.12']\n")])
        secret = secrets.token_hex(16)
        token_id = new_id()
        sql(f"INSERT INTO sessions VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour', "
            "now(), 'a')")
        server = self.started(self.config(jwt={"secret": secret}))
        got = server_test.curl("-H", f"Authorization: Bearer {access_token(secret, token_id)}",
                               f"http://127.0.0.1:{server.port}/api/v1/runtime-info")
        self.assertEqual(json.loads(got.stdout)["data"],
                         {"version": "-unknown-", "build_manifest": "", "python_versions": ["3.12"]}, got.stdout)
        self.assertEqual(server.stop(), 0)
        log = server.log()
        # Each missing file: the catalog's warning, then the reader's error naming the default it takes.
        lines = []
        for file, name in (("server-version.yaml", "Server Version"),
                           ("server-build-manifest.yaml", "Server Build Manifest")):
            lines += [f" WARN qx_bridge::etc::file_catalog: File {file} not found as an etc resource location: "
                      f"{os.path.join(etc, file)}\n",
                      f" ERROR qx_services::execution::services::runtime_info: etc resource '{name}' not found, "
                      "using default value\n"]
        at = [log.find(line) for line in lines]
        self.assertNotIn(-1, at, log)
        self.assertEqual(at, sorted(at), log)
        self.assertNotIn("valid-python-versions.yaml not found", log)
        self.assertNotIn("'Valid Python Versions' not found", log)

    def test_a_folder_in_a_file_place_stops_the_start_up_with_the_read_error(self):
        etc = self.etc(files=[("server-version.yaml", "version: '1.2'\n")], folders=["server-build-manifest.yaml"])
        server = self.start()
        status = server.wait_exit()
        log = server.log()
        self.assertEqual(status, STARTUP_FAILED, log)
        location = os.path.join(etc, "server-build-manifest.yaml")
        self.assertIn('ERROR qx_apiserver: Error creating runtime context: QxError {\n    domain: "EtcError",\n'
                      '    code: "EtcError::0002",\n    api_error: InputError,\n    qx_error: ReadError {\n'
                      f'        location: "{location}",\n        cause: "Is a directory",\n    }},\n}}\n', log)
        # Not a missing file: neither warned about nor replaced by a default.
        self.assertNotIn("not found", log)
        self.assertNotIn("Server listening on", log)

    def test_a_malformed_etc_file_is_named_as_an_input_error(self):
        etc = os.path.join(self.folder, "etc")
        os.makedirs(etc)
        with open(os.path.join(etc, "server-version.yaml"), "w") as f:
            f.write("version: 1\n---\nversion: 2\n")
        server = self.start()
        status = server.wait_exit()
        log = server.log()
        self.assertEqual(status, STARTUP_FAILED, log)
        self.assertIn("Error creating runtime context: QxError {\n", log)
        self.assertIn('    domain: "RuntimeInfoError",\n    code: "RuntimeInfoError::0000",\n    api_error: InputError,\n'
                      '    qx_error: ReadError(\n        "Server Version",\n        "deserializing from YAML containing '
                      'more than one document is not supported",\n    ),\n}\n', log)
        self.assertNotIn("Server listening on", log)


class ProgressDisplay(unittest.TestCase):
    """A spinner format's lines go to standard error; where that is a terminal that can move its cursor, a
    spinner stands below them and gives way to each line. The start-up that fails for want of a storage
    configuration logs a line without a catalog."""
    ERASE = "\r\x1b[2K"
    LINE = "ERROR qx_apiserver: Error resolving API Server configuration: QxError {"

    def written(self, terminal, term):
        """The exit status and standard error of a start-up with a spinner format, read raw from the
        terminal's other end or from a pipe."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        log_config = os.path.join(folder, "log.yaml")
        with open(log_config, "w") as f:
            f.write("profile: spinning\nprofiles:\n  spinning:\n    level: info\n    directives: []\n"
                    "    format: compactspinner\n    output: stdout\n")
        command = [SERVER, "--log-config", log_config, "--address", "127.0.0.1:0", "--internal-address",
                   "127.0.0.1:0"]
        env = {"PATH": os.environ["PATH"], "HOME": folder, "TERM": term}
        if not terminal:
            done = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
            return done.returncode, done.stderr.decode()
        reader, writer = pty.openpty()
        tty.setraw(writer)  # no line-feed translation: the bytes as the server wrote them
        server = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=writer)
        os.close(writer)
        out = b""
        while True:
            try:
                chunk = os.read(reader, 4096)
            except OSError:  # the terminal's last writer is gone
                break
            if not chunk:
                break
            out += chunk
        os.close(reader)
        return server.wait(timeout=60), out.decode()

    def test_a_spinner_stands_below_the_lines_on_a_terminal_only(self):
        status, shown = self.written(True, "xterm")
        self.assertEqual(status, STARTUP_FAILED, shown)
        # Each line is written where the spinner stood, the spinner drawn again below it, and gone at the end.
        self.assertTrue(shown.startswith(self.ERASE), repr(shown))
        self.assertIn(self.LINE, shown)
        self.assertTrue(shown.endswith(self.ERASE), repr(shown))
        pieces = [piece for piece in shown.split(self.ERASE) if piece]
        frames = [piece for piece in pieces if len(piece) == 1 and piece in "-\\|/"]
        self.assertTrue(frames, repr(shown))
        written = "".join(piece for piece in pieces if piece not in frames)
        # No terminal, or one that cannot move its cursor: the lines alone.
        for terminal, term in ((True, "dumb"), (False, "xterm")):
            status, plain = self.written(terminal, term)
            self.assertEqual(status, STARTUP_FAILED, plain)
            self.assertIn(self.LINE, plain)
            self.assertNotIn("\x1b", plain)
            self.assertNotIn("\r", plain)
            self.assertEqual([line.split(" ", 1)[1] for line in plain.splitlines() if line.startswith("20")],
                             [line.split(" ", 1)[1] for line in written.splitlines() if line.startswith("20")],
                             f"{term}, terminal={terminal}")


class TlsSuites(ServerCase):
    """What the public TLS listener agrees to under TLS 1.2 and 1.3, for an RSA and an ECDSA key."""

    def handshake(self, port, *options):
        """The suite agreed on, or None when the handshake failed."""
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", *options], input="",
                           capture_output=True, text=True, timeout=30)
        for line in r.stdout.splitlines():
            if ", Cipher is " in line:
                suite = line.rsplit(", Cipher is ", 1)[1].strip()
                return None if suite == "(NONE)" else suite
        return None

    def serve(self, key_options):
        folder = os.path.join(self.folder, "ssl-" + key_options[1].split(":")[0])
        os.makedirs(folder)
        subprocess.run(["openssl", "req", "-x509", *key_options, "-nodes", "-days", "1", "-subj", "/CN=localhost",
                        "-keyout", os.path.join(folder, "key.pem"), "-out", os.path.join(folder, "cert.pem")],
                       check=True, capture_output=True)
        return self.started(args=("--ssl-folder", folder))

    def test_tls12_offers_only_ecdhe_with_aead_and_tls13_keeps_its_suites(self):
        kinds = {
            "rsa": (("-newkey", "rsa:2048"),
                    ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"],
                    ["AES128-SHA", "AES256-SHA", "AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-SHA256",
                     "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA", "ECDHE-RSA-AES128-SHA256",
                     "ECDHE-RSA-AES256-SHA384", "DHE-RSA-AES128-GCM-SHA256", "DHE-RSA-AES256-SHA"]),
            "ecdsa": (("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"),
                      ["ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                       "ECDHE-ECDSA-CHACHA20-POLY1305"],
                      ["ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA256",
                       "ECDHE-ECDSA-AES256-SHA384"]),
        }
        for kind, (key_options, accepted, refused) in kinds.items():
            with self.subTest(kind=kind):
                server = self.serve(key_options)
                for suite in accepted:
                    self.assertEqual(self.handshake(server.port, "-tls1_2", "-cipher", suite), suite, suite)
                for suite in refused:
                    self.assertIsNone(self.handshake(server.port, "-tls1_2", "-cipher", suite), suite)
                # Whatever the client offers first, TLS 1.2 settles on forward secrecy and AEAD.
                agreed = self.handshake(server.port, "-tls1_2", "-cipher", "ALL:@SECLEVEL=0")
                self.assertTrue(agreed.startswith("ECDHE-") and ("GCM" in agreed or "CHACHA20" in agreed), agreed)
                self.assertEqual(self.handshake(server.port, "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"),
                                 "TLS_AES_128_GCM_SHA256")
                self.assertIsNone(self.handshake(server.port, "-tls1_1", "-cipher", "ALL:@SECLEVEL=0"))
                self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()


# The test cluster's own script, for a cluster of this module's with TLS.
PG_FIXTURE = importlib.machinery.SourceFileLoader(
    "pg_fixture", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "pg-fixture")).load_module()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class TlsCluster:
    """A PostgreSQL cluster of its own that takes TCP connections over TLS only, from clients whose certificate
    its authority signed for the role they log in as (hostssl, clientcert=verify-full); its superuser is trusted
    on its private socket. PostgreSQL cannot listen on port 0 and serves TLS over TCP only: it binds a loopback
    address and a port drawn at random, and draws again when the pair is taken."""

    def __init__(self):
        self.user = PG_FIXTURE.server_user()
        # A folder of its own, which the cluster's account can reach.
        self.folder = tempfile.mkdtemp(prefix="qx-pg-tls-")
        self.certs = os.path.join(self.folder, "certs")
        os.makedirs(self.certs)
        self.data = os.path.join(self.folder, "data")
        self.info = {"host": self.folder, "port": "5432", "database": "qx_tls", "superuser": PG_FIXTURE.SUPERUSER}
        try:
            self.start()
        except BaseException:
            self.stop()
            raise

    def start(self):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=Quorilex test authority",
                "-keyout", self.cert("ca.key"), "-out", self.cert("ca.pem"))
        if self.user is not None:
            os.chown(self.folder, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.folder, 0o700)
        PG_FIXTURE.as_server_user(self.user, [f"{PG_FIXTURE.PG_BIN}/initdb", "-D", self.data, "-U",
                                              PG_FIXTURE.SUPERUSER, "-E", "UTF8", "--locale=C.UTF-8",
                                              "--auth-local=trust", "--auth-host=scram-sha-256"],
                                  stdout=subprocess.DEVNULL)
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write(f"local all {PG_FIXTURE.SUPERUSER} trust\nlocal all all scram-sha-256\n"
                    "hostssl all all 127.0.0.0/8 scram-sha-256 clientcert=verify-full\n")
        for attempt in range(8):
            self.address = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            self.port = random.randint(20000, 60000)
            self.sign("server", "/CN=postgres", f"subjectAltName=IP:{self.address}", self.data)
            log = os.path.join(self.folder, "postgres.log")
            options = (f"-p {self.port} -k {self.folder} -c listen_addresses={self.address} -c fsync=off "
                       f"-c ssl=on -c ssl_cert_file=server.pem -c ssl_key_file=server.key -c ssl_ca_file=ca.pem")
            shutil.copy(self.cert("ca.pem"), os.path.join(self.data, "ca.pem"))
            if self.user is not None:
                for name in ("server.pem", "server.key", "ca.pem"):
                    os.chown(os.path.join(self.data, name), self.user.pw_uid, self.user.pw_gid)
            started = subprocess.run((["runuser", "-u", self.user.pw_name, "--"] if self.user else []) +
                                     [f"{PG_FIXTURE.PG_BIN}/pg_ctl", "start", "-D", self.data, "-w", "-s", "-l", log,
                                      "-o", options], capture_output=True, text=True)
            if started.returncode == 0:
                break
            with open(log) as f:
                if "could not bind" not in f.read():
                    raise RuntimeError(f"the TLS cluster did not start: {started.stderr}")
        else:
            raise RuntimeError("no loopback address and port were free for the TLS cluster")
        # The socket file is named after the port.
        self.info["port"] = str(self.port)
        PG_FIXTURE.psql(self.user, self.info, "CREATE DATABASE qx_tls")

    def cert(self, name):
        return os.path.join(self.certs, name)

    def sign(self, name, subject, extension=None, folder=None):
        """A key and a certificate of the authority's for the subject; their paths."""
        folder = folder or self.certs
        key, pem = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.pem")
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", key,
                "-out", os.path.join(self.certs, f"{name}.csr"))
        openssl("x509", "-req", "-in", os.path.join(self.certs, f"{name}.csr"), "-CA", self.cert("ca.pem"),
                "-CAkey", self.cert("ca.key"), "-CAcreateserial", "-days", "1", "-out", pem,
                *(["-extfile", self.extension(extension)] if extension else []))
        os.chmod(key, 0o600)
        return key, pem

    def extension(self, text):
        path = self.cert("extension.cnf")
        with open(path, "w") as f:
            f.write(text + "\n")
        return path

    def stop(self):
        subprocess.run((["runuser", "-u", self.user.pw_name, "--"] if self.user else []) +
                       [f"{PG_FIXTURE.PG_BIN}/pg_ctl", "stop", "-D", self.data, "-m", "immediate", "-s"],
                       capture_output=True)
        shutil.rmtree(self.folder, ignore_errors=True)

    def sql(self, statement):
        """The statement's rows as the superuser, on the private socket."""
        r = PG_FIXTURE.as_server_user(self.user, ["psql", "-X", "-q", "-A", "-t", "-h", self.folder, "-p",
                                                  str(self.port), "-U", PG_FIXTURE.SUPERUSER, "-d", "qx_tls", "-c",
                                                  statement], capture_output=True, text=True)
        return [line.split("|") for line in r.stdout.splitlines() if line]


class DatabaseTls(ServerCase):
    def test_an_authority_and_a_client_key_given_inline_reach_the_catalog_with_verify_full(self):
        cluster = TlsCluster()
        self.addCleanup(cluster.stop)
        catalog = Catalog(cluster.info)
        key, pem = cluster.sign("client", f"/CN={catalog.schema}")

        def read(path):
            with open(path) as f:
                return f.read()

        inline = {"host": cluster.address, "port": cluster.port, "ssl_mode": "verify-full",
                  "ssl_root_cert_pem": read(cluster.cert("ca.pem")), "ssl_client_cert_pem": read(pem),
                  "ssl_client_key_pem": read(key)}

        def config(postgres):
            return self.config(jwt={"secret": secrets.token_hex(16)},
                               database={"apiserver": catalog.entry(postgres=postgres),
                                         "aiagent": catalog.agent_entry()})

        # The cluster takes no connection without the client's certificate.
        without = {k: v for k, v in inline.items() if not k.startswith("ssl_client")}
        server = self.start(config(without))
        self.assertEqual(server.wait_exit(), STARTUP_FAILED, server.log())
        self.assertIn("Error connecting to database: ", server.log())

        server = self.started(config(inline))
        # A login writes through the catalog's one writer.
        r = server_test.curl("-X", "POST", "-H", "Content-Type: application/json", "-d",
                             json.dumps({"name": "admin", "password": catalog.admin_password}),
                             f"http://127.0.0.1:{server.port}/api/v1/auth/login")
        self.assertIn('"access_token"', r.stdout, r.stdout + r.stderr)
        # Every connection of the catalog's came over TLS with the client's certificate.
        seen = cluster.sql(f"SELECT s.ssl, s.client_dn, count(*) FROM pg_stat_activity a JOIN pg_stat_ssl s USING "
                           f"(pid) WHERE a.usename = '{catalog.schema}' GROUP BY 1, 2")
        self.assertEqual([row[:2] for row in seen], [["t", f"/CN={catalog.schema}"]], seen)
        self.assertGreaterEqual(int(seen[0][2]), 3, seen)
        self.assertEqual(server.stop(), 0)
