#!/usr/bin/env python3
"""The container program of the stand-in cluster's worker pods: what a worker image does at its start.

A worker pod carries its request in its environment (from the companion ConfigMaps and Secret the server
creates beside its workload): QX_WORKER, QX_WORKER_ID, QX_DECORATOR, QX_LATCH and the callbacks under the
"SECRET__" prefix (QX_RESOLVER_*, QX_RESPONDER_*, QX_TRIGGER_*). It pulls its input from the resolver
callback (GET /internal/workers/{worker_id}/message), writes the request message the stand-in worker
reads, and runs tools/worker.py with it (which runs the function of its message from its bundle, in the
pod's own folder and its sandbox), with none of the pod's other variables, and ends with its exit status. A
cron pod (QX_WORKER crontrigger) is one firing of its CronJob: it calls its trigger callback once. It never
prints a token.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sandbox  # noqa: E402
from messages import call, worker_environment  # noqa: E402


def say(text):
    print(f"pod: {text}", flush=True)


def callback(group, body):
    url = os.environ.get(f"SECRET__QX_{group}_URL")
    if not url:
        return None
    headers = {}
    if os.environ.get(f"SECRET__QX_{group}_AUTHORIZATION"):
        headers["authorization"] = os.environ[f"SECRET__QX_{group}_AUTHORIZATION"]
    return {"url": url, "method": os.environ.get(f"SECRET__QX_{group}_METHOD", "GET"), "headers": headers,
            "body": body}


def untagged(value):
    """The input as a message file carries it: a variant written {"Table": {...}} in JSON is the tagged value
    "!Table {...}" in YAML, which the worker reads as the plain value."""
    if isinstance(value, list):
        return [untagged(v) for v in value]
    if isinstance(value, dict):
        if len(value) == 1:
            (key, inner), = value.items()
            if key[:1].isupper() and isinstance(inner, dict):
                return untagged(inner)
        return {k: untagged(v) for k, v in value.items()}
    return value


def pull_input():
    """The worker's input, from the resolver; a few tries while the server is not reachable."""
    resolver = callback("RESOLVER", False)
    if resolver is None:
        return None
    for attempt in range(20):
        code, text = call(resolver)
        say(f"pulled its message: {code}")
        if 200 <= code < 300:
            answer = json.loads(text)
            data = answer.get("data", answer) if isinstance(answer, dict) else answer
            # The input is one variant: {"Function": {...}}, {"Cron": {...}} or {"Streamer": {...}}.
            return untagged(data)
        if 400 <= code < 500:
            return None
        time.sleep(min(5, 0.5 * (attempt + 1)))
    return None


def fire_cron():
    """A cron pod is one firing of its CronJob's schedule: it asks for an execution of its function version through
    its trigger callback, once, and ends."""
    trigger = callback("TRIGGER", True)
    if trigger is None:
        say("a cron pod without its trigger callback: nothing to fire")
        return 1
    code, text = call(trigger, {"trigger_type": "crontrigger"})
    say(f"asked for an execution: {code} {text[:200]}")
    return 0 if 200 <= code < 300 else 1


def main():
    worker, worker_id = os.environ.get("QX_WORKER"), os.environ.get("QX_WORKER_ID")
    say(f"{worker} {worker_id} latch={os.environ.get('QX_LATCH')}")
    if worker == "crontrigger":
        return fire_cron()
    message = {"class": "ephemeral", "worker": worker, "worker_id": worker_id, "action": "start", "arguments": [],
               "callback": callback("RESPONDER", True), "context": pull_input()}
    folder = tempfile.mkdtemp(prefix="qx-pod-")
    try:
        path = os.path.join(folder, "message.yaml")
        with open(path, "w", encoding="utf-8") as f:
            yaml.safe_dump(message, f)
        os.chmod(path, 0o600)
        # The pod's own folder: the worker unpacks and runs the function's bundle in it.
        env = dict(worker_environment(), QX_WORKER_WORK_DIR=os.path.join(folder, "work"))
        # The pod is the cluster's sandbox; inside it the code runs in one of its own where the pod allows it.
        try:
            sandbox.Sandbox.from_environment(env).probe()
        except sandbox.SandboxError as e:
            say(f"the function runs without a sandbox of its own in this pod: {e}")
            env["QX_WORKER_UNSANDBOXED"] = "1"
        return subprocess.call([sys.executable, os.path.join(HERE, "worker.py"), path], env=env)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
