"""The local worker bridge end to end: the real qx-server makes its queue folders, serves the internal
API behind internal tokens, runs its scheduler and recovery loops and stops them cleanly; the stand-in
supervisor takes committed messages (never lock files) and its workers call back with the message's
callback and token, on an internal API of the test's own."""
import hashlib
import hmac
import http.server
import json
import os
import queue
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import bundles
import server_test
from handlers_test import b64url, new_id
from server_test import Catalog, ServerCase

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")


def internal_token(secret, method, route, bindings):
    head = b64url(json.dumps({"typ": "JWT", "alg": "HS256"}).encode())
    claims = b64url(json.dumps({"jti": new_id(), "kind": "internal", "method": method, "scope": route,
                                "bindings": bindings}).encode())
    signature = hmac.new(secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
    return f"{head}.{claims}.{b64url(signature)}"


def read_text(path):
    with open(path) as f:
        return f.read()


def get(url, token=None):
    req = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"} if token else {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class BridgeServer(ServerCase):
    @classmethod
    def setUpClass(cls):
        server_test.CATALOG = Catalog()

    def started_with_debug(self, config, args=()):
        """The server with its debug events in the log."""
        os.environ["SPDLOG_LEVEL"] = "debug"
        try:
            server = server_test.Server(self.folder, config, args)
        finally:
            del os.environ["SPDLOG_LEVEL"]
        self.addCleanup(server.kill)
        server.wait_ready()
        return server

    def test_queue_folders_loops_and_a_clean_stop(self):
        server = self.started_with_debug(self.config(check_frequency=1))
        planned = os.path.join(self.folder, "msg", "planned")
        self.assertTrue(os.path.isdir(os.path.join(self.folder, "etc")))
        self.assertEqual(stat.S_IMODE(os.stat(planned).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(planned)).st_mode), 0o700)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "connections")))
        deadline = time.monotonic() + 30
        # Each recovery tick notifies the request scheduler, and a notified tick restarts its period:
        # with one period for all loops the request scheduler may run on those notifications only.
        wanted = (("Request scheduler: tick (timer)", "Request scheduler: tick (notify)"),
                  ("Dispatch scheduler: tick (timer)",), ("Worker recovery: tick (timer)",))

        def seen(lines):
            return any(line in server.log() for line in lines)

        while time.monotonic() < deadline and not all(seen(lines) for lines in wanted):
            time.sleep(0.1)
        for lines in wanted:
            self.assertTrue(seen(lines), lines)

        self.assertEqual(server.stop(signal.SIGTERM), 0)
        log = server.log()
        for line in ("Execution plan request scheduler shutting down...",
                     "Execution plan commit scheduler shutting down...", "Worker recovery shutting down...",
                     "Server 'qx_apiserver::scheduler::FunctionRequester' finished normally",
                     "Server 'qx_apiserver::scheduler::FunctionDispatcher' finished normally",
                     "Server 'qx_apiserver::recovery::WorkerRecoverer' finished normally",
                     "Server 'qx_apiserver::apiserver::internal::InternalServer' finished normally",
                     "Server 'qx_apiserver::apiserver::ApiServer' finished normally",
                     "Server 'qx_apiserver::metrics::MetricsKeeper' finished normally",
                     "Server runner finished successfully"):
            self.assertIn(line, log)
        # The six servers, each once.
        self.assertEqual(log.count("' finished normally"), 6, log)
        self.assertNotIn("Error executing", log)

    def test_folders_given_in_bytes_that_are_no_text_count_as_not_given(self):
        # The launcher and the bridge both read --etc and --msg; a value that is no UTF-8 is no folder of either.
        server = self.started(args=("--etc", os.fsencode("etc-") + b"\xff", "--msg", os.fsencode("msg-") + b"\xfe"))
        self.assertTrue(os.path.isdir(os.path.join(self.folder, "etc")))
        self.assertTrue(os.path.isdir(os.path.join(self.folder, "msg", "planned")))
        self.assertEqual(sorted(name for name in os.listdir(os.fsencode(self.folder)) if name.startswith((b"etc-", b"msg-"))), [])
        self.assertEqual(server.stop(), 0)

    def test_internal_routes_want_the_token_of_their_own_call(self):
        config = self.config()
        server = self.started(config)
        base = f"http://127.0.0.1:{server.internal_port}"
        status, body = get(f"{base}/api/v1/no-such-path")
        self.assertEqual(status, 404)
        self.assertEqual(json.loads(body)["error_description"], "Internal API endpoint not found")

        route = "/api/v1/internal/function-versions/{function_version_id}/download-state"
        version_a, version_b = new_id(), new_id()
        token_a = internal_token(config["jwt"]["secret"], "GET", route, {"function_version_id": version_a})
        url = base + route.replace("{function_version_id}", "{}")
        cases = [
            ("no token", url.format(version_a), None, 401, "Missing internal token"),
            ("not a token", url.format(version_a), "x.y.z", 401, "Invalid internal token"),
            ("A's token for B", url.format(version_b), token_a, 401, "Internal token does not authorize this request"),
            ("another secret", url.format(version_a),
             internal_token("not-the-secret", "GET", route, {"function_version_id": version_a}), 401,
             "Invalid internal token"),
        ]
        for name, target, token, want, text in cases:
            status, body = get(target, token)
            self.assertEqual(status, want, name)
            self.assertIn(text, json.loads(body)["error_description"], name)
        # A's own call passes the layer; the version does not exist.
        self.assertEqual(get(url.format(version_a), token_a)[0], 404)
        # The public server has no internal routes.
        self.assertEqual(get(f"http://127.0.0.1:{server.port}" + route.replace("{function_version_id}", version_a),
                             token_a)[0], 404)
        self.assertEqual(server.stop(), 0)


class Callbacks(http.server.ThreadingHTTPServer):
    """An internal API of the test's own: it records every call with its token and body."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("content-length", 0))
                body = json.loads(self.rfile.read(length) or b"null")
                with outer.lock:
                    outer.calls.append((self.command, self.path, self.headers.get("authorization"), body))
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.end_headers()
                self.wfile.write(b'{"data":null}')

            do_GET = do_POST

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def recorded(self):
        with self.lock:
            return list(self.calls)

    def wait_for(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.recorded()) < count:
            time.sleep(0.05)
        return self.recorded()


def callback_yaml(url, token, method="POST"):
    return (f"callback: !Http\n  url: {url}\n  method: {method}\n  headers:\n    authorization: Bearer {token}\n"
            f"  body: true\n")


class StandInSupervisor(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qx-supervisor-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.planned = os.path.join(self.folder, "msg", "planned")
        os.makedirs(self.planned, mode=0o700)
        self.workspace = os.path.join(self.folder, "workspace")
        self.api = Callbacks()
        self.addCleanup(self.api.server_close)
        self.addCleanup(self.api.shutdown)
        self.base = f"http://127.0.0.1:{self.api.server_address[1]}/api/v1"

    def supervise(self, *knobs):
        # Cron trigger workers read every second as a minute: "* * * * *" fires every second.
        env = dict(os.environ, QX_WORKER_CRON_SECONDS="1")
        proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "supervisor.py"), "--msg",
                                 os.path.join(self.folder, "msg"), "--workspace", self.workspace, "--poll", "0.05",
                                 *knobs], env=env, stderr=subprocess.PIPE, text=True)

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
            proc.stderr.close()
        self.addCleanup(stop)
        return proc

    def commit(self, worker_id, text, worker="function"):
        """Writes a message the way the server's queue leaves a committed one."""
        path = os.path.join(self.planned, f"{worker_id}_1.yaml")
        with open(path + ".tmp", "w") as f:
            f.write(f"class: ephemeral\nworker: {worker}\nworker_id: {worker_id}\naction: start\narguments: []\n"
                    + text)
        os.chmod(path + ".tmp", 0o600)
        os.replace(path + ".tmp", path)

    def function_message(self, worker_id, output_path):
        token = f"token-of-{worker_id}"
        url = f"{self.base}/internal/function-runs/run1/workers/{worker_id}"
        code = os.path.join(self.folder, "bundle.tar.zst")
        with open(code, "wb") as f:
            f.write(bundles.two_rows("f"))
        context = ("context: !Function\n  info:\n    function: f\n"
                   f"    function_bundle:\n      uri: file://{code}\n      env_prefix: ~\n"
                   "  output:\n    - !Table\n      name: t1\n"
                   f"      location:\n        uri: file://{output_path}\n        env_prefix: ~\n")
        return token, url, callback_yaml(url, token) + context

    def statuses(self, calls, worker_id):
        return [body["status"] for _, path, _, body in calls if path.endswith(f"/workers/{worker_id}")]

    def test_a_committed_function_message_runs_and_calls_back_with_its_token(self):
        output = os.path.join(self.folder, "data", "t1.parquet")
        token, url, text = self.function_message("wkr20260101-1", output)
        self.commit("wkr20260101-1", text)
        with open(os.path.join(self.planned, "wkr20260101-2_1.lock"), "w") as f:
            f.write("class: ephemeral\n")  # locked: the server's, never taken
        self.supervise()
        calls = self.api.wait_for(2)
        self.assertEqual(self.statuses(calls, "wkr20260101-1"), ["Running", "Done"] if os.environ.get(
            "QX_DUCKDB_LIB") else ["Running", "Failed"], calls)
        for method, path, authorization, body in calls:
            self.assertEqual((method, path, authorization), ("POST", url.split(":" + str(self.api.server_address[1]))[1],
                                                             f"Bearer {token}"))
        if os.environ.get("QX_DUCKDB_LIB"):
            done = calls[1][3]
            self.assertEqual(done["context"]["Function"]["output"][0]["Data"]["table"], "t1")
            with open(output, "rb") as f:
                self.assertEqual(f.read(4), b"PAR1")
        self.assertEqual(sorted(os.listdir(self.planned)), ["wkr20260101-2_1.lock"])
        taken = os.path.join(self.folder, "msg", "taken", "wkr20260101-1_1.yaml")
        self.assertEqual(stat.S_IMODE(os.stat(taken).st_mode), 0o600)
        # The worker's output went to its cast's log files; the token did not.
        log = os.path.join(self.workspace, "work", "proc", "ephemeral", "function", "work", "cast",
                           "wkr20260101-1_1", "work", "log", "out_1.log")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "reported" not in read_text(log):
            time.sleep(0.05)
        self.assertIn("reported Running", read_text(log))
        self.assertNotIn(token, read_text(log))

    def test_knobs(self):
        cases = [
            ("--fail", ["Running", "Failed"]),
            ("--duplicate", ["Running", "Running", "Done", "Done"] if os.environ.get("QX_DUCKDB_LIB")
             else ["Running", "Running", "Failed", "Failed"]),
            # Killed after Running: the supervisor reports the end the worker could not.
            ("--die-mid-run", ["Running", "Failed"]),
            # Ends with status 0 and no report: nothing is reported for it.
            ("--never-call-back", []),
        ]
        for i, (knob, expected) in enumerate(cases):
            worker_id = f"wkr20260101-{10 + i}"
            _, _, text = self.function_message(worker_id, os.path.join(self.folder, "data", f"{i}.parquet"))
            self.commit(worker_id, text)
            proc = self.supervise(knob)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and os.listdir(self.planned):
                time.sleep(0.05)
            time.sleep(1.5)  # room for calls that should not come
            calls = [c for c in self.api.recorded() if c[1].endswith(f"/workers/{worker_id}")]
            self.assertEqual(self.statuses(calls, worker_id), expected, knob)
            if knob == "--die-mid-run":
                # Sent as the worker sends its own reports: same route, method and token, an end time.
                (_, path, authorization, running), (method, _, again, failed) = calls
                self.assertEqual((method, again), ("POST", authorization))
                self.assertEqual(list(failed), list(running))
                self.assertEqual((failed["action"], failed["start"], failed["error_message"], failed["exit_status"],
                                  failed["context"]), ("start", None, "worker ended by SIGKILL", 128 + 9, None))
                self.assertGreaterEqual(failed["end"], running["start"])
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)

    def started_pid(self, proc, worker_id, timeout=20):
        """The pid of the worker the supervisor started for this worker id, from its error output."""
        found = queue.Queue()

        def read():
            for line in proc.stderr:
                match = re.search(rf"started function {worker_id} cast \d+ \(pid (\d+)\)", line)
                if match:
                    found.put(int(match.group(1)))
                    return
        threading.Thread(target=read, daemon=True).start()
        return found.get(timeout=timeout)

    def test_a_worker_ending_abnormally_is_reported_failed_by_the_supervisor(self):
        # Workers whose process ends by a signal, before or after their own Running: the supervisor reports
        # Failed for them, also for one it ends itself because it stops.
        cases = [
            ("killed before any report", ["--never-call-back"], signal.SIGKILL, ["Failed"], "SIGKILL"),
            ("killed while it works", [], signal.SIGKILL, ["Running", "Failed"], "SIGKILL"),
            ("ended when the supervisor stops", [], None, ["Running", "Failed"], "SIGTERM"),
        ]
        for i, (name, knobs, sig, expected, ended_by) in enumerate(cases):
            with self.subTest(name):
                worker_id = f"wkr20260101-{30 + i}"
                _, _, text = self.function_message(worker_id, os.path.join(self.folder, "data", f"k{i}.parquet"))
                self.commit(worker_id, text)
                proc = self.supervise("--delay", "60", *knobs)
                pid = self.started_pid(proc, worker_id)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and self.statuses(self.api.recorded(), worker_id) != expected[:-1]:
                    time.sleep(0.05)
                if sig is not None:
                    os.kill(pid, sig)
                    while time.monotonic() < deadline and self.statuses(self.api.recorded(), worker_id) != expected:
                        time.sleep(0.05)
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=30)
                self.assertEqual(self.statuses(self.api.recorded(), worker_id), expected)
                failed = [body for _, path, _, body in self.api.recorded() if path.endswith(worker_id)][-1]
                self.assertEqual((failed["error_message"], failed["exit_status"]),
                                 (f"worker ended by {ended_by}", 128 + getattr(signal, ended_by)))

    def test_trigger_workers_stay_up_until_stopped(self):
        stage = os.path.join(self.folder, "stage")
        os.makedirs(stage)
        responder = f"{self.base}/internal/workers/wkr20260101-20"
        task = f"{self.base}/internal/function-versions/fv1/execute"
        cron = (callback_yaml(responder, "cron-responder") +
                "context: !CronTrigger\n  info:\n    worker_id: wkr20260101-20\n"
                "    config: '{\"mask\": \"* * * * *\"}'\n"
                f"    task:\n      url: {task}\n      method: POST\n      headers:\n        authorization: Bearer cron-task\n"
                "      body: true\n")
        self.commit("wkr20260101-20", cron, worker="crontrigger")
        responder2 = f"{self.base}/internal/workers/wkr20260101-21"
        trigger2 = f"{self.base}/internal/function-versions/fv2/execute"
        stage_text = (callback_yaml(responder2, "stage-responder") +
                      "context: !StageTrigger\n  info:\n    worker_id: wkr20260101-21\n"
                      f"    function_stage:\n      uri: file://{stage}/\n      env_prefix: ~\n"
                      f"    fn_trigger:\n      url: {trigger2}\n      method: POST\n      headers:\n"
                      "        authorization: Bearer stage-trigger\n      body: true\n")
        self.commit("wkr20260101-21", stage_text, worker="stagetrigger")
        self.supervise()

        def executions(version):
            return [c for c in self.api.recorded() if c[1].endswith(f"/function-versions/{version}/execute")]

        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(executions("fv1")) < 2:
            time.sleep(0.1)
        fired = executions("fv1")
        self.assertGreaterEqual(len(fired), 2)
        self.assertEqual(fired[0][2], "Bearer cron-task")
        self.assertEqual(fired[0][3], {"trigger_type": "crontrigger"})

        with open(os.path.join(stage, "new.parquet"), "w") as f:
            f.write("x")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not executions("fv2"):
            time.sleep(0.1)
        self.assertEqual(executions("fv2")[0][2], "Bearer stage-trigger")

        # A stop message of the cron worker ends it: no execution after it.
        path = os.path.join(self.planned, "stop1_1.yaml")
        with open(path, "w") as f:
            f.write("class: ephemeral\nworker: crontrigger\nworker_id: wkr20260101-20\naction: stop\narguments: []\n")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and os.path.exists(path):
            time.sleep(0.05)
        time.sleep(1.0)
        count = len(executions("fv1"))
        time.sleep(2.5)
        self.assertEqual(len(executions("fv1")), count)

    def test_a_stop_read_before_its_start_is_never_overtaken_by_it(self):
        # The stop of a worker whose start was not handed over yet: its fresh queue id sorts before the
        # worker's, so the supervisor reads it first. The start that follows never runs, also after a
        # restart of the supervisor.
        worker_id = "wkr20260101-40"
        responder = f"{self.base}/internal/workers/{worker_id}"
        task = f"{self.base}/internal/function-versions/fv4/execute"
        start = (callback_yaml(responder, "responder") +
                 f"context: !CronTrigger\n  info:\n    worker_id: {worker_id}\n"
                 "    config: '{\"mask\": \"* * * * *\"}'\n"
                 f"    task:\n      url: {task}\n      method: POST\n      headers:\n        authorization: Bearer t\n"
                 "      body: true\n")
        stop_path = os.path.join(self.planned, "06h8g0000000000000000000000_1.yaml")
        with open(stop_path, "w") as f:
            f.write(f"class: ephemeral\nworker: crontrigger\nworker_id: {worker_id}\naction: stop\narguments: []\n" +
                    callback_yaml(responder, "responder"))
        self.commit(worker_id, start, worker="crontrigger")
        self.assertLess(os.path.basename(stop_path), f"{worker_id}_1.yaml")
        proc = self.supervise()

        calls = self.api.wait_for(1)
        self.assertEqual(self.statuses(calls, worker_id), ["Stopped"], calls)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and os.listdir(self.planned):
            time.sleep(0.05)
        time.sleep(2.5)  # room for a worker that should not run
        self.assertEqual(self.statuses(self.api.recorded(), worker_id), ["Stopped"])
        self.assertEqual([c for c in self.api.recorded() if c[1].endswith("/fv4/execute")], [])

        # The same start again, to a supervisor started anew: still refused.
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        path = os.path.join(self.planned, "again_1.yaml")
        with open(path, "w") as f:
            f.write(f"class: ephemeral\nworker: crontrigger\nworker_id: {worker_id}\naction: start\narguments: []\n"
                    + start)
        proc = self.supervise()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and os.listdir(self.planned):
            time.sleep(0.05)
        time.sleep(2.5)
        self.assertEqual(self.statuses(self.api.recorded(), worker_id), ["Stopped"])
        self.assertEqual([c for c in self.api.recorded() if c[1].endswith("/fv4/execute")], [])
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        said = proc.stderr.read()
        self.assertIn(f"not starting crontrigger {worker_id}: its stop came first", said)


if __name__ == "__main__":
    unittest.main()
