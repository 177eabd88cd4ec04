"""The stand-in supervisor's own rules, and the sandbox it runs the functions' code in: which message files it
takes, the report it sends for a worker that ended without its own, what a worker gets of its environment, the
reason it leaves in a worker's log, what it takes up after a restart, the limits it reads, and a real sandbox
that sees its own folder and nothing of the folder around it."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, HERE)
import sandbox  # noqa: E402
import supervisor  # noqa: E402
from test_worker import Reports  # noqa: E402


class Folder(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qx-supervisor-test-")
        self.addCleanup(shutil.rmtree, self.root, True)


class Rules(Folder):
    def test_only_committed_message_files_are_taken_oldest_name_first(self):
        planned = os.path.join(self.root, "planned")
        os.makedirs(planned)
        for name in ("b_1.yaml", "a_1.yaml", "c_1.lock", "d.yaml", "e_1.yaml.tmp", "A_2.yaml", "notes.txt"):
            open(os.path.join(planned, name), "w").close()
        self.assertEqual([os.path.basename(p) for p in supervisor.committed_messages(planned)],
                         ["A_2.yaml", "a_1.yaml", "b_1.yaml"])
        self.assertEqual(supervisor.committed_messages(os.path.join(self.root, "absent")), [])

    def test_a_worker_that_ended_without_its_report_is_reported_failed_with_why(self):
        cases = [(1, "worker exited with status 1", 1), (-signal.SIGKILL, "worker ended by SIGKILL", 137),
                 (-signal.SIGSEGV, "worker ended by SIGSEGV", 139),
                 (supervisor.LOST, "worker lost: it ended while no supervisor watched it, without its last report",
                  255)]
        for returncode, reason, status in cases:
            with self.subTest(reason):
                body = supervisor.failed_report("start", returncode)
                self.assertEqual((body["status"], body["error_message"], body["exit_status"], body["action"]),
                                 ("Failed", reason, status, "start"))

    def test_a_worker_gets_none_of_the_servers_variables(self):
        server = {"QX_ADMIN_PASSWORD": "x", "QX_URI_REPOSITORY": "/r", "QX_LOG_CONFIG": "/l", "PGPASSWORD": "p",
                  "AWS_SECRET_ACCESS_KEY": "k", "PATH": "/usr/bin", "LANG": "C.UTF-8", "QX_DUCKDB_LIB": "/d.so",
                  "QX_WORKER_DELAY": "2", "QX_WORKER_MEMORY_BYTES": "100"}
        with mock.patch.dict(os.environ, server, clear=True):
            self.assertEqual(supervisor.worker_environment(), {
                "PATH": "/usr/bin", "LANG": "C.UTF-8", "QX_DUCKDB_LIB": "/d.so", "QX_WORKER_DELAY": "2",
                "QX_WORKER_MEMORY_BYTES": "100"})

    def test_the_reason_goes_into_the_workers_error_log(self):
        logs = os.path.join(self.root, "work", "log")
        os.makedirs(logs)
        exit_file = os.path.join(self.root, "work", "exit_status")
        with open(os.path.join(logs, "err_2.log"), "w") as f:
            f.write("worker: calling f\n")
        supervisor.leave_reason(exit_file, 2, "worker ended by SIGKILL")
        with open(os.path.join(logs, "err_2.log")) as f:
            self.assertEqual(f.read(), "worker: calling f\nsupervisor: worker ended by SIGKILL\n")
        supervisor.leave_reason(None, 2, "nowhere to write")  # a worker without a folder: nothing happens


class Restart(Folder):
    def test_a_function_worker_lost_while_no_supervisor_watched_is_reported_failed_once(self):
        reports = Reports()
        self.addCleanup(reports.server_close)
        self.addCleanup(reports.shutdown)
        msg = os.path.join(self.root, "msg")
        os.makedirs(os.path.join(msg, "taken"))
        message = os.path.join(msg, "taken", "wkr20260101-9_1.yaml")
        url = f"http://127.0.0.1:{reports.server_address[1]}/api/v1/internal/function-runs/pfr20260101-9/workers/w"
        with open(message, "w") as f:
            f.write("class: ephemeral\nworker: function\nworker_id: wkr20260101-9\naction: start\narguments: []\n"
                    f"callback: !Http\n  url: {url}\n  method: POST\n  headers: {{}}\n  body: true\n")
        exit_file = os.path.join(self.root, "cast", "work", "exit_status")
        os.makedirs(os.path.join(self.root, "cast", "work", "log"))
        with open(exit_file, "w") as f:
            f.write("3\n")
        with open(os.path.join(msg, supervisor.STATE_FILE), "w") as f:
            json.dump({"workers": [{"worker": "function", "worker_id": "wkr20260101-9", "message": message,
                                    "pid": 0, "cast": 1, "exit_file": exit_file}]}, f)
        said = []
        taken = supervisor.Supervisor(msg, os.path.join(self.root, "workspace"), {}, log=mock.Mock(
            write=said.append, flush=lambda: None))
        self.addCleanup(taken.lock.close)
        taken.recover()
        self.assertEqual([(b["status"], b["error_message"]) for b in reports.bodies],
                         [("Failed", "worker exited with status 3")])
        with open(os.path.join(self.root, "cast", "work", "log", "err_1.log")) as f:
            self.assertEqual(f.read(), "supervisor: worker exited with status 3\n")
        with open(os.path.join(msg, supervisor.STATE_FILE)) as f:
            self.assertEqual(json.load(f)["workers"], [])
        # A second start finds nothing left to report.
        again = supervisor.Supervisor(msg, os.path.join(self.root, "workspace"), {}, log=mock.Mock())
        self.addCleanup(again.lock.close)
        again.recover()
        self.assertEqual(len(reports.bodies), 1)


class Sandbox(Folder):
    def test_limits_are_read_from_the_environment_and_refused_when_they_are_no_count(self):
        limits = sandbox.Limits.from_environment({"QX_WORKER_MEMORY_BYTES": "1048576", "QX_WORKER_MAX_RUNNING_TIME":
                                                  "2.5"})
        self.assertEqual((limits.memory_bytes, limits.seconds, limits.processes), (1 << 20, 2.5, 256))
        for value, said in (("lots", "QX_WORKER_PROCESSES is 'lots', not a number"),
                            ("0", "QX_WORKER_PROCESSES is 0; it must be above 0")):
            with self.subTest(value):
                with self.assertRaises(sandbox.SandboxError) as caught:
                    sandbox.Limits.from_environment({"QX_WORKER_PROCESSES": value})
                self.assertEqual(str(caught.exception), said)

    def test_without_bubblewrap_the_refusal_names_the_setting_that_runs_unsandboxed(self):
        with mock.patch("shutil.which", return_value=None):
            box = sandbox.Sandbox()
        with self.assertRaises(sandbox.SandboxError) as caught:
            box.probe()
        self.assertIn("bubblewrap (bwrap) is not installed", str(caught.exception))
        self.assertIn(sandbox.UNSANDBOXED_SETTING, str(caught.exception))
        sandbox.Sandbox(unsandboxed=True).probe()  # told to run unsandboxed, nothing is checked

    def test_a_sandbox_sees_its_folder_and_what_it_is_given_only(self):
        box = sandbox.Sandbox()
        try:
            box.probe()
        except sandbox.SandboxError as e:
            self.skipTest(f"no sandbox on this machine: {e}")
        secret = os.path.join(self.root, "secret.txt")
        given = os.path.join(self.root, "given.txt")
        for path in (secret, given):
            with open(path, "w") as f:
                f.write("text")
        os.chmod(given, 0o644)
        folder = os.path.join(self.root, "box")
        box.prepare(folder)
        probe = ("import os\nfor p in [%r, %r, %r]:\n    print(p, os.path.exists(p))\nprint(sorted(os.environ))\n"
                 "open('made', 'w').write('x')\nprint(os.getuid())\n" % (secret, given, self.root))
        command = box.command([os.path.realpath(sys.executable), "-I", "-c", probe], folder,
                              [*sandbox.interpreter_paths(), given],
                              {"PATH": "/usr/bin:/bin", "HOME": folder, "LANG": "C.UTF-8"})
        done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                              env={"PATH": os.environ["PATH"]})
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:3], [f"{secret} False", f"{given} True", f"{self.root} True"])
        self.assertEqual(lines[3], "['HOME', 'LANG', 'PATH', 'PWD']")
        self.assertEqual(lines[4], str(sandbox.INSIDE_UID))
        self.assertTrue(os.path.isfile(os.path.join(folder, "made")))


if __name__ == "__main__":
    unittest.main()
