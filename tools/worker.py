#!/usr/bin/env python3
"""Stand-in worker, started by supervisor.py with one request message file. It reports over the internal
API with the callbacks (URL and internal token) its message carries, and never prints a token.

- "function": reports Running, runs the function of its message from its bundle on its inputs and writes
  what it returns at each output location (tools/function_runner.py, through the DuckDB library,
  QX_DUCKDB_LIB), then reports Done with the tables written, or Failed with what went wrong (the
  traceback of an exception the function raised goes to its error output). The bundle is unpacked in
  its work folder, QX_WORKER_WORK_DIR (a folder of its own when unset), and removed after the run.
  The code runs in a sandbox (tools/sandbox.py); the worker takes from the sandbox's folder only the
  runner's result and table files, as plain files of the run's own, and reports each table as its
  file says (read whole by the table engine in a sandbox of its own).
- "crontrigger": reports Running, then asks for an execution of its function version (its task callback)
  at every minute its schedule (the "mask" of its configuration, five fields) names, within the
  configuration's "start" and "end" when given, until it is stopped. A configuration without a valid
  mask is reported Failed at once, with the reason the server gives for the same mask.
- "stagetrigger": reports Running, then asks for an execution each time new files appear in its
  function's stage folder, until it is stopped. The files it has seen are kept in its checkpoint
  folder, so a restarted worker does not fire again for them.

The configuration reaches a trigger worker as JSON text inside a JSON string ("null" when there is none).

Every report is sent again, with a growing pause, until the server answers it (a server that cannot be
reached, or answers with a server error, has not answered), as a platform worker does: a report is
never lost to an outage. A function worker exits with status 0 once its last report (Done or Failed)
was accepted, and with 1 when it was refused: the supervisor then reports the run Failed for it, as it
does for a worker that a signal ended. Its exit status is also left in the file QX_WORKER_EXIT_FILE
names, for a supervisor started after it ended.

SIGTERM stops a trigger worker (it reports Stopped); SIGUSR1 ends any worker at once without a report:
its supervisor is stopping and will start it again.

Knobs (environment): QX_WORKER_NEVER_CALL_BACK (ends with status 0 without a report), QX_WORKER_FAIL,
QX_WORKER_DELAY (seconds), QX_WORKER_DUPLICATE (every report twice), QX_WORKER_DIE_MID_RUN (killed by
SIGKILL after Running), QX_WORKER_CRON_SECONDS (a cron trigger worker reads every second of the clock as
a minute, so that "* * * * *" fires every second).
"""
import ctypes
import datetime
import errno
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import function_runner  # noqa: E402
import sandbox as sandboxing  # noqa: E402
from messages import answered, back_off, call, now_ms, read_message  # noqa: E402


def knob(name):
    return os.environ.get(f"QX_WORKER_{name}", "") not in ("", "0")


def say(text):
    print(f"worker: {text}", flush=True)


def report(callback, status, action="start", start=None, error_message=None, exit_status=0, context=None):
    """Sends one report until the server answers it; (accepted, the first answer's text)."""
    body = {"action": action, "start": start, "end": None if status == "Running" else now_ms(), "status": status,
            "error_message": error_message, "exit_status": exit_status, "context": context}
    accepted, first = False, None
    for _ in range(2 if knob("DUPLICATE") else 1):
        tries = 0
        while True:
            code, text = call(callback, body)
            tries += 1
            say(f"reported {status}: {code} {text[:200]}")
            if answered(code):
                break
            pause = back_off(tries)
            say(f"not answered; sending it again in {pause:g} s")
            time.sleep(pause)
        accepted = accepted or 200 <= code < 300
        first = text if first is None else first
    return accepted, first


def local_path(uri):
    parsed = urllib.parse.urlparse(uri)
    return urllib.parse.unquote(parsed.path) if parsed.scheme == "file" else None


def work_folder():
    """The worker's own folder for the bundle and its scratch files: the cast's work folder the supervisor names,
    or a folder of its own, removed at the end."""
    given = os.environ.get("QX_WORKER_WORK_DIR")
    if given:
        os.makedirs(given, exist_ok=True)
        return given, None
    made = tempfile.mkdtemp(prefix="qx-worker-")
    return made, made


# The codes of the status machine's warnings that a Running report's answer may carry.
STICKY_FINAL_STATUS = "UpdateStatusRunError::0000"
NO_OP_STATUS_UPDATE = "UpdateStatusRunError::0004"
REPLAY_CALLBACK_ABSORBED = "UpdateStatusRunError::0005"
# The warning of a Running report whose attempt is no longer in flight: failed for its time, given up, superseded.
ATTEMPT_NOT_IN_FLIGHT = "FunctionRunCallbackWarning::0000"
# The warnings that say the run an attempt carries is final or finished: canceled, committed, done or failed.
RUN_ENDED = (STICKY_FINAL_STATUS, REPLAY_CALLBACK_ABSORBED)


def answer_warnings(text):
    """The (code, message) pairs of the warnings of one answer of the server."""
    try:
        answer = json.loads(text or "")
    except ValueError:
        return set()
    warnings = ((answer.get("context") or {}).get("warnings") or []) if isinstance(answer, dict) else []
    return {(w.get("code"), w.get("message")) for w in warnings if isinstance(w, dict)}


def carries_no_run(warnings):
    """Whether the first Running report moved no run and was no replay's: the attempt was ended before its worker
    began (given up as stuck, say), and another attempt may run in its place."""
    codes = {code for code, _ in warnings}
    return ATTEMPT_NOT_IN_FLIGHT in codes or (
        NO_OP_STATUS_UPDATE in codes and not codes & {STICKY_FINAL_STATUS, REPLAY_CALLBACK_ABSORBED})


class Heartbeat:
    """While the function runs, its Running report is sent again every few seconds: the answer says when the run the
    attempt carries was canceled or otherwise ended meanwhile (a final status), or when the attempt itself was ended
    (the server failed it for its time, gave it up or replaced it), which the first report did not say. A report
    never moves an attempt back, so sending it again changes nothing else. `ended` is then the reason the worker
    stops the code."""

    def __init__(self, callback, start, baseline, seconds):
        self.callback, self.start, self.seconds = callback, start, seconds
        self.baseline = {w for w in baseline if w[0] in RUN_ENDED}
        self.ended = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.beat, daemon=True)
        self.thread.start()

    def beat(self):
        body = {"action": "start", "start": self.start, "end": None, "status": "Running", "error_message": None,
                "exit_status": 0, "context": None}
        while not self.stopping.wait(self.seconds):
            code, text = call(self.callback, body, timeout=10)
            if not 200 <= code < 300:
                continue  # not answered or refused: no sign either way
            warnings = answer_warnings(text)
            ended = {w for w in warnings if w[0] == ATTEMPT_NOT_IN_FLIGHT}
            final = {w for w in warnings if w[0] in RUN_ENDED} - self.baseline
            if final or ended:
                said = "; ".join(sorted(message or "" for _, message in final or ended))
                self.ended = stopped_reason(said, attempt_only=not final)
                return

    def stop(self):
        self.stopping.set()


def stopped_reason(answer, attempt_only=False):
    """Why the worker stopped the code of a run that ended meanwhile, or of an attempt the server ended (failed for
    its time, say), in the user's words, with the server's answer that told it ("Cannot change final 'Canceled'
    status for LFR [...]") beside them."""
    if attempt_only:
        ended = "the server ended its attempt"
    else:
        statuses = sorted({status.lower() for status in re.findall(r"final '(\w+)' status", answer)})
        ended = f"the run was {' and '.join(statuses)}" if statuses else "the run ended"
    return f"{ended} while its function ran, and the worker stopped the code (the server answered: {answer})"


class Output:
    """Relays what the function prints to the worker's log, up to a number of bytes in all."""

    def __init__(self, budget):
        self.left = budget
        self.over = False
        self.lock = threading.Lock()
        self.threads = []

    def relay(self, source, target):
        def copy():
            while True:
                chunk = source.read1(1 << 16)
                if not chunk:
                    break
                with self.lock:
                    keep = chunk[:max(0, self.left)]
                    self.left -= len(chunk)
                    cut = self.left < 0 and not self.over
                    self.over = self.over or self.left < 0
                if keep or cut:
                    target.write(keep + (b"\n[the function's output is cut here: it passed its limit]\n" if cut
                                         else b""))
                    target.flush()
            source.close()
        thread = threading.Thread(target=copy, daemon=True)
        thread.start()
        self.threads.append(thread)

    def join(self, seconds):
        deadline = time.monotonic() + seconds
        for thread in self.threads:
            thread.join(max(0.0, deadline - time.monotonic()))


def ended_text(returncode, sandboxed):
    """How the function's process ended; bwrap gives a process a signal ended as 128 plus the signal."""
    if sandboxed and 128 < returncode < 128 + signal.NSIG:
        returncode = 128 - returncode
    if returncode < 0:
        try:
            return f"was ended by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"was ended by signal {-returncode}"
    return f"exited with status {returncode}"


PR_SET_CHILD_SUBREAPER = 36
# The longest result the runner may leave; the written tables of a run take a few hundred bytes each.
RESULT_BYTES = 1 << 20
# Where the runner leaves its result, in the sandbox's folder.
RESULT = "result.json"
RUNNER = os.path.join(HERE, "function_runner.py")


def runtime_values(info, stage):
    """What the function may read of its run: the documented variables of the function contract."""
    values = {"QX_FUNCTION": info.get("function"), "QX_COLLECTION": info.get("collection"),
              "QX_FUNCTION_RUN_ID": info.get("function_run_id"), "QX_EXECUTION_ID": info.get("execution_id"),
              "QX_EXECUTION_NAME": info.get("execution_name"), "QX_TRANSACTION_ID": info.get("transaction_id"),
              "QX_TRIGGERED_ON": info.get("triggered_on"), "QX_STAGE_DIR": stage}
    return {name: str(value) for name, value in values.items() if value is not None}


def sandbox_environment(info, folder, stage):
    """The whole environment of the function's process: nothing of the worker's or the server's."""
    return {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": folder, "TMPDIR": folder,
            "LANG": "C.UTF-8", "MALLOC_ARENA_MAX": "2", "PYTHONDONTWRITEBYTECODE": "1",
            **runtime_values(info, stage)}


class Refused(Exception):
    """A file the worker does not take from a sandbox; the text says which and why."""


# How the worker opens what it takes from a sandbox: never through a link, never waiting on a pipe or a device.
OPEN_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
KINDS = ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"),
         (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"), (stat.S_ISDIR, "a folder"))


def kind_of_entry(mode):
    return next((name for test, name in KINDS if test(mode)), "no plain file")


def entry_kind(folder, name, error):
    """What `name` in the open `folder` is, which could not be opened as asked (looked at, never followed)."""
    try:
        return kind_of_entry(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode)
    except OSError:
        return f"unreadable ({error.strerror})"


class SandboxFile:
    """A file of a sandbox's folder, opened from a descriptor of that folder one component at a time: `descriptor`
    (the file), `folder` (a descriptor of the folder it is in), `name` (in that folder) and `info` (its stat)."""

    def __init__(self, root, relative, owner, most_bytes, what):
        """Opens `relative` below the sandbox folder open as `root`, and checks that it is a plain file of `owner`'s
        own, with one link, of at most `most_bytes`. Raises FileNotFoundError when it is not there, and Refused,
        naming `what` and the reason, for anything else; nothing of it is read."""
        self.descriptor = None
        self.folder = os.dup(root)
        refused = f"the worker refused {what} {relative}"
        try:
            *folders, self.name = relative.split("/")
            for depth, part in enumerate(folders):
                shown = "/".join(folders[:depth + 1])
                try:
                    inner = os.open(part, OPEN_FLAGS | os.O_DIRECTORY, dir_fd=self.folder)
                except FileNotFoundError:
                    raise
                except OSError as e:
                    raise Refused(f"{refused}: {shown} is {entry_kind(self.folder, part, e)}, not a folder of "
                                  "the run's own") from None
                os.close(self.folder)
                self.folder = inner
                if os.fstat(inner).st_uid != owner:
                    raise Refused(f"{refused}: {shown} belongs to another account")
            try:
                self.descriptor = os.open(self.name, OPEN_FLAGS, dir_fd=self.folder)
            except FileNotFoundError:
                raise
            except OSError as e:
                raise Refused(f"{refused}: it is {entry_kind(self.folder, self.name, e)}") from None
            self.info = os.fstat(self.descriptor)
            problem = None
            if not stat.S_ISREG(self.info.st_mode):
                problem = f"it is {kind_of_entry(self.info.st_mode)}"
            elif self.info.st_uid != owner:
                problem = "it belongs to another account"
            elif self.info.st_nlink != 1:
                problem = f"it has {self.info.st_nlink} links"
            elif self.info.st_size > most_bytes:
                problem = f"it holds {self.info.st_size} bytes, more than the {most_bytes} the worker takes"
            if problem:
                raise Refused(f"{refused}: {problem}")
        except BaseException:
            self.close()
            raise

    def read(self, most_bytes):
        return os.pread(self.descriptor, most_bytes, 0)

    def close(self):
        for descriptor in (self.descriptor, self.folder):
            if descriptor is not None:
                os.close(descriptor)
        self.descriptor = self.folder = None


def move_out(taken, target):
    """Moves a table file taken from a sandbox to its location (its name in its folder's descriptor, checked to be
    the same file; copied from the descriptor across file systems); its size."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    try:
        os.rename(taken.name, target, src_dir_fd=taken.folder)
        moved = os.stat(target, follow_symlinks=False)
        if (moved.st_dev, moved.st_ino) != (taken.info.st_dev, taken.info.st_ino):
            os.remove(target)
            raise function_runner.RunError(f"the table file changed while the worker took it to {target}")
    except OSError as e:
        if e.errno != errno.EXDEV:
            raise
        part = f"{target}.part-{os.getpid()}"
        with open(part, "wb") as out:
            os.lseek(taken.descriptor, 0, os.SEEK_SET)
            while chunk := os.read(taken.descriptor, 1 << 20):
                out.write(chunk)
        os.replace(part, target)
    if os.geteuid() == 0:
        os.chown(target, 0, 0)
    os.chmod(target, 0o644)
    return os.path.getsize(target)


def inspect_tables(box, limits, folder, files):
    """The facts of each table file, read by the table engine from the file itself, in a sandbox of its own (the
    files are the run's code's to shape): per file its info without size, or Refused with the engine's reason."""
    if not files:
        return []
    shutil.rmtree(folder, ignore_errors=True)
    box.prepare(folder)
    duckdb = os.path.realpath(os.environ.get("QX_DUCKDB_LIB") or "")
    descriptors = [taken.descriptor for taken in files]
    engine_memory = f"{max(64, limits.memory_bytes // 2 >> 20)}MiB"
    command = box.command([os.path.realpath(sys.executable), "-I", "-B", os.path.realpath(RUNNER), "--inspect",
                           duckdb, engine_memory, *map(str, descriptors)], folder,
                          [*sandboxing.interpreter_paths(), RUNNER, duckdb], {"PATH": "/usr/bin:/bin"})
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, pass_fds=descriptors, cwd=folder,
                              timeout=limits.seconds, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                              preexec_fn=lambda: sandboxing.limit_resources(limits))
        facts = json.loads(done.stdout or b"null")
    except subprocess.TimeoutExpired:
        facts = f"its check ran longer than {limits.seconds:g} s"
    except ValueError:
        facts = None
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if not isinstance(facts, list) or len(facts) != len(files):
        said = facts if isinstance(facts, str) else f"its check ended with status {done.returncode}"
        facts = [{"error": said}] * len(files)
    return facts


def take_outputs(box, limits, root, written, places, work):
    """Takes each table file the runner reported from the sandbox's folder (open as `root`) to its location, with
    the info the file itself gives, once every process of the sandbox has ended. The files go only when all are
    sound: a plain file of the run's own, a table the engine reads whole."""
    owner = box.account[0] if box.account is not None else os.geteuid()
    most = min(limits.file_bytes, limits.disk_bytes)
    entries, files = [], []
    try:
        for entry in written:
            data = entry.get("Data") if isinstance(entry, dict) else None
            if data is None:
                continue
            if not isinstance(data, dict) or data.get("table") not in places:
                raise function_runner.RunError(f"the runner reported table {data.get('table')!r}, which the run "
                                               "does not write")
            relative, _ = places[data["table"]]
            try:
                files.append(SandboxFile(root, relative, owner, most, "the table file"))
            except FileNotFoundError:
                raise Refused(f"the worker refused the table file {relative}: it is missing") from None
            entries.append(data)
        for data, taken, facts in zip(entries, files, inspect_tables(box, limits, os.path.join(work, "inspect"),
                                                                     files)):
            if "error" in facts or not isinstance(facts.get("row_count"), int):
                relative = places[data["table"]][0]
                said = str(facts.get("error")).replace(f"/proc/self/fd/{taken.descriptor}", relative)
                raise Refused(f"the worker refused the table file {relative}: it is no Parquet file the table engine "
                              f"reads whole ({said})")
            data["info"] = {**{key: facts[key] for key in ("column_count", "row_count", "schema_hash")},
                            "data_bytes": taken.info.st_size}
        for data, taken in zip(entries, files):
            data["info"]["data_bytes"] = move_out(taken, places[data["table"]][1])
    finally:
        for taken in files:
            taken.close()
    return written


def read_result(root, owner):
    """What the runner left as its result, or None when it left none; Refused for a file the worker does not take."""
    try:
        taken = SandboxFile(root, RESULT, owner, RESULT_BYTES, "the runner's result")
    except FileNotFoundError:
        return None
    try:
        return json.loads(taken.read(RESULT_BYTES) or b"null")
    except ValueError:
        return None
    finally:
        taken.close()


class DiskWatch:
    """Looks, four times a second while the sandbox runs, at what the run has written in its folder in all."""

    def __init__(self, folder):
        self.folder, self.used = folder, 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stopping.wait(0.25):
            self.used = sandboxing.written_bytes(self.folder)

    def stop(self):
        self.stopping.set()


def run_sandboxed(context, work, callback, start, baseline):
    """Runs the function of the message in a sandbox of its own (tools/sandbox.py); ("Done", the written tables)
    or ("Failed", the reason)."""
    limits = sandboxing.Limits.from_environment()
    box = sandboxing.Sandbox.from_environment()
    box.resolve_account()
    folder = os.path.realpath(os.path.join(work, "sandbox"))
    shutil.rmtree(folder, ignore_errors=True)
    box.prepare(folder)
    info = context.get("info") or {}
    bundle = local_path((info.get("function_bundle") or {}).get("uri") or "")
    stage = local_path((info.get("function_stage") or {}).get("uri") or "")
    # The tables are written in the sandbox's folder and moved to their locations once it has ended.
    outputs = list(context.get("output") or [])
    inside_outputs, places = [], {}
    for i, entry in enumerate(outputs):
        entry = dict(entry)
        if "location" in entry and entry.get("location"):
            target = local_path(entry["location"].get("uri") or "")
            if target:
                inside = os.path.join(folder, "out", f"{i}.t")
                places[entry.get("name")] = (os.path.relpath(inside, folder), target)
                entry["location"] = {**entry["location"], "uri": "file://" + urllib.parse.quote(inside)}
        inside_outputs.append(entry)
    inputs = []
    for entry in context.get("input") or []:
        for version in entry.get("versions") or [entry]:
            path = local_path(((version or {}).get("location") or {}).get("uri") or "")
            if path:
                inputs.append(path)
    memory_limit = sandboxing.mebibytes(limits.memory_bytes)
    job = {"context": {"info": info, "input": context.get("input") or [], "output": inside_outputs},
           # The process count is set inside the sandbox's own user namespace; without one it would be the whole
           # account's.
           "work": folder, "result": os.path.join(folder, RESULT),
           "processes": None if box.unsandboxed else limits.processes,
           "duckdb": os.path.realpath(os.environ.get("QX_DUCKDB_LIB", "")) if os.environ.get("QX_DUCKDB_LIB") else "",
           "memory_limit": memory_limit,
           "engine": {"threads": 4, "memory_limit": f"{max(64, limits.memory_bytes // 2 >> 20)}MiB"}}
    job_path = os.path.join(folder, "job.json")
    with open(job_path, "w", encoding="utf-8") as f:
        json.dump(job, f)
    os.chmod(job_path, 0o644)
    read_only = [*sandboxing.interpreter_paths(), RUNNER, job["duckdb"], bundle, stage, *inputs]
    environment = sandbox_environment(info, folder, stage)
    command = box.command([os.path.realpath(sys.executable), "-I", "-B", os.path.realpath(RUNNER), job_path], folder,
                          [p for p in read_only if p], environment)
    # A memory cgroup of its own where the machine offers one: what the kernel counts, nothing hides from.
    group = sandboxing.MemoryGroup.make(f"qx-sandbox-{os.getpid()}", limits.memory_bytes)
    try:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   cwd=folder, env=environment if box.unsandboxed else {"PATH": os.environ.get(
                                       "PATH", "/usr/bin:/bin")},
                                   preexec_fn=lambda: sandboxing.limit_resources(limits, group))
        reason = watch(process, limits, group, folder, Heartbeat(callback, start, baseline, float(
            os.environ.get("QX_WORKER_HEARTBEAT_SECONDS") or 2)))
    finally:
        if group is not None:
            group.remove()
    if reason:
        return "Failed", reason
    root = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        return take_result(box, limits, root, process.returncode, places, work)
    except Refused as e:
        return "Failed", str(e)
    finally:
        os.close(root)


def over_memory(limits, group, pids):
    """Why the sandbox's processes hold too much memory, or None: the kernel ended one for its cgroup's limit, or,
    without a cgroup, the watch counts more than the limit."""
    limit = sandboxing.mebibytes(limits.memory_bytes)
    if group is not None:
        if group.oom_kills():
            return f"the function's processes used more memory than its limit of {limit} (memory files and buffers " \
                   "included), and the kernel ended one"
        used = sandboxing.resident_bytes(pids)
    else:
        used = sandboxing.held_memory(pids)
    if used > limits.memory_bytes:
        return f"the function's processes used {sandboxing.mebibytes(used)} of memory, more than its limit of {limit}"
    return None


def watch(process, limits, group, folder, heartbeat):
    """Watches the sandbox until it ends or passes a limit, then ends every process of it; the reason it was ended,
    or None when it ended by itself within its limits."""
    output = Output(limits.output_bytes)
    output.relay(process.stdout, sys.stdout.buffer)
    output.relay(process.stderr, sys.stderr.buffer)
    disk = DiskWatch(folder)
    reason = None
    began = time.monotonic()
    next_look = began
    while process.poll() is None:
        now = time.monotonic()
        if now - began >= limits.seconds:
            reason = f"the function ran longer than its limit of {limits.seconds:g} s"
        elif output.over:
            reason = (f"the function printed more than its limit of {sandboxing.mebibytes(limits.output_bytes)} "
                      "to its log")
        elif heartbeat.ended:
            reason = heartbeat.ended
        elif disk.used > limits.disk_bytes:
            reason = (f"the function wrote more than its limit of {sandboxing.mebibytes(limits.disk_bytes)} to disk "
                      f"({sandboxing.mebibytes(disk.used)} in its folder)")
        elif now >= next_look:
            next_look = now + 0.25
            reason = over_memory(limits, group, sandboxing.descendants(process.pid))
        if reason:
            break
        time.sleep(0.05)
    heartbeat.stop()
    disk.stop()
    # Whatever the function left behind ends with it (the sandbox's pid namespace; without a sandbox, every
    # process below the worker, which is their subreaper).
    for pid in sandboxing.descendants(os.getpid()):
        if pid != os.getpid():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    process.wait()
    output.join(5)
    if reason is None and group is not None and group.oom_kills():
        reason = over_memory(limits, group, [])
    return reason


def take_result(box, limits, root, returncode, places, work):
    """("Done", the written tables) or ("Failed", the reason), from what the runner left in the sandbox's folder
    (open as `root`) once the sandbox has ended."""
    result = read_result(root, box.account[0] if box.account is not None else os.geteuid())
    if not isinstance(result, dict):
        return "Failed", (f"the function's process {ended_text(returncode, not box.unsandboxed)} before it "
                          "returned (os._exit, a signal or a crash of a library it called)")
    if "error" in result:
        return "Failed", str(result["error"])
    if "fault" in result or not isinstance(result.get("written"), list):
        return "Failed", f"the worker failed: {result.get('fault', 'its runner left no result')}"
    try:
        return "Done", take_outputs(box, limits, root, result["written"], places, work)
    except (OSError, KeyError, TypeError, AttributeError, function_runner.RunError) as e:
        return "Failed", f"the worker failed: the tables written could not be stored: {e}"


def run_function(message):
    callback = message.get("callback")
    context = message.get("context") or {}
    delay = float(os.environ.get("QX_WORKER_DELAY", "0") or 0)
    if knob("NEVER_CALL_BACK") or callback is None:
        time.sleep(delay)
        say("ends without calling back")
        return 0
    start = now_ms()
    _, answer = report(callback, "Running", start=start)
    if knob("DIE_MID_RUN"):
        say("dies mid-run")
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(delay)
    if knob("FAIL"):
        reported, _ = report(callback, "Failed", start=start, error_message="the function failed (stand-in knob)",
                             exit_status=1)
        return 0 if reported else 1
    baseline = answer_warnings(answer)
    if carries_no_run(baseline):
        say("the function is not run: its Running report moved no run, so the attempt had already been ended")
        return 0
    work, own = work_folder()
    try:
        status, outcome = run_sandboxed(context, work, callback, start, baseline)
    except sandboxing.SandboxError as e:
        status, outcome = "Failed", f"the worker cannot run the function: {e}"
    except Exception as e:  # the worker's own fault: its traceback goes to the log, its text to the report
        traceback.print_exc()
        status, outcome = "Failed", f"the worker failed: {e}"
    finally:
        shutil.rmtree(os.path.join(work, "sandbox"), ignore_errors=True)
        if own:
            shutil.rmtree(own, ignore_errors=True)
    if status == "Done":
        reported, _ = report(callback, "Done", start=start, context={"Function": {"output": outcome}})
    else:
        say(f"the run failed: {outcome}")
        reported, _ = report(callback, "Failed", start=start, error_message=outcome, exit_status=1)
    return 0 if reported else 1


MONTH_NAMES = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")
DAY_NAMES = ("SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT")
# name, first value, last value, names of the values from the first on. Weekdays run to 7 so that "5-7" reads as
# Friday to Sunday; 7 is Sunday, as 0 is.
CRON_FIELDS = (("minute", 0, 59, ()), ("hour", 0, 23, ()), ("day of month", 1, 31, ()),
               ("month", 1, 12, MONTH_NAMES), ("day of week", 0, 7, DAY_NAMES))
# What separates the fields, and what is trimmed from the ends of the whole text (Unicode White_Space).
CRON_BLANKS = " \t\n\r\v\f"
UNICODE_SPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
                                  0x2029, 0x202F, 0x205F, 0x3000]))
UNSIGNED_MAX = 2 ** 32 - 1


class CronMaskError(ValueError):
    pass


def cron_number(text):
    if not text:
        raise CronMaskError("missing value")
    if any(c not in "0123456789" for c in text):
        raise CronMaskError(f"'{text}' is not a number")
    if int(text) > UNSIGNED_MAX:
        raise CronMaskError(f"value {text} is out of range")
    return int(text)


def cron_value(text, field):
    _, low, high, names = field
    if not text:
        raise CronMaskError("missing value")
    if names and text[0] not in "0123456789":
        if text in names:
            return low + names.index(text)
        raise CronMaskError(f"'{text}' is neither a number nor a {'month' if len(names) == 12 else 'day'} name")
    value = cron_number(text)
    if not low <= value <= high:
        raise CronMaskError(f"value {text} is out of range {low}-{high}")
    return value


def cron_item(item, field, values):
    """Adds the values of one list item ("*", "a" or "a-b", each with an optional "/n") to `values`."""
    _, low, high, _ = field
    if not item:
        raise CronMaskError("empty list element")
    span, step, stepped = item, 1, False
    if "/" in item:
        span, step_text = item.split("/", 1)
        try:
            step = cron_number(step_text)
        except CronMaskError as e:
            raise CronMaskError("missing step" if str(e) == "missing value" else f"step {e}") from None
        if not 1 <= step <= high - low + 1:
            raise CronMaskError(f"step {step_text} is out of range 1-{high - low + 1}")
        stepped = True
    first, last = low, high
    if span != "*":
        start_text, dash, end_text = span.partition("-")
        first = cron_value(start_text, field)
        if dash:
            last = cron_value(end_text, field)
            if last < first:
                raise CronMaskError(f"range start {start_text} is greater than range end {end_text}")
        elif not stepped:
            last = first  # a single value; "a/n" runs to the end of the field
    values.update(range(first, last + 1, step))


class CronMask:
    """A five-field cron mask (minute, hour, day of month, month, day of week), read by the rules the server checks
    a cron trigger's mask with at registration: the same texts are accepted, and refused with the same message."""

    def __init__(self, text):
        if "@" in text:
            raise CronMaskError("Invalid cron expression: '@' aliases not supported")
        parts = [part for part in text.upper().strip(UNICODE_SPACE).translate(
            {ord(c): " " for c in CRON_BLANKS}).split(" ") if part]
        if len(parts) != len(CRON_FIELDS):
            said = f"expected 5 fields (minute, hour, day of month, month, day of week), found {len(parts)}"
            raise CronMaskError("Invalid cron expression: " + said + (
                "; a seconds field is not allowed" if len(parts) == 6 else ""))
        self.values = []
        for part, field in zip(parts, CRON_FIELDS):
            values = set()
            try:
                for item in part.split(","):
                    cron_item(item, field, values)
            except CronMaskError as e:
                raise CronMaskError(f"Invalid cron expression: invalid {field[0]} field '{part}': {e}") from None
            self.values.append(values)
        if 7 in self.values[4]:
            self.values[4].add(0)
        # A day field written with a leading "*" leaves the day to the other field; two restricting day fields
        # match a day that either names.
        self.either_day = not parts[2].startswith("*") and not parts[4].startswith("*")
        self.text = " ".join(parts)

    def names(self, moment, minute=None):
        """Whether the mask names this moment's minute (or, given, another value for the minute field)."""
        minutes, hours, days, months, weekdays = self.values
        day, weekday = moment.day in days, (moment.weekday() + 1) % 7 in weekdays
        return ((moment.minute if minute is None else minute) in minutes and moment.hour in hours
                and moment.month in months and ((day or weekday) if self.either_day else (day and weekday)))


def stopping_flag():
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    return stop


def execute(task, trigger_type):
    code, text = call(task, {"trigger_type": trigger_type})
    say(f"asked for an execution: {code} {text[:200]}")


def worker_config(info):
    """The configuration of a trigger worker: a JSON object, as JSON text inside a JSON string (or as the text
    itself)."""
    value = json.loads(info.get("config") or "null")
    if isinstance(value, str):
        value = json.loads(value)
    if not isinstance(value, dict):
        raise ValueError(f"the cron trigger's configuration is {json.dumps(value)}, not a JSON object")
    return value


SCHEDULE_TIME = re.compile(r"(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|z|UTC|[+-]\d{2}:\d{2})")


def config_time(config, key):
    """A "start" or "end" as the server's registration check reads it: null, or
    YYYY-MM-DD(T|t| )hh:mm:ss[.digits](Z|z|UTC|+hh:mm|-hh:mm); epoch milliseconds are no schedule time."""
    text = config.get(key)
    if text is None:
        return None
    if not isinstance(text, str):
        raise ValueError(f"the cron trigger's {key} is {json.dumps(text)}, not a time")
    found = SCHEDULE_TIME.fullmatch(text)
    if found is None:
        raise ValueError(f"the cron trigger's {key} {json.dumps(text)} is not a date-time")
    year, month, day, hour, minute, second = (int(found.group(i)) for i in range(1, 7))
    micros = int((found.group(7) or "0")[:6].ljust(6, "0"))
    zone = found.group(8)
    offset = datetime.timedelta(0)
    if zone[0] in "+-":
        hours, minutes = int(zone[1:3]), int(zone[4:6])
        if hours > 23 or minutes > 59:
            raise ValueError(f"the cron trigger's {key} {json.dumps(text)} has no valid offset")
        offset = (-1 if zone[0] == "-" else 1) * datetime.timedelta(hours=hours, minutes=minutes)
    try:
        moment = datetime.datetime(year, month, day, hour, minute, second, micros, datetime.timezone.utc)
    except ValueError:
        raise ValueError(f"the cron trigger's {key} {json.dumps(text)} is not a date-time") from None
    return moment - offset


def cron_schedule(info):
    """(mask, start, end) of a cron trigger's configuration; ValueError with the reason when it holds none."""
    config = worker_config(info)
    if not isinstance(config.get("mask"), str):
        raise ValueError("the cron trigger's configuration has no mask" if "mask" not in config else
                         f"the cron trigger's mask is {json.dumps(config['mask'])}, not text")
    return CronMask(config["mask"]), config_time(config, "start"), config_time(config, "end")


def run_cron(message):
    info = (message.get("context") or {}).get("info") or {}
    reports = message.get("callback") and not knob("NEVER_CALL_BACK")
    try:
        mask, start, end = cron_schedule(info)
    except ValueError as e:
        # It can never fire: said once, in its report and its log, instead of failing at every tick.
        say(f"cannot run: {e}")
        if reports:
            report(message["callback"], "Failed", start=now_ms(), error_message=str(e), exit_status=1)
        return None
    if reports:
        report(message["callback"], "Running", start=now_ms())
    stop = stopping_flag()
    # For tests: every second of the clock counts as a minute of the mask's minute field.
    seconds = knob("CRON_SECONDS")

    def current():
        moment = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        return moment if seconds else moment.replace(second=0)

    # The period the worker starts in has begun already: the first firing is the next one due.
    fired = current()
    while not stop:
        moment = current()
        within = (start is None or moment >= start) and (end is None or moment <= end)
        if moment != fired and within and mask.names(moment, moment.second if seconds else None):
            fired = moment
            execute(info["task"], "crontrigger")
        time.sleep(0.2)
    return 0


def seen_files(checkpoint):
    """The stage files an earlier cast of this worker already fired for."""
    try:
        with open(os.path.join(checkpoint, "seen.json"), encoding="utf-8") as f:
            return set(json.load(f))
    except (OSError, ValueError, TypeError):
        return set()


def keep_seen(checkpoint, seen):
    os.makedirs(checkpoint, exist_ok=True)
    path = os.path.join(checkpoint, "seen.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(sorted(seen), f)
    os.replace(path + ".tmp", path)


def run_stage(message):
    info = (message.get("context") or {}).get("info") or {}
    stage = local_path(((info.get("function_stage") or {}).get("uri")) or "")
    checkpoint = local_path(((info.get("function_checkpoint") or {}).get("uri")) or "")
    if message.get("callback") and not knob("NEVER_CALL_BACK"):
        report(message["callback"], "Running", start=now_ms())
    stop = stopping_flag()
    seen = seen_files(checkpoint) if checkpoint else set()
    while not stop:
        current = set()
        if stage and os.path.isdir(stage):
            for folder, _, files in os.walk(stage):
                current.update(os.path.relpath(os.path.join(folder, f), stage) for f in files)
        if current - seen:
            execute(info["fn_trigger"], "stagetrigger")
            seen |= current
            if checkpoint:
                keep_seen(checkpoint, seen)
        time.sleep(0.5)
    return 0


def leave_exit_status(code):
    """Leaves the exit status where the supervisor looks for it when it did not watch the worker end."""
    path = os.environ.get("QX_WORKER_EXIT_FILE")
    if not path:
        return
    try:
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(f"{code}\n")
        os.replace(path + ".tmp", path)
    except OSError as e:
        say(f"cannot leave the exit status: {e}")


def main(argv):
    # The supervisor is stopping: end at once, without a report; it starts this worker again.
    signal.signal(signal.SIGUSR1, lambda *_: os._exit(0))
    # Its output goes to log files: line by line, so that nothing is lost to a worker killed mid-run.
    sys.stdout.reconfigure(line_buffering=True)
    sys.stderr.reconfigure(line_buffering=True)
    message = read_message(argv[1])
    say(f"{message.get('action')} {message.get('worker')} {message.get('worker_id')}")
    kind = message.get("worker")
    if kind == "function":
        # Processes the function's process leaves behind come back to the worker, which ends them all.
        try:
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        except (OSError, AttributeError):
            pass
        return run_function(message)
    if kind in ("crontrigger", "stagetrigger"):
        code = (run_cron if kind == "crontrigger" else run_stage)(message)
        if code is None:
            return 0  # it reported its failure and never ran: nothing to stop
        # Stopped by its stop message: the worker's row records the stop and its time.
        if message.get("callback") and not knob("NEVER_CALL_BACK"):
            report(message["callback"], "Stopped", action="stop")
        return code
    say(f"unknown worker {kind}")
    return 2


if __name__ == "__main__":
    status = main(sys.argv)
    leave_exit_status(status)
    sys.exit(status)
