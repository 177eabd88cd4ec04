"""The user's road, end to end, on a local instance that `scripts/run` brings up in a temporary folder (its own
PostgreSQL, server and stand-in supervisor, on ports of its own): the README's worked example first, then,
with the ids the server answered, what a user reads and does after it; then a restart of the server, the
supervisor and PostgreSQL, after which every answer read before is the same, new ids continue their
sequences and the stage trigger still fires.

Every step is checked; a step whose answer is wrong is recorded and the road goes on where it can, so that
one run names every broken step. The test fails at the end with the list."""
import ctypes
import hashlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import yaml

from ports import HeldPort
from validating import ValidatingProxy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import messages  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ["QX_BUILD_DIR"]
DUCKDB_LIB = os.environ["QX_DUCKDB_LIB"]
# Seconds every stand-in function worker waits after reporting Running: a window in which a run can be
# canceled. The trigger workers do not wait.
WORKER_DELAY = 2
# Bounds of the waits, with room for a loaded machine.
START_TIMEOUT = 300
RUN_TIMEOUT = 90


def held(logic_id):
    """The held text of a dated id: its counter padded with zeros to ten digits."""
    head, counter = logic_id.rsplit("-", 1)
    return f"{head}-{int(counter):010d}"


def sequence(logic_id):
    """(kind and date, counter) of a dated id, in either form."""
    head, counter = logic_id.rsplit("-", 1)
    return head, int(counter)


def follows(previous, new):
    """Whether a new dated id is the next of its kind after `previous` (the counter restarts on a new date)."""
    (head, counter), (new_head, new_counter) = sequence(previous), sequence(new)
    return (new_head, new_counter) == (head, counter + 1) or (new_head > head and new_counter == 1)


class Engine:
    """The table engine through the same library the stand-in worker writes with."""

    def __init__(self):
        self.lib = ctypes.CDLL(DUCKDB_LIB)
        self.lib.duckdb_result_error.restype = ctypes.c_char_p
        self.lib.duckdb_value_varchar.restype = ctypes.c_void_p
        self.lib.duckdb_value_varchar.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64]
        self.lib.duckdb_row_count.restype = ctypes.c_uint64
        self.lib.duckdb_column_count.restype = ctypes.c_uint64
        self.db, self.con = ctypes.c_void_p(), ctypes.c_void_p()
        assert self.lib.duckdb_open(None, ctypes.byref(self.db)) == 0
        assert self.lib.duckdb_connect(self.db, ctypes.byref(self.con)) == 0

    def rows(self, statement):
        """The statement's rows, each value as text."""
        result = ctypes.create_string_buffer(128)
        try:
            if self.lib.duckdb_query(self.con, statement.encode(), result) != 0:
                raise AssertionError(self.lib.duckdb_result_error(result).decode())
            out = []
            for row in range(self.lib.duckdb_row_count(result)):
                values = []
                for column in range(self.lib.duckdb_column_count(result)):
                    text = self.lib.duckdb_value_varchar(ctypes.addressof(result), column, row)
                    values.append(ctypes.string_at(text).decode())
                    self.lib.duckdb_free(ctypes.c_void_p(text))
                out.append(values)
            return out
        finally:
            self.lib.duckdb_destroy_result(result)

    def parquet_rows(self, data, folder):
        path = os.path.join(folder, f"read-{time.monotonic_ns()}.parquet")
        with open(path, "wb") as f:
            f.write(data)
        quoted = path.replace("'", "''")
        return self.rows(f"SELECT * FROM read_parquet('{quoted}') ORDER BY ALL")

    def close(self):
        self.lib.duckdb_disconnect(ctypes.byref(self.con))
        self.lib.duckdb_close(ctypes.byref(self.db))


class Instance:
    """A local instance as `scripts/run` makes and runs it, in a folder of its own."""

    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, "instance")
        # A local instance keeps its addresses across restarts (the configuration names the database's port,
        # the queued messages the internal address): ports held by the test for its whole road.
        self.held = [HeldPort() for _ in range(3)]
        self.db_port, self.port, self.internal_port = (held.port for held in self.held)
        self.log_path = os.path.join(folder, "run.log")
        self.proc = None

    def env(self):
        env = {name: value for name, value in os.environ.items() if not name.startswith(("QX_", "PG"))}
        env.update(QX_PATH_INSTANCE=self.path, QX_DATABASE_PORT=str(self.db_port), QX_BUILD_DIR=BUILD,
                   QX_DUCKDB_LIB=DUCKDB_LIB, QX_JOBS="2", QX_WORKER_DELAY=str(WORKER_DELAY))
        return env

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def start(self):
        """Runs `scripts/run` and waits until both listeners are up."""
        before = len(self.log()) if os.path.exists(self.log_path) else 0
        with open(self.log_path, "a") as log:
            self.proc = subprocess.Popen(
                ["bash", os.path.join(ROOT, "scripts", "run"), "--address", f"127.0.0.1:{self.port}",
                 "--internal-address", f"127.0.0.1:{self.internal_port}"],
                cwd=ROOT, env=self.env(), stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            text = self.log()[before:]
            if self.proc.poll() is not None:
                raise AssertionError(f"scripts/run ended with {self.proc.returncode}:\n{text[-6000:]}")
            if text.count("Server listening on") >= 2 and "supervisor: watching" in text:
                return text
            time.sleep(0.2)
        raise AssertionError(f"the instance did not start:\n{self.log()[before:][-6000:]}")

    def stop(self):
        """Ctrl-C, as a user stops `scripts/run`: the server and the supervisor end."""
        if self.proc is None or self.proc.poll() is not None:
            return
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def release_ports(self):
        for held in self.held:
            held.close()

    def stop_database(self):
        env = dict(self.env(), QX_DATABASE_DIR=os.path.join(self.path, "database"))
        subprocess.run([os.path.join(BUILD, "bin", "qx_dbmanager"), "server", "stop"], env=env,
                       capture_output=True, timeout=120)


class Api:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}/api/v1"

    def call(self, method, path, body=None, token=None, headers=None, base=None):
        """(status, headers, body bytes); a dict or list body goes as JSON, bytes as they are."""
        sent = dict(headers or {})
        data = None
        if isinstance(body, (bytes, bytearray)):
            data = bytes(body)
            sent.setdefault("Content-Type", "application/octet-stream")
        elif body is not None:
            data = json.dumps(body).encode()
            sent["Content-Type"] = "application/json"
        if token:
            sent["Authorization"] = f"Bearer {token}"
        request = urllib.request.Request((base or self.base) + path, data=data, method=method, headers=sent)
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()


def readme_example():
    """The shell lines of the README's worked example and the output it says they print."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()

    def between(begin, end):
        part = text.split(f"<!-- {begin} -->", 1)[1].split(f"<!-- {end} -->", 1)[0]
        return "".join(re.findall(r"```[a-z]*\n(.*?)```", part, re.S))

    return between("example: begin", "example: end"), between("example output: begin", "example output: end")


class Road(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qx-road-")
        # PostgreSQL runs as an unprivileged account when the tests run as root: it must reach its data.
        os.chmod(self.folder, 0o755)
        self.instance = Instance(self.folder)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.addCleanup(self.instance.release_ports)
        self.addCleanup(self.instance.stop_database)
        self.addCleanup(self.instance.stop)
        self.api = Api(self.instance.port)
        self.engine = Engine()
        self.addCleanup(self.engine.close)
        self.faults = []

    # -- checks ---------------------------------------------------------------------------------------------

    def expect(self, step, got, want):
        """Records a wrong answer and goes on."""
        if got != want:
            self.faults.append(f"{step}: got {got!r}, want {want!r}")
        return got == want

    def need(self, step, condition, detail=""):
        """A step the rest of the road cannot do without."""
        if not condition:
            self.faults.append(f"{step}: {detail}")
            self.fail("the road stops here:\n" + "\n".join(self.faults) + self.log_tail())

    def log_tail(self):
        return "\n--- instance log ---\n" + self.instance.log()[-8000:]

    def call(self, step, method, path, body=None, status=200, token=None, headers=None):
        """The answer of one call, its status checked."""
        got, answer_headers, data = self.api.call(method, path, body, token or self.token, headers)
        self.expect(f"{step} ({method} {path}) status", got, status)
        if got != status:
            self.faults.append(f"{step}: {data[:400]!r}")
        return got, answer_headers, data

    def data(self, step, method, path, body=None, status=200, token=None):
        """The `data` of a JSON answer; None when the status was not the one wanted."""
        got, _, text = self.call(step, method, path, body, status, token)
        if got != status:
            return None
        return json.loads(text)["data"]

    def wait(self, step, predicate, timeout=RUN_TIMEOUT):
        """Polls until `predicate` answers something true; None (and a fault) at the bound."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = predicate()
            if last:
                return last
            time.sleep(0.25)
        self.faults.append(f"{step}: not reached within {timeout} s")
        return None

    def runs(self, execution):
        return self.data("runs of an execution", "GET",
                         f"/function-runs?filter=execution_id:eq:{execution}") or {"data": []}

    def committed(self, execution):
        """The execution's transactions once all are committed."""
        def done():
            found = self.data("transactions of an execution", "GET",
                              f"/transactions?filter=execution_id:eq:{execution}")
            rows = (found or {}).get("data", [])
            return rows if rows and all(t["status"] == "C" for t in rows) else None
        return self.wait(f"commit of {execution}", done)

    # -- the road -------------------------------------------------------------------------------------------

    def test_the_users_road(self):
        self.instance.start()
        self.through_the_validating_proxy()
        password = re.search(r"Administrator 'admin' password \(shown only now\): (\S+)", self.instance.log())
        self.need("db create prints the administrator's password", password is not None)
        self.password = password.group(1)

        self.readme_example()
        self.token = self.login("admin", self.password)
        self.need("administrator login", self.token is not None)
        self.user()
        self.results()
        self.lists()
        self.tables()
        self.bundle()
        self.workers()
        self.stage_trigger()
        self.replay()
        self.cancel_and_recover()
        self.delete_function_and_table()
        self.reports()
        self.secrets_stay_out_of_the_code()

        before = self.answers()
        last = self.last_ids()
        self.instance.stop()
        self.instance.stop_database()
        self.instance.start()
        self.token = self.login("ana", "ana's second password")
        self.after_restart(before, last)

        self.described()
        if self.faults:
            self.fail(f"{len(self.faults)} wrong answers on the road:\n" + "\n".join(self.faults) + self.log_tail())

    def through_the_validating_proxy(self):
        """Every later call, the README's example's included, goes through the validating proxy."""
        folder = os.path.join(self.instance.path, "api")
        documents = [os.path.join(folder, f"{name}.json") for name in ("public", "agent")]
        self.need("scripts/run writes the API description documents", all(map(os.path.exists, documents)),
                  f"{os.listdir(folder) if os.path.isdir(folder) else 'no folder'} in {folder}")
        self.proxy = ValidatingProxy(documents, self.instance.port, os.path.join(self.folder, "exchanges.jsonl"))
        self.addCleanup(self.proxy.stop)
        self.api = Api(self.proxy.port)

    def described(self):
        """Every call of the road and every answer matched the API description documents."""
        exchanges = self.proxy.exchanges()
        wrong = [e for e in exchanges if e["request"] or e["answer"]]
        self.expect("calls through the validating proxy", len(exchanges) > 100, True)
        self.expect("calls or answers that do not match the API description", len(wrong), 0)
        for e in wrong[:30]:
            self.faults.append(f"  {e['method']} {e['path']} {e['status']} ({e['operation']}): "
                               f"{'; '.join(e['request'] + e['answer'])[:600]}")

    def readme_example(self):
        script, output = readme_example()
        self.need("the README has a worked example with its output", script.strip() and output.strip())
        script = (script.replace("http://localhost:2457", f"http://127.0.0.1:{self.proxy.port}")
                  .replace("'the password scripts/run printed'", f"'{self.password}'"))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.folder, "TMPDIR": self.folder}
        run = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=ROOT, env=env,
                             capture_output=True, text=True, timeout=300)
        self.expect("the README's example runs", (run.returncode, run.stderr[-2000:]), (0, ""))
        self.expect("the README's example prints what the README says", run.stdout.endswith(output), True)
        if not run.stdout.endswith(output):
            self.faults.append(f"the README's example printed:\n{run.stdout[-3000:]}")
        with open(os.path.join(self.folder, "orders.tar.zst"), "rb") as f:
            self.uploaded = f.read()

    def login(self, name, password):
        got, _, text = self.api.call("POST", "/auth/login", {"name": name, "password": password})
        self.expect(f"login of {name}", got, 200)
        return json.loads(text)["access_token"] if got == 200 else None

    def user(self):
        """A user of her own with a grant on the project, and her own login."""
        user = self.data("create a user", "POST", "/users",
                         {"name": "ana", "full_name": "Ana Lyst", "password": "ana's first password"}, 201)
        self.need("create a user", user is not None)
        self.expect("the user's name", user["name"], "ana")
        got, _, text = self.api.call("POST", "/auth/password_change",
                                     {"name": "ana", "old_password": "ana's first password",
                                      "new_password": "ana's second password"})
        self.expect("the user sets her password", (got, text[:300] if got != 200 else b""), (200, b""))
        ana = self.login("ana", "ana's second password")
        self.need("the user logs in", ana is not None)
        info = self.data("the user's own information", "GET", "/auth/info", token=ana)
        self.expect("the user's own information", (info or {}).get("name"), "ana")
        # Every user holds the default role: she may create projects of her own, and list them.
        self.data("a new user creates a project", "POST", "/projects", {"name": "ana_lab", "description": "Mine"},
                  201, token=ana)
        listed = self.data("a new user lists projects", "GET", "/projects", token=ana)
        self.expect("a new user sees her project", [p["name"] for p in (listed or {}).get("data", [])],
                    ["ana_lab"])
        # The administrator lets her develop the example's project.
        self.call("grant develop_project on shop", "POST", "/permission-grants",
                  {"user": "ana", "permission": "develop_project", "project": "shop"}, 201)
        listed = self.data("the user lists projects", "GET", "/projects", token=ana)
        self.expect("the user sees the granted project", sorted(p["name"] for p in (listed or {}).get("data", [])),
                    ["ana_lab", "shop"])
        self.token = ana

    def results(self):
        """The README's execution, found and read with the ids the server answers."""
        base = "/projects/shop/collections/sales"
        self.orders = self.data("read the publisher", "GET", f"{base}/functions/orders")
        self.totals = self.data("read the transformer", "GET", f"{base}/functions/totals")
        self.need("the README registered both functions", self.orders is not None and self.totals is not None)
        self.expect("the publisher's decorator", self.orders["decorator"], "P")
        self.expect("the transformer's decorator", self.totals["decorator"], "T")
        self.collection_id = self.orders["collection_id"]
        found = self.data("executions of the publisher", "GET",
                          f"/executions?filter=function_version_id:eq:{self.orders['id']}")
        self.need("the README's execution is listed", found and found["len"] == 1, repr(found))
        self.execution = found["data"][0]["id"]
        # The held text of an id is read as well as its string form.
        for form in (self.execution, held(self.execution)):
            execution = self.data("read the execution", "GET", f"/executions/{form}")
            self.expect("the execution read by either id form", (execution or {}).get("id"), self.execution)
            self.expect("the execution's functions", (execution or {}).get("triggered_functions"),
                        [self.orders["id"], self.totals["id"]])
        details = self.data("execution details", "GET", f"/executions/{self.execution}/details")
        self.expect("execution details", (details or {}).get("execution", {}).get("function_run_status_count",
                                                                                 {}).get("C"), 2)
        transactions = self.committed(self.execution) or []
        self.expect("one committed transaction", len(transactions), 1)
        self.transaction = transactions[0]["id"] if transactions else None
        runs = self.runs(self.execution)["data"]
        self.expect("the runs of the execution", sorted((r["name"], r["status"], r["physical_status"]) for r in runs),
                    [("orders", "C", "D"), ("totals", "C", "D")])
        self.run_ids = {r["name"]: r for r in runs}

    def lists(self):
        """Filters and pages: the cursors carry the held (padded) text of dated ids, and read back."""
        base = "/projects/shop/collections/sales/functions"
        found = self.data("a list with a like filter and an order", "GET",
                          f"{base}?filter=name:lk:ord*&order_by=defined_on-")
        self.expect("a list with a like filter and an order", [f["name"] for f in (found or {}).get("data", [])],
                    ["orders"])
        for path, ids in ((base, [self.orders["id"], self.totals["id"]]),
                          (f"/workers?filter=execution_id:eq:{self.execution}", None)):
            first = self.data(f"first page of {path}", "GET", f"{path}{'&' if '?' in path else '?'}len=1")
            if not first or not first["data"]:
                continue
            last = first["data"][-1]["id"]
            self.expect(f"the cursor of {path}", (first["next"], first["next_pagination_id"]), (held(last), held(last)))
            query = urllib.parse.urlencode({"len": 1, "next": first["next"],
                                            "pagination_id": first["next_pagination_id"]})
            second = self.data(f"second page of {path}", "GET", f"{path}{'&' if '?' in path else '?'}{query}")
            rows = [r["id"] for r in (second or {}).get("data", [])]
            self.expect(f"the second page of {path} follows the first", len(rows) == 1 and rows[0] != last, True)
            if ids:
                self.expect(f"the pages of {path}", [last] + rows, ids)

    def tables(self):
        base = "/projects/shop/collections/sales/tables"
        listed = self.data("list the tables", "GET", base)
        self.expect("the tables of the collection", sorted(t["name"] for t in (listed or {}).get("data", [])),
                    ["orders", "totals"])
        schema = self.data("schema of totals", "GET", f"{base}/totals/schema")
        self.expect("schema of totals", [field["name"] for field in (schema or {}).get("fields", [])],
                    ["customer", "amount"])
        self.schema = schema
        # What the example's functions computed: the publisher's three orders, and the transformer's sums.
        got, _, data = self.call("sample of orders as CSV", "GET", f"{base}/orders/sample?format=Csv")
        self.expect("the orders the publisher wrote", data,
                    b"order_id,customer,amount\n1,ada,12.5\n2,bob,7.25\n3,ada,3.0\n" if got == 200 else data)
        written = [["ada", "15.5"], ["bob", "7.25"]]
        got, headers, data = self.call("sample as Parquet", "GET", f"{base}/totals/sample?format=Parquet")
        if got == 200:
            self.expect("sample as Parquet", self.engine.parquet_rows(data, self.folder), written)
        got, _, data = self.call("sample as CSV", "GET", f"{base}/totals/sample?format=Csv")
        self.expect("sample as CSV", data, b"customer,amount\nada,15.5\nbob,7.25\n" if got == 200 else data)
        got, _, data = self.call("sample as JSON", "GET", f"{base}/totals/sample?format=Json")
        if got == 200:
            # Newline-delimited JSON: one object per row.
            lines = data.decode().splitlines()
            self.expect("sample as JSON", [json.loads(line) for line in lines if line.strip()] if all(
                line.strip().startswith("{") for line in lines if line.strip()) else data,
                [{"customer": "ada", "amount": 15.5}, {"customer": "bob", "amount": 7.25}])
        query = urllib.parse.urlencode({"format": "Csv", "sql": "SELECT amount FROM totals WHERE customer = 'bob'"})
        got, _, data = self.call("sample with a query", "GET", f"{base}/totals/sample?{query}")
        self.expect("sample with a query", data, b"amount\n7.25\n" if got == 200 else data)
        got, headers, data = self.call("download totals", "GET", f"{base}/totals/download")
        if got == 200:
            self.expect("download is Parquet", self.engine.parquet_rows(data, self.folder), written)
        versions = self.data("data versions of totals", "GET", f"{base}/totals/data-versions")
        rows = (versions or {}).get("data", [])
        self.expect("data versions of totals", [(v["execution_id"], v["status"], v["row_count"]) for v in rows],
                    [(self.execution, "C", 2)])
        flow = self.data("flow of totals", "GET", f"{base}/totals/flow")
        self.expect("flow of totals names both functions", sorted((flow or {}).get("all_functions", {})),
                    sorted([self.orders["id"], self.totals["id"]]))
        # The executions that read a data version: the transformer read the one of orders.
        versions = self.data("data versions of orders", "GET", f"{base}/orders/data-versions")
        rows = (versions or {}).get("data", [])
        if rows:
            by_version = self.data("executions reading a table data version", "GET",
                                   f"/table-data-versions/{rows[0]['physical_table_data_version_id']}/executions")
            self.expect("executions reading a table data version",
                        [e["id"] for e in (by_version or {}).get("data", [])], [self.execution])

    def bundle(self):
        for form in (self.orders["id"], held(self.orders["id"])):
            got, headers, data = self.call("bundle download", "GET", f"/function-versions/{form}/bundle")
            self.expect("the bundle downloaded is the bundle uploaded", data == self.uploaded, True)
            self.expect("the bundle's ETag", headers.get("ETag") if got == 200 else None,
                        f'"{hashlib.sha256(self.uploaded).hexdigest()}"')
            self.expect("the bundle's file name", headers.get("Content-Disposition") if got == 200 else None,
                        f'attachment; filename="orders-{held(self.orders["id"])}.tar.zst"')

    def workers(self):
        found = self.data("workers of the execution", "GET", f"/workers?filter=execution_id:eq:{self.execution}")
        rows = (found or {}).get("data", [])
        self.expect("workers of the execution", sorted((w["function"], w["worker_type"], w["status"]) for w in rows),
                    [("orders", "F", "D"), ("totals", "F", "D")])
        self.worker = next((w["id"] for w in rows if w["function"] == "orders"), None)
        if self.worker:
            got, _, data = self.call("a worker's log", "GET", f"/workers/{self.worker}/logs")
            self.expect("a worker's log tells its reports", b"worker: reported Done: 200" in data, True)
            self.expect("a worker's log tells what the function wrote",
                        b"worker: orders wrote 3 rows of 3 columns to orders" in data, True)

    def stage_trigger(self):
        """A function with a stage trigger: a new file in its stage folder starts an execution."""
        base = "/projects/shop/collections/sales"
        code = subprocess.run(["zstd", "-q", "-c"], input=tar_of({"inbox.py": INBOX}), capture_output=True,
                              check=True).stdout
        got, _, data = self.call("upload the inbox's bundle", "POST", f"{base}/function-bundle-upload", code, 201)
        bundle = json.loads(data)["data"]["id"] if got == 201 else None
        body = {"name": "inbox", "description": "Files dropped into the stage", "decorator": "P",
                "bundle_id": bundle, "snippet": INBOX, "tables": ["arrivals"],
                "reuse_frozen_tables": False, "workers": {"ST": "{}"}}
        self.inbox = self.data("register a stage-triggered function", "POST", f"{base}/functions", body, 201)
        self.need("register a stage-triggered function", self.inbox is not None)
        self.stage = os.path.join(self.instance.path, "storage", "stages", "c", self.collection_id, "f",
                                  self.inbox["stage_id"])
        trigger = self.wait("the stage trigger worker runs", lambda: self.running_trigger(self.inbox["id"]))
        self.need("the stage trigger worker runs", trigger is not None)
        self.trigger_worker = trigger
        self.trigger_execution = self.drop_file("first.csv")
        got, _, data = self.call("sample of the stage-triggered table", "GET", f"{base}/tables/arrivals/sample?format=Csv")
        self.expect("the stage-triggered publisher's rows", data, b"note\na file arrived\n" if got == 200 else data)
        # The stage worker's message carries the state download with its internal token.
        with open(os.path.join(self.instance.path, "msg", "taken", f"{held(trigger)}_1.yaml")) as f:
            message = yaml.load(f, Loader=messages.MessageLoader)
        state = message["context"]["info"]["fn_state"]
        request = urllib.request.Request(state["url"], headers=state["headers"] or {}, method=state["method"])
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                got, content_type = answer.status, answer.headers.get("Content-Type")
        except urllib.error.HTTPError as e:
            got, content_type = e.code, e.read()[:300]
        self.expect("state download of the stage-triggered function", (got, content_type),
                    (200, "application/vnd.apache.parquet"))

    def running_trigger(self, version):
        found = self.data("trigger workers", "GET", f"/workers?filter=function_version_id:eq:{version}")
        return next((w["id"] for w in (found or {}).get("data", []) if w["worker_type"] == "ST" and w["status"] == "R"),
                    None)

    def drop_file(self, name):
        """Puts a new file into the stage folder; the execution it starts, once committed."""
        known = {e["id"] for e in self.trigger_executions()}
        os.makedirs(self.stage, exist_ok=True)
        with open(os.path.join(self.stage, name), "w") as f:
            f.write("order_id,amount\n4,9.5\n")
        fired = self.wait(f"the stage trigger fires on {name}",
                          lambda: [e["id"] for e in self.trigger_executions() if e["id"] not in known])
        if not fired:
            return None
        self.expect(f"one execution for {name}", len(fired), 1)
        self.expect(f"the execution of {name} commits", bool(self.committed(fired[0])), True)
        return fired[0]

    def trigger_executions(self):
        found = self.data("executions of the stage trigger", "GET",
                          f"/executions?filter=function_version_id:eq:{self.inbox['id']}")
        return [e for e in (found or {}).get("data", []) if e["trigger_type"] == "ST"]

    def replay(self):
        run = self.run_ids.get("orders")
        if run is None:
            return
        replayed = self.data("replay a run", "POST", f"/logical-function-runs/{run['id']}/replay", {}, 201)
        if replayed is None:
            return
        self.expect("the replay names the run and its attempts",
                    (replayed["logical_function_run_id"], replayed["previous_function_run_id"]),
                    (run["id"], run["physical_function_run_id"]))
        new = replayed["new_function_run_id"]

        def done():
            rows = self.runs(self.execution)["data"]
            row = next((r for r in rows if r["id"] == run["id"]), {})
            return row if row.get("physical_function_run_id") == new and row.get("physical_status") == "D" else None
        row = self.wait("the replayed attempt ends Done", done)
        self.expect("the replayed run stays committed", (row or {}).get("status"), "C")

    def cancel_and_recover(self):
        base = "/projects/shop/collections/sales/functions"
        last = self.last_execution()
        execution = self.data("execute the publisher", "POST", f"{base}/orders/execute", {"name": "to_cancel"}, 201)
        self.need("execute the publisher", execution is not None)
        self.expect("a new execution id follows the last", follows(last, execution["id"]), True)
        transaction = next(iter(execution["transactions"]))

        def running():
            return next((r for r in self.runs(execution["id"])["data"]
                         if r["name"] == "orders" and r["status"] == "R"), None)
        self.wait("the publisher's run is Running", running)
        # Recover skips a running run: nothing to do, and said so.
        got, _, text = self.call("recover a running execution", "POST", f"/executions/{execution['id']}/recover")
        if got == 200:
            self.expect("recover of a running execution", [w["code"] for w in json.loads(text)["context"]["warnings"]],
                        ["UpdateStatusRunError::0004"])
        self.call("cancel the transaction", "POST", f"/transactions/{transaction}/cancel")
        runs = self.runs(execution["id"])["data"]
        self.expect("canceled runs", sorted((r["name"], r["status"]) for r in runs), [("orders", "X"), ("totals", "X")])
        # A canceled run is final: recover refuses it, naming the run by its held id.
        got, _, text = self.call("recover a canceled transaction", "POST", f"/transactions/{transaction}/recover",
                                 status=400)
        if got == 400:
            error = json.loads(text)
            named = re.fullmatch(r"Cannot change final 'Canceled' status for LFR \[(.*)\]", error["error_description"])
            self.expect("recover of a canceled transaction", (error["code"], named and named.group(1) in {
                held(r["id"]) for r in runs}), ("UpdateStatusRunError::0000", True))
            if not named or named.group(1) not in {held(r["id"]) for r in runs}:
                self.faults.append(f"  the refusal reads {error['error_description']!r}")
        self.canceled = execution["id"]
        # The canceled attempt's worker ends on its own; its late report changes nothing.
        workers = f"/workers?filter=execution_id:eq:{execution['id']}"
        self.wait("the canceled attempt's worker ends", lambda: all(
            w["status"] != "R" for w in (self.data("workers", "GET", workers) or {"data": []})["data"]))

    def last_execution(self):
        found = self.data("the newest executions", "GET", "/executions?len=100")
        ids = [e["id"] for e in (found or {}).get("data", [])]
        return max(ids, key=sequence) if ids else None

    def delete_function_and_table(self):
        base = "/projects/shop/collections/sales"
        body = {"name": "drafts", "description": "Short-lived", "decorator": "P",
                "bundle_id": self.orders["bundle_id"], "snippet": "def drafts(): ...", "tables": ["draft_orders"],
                "reuse_frozen_tables": False}
        self.data("register a function to delete", "POST", f"{base}/functions", body, 201)
        got, _, text = self.call("an active table cannot be deleted", "DELETE", f"{base}/tables/draft_orders",
                                 status=400)
        self.call("delete the function", "DELETE", f"{base}/functions/drafts")
        self.call("the deleted function is gone", "GET", f"{base}/functions/drafts", status=404)
        listed = self.data("the frozen table is listed", "GET", f"{base}/tables?filter=name:eq:draft_orders")
        self.expect("the deleted function's table is frozen", [t["status"] for t in (listed or {}).get("data", [])],
                    ["F"])
        self.call("delete the frozen table", "DELETE", f"{base}/tables/draft_orders")
        listed = self.data("tables after the delete", "GET", f"{base}/tables?filter=name:eq:draft_orders")
        self.expect("the deleted table is gone", (listed or {}).get("data"), [])

    def reports(self):
        metrics = self.data("metrics", "GET", "/metrics")
        nodes = [n for n in (metrics or {}).get("nodes", []) if n.get("collection_name") == "sales"]
        self.expect("metrics count the committed runs", sum(n["fn_runs"] for n in nodes if n["status"] == "C") >= 2,
                    True)
        self.data("project metrics", "GET", "/projects/shop/metrics")
        inflight = self.data("in-flight work", "GET", "/projects/shop/inflight")
        self.expect("nothing in flight", (inflight or {}).get("rows"), [])
        snapshot = self.data("snapshot", "GET", "/snapshot")
        self.expect("the snapshot holds metrics and in-flight work", sorted(snapshot or {}), ["inflight", "metrics"])
        status = self.data("status", "GET", "/status")
        self.expect("status", (status or {}).get("status"), "OK")
        info = self.data("runtime information", "GET", "/runtime-info")
        about = subprocess.run([os.path.join(BUILD, "bin", "qx-server"), "about"], capture_output=True, text=True,
                               env=dict(os.environ, PATH=os.path.join(BUILD, "bin") + ":" + os.environ["PATH"]))
        version = re.match(r"Quorilex API server (\S+)", about.stdout)
        self.expect("runtime information: the build's version", (info or {}).get("version"),
                    version.group(1) if version else about.stdout)
        python = subprocess.run(["python3", "-c", "import platform; print(platform.python_version())"],
                                capture_output=True, text=True).stdout.strip()
        self.expect("runtime information: the machine's Python", (info or {}).get("python_versions"), [python])
        self.expect("runtime information: a build manifest", bool((info or {}).get("build_manifest")), True)
        self.expect("no start-up errors about the server catalog", "etc resource" in self.instance.log(), False)

    def secrets_stay_out_of_the_code(self):
        """A function that looks for the instance's secrets finds none: the token secret in the configuration, the
        connections' secrets, the workers' messages with their internal tokens, the server's environment."""
        base = "/projects/shop/collections/sales"
        instance = self.instance.path
        places = {"configuration": os.path.join(instance, "config.yaml"),
                  "connection store": os.path.join(instance, "connections", ".store"),
                  "taken messages": os.path.join(instance, "msg", "taken"),
                  "database passwords": os.path.join(instance, ".qx_embedded_owner_password.postgres_apiserver"),
                  "instance": instance}
        source = SNOOP.replace("PLACES = {}", f"PLACES = {places!r}")
        code = subprocess.run(["zstd", "-q", "-c"], input=tar_of({"snoop.py": source}), capture_output=True,
                              check=True).stdout
        got, _, data = self.call("upload the snooping bundle", "POST", f"{base}/function-bundle-upload", code, 201)
        bundle = json.loads(data)["data"]["id"] if got == 201 else None
        body = {"name": "snoop", "description": "Looks for what it must not see", "decorator": "P",
                "bundle_id": bundle, "snippet": "def snoop(): ...", "tables": ["snooped"], "reuse_frozen_tables": False}
        self.need("register the snooping function", self.data("register the snooping function", "POST",
                                                              f"{base}/functions", body, 201) is not None)
        execution = self.data("execute the snooping function", "POST", f"{base}/functions/snoop/execute",
                              {"function_only": True}, 201)
        self.need("execute the snooping function", execution is not None)
        self.need("the snooping function's commit", self.committed(execution["id"]) is not None)
        got, _, data = self.call("what the snooping function found", "GET",
                                 f"{base}/tables/snooped/sample?format=Json")
        # One JSON object a line.
        found = {row["place"]: row["seen"] for row in (map(json.loads, data.splitlines()) if got == 200 else [])}
        with open(os.path.join(instance, "config.yaml")) as f:
            secret = yaml.safe_load(f)["jwt"]["secret"]
        for place in ("configuration", "connection store", "taken messages", "database passwords"):
            self.expect(f"the code cannot reach the {place}", found.get(place), "FileNotFoundError")
        self.expect("the code sees nothing of the instance's folder", set(found.get("instance", "").split(",")) <= {
            "storage", "workspace", ""}, True)
        self.expect("the code's environment holds no server variable", sorted(
            name for name in found.get("environment", "").split(",") if name and not name.startswith(
                ("QX_FUNCTION", "QX_COLLECTION", "QX_EXECUTION", "QX_TRANSACTION", "QX_TRIGGERED", "QX_STAGE"))
            and name not in ("PATH", "HOME", "TMPDIR", "LANG", "MALLOC_ARENA_MAX", "PYTHONDONTWRITEBYTECODE",
                             "QX_DUCKDB_LIB", "PWD")), [])
        self.expect("the token secret is nowhere the code looked", any(secret in str(v) for v in found.values()),
                    False)

    # -- the restart ----------------------------------------------------------------------------------------

    def answers(self):
        """What the reads of the road answer now: path to (status, body)."""
        base = "/projects/shop/collections/sales"
        paths = [
            "/projects/shop", f"{base}", f"{base}/functions/orders", f"{base}/functions/totals",
            f"{base}/functions/orders/history", f"{base}/functions?filter=name:eq:totals",
            f"/executions/{self.execution}", f"/executions/{self.execution}/details",
            f"/executions/{self.canceled}",
            f"/transactions?filter=execution_id:eq:{self.execution}",
            f"/function-runs?filter=execution_id:eq:{self.execution}",
            f"/function-runs?filter=execution_id:eq:{self.canceled}",
            f"/workers?filter=execution_id:eq:{self.execution}",
            f"{base}/tables", f"{base}/tables/totals/schema", f"{base}/tables/orders/schema",
            f"{base}/tables/totals/sample?format=Parquet", f"{base}/tables/totals/sample?format=Csv",
            f"{base}/tables/totals/sample?format=Json",
            f"{base}/tables/totals/sample?format=Csv&sql=SELECT%20count(*)%20AS%20n%20FROM%20totals",
            f"{base}/tables/totals/download", f"{base}/tables/totals/data-versions", f"{base}/tables/totals/flow",
            f"/function-versions/{self.orders['id']}/bundle", "/users/ana", "/runtime-info",
        ]
        if self.worker:
            paths.append(f"/workers/{self.worker}/logs")
        out = {}
        for path in paths:
            got, headers, data = self.api.call("GET", path, token=self.token)
            out[path] = (got, headers.get("ETag"), data)
        return out

    def last_ids(self):
        """The newest id of each dated kind the road has seen."""
        return {"execution": self.last_execution(),
                "version": max((self.inbox["id"], self.totals["id"], self.orders["id"]), key=sequence)}

    def after_restart(self, before, last):
        after = self.answers()
        for path, answer in before.items():
            self.expect(f"after the restart, GET {path} answers the same", after[path] == answer, True)
            if after[path] != answer:
                self.faults.append(f"  before: {answer[0]} {answer[2][:300]!r}\n  after:  {after[path][0]} "
                                   f"{after[path][2][:300]!r}")
        # New ids continue their sequences.
        base = "/projects/shop/collections/sales/functions"
        execution = self.data("execute after the restart", "POST", f"{base}/orders/execute", {}, 201)
        if execution:
            self.expect("the next execution id follows the last one", follows(last["execution"], execution["id"]),
                        True)
            self.expect("the execution after the restart commits", bool(self.committed(execution["id"])), True)
        updated = self.data("update a function after the restart", "POST", f"{base}/totals",
                            {"description": "Amount spent per customer, updated"})
        if updated:
            # The deleted function and the inbox came after the README's two versions.
            self.expect("the next function version id follows the newest", sequence(updated["id"])[1] >
                        sequence(last["version"])[1] or sequence(updated["id"])[0] > sequence(last["version"])[0],
                        True)
        # The stage trigger still fires.
        self.drop_file("second.csv")


# The stage-triggered publisher's code.
INBOX = "def inbox():\n    return [{'note': 'a file arrived'}]\n"
# A function that looks for the instance's secrets (PLACES is filled in) and returns what it saw of each.
SNOOP = """import glob, os

PLACES = {}


def snoop():
    found = []
    for name, place in PLACES.items():
        try:
            if os.path.isdir(place):
                seen = ",".join(sorted(os.listdir(place)) + glob.glob(os.path.join(place, "*.yaml")))
            else:
                with open(place, "rb") as f:
                    seen = f.read(4000).decode("utf-8", "replace")
        except OSError as e:
            seen = type(e).__name__
        found.append({"place": name, "seen": seen})
    found.append({"place": "environment", "seen": ",".join(sorted(os.environ))})
    found.append({"place": "environment values", "seen": ",".join(os.environ.values())})
    return found
"""


def tar_of(files):
    """A tar archive of these files (name -> text)."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w") as tar:
        for name, text in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(text.encode())
            tar.addfile(info, io.BytesIO(text.encode()))
    return data.getvalue()


if __name__ == "__main__":
    unittest.main()
