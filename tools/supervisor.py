#!/usr/bin/env python3
"""Stand-in for the local supervisor: it takes the committed worker request messages from the message
folder's "planned" subfolder (files "<id>_<n>.yaml"; "*.lock" files are the server's and are never
touched) and runs the worker each one names.

Each taken message moves to "<msg>/taken/" (owner-only, since it carries internal tokens) and its worker
runs as `worker.py <message file>`, with its cast's work folder (QX_WORKER_WORK_DIR) for the bundle it
runs and its output in the workspace's log files:
  <workspace>/work/proc/ephemeral/<worker>/work/cast/<worker_id>_<cast>/work/log/{out,err}_<cast>.log
A "start" of a trigger worker (crontrigger, stagetrigger) keeps that worker up until a "stop" message of
the same worker id arrives; a second start of the same worker id replaces the running one. A stop that
comes before its worker's start is remembered: that start never runs, and the worker is reported
"Stopped" at once.

The workers it runs are recorded in its own state file, "<msg>/supervisor-state.json" (owner-only), so
that a supervisor started again on the same folder, after a stop or a crash:
- takes over the workers still running (found by their pid and their message file);
- starts again the trigger workers that are gone: a trigger worker ends only through its stop message;
- reports "Failed" for a function worker that ended without its own last report while no supervisor
  watched it (a worker leaves its exit status in its cast folder, "work/exit_status").
Stopping the supervisor ends its trigger workers quietly (they report nothing, and are started again
by the next supervisor) and its function workers, which it reports "Failed" as lost.

A worker that ends by a signal or with a non-zero exit status could not report its own end: the
supervisor reports it "Failed" through the callback of its message, as the worker would have. A worker
that ends with status 0 has reported for itself (or was told never to), and so has one that the
supervisor ended because a stop or a new start of its worker id asked for it. A report the server does
not answer (not reachable, or a server error) is kept, in the state file too, and sent again with a
growing pause until the server answers it.

Knobs for tests go to every worker through the environment (see worker.py):
--never-call-back, --fail, --delay SECONDS, --duplicate, --die-mid-run.

Usage: supervisor.py --msg <message folder> [--workspace <folder>] [--poll SECONDS] [knobs]
"""
import argparse
import fcntl
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sandbox as sandboxing  # noqa: E402
from messages import answered, back_off, call, now_ms, read_message, worker_environment  # noqa: E402

TRIGGER_WORKERS = ("crontrigger", "stagetrigger")
STATE_FILE = "supervisor-state.json"
# How long a stop is remembered for a worker whose start has not come (worker ids are never reused).
STOP_MEMORY_SECONDS = 7 * 24 * 3600


# The exit status of a worker that ended while no supervisor watched it, and left none.
LOST = "lost"


def failed_report(action, returncode):
    """The report of a worker that ended without reporting its end: its exit status, or 128 plus the
    signal that ended it, as a shell shows it."""
    if returncode == LOST:
        reason, exit_status = "worker lost: it ended while no supervisor watched it, without its last report", 255
    elif returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        reason, exit_status = f"worker ended by {name}", 128 - returncode
    else:
        reason, exit_status = f"worker exited with status {returncode}", returncode
    return {"action": action or "start", "start": None, "end": now_ms(), "status": "Failed",
            "error_message": reason, "exit_status": exit_status, "context": None}


def stopped_report():
    return {"action": "stop", "start": None, "end": now_ms(), "status": "Stopped", "error_message": None,
            "exit_status": 0, "context": None}


def read_exit_status(path):
    """The exit status a worker left in its cast folder, or LOST when it left none."""
    try:
        with open(path, encoding="utf-8") as f:
            return int(f.read().strip())
    except (OSError, ValueError, TypeError):
        return LOST


def process_alive(pid, message):
    """Whether the process is a live worker of that message file (a pid may have been reused since)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return False
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = f.read().decode("utf-8", "replace").split("\0")
    except (OSError, IndexError):
        return False
    return any(part.endswith("worker.py") for part in command) and message in command


def leave_reason(exit_file, cast, reason):
    """Writes why a worker ended without its own last report into that worker's log, where the logs route shows it:
    its error log, beside its exit status file."""
    if not exit_file or cast is None:
        return
    path = os.path.join(os.path.dirname(exit_file), "log", f"err_{cast}.log")
    try:
        with open(path, "a", encoding="utf-8") as f:
            f.write(f"supervisor: {reason}\n")
    except OSError:
        pass


class Adopted:
    """A worker process that an earlier run of the supervisor started: not a child of this one, so it is
    watched by its pid, and its exit status read from the file it leaves."""

    def __init__(self, pid, message, exit_file):
        self.pid = pid
        self.message = message
        self.exit_file = exit_file
        self.returncode = None

    def poll(self):
        if self.returncode is None and not process_alive(self.pid, self.message):
            self.returncode = read_exit_status(self.exit_file)
        return self.returncode

    def send_signal(self, sig):
        if self.poll() is None:
            try:
                os.kill(self.pid, sig)
            except OSError:
                pass

    def kill(self):
        self.send_signal(signal.SIGKILL)


class Started:
    """A worker process and the message it was started for."""

    def __init__(self, process, message, path, cast, exit_file):
        self.process = process
        self.message = message
        self.path = path
        self.cast = cast
        self.exit_file = exit_file
        self.ended_on_request = False
        self.quietly = False  # ended because the supervisor stops: started again by the next one

    @property
    def worker(self):
        return self.message.get("worker")

    @property
    def worker_id(self):
        return self.message.get("worker_id")

    def record(self):
        return {"worker": self.worker, "worker_id": self.worker_id, "message": self.path,
                "pid": self.process.pid, "cast": self.cast, "exit_file": self.exit_file}


def committed_messages(planned):
    """The committed message files, oldest name first."""
    try:
        names = sorted(os.listdir(planned))
    except FileNotFoundError:
        return []
    out = []
    for name in names:
        stem, dot, extension = name.rpartition(".")
        if dot and extension == "yaml" and "_" in stem:
            out.append(os.path.join(planned, name))
    return out


def end_process(process, sig=signal.SIGTERM):
    """Asks the process to end with the signal, and kills it when it does not within five seconds."""
    if process.poll() is None:
        process.send_signal(sig)
    deadline = time.monotonic() + 5
    while process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
        deadline = time.monotonic() + 5
        while process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)


class Supervisor:
    def __init__(self, msg, workspace, knobs, log=sys.stderr):
        # Absolute: the state file names message files, and finds workers by them, from any folder.
        msg, workspace = os.path.abspath(msg), os.path.abspath(workspace)
        self.planned = os.path.join(msg, "planned")
        self.taken = os.path.join(msg, "taken")
        os.makedirs(msg, mode=0o700, exist_ok=True)  # the server's queue folder: owner-only
        os.makedirs(self.taken, mode=0o700, exist_ok=True)
        self.state_path = os.path.join(msg, STATE_FILE)
        self.workspace = workspace
        self.knobs = knobs
        self.log = log
        self.workers = {}  # worker id -> running trigger worker (Started)
        self.children = []  # every Started worker not yet seen ending
        self.stopped = {}  # worker id -> when its stop came
        self.reports = []  # reports not answered yet: {"name", "status", "callback", "body", "tries", "due"}
        self.to_restart = []  # records of trigger workers to start again
        self.lock = open(os.path.join(msg, "supervisor.lock"), "a")

    def say(self, text):
        print(f"supervisor: {text}", file=self.log, flush=True)

    # --- its own state ---------------------------------------------------------------------------

    def save(self):
        horizon = time.time() - STOP_MEMORY_SECONDS
        self.stopped = {worker_id: at for worker_id, at in self.stopped.items() if at >= horizon}
        state = {"workers": [s.record() for s in self.children if not s.ended_on_request or s.quietly]
                 + self.to_restart,
                 "stopped": self.stopped, "reports": self.reports}
        temporary = self.state_path + ".tmp"
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as f:
            json.dump(state, f)
        os.replace(temporary, self.state_path)

    def load(self):
        try:
            with open(self.state_path, encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}
        except (OSError, ValueError) as e:
            self.say(f"unreadable state file {self.state_path}: {e}; starting without it")
            return {}

    def take_folder(self, stopping):
        """Waits until no other supervisor watches the folder; False when asked to stop meanwhile."""
        waiting = False
        while not stopping:
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                if not waiting:
                    self.say("another supervisor watches this folder; waiting for it to end")
                    waiting = True
                time.sleep(0.2)
        return False

    def recover(self):
        """Takes up what an earlier supervisor on this folder left: its running workers, its trigger
        workers to start again, its function workers lost meanwhile and its unanswered reports."""
        state = self.load()
        self.stopped = dict(state.get("stopped") or {})
        self.reports = list(state.get("reports") or [])
        for record in state.get("workers") or []:
            try:
                self.recover_worker(record)
            except Exception as e:  # a record that cannot be taken up is reported and dropped
                self.say(f"cannot take up {record.get('worker')} {record.get('worker_id')}: {e}")
        self.save()

    def recover_worker(self, record):
        worker, worker_id, path = record["worker"], record["worker_id"], record["message"]
        name = f"{worker} {worker_id}"
        if record.get("pid") and process_alive(record["pid"], path):
            started = Started(Adopted(record["pid"], path, record.get("exit_file")), read_message(path), path,
                              record.get("cast"), record.get("exit_file"))
            self.children.append(started)
            if worker in TRIGGER_WORKERS:
                self.workers[worker_id] = started
            self.say(f"took over {name} cast {record.get('cast')} (pid {record['pid']})")
        elif worker in TRIGGER_WORKERS:
            if worker_id not in self.stopped:
                self.to_restart.append(record)
        else:
            returncode = read_exit_status(record.get("exit_file"))
            if returncode == 0:
                self.say(f"{name} (pid {record.get('pid')}) ended with status 0 while no supervisor watched it")
                return
            message = read_message(path)
            body = failed_report(message.get("action"), returncode)
            self.say(f"{name} (pid {record.get('pid')}): {body['error_message']}")
            leave_reason(record.get("exit_file"), record.get("cast"), body["error_message"])
            self.report(name, message.get("callback"), body)

    def restart_lost(self):
        """Starts again the trigger workers that are gone: only their stop message ends them."""
        lost, self.to_restart = self.to_restart, []
        for record in lost:
            try:
                message = read_message(record["message"])
            except Exception as e:
                self.say(f"cannot start {record.get('worker')} {record.get('worker_id')} again: {e}")
                continue
            self.say(f"starting {record['worker']} {record['worker_id']} again")
            self.start(record["message"], message)
        if lost:
            self.save()

    # --- reports -----------------------------------------------------------------------------------

    def report(self, name, callback, body):
        """Sends a report now; one the server does not answer is kept and sent again later."""
        if not callback:
            return
        entry = {"name": name, "status": body["status"], "callback": callback, "body": body, "tries": 0, "due": 0}
        if not self.send(entry):
            self.reports.append(entry)
            self.save()

    def send(self, entry):
        code, text = call(entry["callback"], entry["body"], timeout=10)
        entry["tries"] += 1
        if answered(code):
            self.say(f"reported {entry['name']} {entry['status']}: {code} {text[:200]}")
            return True
        pause = back_off(entry["tries"])
        entry["due"] = time.time() + pause
        self.say(f"report {entry['status']} of {entry['name']} not answered ({code} {text[:200]}); "
                 f"trying again in {pause:g} s")
        return False

    def send_reports(self):
        if not self.reports:
            return
        now = time.time()
        due = [entry for entry in self.reports if entry["due"] <= now]
        if not due:
            return
        sent = [entry for entry in due if self.send(entry)]
        self.reports = [entry for entry in self.reports if not any(entry is done for done in sent)]
        self.save()

    # --- messages ----------------------------------------------------------------------------------

    def take(self, path):
        """Moves a committed message out of the planned folder; None when another taker was first."""
        target = os.path.join(self.taken, os.path.basename(path))
        try:
            os.replace(path, target)
        except FileNotFoundError:
            return None
        os.chmod(target, 0o600)
        return target

    def cast_folder(self, worker, worker_id):
        base = os.path.join(self.workspace, "work", "proc", "ephemeral", worker, "work", "cast")
        cast = 1
        while os.path.exists(os.path.join(base, f"{worker_id}_{cast}")):
            cast += 1
        return os.path.join(base, f"{worker_id}_{cast}"), cast

    def start(self, path, message):
        worker, worker_id = message["worker"], message["worker_id"]
        if worker_id in self.stopped:
            # Its stop was read first (and reported): the start it stops never runs.
            self.say(f"not starting {worker} {worker_id}: its stop came first")
            return
        if worker in TRIGGER_WORKERS:
            # A repeated start of a trigger worker replaces the running one, which would otherwise be
            # left up with no stop able to reach it; the one replaced reports nothing.
            self.end_trigger_worker(worker_id, quietly=True)
        folder, cast = self.cast_folder(worker, worker_id)
        logs = os.path.join(folder, "work", "log")
        os.makedirs(logs, exist_ok=True)
        exit_file = os.path.join(folder, "work", "exit_status")
        env = dict(worker_environment(), **self.knobs, QX_WORKER_CAST=str(cast), QX_WORKER_EXIT_FILE=exit_file,
                   QX_WORKER_WORK_DIR=os.path.join(folder, "work"))
        with open(os.path.join(logs, f"out_{cast}.log"), "ab") as out, \
                open(os.path.join(logs, f"err_{cast}.log"), "ab") as err:
            child = subprocess.Popen([sys.executable, os.path.join(HERE, "worker.py"), path], stdout=out, stderr=err,
                                     env=env, start_new_session=True)
        started = Started(child, message, path, cast, exit_file)
        self.children.append(started)
        if worker in TRIGGER_WORKERS:
            self.workers[worker_id] = started
        self.save()
        self.say(f"started {worker} {worker_id} cast {cast} (pid {child.pid})")

    def end_trigger_worker(self, worker_id, quietly=False):
        """Ends the running trigger worker: told to stop, it reports Stopped; ended quietly, nothing."""
        started = self.workers.pop(worker_id, None)
        if started is not None and started.process.poll() is None:
            started.ended_on_request = True
            end_process(started.process, signal.SIGUSR1 if quietly else signal.SIGTERM)
            return True
        return False

    def reap(self):
        """Reports every worker that ended abnormally since the last look, and forgets every ended one."""
        running = []
        for started in self.children:
            returncode = started.process.poll()
            if returncode is None:
                running.append(started)
                continue
            if started.quietly:
                self.to_restart.append(started.record())
            elif returncode != 0 and not started.ended_on_request:
                self.report_failed(started, returncode)
            else:
                self.say(f"{started.worker} {started.worker_id} (pid {started.process.pid}) "
                         f"ended with status {returncode}")
            if self.workers.get(started.worker_id) is started:
                del self.workers[started.worker_id]
        if len(running) != len(self.children):
            self.children = running
            self.save()

    def report_failed(self, started, returncode):
        message = started.message
        name = f"{started.worker} {started.worker_id}"
        body = failed_report(message.get("action"), returncode)
        self.say(f"{name} (pid {started.process.pid}): {body['error_message']}")
        leave_reason(started.exit_file, started.cast, body["error_message"])
        self.report(name, message.get("callback"), body)

    def stop(self, message):
        worker, worker_id = message.get("worker"), message["worker_id"]
        self.stopped[worker_id] = time.time()
        self.to_restart = [r for r in self.to_restart if r.get("worker_id") != worker_id]
        if self.end_trigger_worker(worker_id):
            self.say(f"stopped {worker} {worker_id}")
        else:
            # Never started here, or already gone: nothing else will report its stop.
            self.say(f"stopped {worker} {worker_id}, which was not running")
            self.report(f"{worker} {worker_id}", message.get("callback"), stopped_report())
        self.save()

    def poll_once(self):
        self.send_reports()
        for path in committed_messages(self.planned):
            taken = self.take(path)
            if taken is None:
                continue
            try:
                message = read_message(taken)
                action = message.get("action")
            except Exception as e:  # a broken file is reported and left in the taken folder
                self.say(f"unreadable message {taken}: {e}")
                continue
            if action == "start":
                self.start(taken, message)
            elif action == "stop":
                self.stop(message)
            else:
                self.say(f"{action} {message.get('worker')} {message.get('worker_id')}: nothing to do")
        self.reap()
        self.restart_lost()

    def shutdown(self):
        """Ends every worker: trigger workers quietly, to be started again by the next supervisor;
        function workers are lost, and reported Failed."""
        for started in self.children:
            if started.process.poll() is None:
                if started.worker in TRIGGER_WORKERS:
                    started.ended_on_request = started.quietly = True
                    started.process.send_signal(signal.SIGUSR1)
                else:
                    started.process.send_signal(signal.SIGTERM)
        for started in self.children:
            end_process(started.process, signal.SIGUSR1 if started.quietly else signal.SIGTERM)
        self.reap()
        self.save()


def knobs_from(args):
    knobs = {}
    if args.never_call_back:
        knobs["QX_WORKER_NEVER_CALL_BACK"] = "1"
    if args.fail:
        knobs["QX_WORKER_FAIL"] = "1"
    if args.delay:
        knobs["QX_WORKER_DELAY"] = str(args.delay)
    if args.duplicate:
        knobs["QX_WORKER_DUPLICATE"] = "1"
    if args.die_mid_run:
        knobs["QX_WORKER_DIE_MID_RUN"] = "1"
    return knobs


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--msg", required=True, help="the server's message folder")
    parser.add_argument("--workspace", default=os.environ.get("QX_URI_WORKSPACE", "workspace"))
    parser.add_argument("--poll", type=float, default=0.2, help="seconds between looks at the planned folder")
    parser.add_argument("--never-call-back", action="store_true")
    parser.add_argument("--fail", action="store_true")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--duplicate", action="store_true")
    parser.add_argument("--die-mid-run", action="store_true")
    parser.add_argument("--unsandboxed", action="store_true",
                        help="run the functions' code without a sandbox, as this account, seeing every file it may "
                             "read (also QX_WORKER_UNSANDBOXED=1)")
    args = parser.parse_args(argv)
    if args.unsandboxed:
        os.environ["QX_WORKER_UNSANDBOXED"] = "1"
    try:
        sandboxing.Limits.from_environment()
        box = sandboxing.Sandbox.from_environment()
        box.probe()
    except sandboxing.SandboxError as e:
        print(f"supervisor: refusing to start workers: {e}", file=sys.stderr, flush=True)
        return 2
    if box.unsandboxed:
        print("supervisor: the functions' code runs UNSANDBOXED, as this account: it can read every file this "
              "account can, the server's secrets among them", file=sys.stderr, flush=True)

    supervisor = Supervisor(args.msg, args.workspace, knobs_from(args))
    stopping = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.append(True))
    if not supervisor.take_folder(stopping):
        return 0
    supervisor.recover()
    supervisor.say(f"watching {supervisor.planned}")
    while not stopping:
        supervisor.poll_once()
        time.sleep(args.poll)
    supervisor.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
