"""What the supervisor, the worker and the pod program share: reading a worker request message, sending a report
or a call through a callback the message carries, with the rules for trying it again, and what of their own
environment they hand a worker."""
import json
import os
import time
import urllib.error
import urllib.request

import yaml

# The longest pause between two tries of a report the server did not answer.
MOST_BACK_OFF_SECONDS = 10.0


class MessageLoader(getattr(yaml, "CSafeLoader", yaml.SafeLoader)):
    """Reads every local tag ("!Http", "!Function", ...) as the plain value it marks. On libyaml's parser where
    PyYAML has it: the pure-Python one takes about 11 ms for a function's message, ten times as long."""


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


def answered(code):
    """Whether a report got its answer: accepted, or refused for good. No connection, a time-out and a
    server error are not answers; the report is sent again."""
    return 200 <= code < 500 and code not in (408, 429)


def back_off(tries):
    """The pause before the next try of a report that failed `tries` times."""
    return min(MOST_BACK_OFF_SECONDS, 0.5 * 2 ** (tries - 1))


# What a worker gets of the environment of the program that starts it: the machine's locale and paths, the table
# engine's library and the worker settings; none of the server's variables (its secrets among them), nor a pod's
# identity (QX_WORKER_ID).
WORKER_VARIABLES = ("PATH", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TMPDIR", "HOME", "QX_DUCKDB_LIB")


def worker_environment(environ=None):
    environ = os.environ if environ is None else environ
    return {name: value for name, value in environ.items()
            if name in WORKER_VARIABLES or (name.startswith("QX_WORKER_") and name != "QX_WORKER_ID")}
