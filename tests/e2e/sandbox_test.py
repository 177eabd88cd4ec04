"""The users' code runs in a sandbox, through the real server, the stand-in supervisor and its worker: a function
sees its own folder, its bundle and its inputs, and none of the server's files or variables; it runs as an account
that is not the server's; each of its faults (an endless loop, a huge allocation, an endless print, an exit of the
interpreter, processes without end, a wrong shape) ends its run Failed within a bound, with the reason in the
worker's log, while the other functions keep running; a process it leaves behind does not outlive it; a cancel
stops it; and it finds its stage folder and its run's values in its environment."""
import glob
import json
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import bundles
import function_runs_test
import scheduler_test
from scheduler_test import rows, stored

# The limits the supervisor of these tests gives each sandbox: small, so that the faults end quickly.
LIMITS = {"QX_WORKER_MAX_RUNNING_TIME": "6", "QX_WORKER_MEMORY_BYTES": str(768 << 20),
          "QX_WORKER_OUTPUT_BYTES": str(1 << 20), "QX_WORKER_PROCESSES": "64", "QX_WORKER_HEARTBEAT_SECONDS": "0.5"}
# A secret of the test's own, in the environment of the server and of the supervisor: the code never sees it.
SECRET = "QX_TEST_SERVER_SECRET"
SERVER_ENVIRONMENT = {**LIMITS, SECRET: "the server's own secret"}


def setUpModule():
    scheduler_test.setUpModule()


class Runs(function_runs_test.FunctionRuns):
    """The server, the supervisor and the helpers of the function-run tests, without their tests."""
    test_the_examples_publisher_and_transformer_write_what_they_compute = None
    test_an_exception_fails_its_run_with_its_traceback_in_the_log_and_holds_the_runs_after_it = None
    test_an_input_without_data_is_none = None
    test_one_function_writes_two_tables = None
    test_a_dependency_on_a_range_of_versions_gets_each_version_oldest_first = None
    test_a_bundle_with_a_member_outside_its_folder_is_refused_and_nothing_lands_there = None
    test_the_workers_reports_match_the_internal_api_document = None


class SandboxRuns(Runs):
    """The server and a supervisor whose sandboxes have the `limits` given, with the secret in both environments."""
    limits = LIMITS

    def setUp(self):
        with mock.patch.dict(os.environ, {**SERVER_ENVIRONMENT, **self.limits}):
            super().setUp()

    def supervise(self, *knobs):
        with mock.patch.dict(os.environ, {**SERVER_ENVIRONMENT, **self.limits}):
            return super().supervise(*knobs)

    def register_code(self, source, *names, decorator="P", **fields):
        code = bundles.bundle({"functions.py": source})
        for name in names:
            self.register(name, code, decorator=decorator, tables=fields.get("tables", [name]),
                          **{k: v for k, v in fields.items() if k != "tables"})

    def runners(self):
        """The pids of this test's function processes (the runner's Python, not the sandbox around it) still
        running."""
        found = subprocess.run(["pgrep", "-f", f"function_runner.py {self.folder}/"], capture_output=True, text=True)
        pids = []
        for pid in found.stdout.split():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    program = f.read().split(b"\0")[0]
            except OSError:
                continue
            if b"python" in os.path.basename(program):
                pids.append(pid)
        return pids

    def failed_reason(self, execution, function):
        """The reason the worker gave for a Failed run, from its log."""
        log = self.worker_log(execution, function)
        said = [line for line in log.splitlines() if line.startswith("worker: the run failed: ")]
        self.assertTrue(said, log[-3000:])
        return said[-1][len("worker: the run failed: "):], log


class Sandboxed(SandboxRuns):

    def test_the_code_sees_none_of_the_servers_files_or_variables(self):
        server_files = [os.path.join(self.folder, name) for name in ("config.yaml", "msg", "etc", "connections")]
        self.register_code(f"""
            import glob, os

            PLACES = {json.dumps(server_files)}

            def probe():
                found = []
                for place in PLACES + ["/etc/shadow", "/proc/1/environ", {json.dumps(self.folder)}]:
                    try:
                        if os.path.isdir(place):
                            seen = ",".join(sorted(os.listdir(place)))
                        else:
                            with open(place, "rb") as f:
                                seen = repr(f.read(100))
                    except OSError as e:
                        seen = type(e).__name__
                    found.append({{"place": place, "seen": seen}})
                taken = glob.glob({json.dumps(os.path.join(self.folder, "msg", "taken", "*"))})
                found.append({{"place": "taken messages", "seen": str(len(taken))}})
                found.append({{"place": "environment", "seen": ",".join(sorted(os.environ))}})
                found.append({{"place": "account", "seen": f"{{os.getuid()}}:{{os.getgid()}}"}})
                for place in ("/tmp", "/dev/shm"):
                    try:
                        with open(os.path.join(place, "probe"), "w") as f:
                            f.write("x")
                        seen = "writable"
                    except OSError as e:
                        seen = type(e).__name__
                    found.append({{"place": place + " writes", "seen": seen}})
                found.append({{"place": "processes", "seen": ",".join(sorted(p for p in os.listdir("/proc")
                                                                         if p.isdigit()))}})
                return found
        """, "probe")
        execution = self.execute("probe")["id"]
        self.assertEqual(self.runs(execution), {"probe": "C"})
        seen = dict(line.split(",", 1) for line in self.sample("probe").splitlines()[1:])
        for place in server_files + ["/etc/shadow"]:
            with self.subTest(place):
                self.assertEqual(seen[place], "FileNotFoundError")
        # Of the test's folder it sees the way to its own folders only.
        self.assertLessEqual(set(seen[self.folder].strip('"').split(",")), {"storage", "workspace"})
        self.assertEqual(seen["/proc/1/environ"].strip('"'), "PermissionError")
        self.assertEqual(seen["taken messages"], "0")
        # Its environment is its own: the documented values of its run and the basics, nothing of the server's.
        names = set(seen["environment"].strip('"').split(","))
        self.assertNotIn(SECRET, names)
        self.assertLessEqual(names, {"PATH", "HOME", "TMPDIR", "LANG", "MALLOC_ARENA_MAX", "PYTHONDONTWRITEBYTECODE",
                                     "QX_DUCKDB_LIB", "QX_FUNCTION", "QX_COLLECTION", "QX_FUNCTION_RUN_ID",
                                     "QX_EXECUTION_ID", "QX_TRANSACTION_ID", "QX_TRIGGERED_ON", "QX_STAGE_DIR",
                                     "QX_EXECUTION_NAME", "PWD"})
        # Inside it is "nobody"; outside it, an account that is not the server's.
        self.assertEqual(seen["account"], "65534:65534")
        # The small /tmp and /dev/shm of the sandbox take what programs write there.
        self.assertEqual((seen["/tmp writes"], seen["/dev/shm writes"]), ("writable", "writable"))
        # It sees its own processes only: the sandbox's first process and its own.
        self.assertLessEqual(len(seen["processes"].strip('"').split(",")), 3)

    def test_a_publisher_finds_its_stage_folder_and_its_runs_values(self):
        self.register_code("""
            import os

            def staged():
                stage = os.environ["QX_STAGE_DIR"]
                files = sorted(os.listdir(stage)) if os.path.isdir(stage) else []
                text = "".join(open(os.path.join(stage, name)).read() for name in files)
                keys = ("QX_STAGE_DIR", "QX_FUNCTION", "QX_COLLECTION", "QX_EXECUTION_ID", "QX_TRANSACTION_ID",
                        "QX_FUNCTION_RUN_ID", "QX_EXECUTION_NAME")
                return [{"files": "+".join(files) or "none", "text": text, **{k.lower(): os.environ.get(k, "") for k in keys},
                         "triggered_on": int(os.environ["QX_TRIGGERED_ON"]) > 0}]
        """, "staged")
        first = self.execute("staged", {"name": "first"})["id"]
        self.assertEqual(self.runs(first), {"staged": "C"})
        values = self.sampled("staged")
        self.assertEqual(values["files"], "none")
        # The folder it names is the function's stage: files put there are what the next run reads.
        stage = values["qx_stage_dir"]
        self.assertTrue(stage.startswith(self.storage + "/"), stage)
        os.makedirs(stage, exist_ok=True)
        with open(os.path.join(stage, "orders.csv"), "w") as f:
            f.write("id;amount")
        execution = self.execute("staged", {"name": "staged_run"})["id"]
        self.assertEqual(self.runs(execution), {"staged": "C"})
        values = self.sampled("staged")
        [transaction] = self.transactions(execution)
        self.assertEqual((values["files"], values["text"], values["qx_function"], values["qx_collection"],
                          values["qx_execution_id"], values["qx_transaction_id"], values["qx_execution_name"],
                          values["triggered_on"]),
                         ("orders.csv", "id;amount", "staged", "sales", execution, transaction["id"], "staged_run",
                          "true"))
        [attempt] = rows(f"SELECT id FROM physical_function_runs WHERE execution_id = '{stored(execution)}'")
        self.assertEqual(stored(values["qx_function_run_id"]), attempt[0])

    def sampled(self, table):
        """The one row of a table's sample, by column."""
        header, row = self.sample(table).splitlines()
        return dict(zip(header.split(","), row.split(",")))

    def test_faults_of_the_code_end_its_run_within_a_bound_and_say_why(self):
        cases = {
            "loops": ("while True:\n        pass", "the function ran longer than its limit of 6 s"),
            "allocates": ("return [{'n': len(bytearray(20 << 30))}]",
                          "MemoryError (the function needed more memory than its limit of 768 MiB)"),
            "shares": ("import mmap\n    pages = mmap.mmap(-1, 3 << 30)\n    return [{'n': len(pages)}]",
                       "OSError: [Errno 12] Cannot allocate memory"),
            "spreads": ("import os, time\n    for _ in range(3):\n        if os.fork() == 0:\n"
                        "            block = b'x' * (400 << 20)\n            time.sleep(60)\n"
                        "    time.sleep(60)",
                        "the function's processes used"),
            "prints": ("while True:\n        print('x' * 1000)",
                       "the function printed more than its limit of 1 MiB to its log"),
            "exits": ("import os\n    os._exit(1)",
                      "the function's process exited with status 1 before it returned"),
            "crashes": ("import ctypes\n    ctypes.string_at(0)",
                        "the function's process was ended by SIGSEGV before it returned"),
            "forks": ("import os, time\n    while True:\n        try:\n            os.fork()\n"
                      "        except OSError:\n            time.sleep(0.01)",
                      "the function ran longer than its limit of 6 s"),
            "a_dict": ("return {'a': 1}", "a_dict returned a dict; it writes one table (a_dict)"),
            "a_text": ("return 'rows'", "a_text returned a str; it writes one table (a_text)"),
            "ragged": ("return [{'a': 1}, {'b': 2}]", "rows[1] of table ragged has other keys than rows[0]"),
        }
        source = "\n".join(f"def {name}():\n    {body}\n" for name, (body, _) in cases.items()) + (
            "\ndef steady():\n    return [{'steady': True}]\n")
        code = bundles.bundle({"functions.py": source})
        for name in [*cases, "steady"]:
            self.register(name, code, decorator="P", tables=[name])
        began = time.monotonic()
        executions = {name: self.execute(name)["id"] for name in cases}
        # Another function runs beside them all and commits.
        steady = self.execute("steady")["id"]
        self.assertEqual(self.runs(steady), {"steady": "C"})
        for name, (_, said) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.runs(executions[name]), {name: "F"})
                reason, _ = self.failed_reason(executions[name], name)
                self.assertTrue(reason.startswith(said), reason)
        # Each ended within its limits and the supervisor's look (the limit of 6 s, a few seconds for the rest).
        self.assertLess(time.monotonic() - began, 60)
        # Nothing of them is left running, and the supervisor and the server go on: a new run commits.
        self.assertEqual(self.runners(), [])
        again = self.execute("steady")["id"]
        self.assertEqual(self.runs(again), {"steady": "C"})
        self.assertIsNone(self.supervisors_procs[0].poll())

    def test_a_process_left_running_ends_with_its_function(self):
        # A command line of this test's own: other runs of this test on the machine leave theirs too.
        left = ["sleep", "7773", f"0.{secrets.randbelow(10 ** 9):09d}"]
        self.register_code(f"""
            import subprocess

            def leaves():
                subprocess.Popen({json.dumps(left)}, start_new_session=True)
                return [{{"left": True}}]
        """, "leaves")
        execution = self.execute("leaves")["id"]
        self.assertEqual(self.runs(execution), {"leaves": "C"})
        deadline = time.monotonic() + 10
        while subprocess.run(["pgrep", "-f", " ".join(left)], capture_output=True).returncode == 0:
            self.assertLess(time.monotonic(), deadline, "the process the function started outlived it")
            time.sleep(0.1)

    def test_a_cancel_stops_the_running_code(self):
        self.register_code("""
            import time

            def slow():
                time.sleep(120)
                return [{"late": True}]
        """, "slow")
        execution = self.execute("slow")["id"]
        # The function's next execution waits for this run, through the function's state table.
        later = self.execute("slow")["id"]
        deadline = time.monotonic() + 30
        while not rows(f"SELECT 1 FROM physical_function_runs WHERE execution_id = '{stored(execution)}' "
                       "AND status = 'R'"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        # The worker reports Running before its sandbox starts the code: on a loaded machine that takes a while.
        while not (found := self.runners()):
            self.assertLess(time.monotonic(), deadline, "the run's code never started")
            time.sleep(0.1)
        # The code runs as an account of its own when the supervisor is root, never as the server's.
        [runner] = found
        with open(f"/proc/{runner}/status") as f:
            [uid] = [line.split()[1] for line in f if line.startswith("Uid:")]
        if os.geteuid() == 0:
            self.assertEqual(int(uid), pwd.getpwnam("qx-sandbox").pw_uid)
        got, text = self.request("POST", f"/executions/{execution}/cancel")
        self.assertEqual(got, 200, text)
        canceled = time.monotonic()
        deadline = canceled + 15
        while self.runners():
            self.assertLess(time.monotonic(), deadline, "the canceled run's code goes on")
            time.sleep(0.1)
        self.assertLess(time.monotonic() - canceled, 10)
        self.assertEqual(self.runs(execution), {"slow": "X"})
        # The cancel reaches the run after it, which never started.
        self.assertEqual(self.runs(later), {"slow": "X"})
        self.assertEqual(self.data("GET", f"/workers?filter=execution_id:eq:{later}", 200)["data"], [])
        reason, _ = self.failed_reason(execution, "slow")
        self.assertRegex(reason, r"^the run was canceled while its function ran, and the worker stopped the code "
                                 r"\(the server answered: Cannot change final 'Canceled' status for LFR \[.+\]\)$")
        attempt = rows(f"""SELECT p.status, w.status FROM physical_function_runs p
                           JOIN workers w ON w.physical_function_run_id = p.id
                           WHERE p.execution_id = '{stored(execution)}'""")
        self.assertEqual(attempt, [["F", "F"]])
        # Nothing it would have written reached the table.
        self.assertEqual(rows(f"""SELECT count(*) FROM physical_table_data_versions
                                  WHERE execution_id = '{stored(execution)}' AND has_data"""), [["0"]])


# The code that the server stops for its time, the memory and the disk of the hostile functions: small, so that
# each ends within seconds beside a steady function; the worker's own time limit is far off.
HOSTILE_LIMITS = {**LIMITS, "QX_WORKER_MAX_RUNNING_TIME": "300", "QX_WORKER_MEMORY_BYTES": str(512 << 20),
                  "QX_WORKER_DISK_BYTES": str(32 << 20)}
SERVER_RUNNING_SECONDS = 15
# What the hostile functions share: the sandbox folder (their TMPDIR) and a result of their own making, after which
# they end the interpreter so that the runner leaves none of its own.
HOSTILE_HELPERS = """
import json, os, socket, time

FOLDER = os.environ["TMPDIR"]


def leave(result):
    with open(os.path.join(FOLDER, "result.json"), "w") as f:
        json.dump(result, f)
    os._exit(0)


def claimed(table, rows=2, columns=1, data_bytes=270):
    return {"written": [{"Data": {"table": table, "info": {
        "column_count": columns, "row_count": rows, "schema_hash": "f" * 64, "data_bytes": data_bytes}}}]}


def hold(seconds):
    time.sleep(seconds)
    return [{"held": True}]
"""


class HostileCode(SandboxRuns):
    """Code that turns what the worker takes from its sandbox against it, or holds memory, disk and time that the
    sandbox's first limits did not count: each run ends Failed within its bound and says why, nothing outside the
    sandbox is read, no worker hangs, and a steady function's runs commit beside them."""
    limits = HOSTILE_LIMITS

    def config(self, **overrides):
        return super().config(**{"check_frequency": 1, **overrides})

    def started(self, config=None, args=()):
        # The server alone knows this limit: it fails the attempt, and the worker hears it in its next report.
        return super().started(config, ("--max-running-time", str(SERVER_RUNNING_SECONDS), *args))

    def root_only(self, name, text):
        """A file of root's only (0600 in a 0700 folder) outside every sandbox; its folder."""
        folder = os.path.join(self.folder, f"root-only-{name}")
        os.makedirs(folder, mode=0o700)
        path = os.path.join(folder, "0.t" if name == "out" else "result.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(text)
        return folder, path

    def test_hostile_functions_end_failed_within_their_bounds_and_say_why(self):
        out_folder, out_file = self.root_only("out", "PAR1 root-only table bytes: secret=hunter2")
        _, result_file = self.root_only("result", json.dumps({"error": "root-only text: secret=hunter3"}))
        cases = {
            # The output folder a link to a root-only folder, with a result claiming its file as the table.
            "linked_out": (f"os.symlink({out_folder!r}, os.path.join(FOLDER, 'out'))\n"
                           "    leave(claimed('linked_out'))",
                           "the worker refused the table file out/0.t: ", 20),
            "linked_result": (f"os.symlink({result_file!r}, os.path.join(FOLDER, 'result.json'))\n    os._exit(0)",
                              "the worker refused the runner's result result.json: ", 20),
            "fifo_result": ("os.mkfifo(os.path.join(FOLDER, 'result.json'))\n    os._exit(0)",
                            "the worker refused the runner's result result.json: it is a named pipe", 20),
            # A text file claimed as a table of 123,456,789 rows.
            "forged": ("os.makedirs(os.path.join(FOLDER, 'out'))\n"
                       "    with open(os.path.join(FOLDER, 'out', '0.t'), 'w') as f:\n"
                       "        f.write('not parquet at all\\n' * 14)\n"
                       "    leave(claimed('forged', rows=123456789, columns=7))",
                       "the worker refused the table file out/0.t: it is no Parquet file", 20),
            # 1,500 MiB in memory files, none of them mapped, each within the size a file may have here.
            "memory_files": ("for i in range(50):\n"
                             "        fd = os.memfd_create(f'hidden{i}')\n"
                             "        for _ in range(3):\n"
                             "            os.write(fd, b'x' * (10 << 20))\n"
                             "    return hold(60)",
                             "the function's processes used", 20),
            # Socket buffers: 480 filled pairs in each of six processes, about 112 MB each.
            "socket_buffers": ("for _ in range(5):\n"
                               "        if os.fork() == 0:\n"
                               "            break\n"
                               "    pairs = []\n"
                               "    for _ in range(480):\n"
                               "        a, b = socket.socketpair()\n"
                               "        a.setblocking(False)\n"
                               "        try:\n"
                               "            while True:\n"
                               "                a.send(b'x' * 65536)\n"
                               "        except BlockingIOError:\n"
                               "            pairs.append((a, b))\n"
                               "    return hold(60)",
                               "the function's processes used", 20),
            # Many files, each within its limit, past the run's disk bound together.
            "many_files": ("for i in range(400):\n"
                           "        with open(os.path.join(FOLDER, f'part-{i}'), 'wb') as f:\n"
                           "            f.write(os.urandom(1 << 20))\n"
                           "    return hold(60)",
                           "the function wrote more than its limit of 32 MiB to disk", 20),
            # A loop that only the server's limit stops: it fails the attempt, and the worker ends the code.
            "server_time": ("while True:\n        pass",
                            "the server ended its attempt while its function ran", SERVER_RUNNING_SECONDS + 15),
        }
        source = HOSTILE_HELPERS + "".join(f"\n\ndef {name}():\n    {body}\n" for name, (body, _, _) in cases.items())
        source += "\n\ndef steady():\n    return [{'steady': True}]\n"
        code = bundles.bundle({"functions.py": source})
        for name in [*cases, "steady"]:
            self.register(name, code, decorator="P", tables=[name])
        began = time.monotonic()
        executions = {name: self.execute(name)["id"] for name in cases}
        # The steady function keeps committing while they run.
        steady = [self.execute("steady")["id"]]
        ended = {}
        while len(ended) < len(cases) and time.monotonic() - began < 120:
            for name, execution in executions.items():
                if name not in ended and self.run_status(execution) in ("C", "F", "X"):
                    ended[name] = time.monotonic() - began
            if self.run_status(steady[-1]) in ("C", "F"):
                steady.append(self.execute("steady")["id"])
            time.sleep(0.2)
        figures = []
        for name, (_, said, bound) in cases.items():
            with self.subTest(name):
                status = self.run_status(executions[name])
                log = self.worker_log(executions[name], name)
                said_at = log.rfind("worker: the run failed: ")
                reason = log[said_at:].splitlines()[0][len("worker: the run failed: "):] if said_at >= 0 else ""
                figures.append(f"{name}: {status} after {ended.get(name, -1):.1f} s: {reason[:200]}")
                self.assertEqual(status, "F")
                self.assertTrue(reason.startswith(said), reason)
                self.assertLess(ended[name], bound)
                self.assertNotIn("hunter", log)
        print("\n".join(["", *figures]), file=sys.stderr)
        # The steady function's runs commit beside them.
        self.assertEqual({self.run_status(e) for e in steady[:-1]}, {"C"})
        self.assertGreaterEqual(len(steady), 3)
        # Nothing outside the sandbox was taken or read: the root-only files are where they were, no table of the
        # hostile functions holds data, and no sandbox folder is left (the many files are gone).
        with open(out_file) as f:
            self.assertIn("secret=hunter2", f.read())
        self.assertTrue(os.path.exists(result_file))
        held = rows(f"""SELECT count(*) FROM physical_table_data_versions
                        WHERE has_data AND execution_id IN ({", ".join(f"'{stored(e)}'" for e in executions.values())})""")
        self.assertEqual(held, [["0"]])
        # No code of theirs runs on, the loop included, and no worker hangs.
        self.run_status(steady[-1], wait=True)
        deadline = time.monotonic() + 15
        while self.runners() or self.workers_running():
            self.assertLess(time.monotonic(), deadline, f"left running: {self.runners()} {self.workers_running()}")
            time.sleep(0.2)
        self.assertEqual(glob.glob(os.path.join(self.folder, "workspace", "**", "sandbox"), recursive=True), [])
        self.assertEqual(self.run_status(self.execute("steady")["id"], wait=True), "C")

    def run_status(self, execution, wait=False):
        if wait:
            return next(iter(self.runs(execution).values()))
        found = rows(f"SELECT status FROM logical_function_runs WHERE execution_id = '{stored(execution)}'")
        return found[0][0] if found else None

    def workers_running(self):
        """The pids of this test's function workers still running."""
        found = subprocess.run(["pgrep", "-f", f"worker.py {self.folder}/"], capture_output=True, text=True)
        return found.stdout.split()


class WorkersThatDie(Runs):
    """Workers killed in the middle of their run: the supervisor reports them, and says why in their logs."""

    def setUp(self):
        scheduler_test.Scheduling.setUp(self)
        self.supervise("--die-mid-run")

    def test_the_supervisors_reason_is_in_the_workers_log(self):
        self.register("dies", bundles.two_rows("dies"), decorator="P", tables=["dies"])
        execution = self.execute("dies")["id"]
        self.assertEqual(self.runs(execution), {"dies": "F"})
        log = self.worker_log(execution, "dies")
        self.assertIn("worker: dies mid-run", log)
        self.assertIn("supervisor: worker ended by SIGKILL", log)


class Unsandboxed(Runs):
    """Told to, the supervisor runs the code without a sandbox, and says what that means."""

    def setUp(self):
        scheduler_test.Scheduling.setUp(self)
        with mock.patch.dict(os.environ, {"QX_WORKER_UNSANDBOXED": "1"}):
            self.supervisor = self.supervise()

    def test_the_code_runs_as_the_supervisors_account_and_it_is_said(self):
        code = bundles.bundle({"functions.py": "import os\n\ndef who():\n    return [{'uid': os.getuid()}]\n"})
        self.register("who", code, decorator="P", tables=["who"])
        execution = self.execute("who")["id"]
        self.assertEqual(self.runs(execution), {"who": "C"})
        self.assertEqual(self.sample("who"), f"uid\n{os.getuid()}\n")
        self.supervise_stop_all()
        said = self.supervisor.stderr.read()
        self.assertIn("supervisor: the functions' code runs UNSANDBOXED, as this account", said)


class Unsandboxable(unittest.TestCase):
    def test_a_machine_that_cannot_sandbox_is_refused_with_the_setting_that_runs_unsandboxed(self):
        folder = tempfile.mkdtemp(prefix="qx-no-sandbox-")
        self.addCleanup(shutil.rmtree, folder, True)
        # Without bwrap on its PATH the supervisor finds no sandbox.
        done = subprocess.run([os.path.realpath(sys.executable), os.path.join(scheduler_test.TOOLS, "supervisor.py"),
                               "--msg", os.path.join(folder, "msg"), "--workspace", os.path.join(folder, "ws")],
                              env={"PATH": folder}, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("supervisor: refusing to start workers: bubblewrap (bwrap) is not installed", done.stderr)
        self.assertIn("QX_WORKER_UNSANDBOXED=1", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(folder, "msg", "taken")))


if __name__ == "__main__":
    unittest.main()
