"""Cron and stage trigger workers end to end: the real qx-server starts the trigger worker of a registered
function through its queue, the stand-in supervisor keeps that worker up, and the worker asks for
executions of the function's version on the internal API when it is due; a new version of the function
stops the old worker and starts its successor."""
import json
import os
import signal
import subprocess
import sys
import time
import urllib.parse

import yaml

import bridge_test
import bundles
import handlers_test
import server_test
from handlers_test import sql
from server_test import Catalog

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")


def setUpModule():
    server_test.CATALOG = Catalog()


def stored(logic_id):
    """The catalog's form of a dated id: the counter zero-padded to ten digits."""
    head, counter = logic_id.rsplit("-", 1)
    return f"{head}-{int(counter):010d}"


def rows(statement):
    """The statement's rows; the first line of the helper's output is its own setting."""
    return [line.split("|") for line in sql(statement).splitlines()[1:] if line]


# Tests whose cron trigger workers read every second of the clock as a minute ("* * * * *" fires every second).
SECOND_CLOCK = {"test_a_cron_trigger_worker_outlives_restarts_of_its_supervisor"}

# A started trigger worker's status and message status: requested with its message locked, or already
# running (its report came) with its message taken.
STARTED = {("RR", "L"), ("RR", "U"), ("R", "L"), ("R", "U")}

class MessageLoader(yaml.SafeLoader):
    """Reads every local tag as the plain value it marks."""


MessageLoader.add_multi_constructor(
    "!", lambda loader, suffix, node: loader.construct_mapping(node, deep=True)
    if isinstance(node, yaml.MappingNode) else loader.construct_scalar(node))


class TriggerWorkers(handlers_test.RouteCase):
    def config(self, **overrides):
        return super().config(check_frequency=1, **overrides)

    def setUp(self):
        super().setUp()
        self.msg = os.path.join(self.folder, "msg")
        self.base = f"/projects/~{self.project}/collections"
        self.supervisor_log = open(os.path.join(self.folder, "supervisor.log"), "w")
        self.addCleanup(self.supervisor_log.close)
        self.start_supervisor()
        self.addCleanup(self.stop_supervisor)

    def start_supervisor(self):
        env = dict(os.environ)
        if self._testMethodName in SECOND_CLOCK:
            env["QX_WORKER_CRON_SECONDS"] = "1"
        self.supervisor = subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "supervisor.py"), "--msg", self.msg, "--workspace",
             os.path.join(self.folder, "workspace"), "--poll", "0.1"], stderr=self.supervisor_log, env=env)

    def stop_supervisor(self):
        if self.supervisor.poll() is None:
            self.supervisor.send_signal(signal.SIGTERM)
            self.supervisor.wait(timeout=30)

    def supervisor_said(self):
        with open(os.path.join(self.folder, "supervisor.log")) as f:
            return f.read()

    def register(self, name, workers):
        bundle = self.data("POST", f"{self.base}/sales/function-bundle-upload", 201, body=bundles.two_rows(name),
                           headers={"Content-Type": "application/octet-stream"})["id"]
        body = {"name": name, "description": "d", "bundle_id": bundle, "snippet": "def f(): pass",
                "decorator": "T", "reuse_frozen_tables": False, "tables": [f"{name}_out"], "workers": workers}
        got, text = self.request("POST", f"{self.base}/sales/functions", json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
        self.assertIn(got, (200, 201), text)
        return stored(json.loads(text)["data"]["id"])

    def update(self, name, body):
        got, text = self.request("POST", f"{self.base}/sales/functions/{name}", json.dumps(body).encode(),
                                 {"Content-Type": "application/json"})
        self.assertIn(got, (200, 201), text)
        return stored(json.loads(text)["data"]["id"])

    def workers_of(self, version):
        return rows(f"SELECT id, worker_type, status, message_status FROM workers WHERE function_version_id = "
                    f"'{version}' ORDER BY id")

    def wait_until(self, check, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = check()
            if got:
                return got
            time.sleep(0.2)
        self.fail(f"{what} did not happen in {timeout} s\nserver:\n{self.server.log()[-4000:]}\n"
                  f"supervisor:\n{self.supervisor_said()}")

    def executions_of(self, version, trigger_type):
        return rows(f"SELECT id FROM executions WHERE function_version_id = '{version}' AND "
                    f"trigger_type = '{trigger_type}'")

    def taken_message(self, worker_id):
        path = os.path.join(self.msg, "taken", f"{worker_id}_1.yaml")
        with open(path) as f:
            return yaml.load(f, Loader=MessageLoader)

    def test_a_cron_trigger_worker_is_started_fires_when_due_and_is_stopped_for_a_new_version(self):
        version = self.register("ticker", {"crontrigger": json.dumps({"mask": "* * * * *"})})
        [(worker_id, kind, _, _)] = self.workers_of(version)
        self.assertEqual(kind, "CT")
        # The tick asks for the start and locks the message; the supervisor takes it once committed, and
        # the started worker may already have reported Running and pulled its message.
        self.wait_until(lambda: tuple(self.workers_of(version)[0][2:]) in STARTED, 30, "the start request")
        self.wait_until(lambda: f"started crontrigger {worker_id}" in self.supervisor_said(), 30, "the worker start")
        message = self.taken_message(worker_id)
        self.assertEqual((message["class"], message["worker"], message["worker_id"], message["action"]),
                         ("ephemeral", "crontrigger", worker_id, "start"))
        self.assertTrue(message["callback"]["url"].endswith(f"/api/v1/internal/workers/{worker_id}"))
        info = message["context"]["info"]
        self.assertEqual(json.loads(json.loads(info["config"])), {"mask": "* * * * *"})
        self.assertEqual(info["task"]["method"], "POST")
        self.assertEqual(info["task"]["headers"]["content-type"], "application/json")
        shown = urllib.parse.urlparse(info["task"]["url"]).path
        self.assertEqual(shown, f"/api/v1/internal/function-versions/{version}/execute")

        # At the next minute the worker asks for an execution of the version.
        self.wait_until(lambda: self.executions_of(version, "CT"), 90, "a cron execution")

        # A new version stops the old worker (a stop under a fresh queue id) and starts its successor.
        successor = self.update("ticker", {"description": "second"})
        self.assertNotEqual(successor, version)
        self.wait_until(lambda: self.workers_of(version)[0][2] in ("SPR", "SP"), 30, "the stop request")
        self.wait_until(lambda: f"stopped crontrigger {worker_id}" in self.supervisor_said(), 30, "the worker stop")
        # Executions of the new version now get function-runner workers too: its trigger worker is the one.
        [new_worker] = [w[0] for w in self.workers_of(successor) if w[1] == "CT"]
        self.wait_until(lambda: f"started crontrigger {new_worker}" in self.supervisor_said(), 30,
                        "the successor's start")
        self.assertEqual(os.listdir(os.path.join(self.msg, "planned")), [])

    def worker_processes(self, worker_id):
        """The pids of the live worker processes of this worker's start message."""
        message = os.path.join(self.msg, "taken", f"{worker_id}_1.yaml")
        pids = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    command = f.read().split(b"\0")
                with open(f"/proc/{pid}/stat") as f:
                    zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                continue
            if message.encode() in command and not zombie:
                pids.append(int(pid))
        return pids

    def test_a_cron_trigger_worker_outlives_restarts_of_its_supervisor(self):
        version = self.register("clock", {"crontrigger": json.dumps({"mask": "* * * * *"})})
        [(worker_id, _, _, _)] = self.workers_of(version)
        self.wait_until(lambda: self.executions_of(version, "CT"), 90, "a cron execution")
        self.wait_until(lambda: self.workers_of(version)[0][2] == "R", 30, "the worker's Running")

        # A supervisor that stops ends its trigger worker without reporting it stopped: the worker is not.
        self.stop_supervisor()
        self.assertEqual(self.workers_of(version)[0][2], "R")
        self.assertEqual(self.worker_processes(worker_id), [])
        # The next supervisor starts it again, and it fires again.
        fired = len(self.executions_of(version, "CT"))
        self.start_supervisor()
        self.wait_until(lambda: f"starting crontrigger {worker_id} again" in self.supervisor_said(), 30,
                        "the worker's start after the restart")
        self.wait_until(lambda: len(self.executions_of(version, "CT")) > fired, 90, "a cron execution after a restart")

        # A supervisor killed outright leaves its worker running; the next one takes it over, and never
        # runs a second one.
        self.supervisor.kill()
        self.supervisor.wait(timeout=30)
        [pid] = self.worker_processes(worker_id)
        self.start_supervisor()
        self.wait_until(lambda: f"took over crontrigger {worker_id} cast 2 (pid {pid})" in self.supervisor_said(), 30,
                        "the worker taken over")
        fired = len(self.executions_of(version, "CT"))
        self.wait_until(lambda: len(self.executions_of(version, "CT")) > fired, 90, "a cron execution after a crash")
        self.assertEqual(self.worker_processes(worker_id), [pid])
        self.assertEqual(self.workers_of(version)[0][2], "R")

        # Its stop still ends it.
        self.update("clock", {"description": "second"})
        self.wait_until(lambda: self.workers_of(version)[0][2] == "SP", 30, "the stop")
        self.wait_until(lambda: not self.worker_processes(worker_id), 30, "the worker's end")

    def test_a_stage_trigger_worker_fires_when_files_reach_the_stage_folder(self):
        version = self.register("loader", {"stagetrigger": "{}"})
        [(worker_id, kind, _, _)] = self.workers_of(version)
        self.assertEqual(kind, "ST")
        self.wait_until(lambda: f"started stagetrigger {worker_id}" in self.supervisor_said(), 30, "the worker start")
        self.assertIn(tuple(self.workers_of(version)[0][2:]), STARTED)
        info = self.taken_message(worker_id)["context"]["info"]
        self.assertEqual(json.loads(json.loads(info["config"])), {})
        self.assertEqual([info[k]["body"] for k in ("fn_trigger", "fn_state", "fn_status")], [True, False, True])
        self.assertEqual([info[k]["method"] for k in ("fn_trigger", "fn_state", "fn_status")], ["POST", "GET", "GET"])
        stage = urllib.parse.urlparse(info["function_stage"]["uri"]).path
        self.assertTrue(stage.startswith(self.storage), stage)
        self.assertIn("/stages/", stage)
        self.assertIn("/checkpoints/", info["function_checkpoint"]["uri"])

        time.sleep(1)
        self.assertEqual(self.executions_of(version, "ST"), [])
        os.makedirs(stage, exist_ok=True)
        with open(os.path.join(stage, "batch-1.csv"), "w") as f:
            f.write("a\n1\n")
        self.wait_until(lambda: self.executions_of(version, "ST"), 30, "a stage execution")


class RepeatedStarts(bridge_test.StandInSupervisor):
    """The stand-in supervisor alone, on an internal API of the test's own."""
    test_a_committed_function_message_runs_and_calls_back_with_its_token = test_knobs = None
    test_trigger_workers_stay_up_until_stopped = test_a_stop_read_before_its_start_is_never_overtaken_by_it = None

    def test_a_second_start_of_a_trigger_worker_replaces_the_first_so_one_stop_ends_it(self):
        task = f"{self.base}/internal/function-versions/fv3/execute"
        text = (bridge_test.callback_yaml(f"{self.base}/internal/workers/wkr20260101-30", "responder") +
                "context: !CronTrigger\n  info:\n    worker_id: wkr20260101-30\n"
                "    config: '\"{\\\"mask\\\": \\\"* * * * *\\\"}\"'\n"
                f"    task:\n      url: {task}\n      method: POST\n      headers:\n        authorization: Bearer t\n"
                "      body: true\n")
        self.commit("wkr20260101-30", text, worker="crontrigger")
        self.supervise()

        def fired():
            return [c for c in self.api.recorded() if c[1].endswith("/function-versions/fv3/execute")]

        # The mask names every minute: the first execution comes within one.
        deadline = time.monotonic() + 75
        while time.monotonic() < deadline and not fired():
            time.sleep(0.1)
        self.assertTrue(fired())

        def put(name, action, rest=""):
            # Committed as the server's queue commits a message: written aside, then renamed into place.
            # Written in place, the supervisor could take the file while it was still empty and lose it.
            path = os.path.join(self.planned, f"{name}_1.yaml")
            with open(path + ".tmp", "w") as f:
                f.write("class: ephemeral\nworker: crontrigger\nworker_id: wkr20260101-30\n"
                        f"action: {action}\narguments: []\n" + rest)
            os.replace(path + ".tmp", path)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and os.listdir(self.planned):
                time.sleep(0.05)

        # The same start again, as a tick that failed after its put and was retried leaves it.
        put("again", "start", text)
        time.sleep(1.5)
        put("stop", "stop")
        time.sleep(1.0)
        count = len(fired())
        # A worker left over would fire at the next minute: look past it.
        time.sleep(60 - time.time() % 60 + 3)
        self.assertEqual(len(fired()), count)


if __name__ == "__main__":
    import unittest
    unittest.main()
