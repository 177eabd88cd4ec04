#!/usr/bin/env python3
"""Stand-in for the local supervisor: it takes the committed worker request messages from the message
folder's "planned" subfolder (files "<id>_<n>.yaml"; "*.lock" files are the server's and are never
touched) and runs the worker each one names.

Each taken message moves to "<msg>/taken/" (owner-only, since it carries internal tokens) and its worker
runs as `worker.py <message file>`, its output in the workspace's log files:
  <workspace>/work/proc/ephemeral/<worker>/work/cast/<worker_id>_<cast>/work/log/{out,err}_<cast>.log
A "start" of a trigger worker (crontrigger, stagetrigger) keeps that worker up until a "stop" message of
the same worker id arrives; a second start of the same worker id replaces the running one. Knobs for tests go to every worker through the environment (see worker.py):
--never-call-back, --fail, --delay SECONDS, --duplicate, --die-mid-run.

Usage: supervisor.py --msg <message folder> [--workspace <folder>] [--poll SECONDS] [knobs]
"""
import argparse
import os
import signal
import subprocess
import sys
import time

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
        self.workers = {}  # worker id -> running process of a trigger worker
        self.children = []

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
        self.children.append(child)
        if worker in TRIGGER_WORKERS:
            self.workers[worker_id] = child
        self.say(f"started {worker} {worker_id} cast {cast} (pid {child.pid})")

    def end_trigger_worker(self, worker_id):
        child = self.workers.pop(worker_id, None)
        if child is not None and child.poll() is None:
            child.terminate()
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()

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
        self.children = [c for c in self.children if c.poll() is None]

    def shutdown(self):
        for child in self.children:
            if child.poll() is None:
                child.terminate()
        for child in self.children:
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                child.kill()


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
