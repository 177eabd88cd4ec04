#!/usr/bin/env python3
"""Stand-in worker, started by supervisor.py with one request message file. It reports over the internal
API with the callbacks (URL and internal token) its message carries, and never prints a token.

- "function": reports Running, writes a small Parquet file at each output location (through the DuckDB
  library, QX_DUCKDB_LIB) and reports Done with the tables written, or Failed.
- "crontrigger": reports Running, then asks for an execution of its function version (its task callback)
  at every minute its schedule (the "mask" of its configuration) names, within the configuration's
  "start" and "end" when given, until it is stopped.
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
SIGKILL after Running).
"""
import ctypes
import datetime
import json
import os
import signal
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from supervisor import answered, back_off, call, now_ms, read_message  # noqa: E402


def knob(name):
    return os.environ.get(f"QX_WORKER_{name}", "") not in ("", "0")


def say(text):
    print(f"worker: {text}", flush=True)


def report(callback, status, action="start", start=None, error_message=None, exit_status=0, context=None):
    body = {"action": action, "start": start, "end": None if status == "Running" else now_ms(), "status": status,
            "error_message": error_message, "exit_status": exit_status, "context": context}
    accepted = False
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
    return accepted


def local_path(uri):
    parsed = urllib.parse.urlparse(uri)
    return urllib.parse.unquote(parsed.path) if parsed.scheme == "file" else None


class Engine:
    """The table engine's C interface, only what writing a Parquet file needs."""

    def __init__(self):
        self.lib = ctypes.CDLL(os.environ["QX_DUCKDB_LIB"])
        self.lib.duckdb_result_error.restype = ctypes.c_char_p
        self.db, self.con = ctypes.c_void_p(), ctypes.c_void_p()
        if self.lib.duckdb_open(None, ctypes.byref(self.db)) != 0:
            raise RuntimeError("cannot open the table engine")
        if self.lib.duckdb_connect(self.db, ctypes.byref(self.con)) != 0:
            raise RuntimeError("cannot connect to the table engine")

    def run(self, statement):
        result = ctypes.create_string_buffer(128)
        failed = self.lib.duckdb_query(self.con, statement.encode(), result)
        error = self.lib.duckdb_result_error(result) if failed else None
        self.lib.duckdb_destroy_result(result)
        if failed:
            raise RuntimeError(error.decode())

    def close(self):
        self.lib.duckdb_disconnect(ctypes.byref(self.con))
        self.lib.duckdb_close(ctypes.byref(self.db))


def write_outputs(context):
    """A two-row Parquet file at each output location; the written tables as the report lists them."""
    written = []
    engine = None
    try:
        for entry in (context or {}).get("output") or []:
            location = entry.get("location") or entry.get("base_location") or {}
            path = local_path(location.get("uri", ""))
            if path is None:
                raise RuntimeError(f"output {entry.get('name')} has no local location")
            if path.endswith("/"):
                path = os.path.join(path, "part-0.parquet")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if engine is None:
                engine = Engine()
            quoted = path.replace("'", "''")
            engine.run(f"COPY (SELECT range::INTEGER AS id, 'row ' || range AS label FROM range(2)) "
                       f"TO '{quoted}' (FORMAT parquet)")
            written.append({"Data": {"table": entry["name"], "info": {
                "column_count": 2, "row_count": 2, "schema_hash": "stand-in", "data_bytes": os.path.getsize(path)}}})
    finally:
        if engine is not None:
            engine.close()
    return written


def run_function(message):
    callback = message.get("callback")
    context = message.get("context") or {}
    delay = float(os.environ.get("QX_WORKER_DELAY", "0") or 0)
    if knob("NEVER_CALL_BACK") or callback is None:
        time.sleep(delay)
        say("ends without calling back")
        return 0
    start = now_ms()
    report(callback, "Running", start=start)
    if knob("DIE_MID_RUN"):
        say("dies mid-run")
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(delay)
    if knob("FAIL"):
        reported = report(callback, "Failed", start=start, error_message="the function failed (stand-in knob)",
                          exit_status=1)
    else:
        try:
            output = write_outputs(context)
        except Exception as e:
            reported = report(callback, "Failed", start=start, error_message=str(e), exit_status=1)
        else:
            reported = report(callback, "Done", start=start, context={"Function": {"output": output}})
    return 0 if reported else 1


NAMES = {name: number for number, name in enumerate(
    ("SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"))}
NAMES.update({name: number + 1 for number, name in enumerate(
    ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"))})


def cron_number(text):
    return NAMES[text.upper()] if text.upper() in NAMES else int(text)


def cron_field_matches(field, value, low):
    field = field.replace("?", "*")
    for part in field.split(","):
        step = 1
        if "/" in part:
            part, step_text = part.split("/", 1)
            step = int(step_text)
        if part == "*":
            first, last = low, 10 ** 6
        elif "-" in part:
            first, last = (cron_number(x) for x in part.split("-", 1))
        else:
            first = last = cron_number(part)
        if first <= value <= last and (value - first) % step == 0:
            return True
    return False


def cron_due(mask, moment):
    """Whether the mask (minute hour day month weekday, or with seconds first) names this moment."""
    fields = mask.split()
    if len(fields) >= 6:
        if not cron_field_matches(fields[0], moment.second, 0):
            return False
        fields = fields[1:6]
    minute, hour, day, month, weekday = fields[:5]
    return (cron_field_matches(minute, moment.minute, 0) and cron_field_matches(hour, moment.hour, 0)
            and cron_field_matches(day, moment.day, 1) and cron_field_matches(month, moment.month, 1)
            and cron_field_matches(weekday, (moment.weekday() + 1) % 7, 0))


def stopping_flag():
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    return stop


def execute(task, trigger_type):
    code, text = call(task, {"trigger_type": trigger_type})
    say(f"asked for an execution: {code} {text[:200]}")


def worker_config(info):
    """The configuration document of a trigger worker: JSON text inside a JSON string, or null."""
    value = json.loads(info.get("config") or "null")
    if isinstance(value, str):
        value = json.loads(value)
    if isinstance(value, list) and len(value) == 3:
        value = {"start": value[0], "end": value[1], "mask": value[2]}
    return value if isinstance(value, dict) else {}


def config_time(text):
    if not text:
        return None
    moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00").replace("t", "T").replace(" ", "T", 1))
    return moment if moment.tzinfo else moment.replace(tzinfo=datetime.timezone.utc)


def run_cron(message):
    info = (message.get("context") or {}).get("info") or {}
    config = worker_config(info)
    mask = config.get("mask", "* * * * *")
    start, end = config_time(config.get("start")), config_time(config.get("end"))
    seconds = len(mask.split()) >= 6
    if message.get("callback") and not knob("NEVER_CALL_BACK"):
        report(message["callback"], "Running", start=now_ms())
    stop = stopping_flag()

    def current():
        moment = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        return moment if seconds else moment.replace(second=0)

    # The period the worker starts in has begun already: the first firing is the next one due.
    fired = current()
    while not stop:
        moment = current()
        within = (start is None or moment >= start) and (end is None or moment <= end)
        if moment != fired and within and cron_due(mask, moment):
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
    message = read_message(argv[1])
    say(f"{message.get('action')} {message.get('worker')} {message.get('worker_id')}")
    kind = message.get("worker")
    if kind == "function":
        return run_function(message)
    if kind in ("crontrigger", "stagetrigger"):
        code = (run_cron if kind == "crontrigger" else run_stage)(message)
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
