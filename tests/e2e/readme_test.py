"""What the README promises beside its worked example, checked on the real binaries.

A local instance as `scripts/run` makes it, in a folder of its own: its starts and stops print what a
user needs and none of the programs' chatter; the administrator's password chosen at creation; a new
user's first password change; a lost password set again; the forms the errors come in; the web page
outside /api; an execution's details and a worker whose log the local supervisor cannot follow; an
ascending order in a URL; a refresh with its form body; the recipes to a run's newest failure, for a replay
then a recover, and to feed a stage, each run as written. An instance in the "rbac" mode restarted as the
README says. Then the README's recipe for an external PostgreSQL, run as written against the test cluster,
and a server started on what it made."""
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import yaml

from ports import HeldPort

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ["QX_BUILD_DIR"]
DUCKDB_LIB = os.environ["QX_DUCKDB_LIB"]
START_TIMEOUT = 300
RUN_TIMEOUT = 90
ADMIN_PASSWORD = "an administrator's own password"
EARLIER_LOG_PROFILE = """# The local instance's log profile, written by scripts/run on first use.
profile: production
profiles:
  production:
    level: info
    directives: []
"""
# The addresses every start gives scripts/run: the servers listen on ports the system chooses.
PORTS_OF_ITS_CHOOSING = ("--address", "127.0.0.1:0", "--internal-address", "127.0.0.1:0")
# What the programs behind scripts/run print for themselves and a user does not need.
CHATTER = ("pg_ctl:", "[logging]", "bin/postgres", "The files belonging to this database system",
           "Success. You can now start", "initdb")


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def readme():
    return read(os.path.join(ROOT, "README.md"))


def blocks(begin, end):
    """The fenced blocks between two markers of the README, in order."""
    part = readme().split(f"<!-- {begin} -->", 1)[1].split(f"<!-- {end} -->", 1)[0]
    return re.findall(r"```[a-z]*\n(.*?)```", part, re.S)


def listeners(log, server):
    """The ports a server's log says its public ("ApiServer") or internal ("InternalServer") API listens on."""
    return [int(port) for port in
            re.findall(server + r"\}.*Server listening on TcpListener \{ addr: [\d.]+:(\d+)", log)]


def listening(log):
    """The public and internal ports a server's log says it listens on, once both are up."""
    public, internal = listeners(log, "ApiServer"), listeners(log, "InternalServer")
    return (public[0], internal[0]) if public and internal else None


def call(port, method, path, body=None, token=None, headers=None, base="/api/v1"):
    """(status, headers, body bytes); a dict body goes as JSON, bytes and text as they are."""
    sent = dict(headers or {})
    data = None
    if isinstance(body, (dict, list)):
        data = json.dumps(body).encode()
        sent.setdefault("Content-Type", "application/json")
    elif body is not None:
        data = body if isinstance(body, bytes) else body.encode()
    if token:
        sent["Authorization"] = f"Bearer {token}"
    request = urllib.request.Request(f"http://127.0.0.1:{port}{base}{path}", data=data, method=method,
                                     headers=sent)
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Instance:
    """A local instance as `scripts/run` makes and runs it, in a folder of its own."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "instance")
        # PostgreSQL cannot be asked for a port of its own choosing: the test holds one for the instance's
        # database as long as it lives; the servers below listen on port 0.
        self.held_db_port = HeldPort()
        self.db_port = self.held_db_port.port
        self.folder = folder
        self.proc = None
        self.log_path = None
        self.port = self.internal_port = None

    def env(self):
        env = {name: value for name, value in os.environ.items() if not name.startswith(("QX_", "PG"))}
        env.update(QX_PATH_INSTANCE=self.path, QX_DATABASE_PORT=str(self.db_port), QX_BUILD_DIR=BUILD,
                   QX_DUCKDB_LIB=DUCKDB_LIB, QX_JOBS="2", QX_ADMIN_PASSWORD=ADMIN_PASSWORD)
        return env

    def log(self):
        return read(self.log_path)

    def start(self, name, args=(), addresses=PORTS_OF_ITS_CHOOSING):
        """Runs `scripts/run` with the arguments and the addresses until both listeners and the supervisor are up;
        its output so far."""
        self.log_path = os.path.join(self.folder, f"{name}.log")
        with open(self.log_path, "w") as log:
            self.proc = subprocess.Popen(self.command(args, addresses), cwd=ROOT, env=self.env(), stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            text = self.log()
            if self.proc.poll() is not None:
                raise AssertionError(f"scripts/run ended with {self.proc.returncode}:\n{text[-6000:]}")
            ports = listening(text)
            if ports and "supervisor: watching" in text:
                self.port, self.internal_port = ports
                return text
            time.sleep(0.2)
        raise AssertionError(f"the instance did not start:\n{self.log()[-6000:]}")

    def command(self, args=(), addresses=PORTS_OF_ITS_CHOOSING):
        return ["bash", os.path.join(ROOT, "scripts", "run"), *args, *addresses]

    def run_to_end(self, args=()):
        """Runs `scripts/run` with the arguments until it ends, as a start the server refuses does: (its exit
        status, what it printed)."""
        done = subprocess.run(self.command(args), cwd=ROOT, env=self.env(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=START_TIMEOUT)
        return done.returncode, done.stdout

    def here(self, text):
        """A README command with this instance's folder in place of `.local/`."""
        return text.replace(".local/", self.path + "/")

    def stop(self):
        """Ctrl-C, as a user stops `scripts/run`; what it printed from its start to its end."""
        if self.proc is None or self.proc.poll() is not None:
            return ""
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        return self.log()

    def stop_database(self):
        """The README's command that stops the instance's PostgreSQL: (status, standard output, errors)."""
        env = dict(self.env(), QX_DATABASE_DIR=os.path.join(self.path, "database"))
        done = subprocess.run([os.path.join(BUILD, "bin", "qx_dbmanager"), "server", "stop"], env=env,
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr


class LocalInstance(unittest.TestCase):
    """One instance for the class: started, stopped and started again the ways a user does."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qx-readme-")
        # PostgreSQL runs as an unprivileged account when the tests run as root: it must reach its data.
        os.chmod(cls.folder, 0o755)
        cls.instance = Instance(cls.folder)
        cls.admin_password = ADMIN_PASSWORD
        try:
            cls.outputs = {}
            cls.outputs["first start"] = cls.instance.start("first")
            cls.outputs["Ctrl-C"] = cls.instance.stop()
            # The log profile an earlier scripts/run wrote, which named no output: it is written again.
            with open(os.path.join(cls.instance.path, "log.yaml"), "w") as f:
                f.write(EARLIER_LOG_PROFILE)
            # The server's short forms of its address options, which scripts/run reads too.
            cls.outputs["start, database running"] = cls.instance.start(
                "second", addresses=("-a127.0.0.1:0", "-i", "127.0.0.1:0"))
            cls.instance.stop()
            cls.stops = [cls.instance.stop_database(), cls.instance.stop_database()]
            cls.outputs["start, database stopped"] = cls.instance.start(
                "third", addresses=("-a", "127.0.0.1:0", "--internal-address=127.0.0.1:0"))
            cls.first_login = call(cls.instance.port, "POST", "/auth/login",
                                   {"name": "admin", "password": ADMIN_PASSWORD})[0]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.instance.stop()
        cls.instance.stop_database()
        shutil.rmtree(cls.folder, True)

    # -- helpers --------------------------------------------------------------------------------------------

    def call(self, method, path, body=None, token=None, headers=None, base="/api/v1"):
        return call(self.instance.port, method, path, body, token, headers, base)

    def json(self, method, path, body=None, token=None, status=200):
        got, _, data = self.call(method, path, body, token)
        self.assertEqual(got, status, data[:500])
        return json.loads(data)

    def login(self, name, password, status=200):
        return self.json("POST", "/auth/login", {"name": name, "password": password}, status=status)

    def admin(self):
        return self.login("admin", self.admin_password)["access_token"]

    def new_collection(self, token):
        """The path of collection "sales" of a new project of its own."""
        project = f"p_{secrets.token_hex(3)}"
        self.json("POST", "/projects", {"name": project, "description": ""}, token, status=201)
        self.json("POST", f"/projects/{project}/collections", {"name": "sales", "description": ""}, token, status=201)
        return f"/projects/{project}/collections/sales"

    def wait(self, what, predicate):
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            found = predicate()
            if found:
                return found
            time.sleep(0.25)
        self.fail(f"{what}: not within {RUN_TIMEOUT} s\n{self.instance.log()[-4000:]}")

    def upload(self, base, source, token):
        """A bundle of one module, `functions.py`, in the collection: its id."""
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "functions.py"), "w") as f:
                f.write(source)
            bundle = subprocess.run(["tar", "--zstd", "-cf", "-", "-C", folder, "functions.py"], capture_output=True,
                                    check=True).stdout
        got, _, data = self.call("POST", f"{base}/function-bundle-upload", bundle, token,
                                 {"Content-Type": "application/octet-stream"})
        self.assertEqual(got, 201, data)
        return json.loads(data)["data"]["id"]

    def register(self, base, name, bundle, token, decorator="publisher", **more):
        """A function of the bundle writing the table of its name: its version."""
        body = {"name": name, "description": "", "decorator": decorator, "snippet": f"def {name}(): ...",
                "bundle_id": bundle, "tables": [name], "reuse_frozen_tables": False, **more}
        return self.json("POST", f"{base}/functions", body, token, status=201)["data"]

    def runs(self, execution, token):
        """The statuses of an execution's runs by function."""
        found = self.json("GET", f"/function-runs?filter=execution_id:eq:{execution}", token=token)["data"]["data"]
        return {run["name"]: run["status"] for run in found}

    def shell(self, script, cwd=None):
        """Shell lines of the README run after the helpers of its worked example, with this instance's address and
        the administrator's password: what they printed."""
        [example] = blocks("example: begin", "example: end")
        helpers = example.split("# A project with a collection.", 1)[0]
        helpers = helpers.replace("QX=http://localhost:2457/api/v1", f"QX=http://127.0.0.1:{self.instance.port}/api/v1")
        helpers = helpers.replace("PASSWORD='the password scripts/run printed'",
                                  f"PASSWORD={shlex.quote(self.admin_password)}")
        done = subprocess.run(["bash", "-c", f"set -e\n{helpers}\n{script}"], capture_output=True, text=True,
                              timeout=120, cwd=cwd)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    # -- what scripts/run prints ----------------------------------------------------------------------------

    def test_starts_and_stops_print_what_a_user_needs_and_no_chatter(self):
        for step, text in self.outputs.items():
            with self.subTest(step):
                self.assertEqual([line for line in text.splitlines() if any(c in line for c in CHATTER)], [])
        database = os.path.join(self.instance.path, "database")
        self.assertIn(f"Started the server of {database} on port {self.instance.db_port}.",
                      self.outputs["first start"])
        self.assertIn(f"The server of {database} is already running.", self.outputs["start, database running"])
        self.assertIn(f"Started the server of {database} on port", self.outputs["start, database stopped"])
        self.assertIn("Server runner finished successfully", self.outputs["Ctrl-C"])
        self.assertEqual(read(os.path.join(self.instance.path, "log.yaml")),
                         EARLIER_LOG_PROFILE + "    output: stdout\n")
        self.assertEqual(self.stops, [(0, f"Stopped the server of {database}.\n", ""),
                                      (0, f"The server of {database} is not running.\n", "")])

    def test_every_form_of_the_address_options_replaces_the_instance_addresses(self):
        for step in ("first start", "start, database running", "start, database stopped"):
            with self.subTest(step):
                text = self.outputs[step]
                self.assertEqual((len(listeners(text, "ApiServer")), len(listeners(text, "InternalServer"))), (1, 1),
                                 text[-3000:])

    # -- passwords ------------------------------------------------------------------------------------------

    def test_the_administrator_password_given_at_creation_is_the_one_that_logs_in(self):
        self.assertNotIn("shown only now", self.outputs["first start"])
        self.assertEqual(self.first_login, 200)

    def test_a_new_user_and_a_lost_administrator_password_are_changed_before_the_next_login(self):
        token = self.admin()
        keeper = f"keeper_{secrets.token_hex(3)}"
        self.json("POST", "/users", {"name": keeper, "full_name": "Key Keeper", "password": "keeper's first"},
                  token, status=201)
        must_change = {"code": "AuthError::4005", "error": "unauthorized",
                       "error_description": "User must change password"}
        self.assertEqual(self.login(keeper, "keeper's first", status=401), must_change)
        self.json("POST", "/auth/password_change",
                  {"name": keeper, "old_password": "keeper's first", "new_password": "keeper's own"})
        keeper_token = self.login(keeper, "keeper's own")["access_token"]

        # The administrator's password is lost: a user holding manage_system sets a new one.
        self.json("POST", "/permission-grants", {"user": keeper, "permission": "manage_system"}, token, status=201)
        self.json("POST", "/users/admin", {"password": "set by the keeper"}, keeper_token)
        self.assertEqual(self.login("admin", self.admin_password, status=401)["code"], "AuthError::4000")
        self.assertEqual(self.login("admin", "set by the keeper", status=401), must_change)
        self.json("POST", "/auth/password_change",
                  {"name": "admin", "old_password": "set by the keeper", "new_password": "the admin's new one"})
        type(self).admin_password = "the admin's new one"
        self.assertEqual(self.json("GET", "/auth/info", token=self.admin())["data"]["name"], "admin")

    def test_a_refresh_takes_a_form_and_the_bearer_header_and_ends_the_old_tokens(self):
        tokens = self.login("admin", self.admin_password)
        got, _, data = self.call("POST", "/auth/refresh", f"grant_type=refresh_token&refresh_token="
                                 f"{tokens['refresh_token']}", tokens["access_token"],
                                 {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(got, 200, data)
        renewed = json.loads(data)
        self.assertEqual(sorted(renewed), ["access_token", "expires_in", "refresh_token", "token_type"])
        self.assertEqual(self.call("GET", "/auth/info", token=tokens["access_token"])[0], 401)
        self.assertEqual(self.call("GET", "/auth/info", token=renewed["access_token"])[0], 200)

    # -- answers --------------------------------------------------------------------------------------------

    def test_errors_answer_json_plain_text_before_a_handler_and_an_empty_405(self):
        token = self.admin()
        cases = [
            # (what, method, path, body, status, content type, the body's start)
            ("no such route", "GET", "/nothing-here", None, 404, "application/json",
             b'{"code":"qx_apiserver::apiserver::v1::80","error":"not_found"'),
            ("a body that does not read", "POST", "/projects", {"name": 1}, 400, "application/json",
             b'{"code":"JsonError::0000","error":"invalid_request"'),
            ("a query string that does not read", "GET", "/projects?len=abc", None, 400, "text/plain",
             b"Failed to deserialize query string: "),
            ("a path value that does not read", "GET", "/executions/notanid", None, 400, "text/plain",
             b"Invalid URL: "),
        ]
        for what, method, path, body, status, content_type, start in cases:
            with self.subTest(what):
                got, headers, data = self.call(method, path, body, token)
                self.assertEqual((got, headers.get("Content-Type", "").split(";")[0]), (status, content_type), data)
                self.assertTrue(data.startswith(start), data)
                if content_type == "application/json":
                    self.assertEqual(list(json.loads(data)), ["code", "error", "error_description"])
        # The refresh reads a form: one that does not read, and JSON, answer plain text as well.
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        for what, body, headers, status, start in (
                ("a form that does not read", "grant_type=refresh_token", form, 422,
                 b"Failed to deserialize form body: "),
                ("JSON sent to the refresh", {"refresh_token": "x"}, None, 415,
                 b"Form requests must have `Content-Type: application/x-www-form-urlencoded`")):
            with self.subTest(what):
                got, answered, data = self.call("POST", "/auth/refresh", body, token, headers)
                self.assertEqual((got, answered.get("Content-Type", "").split(";")[0]), (status, "text/plain"), data)
                self.assertTrue(data.startswith(start), data)
        got, headers, data = self.call("PUT", "/projects", None, token)
        self.assertEqual((got, data), (405, b""))
        self.assertEqual(set(headers["Allow"].split(",")) >= {"GET", "POST"}, True, headers["Allow"])

    def test_paths_outside_the_api_answer_the_web_page(self):
        pages = [self.call("GET", path, base="") for path in ("/", "/collections", "/some/page/of/the/app")]
        self.assertEqual({(got, headers["Content-Type"]) for got, headers, _ in pages}, {(200, "text/html")})
        self.assertEqual(len({data for _, _, data in pages}), 1)
        self.assertIn(b"<title>Quorilex</title>", pages[0][2])
        self.assertEqual(self.call("POST", "/", "", base="")[::2], (405, b"Method not allowed"))

    def test_order_by_ascending_is_written_2b_in_a_url(self):
        token = self.admin()
        names = [u["name"] for u in self.json("GET", "/users?order_by=name%2B", token=token)["data"]["data"]]
        self.assertEqual(names, sorted(names))
        self.assertIn("admin", names)
        refused = self.json("GET", "/users?order_by=name+", token=token, status=400)
        self.assertEqual(refused["error_description"], "Invalid order-by value, it must be <NAME>+/-: name ")

    def test_an_execution_its_details_its_worker_and_an_update_that_names_no_tables(self):
        token = self.admin()
        base = self.new_collection(token)
        bundle = subprocess.run(["tar", "--zstd", "-cf", "-", "-C", os.path.join(ROOT, "examples", "orders"),
                                 "publisher.py", "transformer.py"], capture_output=True, check=True).stdout
        got, _, data = self.call("POST", f"{base}/function-bundle-upload", bundle, token,
                                 {"Content-Type": "application/octet-stream"})
        self.assertEqual(got, 201, data)
        self.json("POST", f"{base}/functions",
                  {"name": "orders", "description": "", "decorator": "publisher", "snippet": "def orders(): ...",
                   "bundle_id": json.loads(data)["data"]["id"], "tables": ["orders"],
                   "reuse_frozen_tables": False}, token, status=201)
        execution = self.json("POST", f"{base}/functions/orders/execute", {}, token, status=201)["data"]["id"]

        details = self.json("GET", f"/executions/{execution}/details", token=token)["data"]
        self.assertEqual(sorted(details), ["execution", "functions"])
        self.assertEqual([f["name"] for f in details["functions"]], ["orders"])

        def worker():
            found = self.json("GET", f"/workers?filter=execution_id:eq:{execution}", token=token)["data"]["data"]
            return found[0]["id"] if found else None
        worker = self.wait("the execution's worker", worker)
        got, headers, data = self.call("GET", f"/workers/{worker}/logs/tail", token=token)
        self.assertEqual((got, json.loads(data)), (501, {"code": "LogBridgeError::6010", "error": "not_implemented",
                                                         "error_description": "An internal error occurred"}))

        def committed():
            found = self.json("GET", f"/transactions?filter=execution_id:eq:{execution}", token=token)["data"]["data"]
            return found if found and all(t["status"] == "C" for t in found) else None
        self.wait("the commit", committed)
        self.assertEqual(self.call("GET", f"/workers/{worker}/logs", token=token)[0], 200)
        self.assertEqual(self.json("GET", f"/executions/{execution}/details", token=token)["data"]["execution"]
                         ["status"], "F")

        # An update that names no tables leaves the new version without any: the old one is frozen.
        self.json("POST", f"{base}/functions/orders", {"description": "only this changes"}, token)
        tables = self.json("GET", f"{base}/tables?filter=name:eq:orders", token=token)["data"]["data"]
        self.assertEqual([t["status"] for t in tables], ["F"])


    def test_the_function_contract_its_waits_and_the_recipe_to_the_newest_failure_of_a_run(self):
        token = self.admin()
        base = self.new_collection(token)
        contract = readme().split("## The function contract", 1)[1].split("## Reference", 1)[0]
        documented = re.findall(r"`(QX_[A-Z_]+)`", contract.split("It finds its run in its environment", 1)[1]
                                .split("\n- ", 1)[0])
        source = (f"import os\n\nNAMES = {documented!r}\n\n\n"
                  "def values():\n    return [{'name': n, 'set': n in os.environ} for n in NAMES]\n\n\n"
                  "def fetch(url):\n"
                  "    raise ValueError(f'the feed at {url} is down ({os.environ[\"QX_FUNCTION_RUN_ID\"]})')\n\n\n"
                  "def feed():\n    return fetch('http://feed.example')\n")
        bundle = self.upload(base, source, token)
        for name in ("values", "feed"):
            self.register(base, name, bundle, token)

        def runs(execution, wanted):
            found = self.runs(execution, token)
            return found if found and set(found.values()) <= wanted else None

        # Every variable the contract names reaches the function (the execution has a name).
        execution = self.json("POST", f"{base}/functions/values/execute", {"name": "named"}, token,
                              status=201)["data"]["id"]
        self.wait("the values run", lambda: runs(execution, {"C"}))
        got, _, sample = self.call("GET", f"{base}/tables/values/sample?format=csv", token=token)
        self.assertEqual(sample.decode().splitlines()[1:], [f"{name},true" for name in documented])
        self.assertGreaterEqual(len(documented), 8)

        # A failed run: the recipe, run as the README writes it, prints its traceback; after a recover the run
        # fails again, and the recipe prints the newest attempt's.
        failed = self.json("POST", f"{base}/functions/feed/execute", {}, token, status=201)["data"]["id"]
        self.wait("the failed run", lambda: runs(failed, {"F"}))
        [recipe] = blocks("recipe: failed run: begin", "recipe: failed run: end")
        tracebacks = []
        for attempt in ("first", "second"):
            if attempt == "second":
                self.json("POST", f"/executions/{failed}/recover", {}, token)
                self.wait("the second failure", lambda: len(self.json(
                    "GET", f"/workers?filter=execution_id:eq:{failed}&filter=status:eq:F", token=token)["data"]
                    ["data"]) == 2 and runs(failed, {"F"}))
            printed = self.shell(f"EXECUTION={failed}\n{recipe}")
            self.assertIn("Traceback (most recent call last):", printed)
            tracebacks.append(set(re.findall(r"ValueError: the feed at http://feed.example is down \((\S+)\)",
                                             printed)))
        [first], [second] = tracebacks
        self.assertNotEqual(first, second)

        # The function's next run waits for the failed one, through its state table, and still does after a
        # recover of its own execution.
        waiting = self.json("POST", f"{base}/functions/feed/execute", {}, token, status=201)["data"]["id"]
        time.sleep(3)
        self.assertEqual(self.runs(waiting, token), {"feed": "H"})
        self.json("POST", f"/executions/{waiting}/recover", {}, token)
        time.sleep(3)
        self.assertEqual(self.runs(waiting, token), {"feed": "RS"})
        workers = self.json("GET", f"/workers?filter=execution_id:eq:{waiting}", token=token)["data"]["data"]
        self.assertEqual(workers, [])

    def test_a_replay_leaves_the_held_runs_held_and_the_recover_after_it_releases_them(self):
        token = self.admin()
        base = self.new_collection(token)
        # The transformer leaves a file in its attempt's folder, which goes with the attempt.
        totals = ("def totals(orders):\n    open('left behind', 'w').write('gone with the attempt')\n"
                  "    return [{'orders': len(orders), 'folder': os.getcwd()}]\n")
        broken = self.upload(base, "import os\n\n\ndef orders():\n    raise ValueError('the feed is down')\n\n\n"
                             + totals, token)
        orders = self.register(base, "orders", broken, token)
        self.register(base, "totals", broken, token, decorator="transformer", dependencies=["orders"])
        execution = self.json("POST", f"{base}/functions/orders/execute", {}, token, status=201)["data"]["id"]
        self.wait("the failed run", lambda: self.runs(execution, token) == {"orders": "F", "totals": "H"})

        # The fix as a patch of the version that failed, then the README's replay and recover.
        fixed = self.upload(base, "import os\n\n\ndef orders():\n    return [{'n': 1}, {'n': 2}]\n\n\n" + totals,
                            token)
        self.json("POST", f"{base}/functions/orders/patch",
                  {"patch_of": orders["id"], "bundle_id": fixed, "snippet": "def orders(): ..."}, token, status=201)
        [recipe] = blocks("recipe: replay, then recover: begin", "recipe: replay, then recover: end")
        replay, recover = recipe.split('api -X POST "$QX/executions/', 1)
        self.shell(f"EXECUTION={execution}\n{replay}")
        self.assertEqual(self.runs(execution, token), {"orders": "D", "totals": "H"})
        self.shell(f'EXECUTION={execution}\napi -X POST "$QX/executions/{recover}')
        self.wait("the commit", lambda: set(self.runs(execution, token).values()) == {"C"})
        got, _, sample = self.call("GET", f"{base}/tables/totals/sample?format=json", token=token)
        [row] = [json.loads(line) for line in sample.decode().splitlines()]
        self.assertEqual(row["orders"], 2)
        self.assertTrue(row["folder"].startswith(os.path.join(self.instance.path, "workspace")), row)
        self.assertFalse(os.path.exists(row["folder"]), row)

        # The README's module path of a disabled function's execute.
        self.json("POST", f"{base}/functions/orders/enable", {"enabled": False}, token)
        refused = self.json("POST", f"{base}/functions/orders/execute", {}, token, status=400)
        self.assertEqual(refused["code"], "qx_services::execution::layers::execution::72")
        errors = readme().split("### Errors", 1)[1].split("\n### ", 1)[0]
        self.assertEqual(re.findall(r"`(qx_[a-z0-9_:]+::\d+)`", errors),
                         ["qx_apiserver::apiserver::v1::80", "qx_services::execution::layers::execution::72"])

    def test_a_stage_fed_by_the_readme_command_starts_its_function(self):
        token = self.admin()
        base = self.new_collection(token)
        bundle = self.upload(base, "import os\n\n\ndef inbox():\n"
                             "    return [{'file': name} for name in sorted(os.listdir(os.environ['QX_STAGE_DIR']))]\n",
                             token)
        inbox = self.register(base, "inbox", bundle, token, workers={"ST": "{}"})
        [recipe] = blocks("recipe: stage: begin", "recipe: stage: end")
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "orders.csv"), "w") as f:
                f.write("order_id,amount\n1,12.5\n")
            self.shell(f"C=$QX{base}\n{self.instance.here(recipe)}", cwd=folder)

        def committed():
            found = self.json("GET", f"/executions?filter=function_version_id:eq:{inbox['id']}",
                              token=token)["data"]["data"]
            return [e["id"] for e in found if e["trigger_type"] == "ST" and self.runs(e["id"], token) == {"inbox": "C"}]
        self.wait("the stage trigger's execution", committed)
        got, _, sample = self.call("GET", f"{base}/tables/inbox/sample?format=csv", token=token)
        self.assertEqual((got, sample), (200, b"file\norders.csv\n"))


def read_pg_info():
    with open(os.environ["QX_TEST_PG_INFO"]) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


class ExternalPostgres(unittest.TestCase):
    """The README's recipe for an external PostgreSQL, run as written on a new database of the test
    cluster, and a server started on its configuration."""

    def setUp(self):
        self.pg = read_pg_info()
        self.database = f"readme_{secrets.token_hex(4)}"
        self.folder = tempfile.mkdtemp(prefix="qx-readme-pg-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # The recipe creates the database itself.
        self.addCleanup(self.psql, f"DROP DATABASE IF EXISTS {self.database} WITH (FORCE)")
        self.server = None
        self.addCleanup(self.stop_server)

    def psql(self, statement):
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.pg["host"], "-p", self.pg["port"],
                        "-U", self.pg["superuser"], "-d", "postgres", "-c", statement],
                       check=True, capture_output=True, env={"PATH": os.environ["PATH"]})

    def as_here(self, text):
        """The README's text with this test's server, role and database in place of the example's."""
        return (text.replace("db.example", self.pg["host"]).replace("5432", self.pg["port"])
                .replace("PGUSER=postgres", f"PGUSER={self.pg['superuser']}").replace("quorilex", self.database)
                .replace("build/bin/", os.path.join(BUILD, "bin") + "/"))

    def run_shell(self, script):
        env = {"PATH": os.environ["PATH"], "HOME": self.folder}
        return subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=self.folder, env=env,
                              capture_output=True, text=True, timeout=300)

    def stop_server(self):
        if self.server is not None and self.server.poll() is None:
            self.server.send_signal(signal.SIGINT)
            try:
                self.server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()

    def test_the_recipe_creates_both_stores_that_a_server_then_serves_and_upgrades(self):
        commands, configuration = blocks("external database: begin", "external database: end")
        for name in ("baseline.jsonl", "embeddings.jsonl"):
            open(os.path.join(self.folder, name), "w").close()
        created = self.run_shell(self.as_here(commands))
        self.assertEqual(created.returncode, 0, created.stdout + created.stderr)
        self.assertIn(f"Created the catalog in schema '{self.database}_apiserver'", created.stdout)
        self.assertIn("Created the agent store in schema 'qx_aiagent'", created.stdout)

        config = yaml.safe_load(self.as_here(configuration))
        storage = os.path.join(self.folder, "storage")
        os.makedirs(storage)
        config.update(jwt={"secret": secrets.token_hex(16)}, storage={"url": f"file://{storage}/"})
        config_path = os.path.join(self.folder, "config.yaml")
        with open(config_path, "w") as f:
            json.dump(config, f)
        log_config = os.path.join(self.folder, "log.yaml")
        with open(log_config, "w") as f:
            f.write("profile: production\nprofiles:\n  production:\n    level: info\n    directives: []\n"
                    "    output: stdout\n")
        etc = os.path.join(self.folder, "etc")  # empty: every catalog file takes its default
        log_path = os.path.join(self.folder, "server.log")
        env = {"PATH": os.environ["PATH"], "HOME": self.folder, "QX_LOG_CONFIG": log_config,
               "QX_URI_WORKSPACE": os.path.join(self.folder, "workspace"), "QX_URI_REPOSITORY": self.folder}
        with open(log_path, "w") as log:
            self.server = subprocess.Popen(
                [os.path.join(BUILD, "bin", "qx-server"), "--config-file", config_path, "--etc", etc, "--msg",
                 os.path.join(self.folder, "msg"), "--address", "127.0.0.1:0", "--internal-address", "127.0.0.1:0"],
                cwd=self.folder, env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        while not listening(read(log_path)):
            self.assertIsNone(self.server.poll(), read(log_path)[-4000:])
            self.assertLess(time.monotonic(), deadline, read(log_path)[-4000:])
            time.sleep(0.2)
        port, _ = listening(read(log_path))

        got, _, data = call(port, "POST", "/auth/login", {"name": "admin", "password": "the administrator password"})
        self.assertEqual(got, 200, data)
        token = json.loads(data)["access_token"]
        got, _, data = call(port, "GET", "/status", token=token)
        self.assertEqual((got, json.loads(data)["data"]["status"]), (200, "OK"), data)
        got, _, data = call(port, "GET", "/ai-agent/store/threads", token=token)
        self.assertEqual(got, 200, data)
        got, _, data = call(port, "GET", "/runtime-info", token=token)
        self.assertEqual(got, 200, data)
        self.assertIn("etc resource 'Server Version' not found, using default value", read(log_path))
        self.stop_server()

        # The upgrades take the same variables; the privileged role is not needed.
        upgrade = "\n".join(line for line in self.as_here(commands).splitlines()
                            if "qx_dbmanager" not in line and not line.startswith("createdb"))
        upgrade += "\nunset PGUSER PGPASSWORD\n"
        upgrade += f"{BUILD}/bin/qx_dbmanager db upgrade\n{BUILD}/bin/qx_dbmanager aiagent upgrade\n"
        upgraded = self.run_shell(upgrade)
        self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
        self.assertIn(f"The catalog in schema '{self.database}_apiserver' is at schema version", upgraded.stdout)
        self.assertIn("The agent store in schema 'qx_aiagent' is at schema version", upgraded.stdout)


class RbacRestart(unittest.TestCase):
    """An instance in the "rbac" mode restarted as the README says, and once without the mode, which the server
    refuses with its own exit status."""

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="qx-readme-rbac-")
        os.chmod(folder, 0o755)
        self.instance = Instance(folder)
        self.addCleanup(shutil.rmtree, folder, True)
        self.addCleanup(self.instance.stop_database)
        self.addCleanup(self.instance.stop)

    def call(self, method, path, body=None, token=None, status=200):
        got, _, data = call(self.instance.port, method, path, body, token)
        self.assertEqual(got, status, data[:500])
        return json.loads(data)

    def login(self, name, password):
        return self.call("POST", "/auth/login", {"name": name, "password": password})["access_token"]

    def test_the_mode_given_at_every_start_or_written_once_and_a_start_without_it(self):
        [recipe] = blocks("recipe: rbac: begin", "recipe: rbac: end")
        given, written = [line.split("#", 1)[0].strip() for line in recipe.strip().splitlines()]
        command = shlex.split(given)
        self.assertEqual(command[:2], ["bash", "scripts/run"])
        self.instance.start("rbac", command[2:])

        # A custom role with every permission name the README gives, and one that lets a user see a project.
        token = self.login("admin", ADMIN_PASSWORD)
        self.call("POST", "/projects", {"name": "shop", "description": ""}, token, status=201)
        section = readme().split("### The rbac mode", 1)[1].split("\n### ", 1)[0]
        table = [line.split("|")[1:3] for line in section.splitlines() if line.startswith("|")][2:]
        self.assertEqual(len(table), 4, section)
        self.call("POST", "/roles", {"name": "every_name", "description": ""}, token, status=201)
        for names, on in table:
            for name in re.findall(r"`([a-z_]+)`", names):
                with self.subTest(name):
                    body = {"permission_type": name, **({"entity_name": "shop"} if "project" in on else {})}
                    self.call("POST", "/roles/every_name/permissions", body, token, status=201)
        self.call("POST", "/roles", {"name": "readers", "description": "they read"}, token, status=201)
        self.call("POST", "/roles/readers/permissions", {"permission_type": "view_project", "entity_name": "shop"},
                  token, status=201)
        self.call("POST", "/users", {"name": "reader", "full_name": "A Reader", "password": "the first one"}, token,
                  status=201)
        self.call("POST", "/auth/password_change",
                  {"name": "reader", "old_password": "the first one", "new_password": "the reader's own"})
        self.call("POST", "/roles/readers/users", {"user": "reader"}, token, status=201)
        self.instance.stop()

        # Without the mode the server refuses the catalog, and scripts/run ends with the server's status.
        status, printed = self.instance.run_to_end()
        self.assertIn("Cannot start in 'simple' security mode; RBAC configuration is not representable", printed)
        self.assertIn("role 'readers' is a custom role", printed)
        self.assertEqual(status, 201, printed[-3000:])

        # Written once into the configuration: every later start is in the mode.
        done = subprocess.run(["bash", "-e", "-c", self.instance.here(written)], capture_output=True, text=True,
                              timeout=60, cwd=ROOT)
        self.assertEqual(done.returncode, 0, done.stderr)
        for start in ("written once", "and again"):
            with self.subTest(start):
                self.instance.start(start)
                token = self.login("reader", "the reader's own")
                projects = self.call("GET", "/projects", token=token)["data"]["data"]
                self.assertEqual([p["name"] for p in projects], ["shop"])
                self.assertEqual(self.call("GET", "/roles/readers/users", token=self.login("admin", ADMIN_PASSWORD))
                                 ["data"]["len"], 1)
                self.instance.stop()


class RunAddresses(unittest.TestCase):
    """The addresses scripts/run gives the server: this machine only unless its user names others, and an
    address the local workers can connect to. The script's own code, run on the arguments a user gives."""

    def addresses(self, args, config=None, env=None):
        with tempfile.TemporaryDirectory(prefix="qx-run-") as folder:
            if config is not None:
                with open(os.path.join(folder, "config.yaml"), "w") as f:
                    f.write(config)
            script = (f'source {ROOT}/scripts/env.sh; source {ROOT}/scripts/local-instance.sh; '
                      'local_instance_addresses "$@"; '
                      'echo "${instance_addresses[*]}"; echo "${APISERVER_ADVERTISED_INTERNAL_HOST:-}"')
            done = subprocess.run(["bash", "-c", script, "run", *args], capture_output=True, text=True, timeout=60,
                                  env={"PATH": os.environ["PATH"], "HOME": folder, "QX_PATH_INSTANCE": folder,
                                       **(env or {})})
        self.assertEqual(done.returncode, 0, done.stderr)
        given, advertised = done.stdout.split("\n")[:2]
        return given.split(), advertised

    def test_the_instance_listens_on_loopback_unless_told_otherwise(self):
        loopback = ["--address", "127.0.0.1:2457", "--internal-address", "127.0.0.1:2458"]
        cases = [
            ([], None, None, loopback, ""),
            # The public API offered to the network; the workers still call back on loopback.
            (["--address", "0.0.0.0:2457"], None, None, loopback[2:], ""),
            (["--address=[::]:8080"], None, None, loopback[2:], ""),
            # An internal API on every interface is advertised to the local workers as loopback.
            (["--internal-address", "0.0.0.0:2458"], None, None, loopback[:2], "127.0.0.1"),
            (["--internal-address=[::]:2458", "--internal-address", "127.0.0.1:9"], None, None, loopback[:2],
             "[::1]"),
            (["--internal-address", "10.1.2.3:2458"], None, None, loopback[:2], ""),
            # The server's short forms, with the value apart or joined.
            (["-a", "127.0.0.1:8080"], None, None, loopback[2:], ""),
            (["-a127.0.0.1:8080"], None, None, loopback[2:], ""),
            (["-i", "0.0.0.0:2458"], None, None, loopback[:2], "127.0.0.1"),
            (["-i[::]:2458", "-a", "0.0.0.0:2457"], None, None, [], "[::1]"),
            # What the instance's configuration or the environment sets stays.
            ([], "addresses: ['0.0.0.0:2457']\ninternal_addresses: ['0.0.0.0:2458']\n", None, [], "127.0.0.1"),
            ([], "internal_addresses: ['0.0.0.0:2458']\nadvertised_internal_host: workers.example\n", None,
             loopback[:2], ""),
            ([], None, {"APISERVER_ADDRESSES": "0.0.0.0:2457"}, loopback[2:], ""),
            # The server prints and ends.
            (["about"], None, None, [], ""),
            (["--config", "current"], None, None, [], ""),
        ]
        for args, config, env, given, advertised in cases:
            with self.subTest(args=args, config=config, env=env):
                self.assertEqual(self.addresses(args, config, env), (given, advertised))


if __name__ == "__main__":
    unittest.main()
