#!/usr/bin/env python3
"""Stand-in for the local supervisor: it takes the committed worker request messages from the message
folder's "planned" subfolder (files "<id>_<n>.yaml"; "*.lock" files are the server's and are never
touched) and runs the worker each one names.

Each taken message moves to "<msg>/taken/" (owner-only, since it carries internal tokens) and its worker
runs as `worker.py <message file>`, its output in the workspace's log files:
  <workspace>/work/proc/ephemeral/<worker>/work/cast/<worker_id>_<cast>/work/log/{out,err}_<cast>.log
A "start" of a trigger worker (crontrigger, stagetrigger) keeps that worker up until a "stop" message of
the same worker id arrives; a second start of the same worker id replaces the running one.

A worker that ends by a signal or with a non-zero exit status could not report its own end: the
supervisor reports it "Failed" through the callback of its message, as the worker would have. A worker
that ends with status 0 has reported for itself (or was told never to), and so has one that the
supervisor ended because a stop or a new start of its worker id asked for it. Workers still running when
the supervisor stops are ended and reported like any other.

Knobs for tests go to every worker through the environment (see worker.py):
--never-call-back, --fail, --delay SECONDS, --duplicate, --die-mid-run.

Usage: supervisor.py --msg <message folder> [--workspace <folder>] [--poll SECONDS] [knobs]
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
TRIGGER_WORKERS = ("crontrigger", "stagetrigger")


class MessageLoader(yaml.SafeLoader):
    """Reads every local tag ("!Http", "!Function", ...) as the plain value it marks."""


def _tagged(loader, suffix, node):
    if isinstance(node, yaml.MappingNode):
        return loader.construct_mapping(node, deep=True)
    if isinstance(node, yaml.SequenceNode):
        return loader.construct_sequence(node, deep=True)
    return loader.construct_scalar(node)


MessageLoader.add_multi_constructor("!", _tagged)


def read_message(path):
    with open(path, encoding="utf-8") as f:
        return yaml.load(f, Loader=MessageLoader)


def now_ms():
    return int(time.time() * 1000)


def call(request, body=None, timeout=30):
    """Sends one callback as its message describes it (URL, method, headers, body flag); answers (status,
    text). Failures to connect are answered with status 0, not raised."""
    data = json.dumps(body).encode() if request.get("body") and body is not None else None
    headers = dict(request.get("headers") or {})
    if data is not None:
        headers.setdefault("content-type", "application/json")
    req = urllib.request.Request(request["url"], data=data, method=request["method"], headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return answer.status, answer.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")
    except OSError as e:
        return 0, str(e)


def failed_report(action, returncode):
    """The report of a worker that ended without reporting its end: its exit status, or 128 plus the
    signal that ended it, as a shell shows it."""
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        reason, exit_status = f"worker ended by {name}", 128 - returncode
    else:
        reason, exit_status = f"worker exited with status {returncode}", returncode
    return {"action": action or "start", "start": None, "end": now_ms(), "status": "Failed",
            "error_message": reason, "exit_status": exit_status, "context": None}


class Started:
    """A worker process and the message it was started for."""

    def __init__(self, process, message):
        self.process = process
        self.message = message
        self.ended_on_request = False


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


class Supervisor:
    def __init__(self, msg, workspace, knobs, log=sys.stderr):
        self.planned = os.path.join(msg, "planned")
        self.taken = os.path.join(msg, "taken")
        os.makedirs(msg, mode=0o700, exist_ok=True)  # the server's queue folder: owner-only
        os.makedirs(self.taken, mode=0o700, exist_ok=True)
        self.workspace = workspace
        self.knobs = knobs
        self.log = log
        self.workers = {}  # worker id -> running trigger worker (Started)
        self.children = []  # every Started worker not yet seen ending

    def say(self, text):
        print(f"supervisor: {text}", file=self.log, flush=True)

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
        if worker in TRIGGER_WORKERS:
            # A repeated start of a trigger worker replaces the running one, which would otherwise be
            # left up with no stop able to reach it.
            self.end_trigger_worker(worker_id)
        folder, cast = self.cast_folder(worker, worker_id)
        logs = os.path.join(folder, "work", "log")
        os.makedirs(logs, exist_ok=True)
        env = dict(os.environ, **self.knobs, QX_WORKER_CAST=str(cast))
        with open(os.path.join(logs, f"out_{cast}.log"), "ab") as out, \
                open(os.path.join(logs, f"err_{cast}.log"), "ab") as err:
            child = subprocess.Popen([sys.executable, os.path.join(HERE, "worker.py"), path], stdout=out, stderr=err,
                                     env=env, start_new_session=True)
        started = Started(child, message)
        self.children.append(started)
        if worker in TRIGGER_WORKERS:
            self.workers[worker_id] = started
        self.say(f"started {worker} {worker_id} cast {cast} (pid {child.pid})")

    def end_trigger_worker(self, worker_id):
        started = self.workers.pop(worker_id, None)
        if started is not None and started.process.poll() is None:
            started.ended_on_request = True
            end_process(started.process)

    def reap(self):
        """Reports every worker that ended abnormally since the last look, and forgets every ended one."""
        running = []
        for started in self.children:
            returncode = started.process.poll()
            if returncode is None:
                running.append(started)
            elif returncode != 0 and not started.ended_on_request:
                self.report_failed(started, returncode)
            else:
                message = started.message
                self.say(f"{message.get('worker')} {message.get('worker_id')} (pid {started.process.pid}) "
                         f"ended with status {returncode}")
        self.children = running

    def report_failed(self, started, returncode):
        message = started.message
        name = f"{message.get('worker')} {message.get('worker_id')}"
        body = failed_report(message.get("action"), returncode)
        self.say(f"{name} (pid {started.process.pid}): {body['error_message']}")
        callback = message.get("callback")
        if not callback:
            return
        code, text = call(callback, body)
        self.say(f"reported {name} Failed: {code} {text[:200]}")

    def stop(self, message):
        self.end_trigger_worker(message["worker_id"])
        self.say(f"stopped {message['worker']} {message['worker_id']}")

    def poll_once(self):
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

    def shutdown(self):
        for started in self.children:
            if started.process.poll() is None:
                started.process.terminate()
        for started in self.children:
            end_process(started.process)
        self.reap()


def end_process(process):
    """Asks the process to end, and kills it when it does not within five seconds."""
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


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
    args = parser.parse_args(argv)

    supervisor = Supervisor(args.msg, args.workspace, knobs_from(args))
    stopping = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.append(True))
    supervisor.say(f"watching {supervisor.planned}")
    while not stopping:
        supervisor.poll_once()
        time.sleep(args.poll)
    supervisor.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
