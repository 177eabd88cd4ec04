#!/usr/bin/env python3
"""A stand-in Kubernetes API server for tests, with a stand-in kubelet. Python standard library only.

It speaks the API's JSON over HTTPS (a CA and a server certificate for 127.0.0.1 are made with the openssl
program in the state folder) and authenticates by a bearer token or by a client certificate signed by its
CA. It keeps, in memory:
- ConfigMaps, Secrets, Pods (core/v1), Jobs, CronJobs (batch/v1) and Deployments (apps/v1), namespaced;
- get, list (label selectors: =, ==, !=, exists, !exists, in, notin), watch (?watch=true: one JSON event a
  line, from the given resourceVersion on), create (409 AlreadyExists), replace (409 Conflict when the
  given resourceVersion is not the stored one), merge patch, delete (propagationPolicy: dependents found
  by their ownerReferences are deleted too, unless "Orphan"), and pod logs (?container=, ?follow=true);
- discovery documents (/api, /apis, /api/v1, /apis/batch/v1, /apis/apps/v1, /version).

The kubelet (--kubelet) turns every Job into one Pod, and runs the containers of every Pod as local
processes: `command` and `args` as given, the environment of envFrom (ConfigMaps, Secrets with their
prefix) and env (values) over this program's own. A Pod waits (Pending) while a ConfigMap or Secret it
needs is missing. Its phase follows its containers (Running, then Succeeded or Failed) and a Job's status
follows its Pod (succeeded with completionTime, or failed with a Failed condition). A container whose image
is "qx-test/never-starts" never starts. As a kubelet does, it refuses to start a container that mounts a
volume its Pod does not declare, or whose securityContext asks for a non-root user while naming user 0
(the processes themselves run as this program's user). Deleting a Pod ends its processes.

Test controls (same authentication), under /fake/:
- POST /fake/inject {"method", "resource", "name", "status", "reason", "count"}: the next `count` matching
  requests are answered with that error status;
- POST /fake/outage {"seconds"}: for that long, every new connection is closed at once;
- GET /fake/requests: the requests received (method, path, query, body as it was sent), oldest first.

Usage: fake_kube.py --state FOLDER [--port 0] [--token TOKEN] [--kubelet]
Writes FOLDER/kubeconfig (token), FOLDER/kubeconfig-cert (client certificate) and FOLDER/port, and prints
"fake-kube: listening on <port>".
"""
import argparse
import base64
import copy
import datetime
import http.server
import json
import os
import random
import signal
import socketserver
import ssl
import string
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

RESOURCES = {
    # (group/version prefix, plural): (kind, apiVersion)
    ("api/v1", "configmaps"): ("ConfigMap", "v1"),
    ("api/v1", "secrets"): ("Secret", "v1"),
    ("api/v1", "pods"): ("Pod", "v1"),
    ("apis/batch/v1", "jobs"): ("Job", "batch/v1"),
    ("apis/batch/v1", "cronjobs"): ("CronJob", "batch/v1"),
    ("apis/apps/v1", "deployments"): ("Deployment", "apps/v1"),
}
SHORT = {"configmaps": ["cm"], "pods": ["po"], "cronjobs": ["cj"], "deployments": ["deploy"]}
NEVER_STARTS = "qx-test/never-starts"


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def say(text):
    print(f"fake-kube: {text}", file=sys.stderr, flush=True)


def status(code, reason, message, name=None, kind=None):
    body = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message,
            "reason": reason, "code": code}
    if name is not None:
        body["details"] = {"name": name, "kind": kind}
    return code, body


class ApiError(Exception):
    def __init__(self, code, reason, message, name=None, kind=None):
        super().__init__(message)
        self.answer = status(code, reason, message, name, kind)


# --- label selectors ---------------------------------------------------------------------------------

def split_requirements(selector):
    parts, depth, current = [], 0, ""
    for c in selector:
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += c
    if current:
        parts.append(current)
    return [p.strip() for p in parts if p.strip()]


def matches(labels, selector):
    labels = labels or {}
    for req in split_requirements(selector or ""):
        if " notin " in req or " in " in req:
            negate = " notin " in req
            key, values = req.split(" notin " if negate else " in ", 1)
            values = {v.strip() for v in values.strip().strip("()").split(",")}
            found = labels.get(key.strip()) in values
            if found == negate:
                return False
        elif "!=" in req:
            key, value = req.split("!=", 1)
            if labels.get(key.strip()) == value.strip():
                return False
        elif "==" in req or "=" in req:
            key, value = req.split("==", 1) if "==" in req else req.split("=", 1)
            if labels.get(key.strip()) != value.strip():
                return False
        elif req.startswith("!"):
            if req[1:].strip() in labels:
                return False
        elif req not in labels:
            return False
    return True


# --- the store ---------------------------------------------------------------------------------------

class Store:
    def __init__(self):
        self.lock = threading.Condition()
        self.objects = {}  # (prefix, plural, namespace, name) -> object
        self.version = 1000
        self.events = []  # (version, prefix, plural, namespace, type, object)

    def next_version(self):
        self.version += 1
        return str(self.version)

    def record(self, prefix, plural, namespace, kind, obj):
        self.events.append((int(obj["metadata"]["resourceVersion"]), prefix, plural, namespace, kind,
                            copy.deepcopy(obj)))
        del self.events[:-5000]
        self.lock.notify_all()

    def list(self, prefix, plural, namespace, selector):
        with self.lock:
            items = [copy.deepcopy(o) for (p, r, ns, _), o in sorted(self.objects.items())
                     if p == prefix and r == plural and (namespace is None or ns == namespace)
                     and matches(o["metadata"].get("labels"), selector)]
            return items, str(self.version)

    def get(self, prefix, plural, namespace, name):
        with self.lock:
            obj = self.objects.get((prefix, plural, namespace, name))
            if obj is None:
                kind = RESOURCES[(prefix, plural)][0]
                raise ApiError(404, "NotFound", f'{plural} "{name}" not found', name, plural)
            return copy.deepcopy(obj)

    def create(self, prefix, plural, namespace, obj):
        kind, api_version = RESOURCES[(prefix, plural)]
        with self.lock:
            meta = obj.setdefault("metadata", {})
            if not meta.get("name") and meta.get("generateName"):
                meta["name"] = meta["generateName"] + "".join(random.choices(string.ascii_lowercase + string.digits,
                                                                              k=5))
            name = meta.get("name")
            if not name:
                raise ApiError(422, "Invalid", f"{kind} is invalid: metadata.name: Required value: name or "
                                                f"generateName is required")
            if meta.get("namespace", namespace) != namespace:
                raise ApiError(400, "BadRequest", "the namespace of the provided object does not match the "
                                                  "namespace sent on the request")
            key = (prefix, plural, namespace, name)
            if key in self.objects:
                raise ApiError(409, "AlreadyExists", f'{plural} "{name}" already exists', name, plural)
            obj["kind"], obj["apiVersion"] = kind, api_version
            meta.update({"namespace": namespace, "uid": str(uuid.uuid4()), "creationTimestamp": now(),
                         "resourceVersion": self.next_version(), "generation": 1})
            meta.pop("deletionTimestamp", None)
            if kind == "Secret":
                for k, v in (obj.pop("stringData", None) or {}).items():
                    obj.setdefault("data", {})[k] = base64.b64encode(v.encode()).decode()
                obj.setdefault("type", "Opaque")
            if kind == "Pod":
                obj.setdefault("status", {"phase": "Pending"})
            elif kind in ("Job", "CronJob", "Deployment"):
                obj.setdefault("status", {})
            self.objects[key] = obj
            self.record(prefix, plural, namespace, "ADDED", obj)
            return copy.deepcopy(obj)

    def replace(self, prefix, plural, namespace, name, obj, keep_status=True):
        kind, api_version = RESOURCES[(prefix, plural)]
        with self.lock:
            key = (prefix, plural, namespace, name)
            old = self.objects.get(key)
            if old is None:
                raise ApiError(404, "NotFound", f'{plural} "{name}" not found', name, plural)
            meta = obj.setdefault("metadata", {})
            given = meta.get("resourceVersion")
            if given and given != old["metadata"]["resourceVersion"]:
                raise ApiError(409, "Conflict", f'Operation cannot be fulfilled on {plural} "{name}": the object has '
                                                f'been modified; please apply your changes to the latest version and '
                                                f'try again', name, plural)
            obj["kind"], obj["apiVersion"] = kind, api_version
            for field in ("uid", "creationTimestamp", "namespace", "deletionTimestamp"):
                if field in old["metadata"]:
                    meta[field] = old["metadata"][field]
            meta["name"] = name
            meta["resourceVersion"] = self.next_version()
            if kind == "Secret":
                for k, v in (obj.pop("stringData", None) or {}).items():
                    obj.setdefault("data", {})[k] = base64.b64encode(v.encode()).decode()
            if keep_status and "status" in old and kind in ("Pod", "Job", "CronJob", "Deployment"):
                obj["status"] = old["status"]
            self.objects[key] = obj
            self.record(prefix, plural, namespace, "MODIFIED", obj)
            return copy.deepcopy(obj)

    def update_status(self, prefix, plural, namespace, name, change):
        with self.lock:
            obj = self.objects.get((prefix, plural, namespace, name))
            if obj is None:
                return None
            change(obj.setdefault("status", {}))
            obj["metadata"]["resourceVersion"] = self.next_version()
            self.record(prefix, plural, namespace, "MODIFIED", obj)
            return copy.deepcopy(obj)

    def delete(self, prefix, plural, namespace, name, policy):
        with self.lock:
            key = (prefix, plural, namespace, name)
            obj = self.objects.get(key)
            if obj is None:
                raise ApiError(404, "NotFound", f'{plural} "{name}" not found', name, plural)
            uid = obj["metadata"]["uid"]
            del self.objects[key]
            obj["metadata"]["deletionTimestamp"] = now()
            obj["metadata"]["resourceVersion"] = self.next_version()
            self.record(prefix, plural, namespace, "DELETED", obj)
            dependents = [k for k, o in self.objects.items() if k[2] == namespace and any(
                ref.get("uid") == uid for ref in o["metadata"].get("ownerReferences") or [])]
            for k in dependents:
                if policy == "Orphan":
                    dep = self.objects[k]
                    dep["metadata"]["ownerReferences"] = [r for r in dep["metadata"]["ownerReferences"]
                                                          if r.get("uid") != uid]
                elif k in self.objects:
                    self.delete(k[0], k[1], k[2], k[3], policy)
            return obj

    def events_since(self, prefix, plural, namespace, selector, since):
        return [(v, t, o) for (v, p, r, ns, t, o) in self.events
                if v > since and p == prefix and r == plural and (namespace is None or ns == namespace)
                and matches(o["metadata"].get("labels"), selector)]


def container_status(container, ready, state):
    image = container.get("image") or "none"
    return {"name": container["name"], "ready": ready, "restartCount": 0, "image": image,
            "imageID": f"fake://{image}", "state": state}


# --- the kubelet ---------------------------------------------------------------------------------------

class Kubelet:
    def __init__(self, store, folder):
        self.store = store
        self.folder = folder
        self.running = {}  # (namespace, pod name) -> [processes]
        self.started = set()
        self.lock = threading.Lock()
        threading.Thread(target=self.loop, daemon=True).start()

    def log_path(self, namespace, pod, container):
        return os.path.join(self.folder, "logs", namespace, pod, f"{container}.log")

    def loop(self):
        while True:
            try:
                self.tick()
            except Exception as e:  # a bad object must not stop the kubelet
                say(f"kubelet: {e!r}")
            time.sleep(0.1)

    def tick(self):
        jobs, _ = self.store.list("apis/batch/v1", "jobs", None, "")
        pods, _ = self.store.list("api/v1", "pods", None, "")
        owned = {ref.get("uid") for p in pods for ref in p["metadata"].get("ownerReferences") or []}
        for job in jobs:
            meta = job["metadata"]
            st = job.get("status") or {}
            if meta["uid"] in owned or st.get("succeeded") or st.get("failed") or st.get("active"):
                continue
            template = copy.deepcopy((job.get("spec") or {}).get("template") or {})
            pod_meta = template.get("metadata") or {}
            labels = dict(pod_meta.get("labels") or {})
            labels.update({"job-name": meta["name"], "controller-uid": meta["uid"]})
            pod = {"metadata": {"generateName": meta["name"] + "-", "labels": labels,
                                "ownerReferences": [{"apiVersion": "batch/v1", "kind": "Job", "name": meta["name"],
                                                     "uid": meta["uid"], "controller": True,
                                                     "blockOwnerDeletion": True}]},
                   "spec": template.get("spec") or {}}
            self.store.create("api/v1", "pods", meta["namespace"], pod)
            self.store.update_status("apis/batch/v1", "jobs", meta["namespace"], meta["name"],
                                     lambda s: s.update({"active": 1, "startTime": now()}))
        for pod in pods:
            meta = pod["metadata"]
            key = (meta["namespace"], meta["name"], meta["uid"])
            if key in self.started or (pod.get("status") or {}).get("phase") != "Pending":
                continue
            self.try_start(pod, key)
        # Pods that are gone: end their processes.
        alive = {(p["metadata"]["namespace"], p["metadata"]["name"], p["metadata"]["uid"]) for p in pods}
        with self.lock:
            for key, procs in list(self.running.items()):
                if key not in alive:
                    for proc in procs:
                        try:
                            os.killpg(proc.pid, signal.SIGKILL)
                        except OSError:
                            pass
                    del self.running[key]

    def environment(self, namespace, container):
        env = dict(os.environ)
        for source in container.get("envFrom") or []:
            prefix = source.get("prefix") or ""
            if "configMapRef" in source:
                ref = source["configMapRef"]
                try:
                    data = self.store.get("api/v1", "configmaps", namespace, ref["name"]).get("data") or {}
                except ApiError:
                    if ref.get("optional"):
                        continue
                    return None, f'configmap "{ref["name"]}" not found'
                env.update({prefix + k: v for k, v in data.items()})
            if "secretRef" in source:
                ref = source["secretRef"]
                try:
                    data = self.store.get("api/v1", "secrets", namespace, ref["name"]).get("data") or {}
                except ApiError:
                    if ref.get("optional"):
                        continue
                    return None, f'secret "{ref["name"]}" not found'
                env.update({prefix + k: base64.b64decode(v).decode() for k, v in data.items()})
        for entry in container.get("env") or []:
            if "value" in entry:
                env[entry["name"]] = str(entry["value"])
        return env, None

    def waiting(self, pod, reason, message):
        meta = pod["metadata"]
        statuses = [container_status(c, False, {"waiting": {"reason": reason, "message": message}})
                    for c in (pod.get("spec") or {}).get("containers") or []]
        self.store.update_status("api/v1", "pods", meta["namespace"], meta["name"],
                                 lambda s: s.update({"phase": "Pending", "containerStatuses": statuses}))

    def try_start(self, pod, key):
        meta = pod["metadata"]
        spec = pod.get("spec") or {}
        containers = spec.get("containers") or []
        if any(c.get("image") == NEVER_STARTS for c in containers):
            self.started.add(key)
            self.waiting(pod, "ImagePullBackOff", f'Back-off pulling image "{NEVER_STARTS}"')
            return
        envs = []
        volumes = {v.get("name") for v in spec.get("volumes") or []}
        for c in (spec.get("initContainers") or []) + containers:
            security = c.get("securityContext") or {}
            if security.get("runAsNonRoot") and security.get("runAsUser") == 0:
                self.waiting(pod, "CreateContainerConfigError",
                             "container's runAsUser breaks non-root policy")
                return
            unknown = [m.get("name") for m in c.get("volumeMounts") or [] if m.get("name") not in volumes]
            if unknown:
                self.waiting(pod, "CreateContainerConfigError", f'volume "{unknown[0]}" not found')
                return
            env, missing = self.environment(meta["namespace"], c)
            if env is None:
                self.waiting(pod, "CreateContainerConfigError", missing)
                return
            envs.append(env)
        self.started.add(key)
        threading.Thread(target=self.run_pod, args=(pod, key, envs), daemon=True).start()

    def spawn(self, namespace, pod, container, env, key):
        path = self.log_path(namespace, pod, container["name"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        command = list(container.get("command") or []) + [str(a) for a in container.get("args") or []]
        out = open(path, "ab")
        if not command:
            out.close()
            return None
        work = os.path.join(self.folder, "work", namespace, pod, container["name"])
        os.makedirs(work, exist_ok=True)
        proc = subprocess.Popen(command, env=env, cwd=work, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        with self.lock:
            self.running.setdefault(key, []).append(proc)
        return proc

    def run_pod(self, pod, key, envs):
        meta = pod["metadata"]
        namespace, name = meta["namespace"], meta["name"]
        spec = pod.get("spec") or {}
        init, containers = spec.get("initContainers") or [], spec.get("containers") or []
        started_at = now()
        init_statuses = []
        failed = False
        for c, env in zip(init, envs):
            proc = self.spawn(namespace, name, c, env, key)
            code = proc.wait() if proc else 0
            init_statuses.append(container_status(c, False, {"terminated": {
                "exitCode": code, "startedAt": started_at, "finishedAt": now()}}))
            if code != 0:
                failed = True
                break
        procs = []
        if not failed:
            for c, env in zip(containers, envs[len(init):]):
                procs.append((c, self.spawn(namespace, name, c, env, key)))
            running = [container_status(c, True, {"running": {"startedAt": now()}}) for c, _ in procs]
            self.store.update_status("api/v1", "pods", namespace, name, lambda s: s.update({
                "phase": "Running", "startTime": started_at, "initContainerStatuses": init_statuses,
                "containerStatuses": running,
                "conditions": [{"type": "Ready", "status": "True", "lastTransitionTime": now()}]}))
        finals = []
        for c, proc in procs:
            code = proc.wait() if proc else 0
            if code < 0:
                code = 128 - code
            finals.append(container_status(c, False, {"terminated": {
                "exitCode": code, "reason": "Completed" if code == 0 else "Error", "finishedAt": now()}}))
            failed = failed or code != 0
        phase = "Failed" if failed else "Succeeded"
        updated = self.store.update_status("api/v1", "pods", namespace, name, lambda s: s.update({
            "phase": phase, "initContainerStatuses": init_statuses, "containerStatuses": finals,
            "conditions": [{"type": "Ready", "status": "False", "lastTransitionTime": now()}]}))
        if updated is None:
            return  # deleted under it
        for ref in meta.get("ownerReferences") or []:
            if ref.get("kind") != "Job":
                continue
            stamp = now()

            def finish(s):
                s.pop("active", None)
                if failed:
                    s["failed"] = 1
                    s["conditions"] = [{"type": "Failed", "status": "True", "reason": "BackoffLimitExceeded",
                                        "message": "Job has reached the specified backoff limit",
                                        "lastTransitionTime": stamp}]
                else:
                    s["succeeded"] = 1
                    s["completionTime"] = stamp
                    s["conditions"] = [{"type": "Complete", "status": "True", "lastTransitionTime": stamp}]
            self.store.update_status("apis/batch/v1", "jobs", namespace, ref["name"], finish)


# --- the API server ---------------------------------------------------------------------------------

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, fake):
        self.fake = fake
        super().__init__(address, handler)

    def get_request(self):
        sock, address = super().get_request()
        if time.monotonic() < self.fake.outage_until:
            sock.close()
            raise OSError("outage")
        return sock, address

    def handle_error(self, request, client_address):
        pass


class Fake:
    def __init__(self, args):
        self.args = args
        self.store = Store()
        self.injections = []
        self.requests = []
        self.outage_until = 0.0
        self.kubelet = Kubelet(self.store, args.state) if args.kubelet else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-kube"

    def log_message(self, fmt, *args):
        pass

    @property
    def fake(self):
        return self.server.fake

    def send_json(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        auth = self.headers.get("Authorization", "")
        if auth == f"Bearer {self.fake.args.token}":
            return True
        try:
            cert = self.connection.getpeercert()
        except (AttributeError, ValueError):
            cert = None
        return bool(cert)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if not length:
            return None
        return json.loads(self.rfile.read(length) or b"null")

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_PATCH(self):
        self.dispatch("PATCH")

    def dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        try:
            body = self.body() if method in ("POST", "PUT", "PATCH", "DELETE") else None
        except ValueError:
            return self.send_json(*status(400, "BadRequest", "the body is not JSON"))
        if not self.authorized():
            return self.send_json(*status(401, "Unauthorized", "Unauthorized"))
        parts = [p for p in url.path.split("/") if p]
        if parts[:1] == ["fake"]:
            return self.control(method, parts[1:], body)
        # The body as it came: the store changes the object it is given (uid, resourceVersion, status,
        # stringData turned into data).
        self.fake.requests.append({"method": method, "path": url.path, "query": query, "body": copy.deepcopy(body)})
        try:
            code, answer = self.route(method, parts, query, body)
        except ApiError as e:
            code, answer = e.answer
        if code is None:
            return  # streamed
        self.send_json(code, answer)

    def control(self, method, parts, body):
        if parts == ["inject"] and method == "POST":
            self.fake.injections.append(dict(body, count=int(body.get("count", 1))))
            return self.send_json(200, {"ok": True})
        if parts == ["outage"] and method == "POST":
            self.fake.outage_until = time.monotonic() + float(body["seconds"])
            return self.send_json(200, {"ok": True})
        if parts == ["requests"] and method == "GET":
            return self.send_json(200, list(self.fake.requests))
        return self.send_json(*status(404, "NotFound", "no such control"))

    def injected(self, method, plural, name):
        for rule in self.fake.injections:
            if rule["count"] <= 0:
                continue
            if rule.get("method", method) == method and rule.get("resource", plural) == plural and \
                    rule.get("name", name) == name:
                rule["count"] -= 1
                code = int(rule.get("status", 500))
                reason = rule.get("reason", "InternalError")
                return status(code, reason, rule.get("message", f"injected {reason}"), name, plural)
        return None

    def route(self, method, parts, query, body):
        if method == "GET" and parts == ["version"]:
            return 200, {"major": "1", "minor": "28", "gitVersion": "v1.28.0-fake", "platform": "linux/amd64"}
        if method == "GET" and parts == ["api"]:
            return 200, {"kind": "APIVersions", "versions": ["v1"],
                         "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}]}
        if method == "GET" and parts == ["apis"]:
            groups = [{"name": g, "versions": [{"groupVersion": f"{g}/v1", "version": "v1"}],
                       "preferredVersion": {"groupVersion": f"{g}/v1", "version": "v1"}} for g in ("batch", "apps")]
            return 200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": groups}
        for prefix in {p for p, _ in RESOURCES}:
            if parts == prefix.split("/"):
                resources = []
                for (p, plural), (kind, _) in RESOURCES.items():
                    if p != prefix:
                        continue
                    resources.append({"name": plural, "singularName": kind.lower(), "namespaced": True, "kind": kind,
                                      "verbs": ["create", "delete", "get", "list", "patch", "update", "watch"],
                                      "shortNames": SHORT.get(plural, [])})
                    if plural == "pods":
                        resources.append({"name": "pods/log", "singularName": "", "namespaced": True, "kind": "Pod",
                                          "verbs": ["get"]})
                group_version = prefix.split("/", 1)[1] if prefix != "api/v1" else "v1"
                return 200, {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": group_version,
                             "resources": resources}
        # /api/v1/namespaces/{ns}/{plural}[/{name}[/log]] and /apis/{g}/{v}/namespaces/...
        head = 2 if parts[:1] == ["api"] else 3
        prefix = "/".join(parts[:head])
        rest = parts[head:]
        namespace = None
        if rest[:1] == ["namespaces"] and len(rest) >= 3:
            namespace, rest = rest[1], rest[2:]
        if not rest or (prefix, rest[0]) not in RESOURCES:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        plural = rest[0]
        name = rest[1] if len(rest) > 1 else None
        sub = rest[2] if len(rest) > 2 else None
        injected = self.injected(method, plural, name)
        if injected:
            return injected
        store = self.fake.store
        if name is None:
            if method == "GET":
                selector = query.get("labelSelector", "")
                if query.get("watch") in ("true", "True", "1"):
                    return self.watch(prefix, plural, namespace, selector, query)
                items, version = store.list(prefix, plural, namespace, selector)
                kind = RESOURCES[(prefix, plural)][0]
                return 200, {"kind": f"{kind}List", "apiVersion": RESOURCES[(prefix, plural)][1],
                             "metadata": {"resourceVersion": version}, "items": items}
            if method == "POST" and namespace is not None:
                return 201, store.create(prefix, plural, namespace, body or {})
            raise ApiError(405, "MethodNotAllowed", "the server does not allow this method on the requested resource")
        if namespace is None:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        if sub == "log" and plural == "pods" and method == "GET":
            return self.pod_log(namespace, name, query)
        if sub is not None:
            raise ApiError(404, "NotFound", "the server could not find the requested resource")
        if method == "GET":
            return 200, store.get(prefix, plural, namespace, name)
        if method == "PUT":
            return 200, store.replace(prefix, plural, namespace, name, body or {})
        if method == "PATCH":
            current = store.get(prefix, plural, namespace, name)
            merged = merge_patch(current, body or {})
            merged["metadata"].pop("resourceVersion", None)
            return 200, store.replace(prefix, plural, namespace, name, merged)
        if method == "DELETE":
            policy = (body or {}).get("propagationPolicy") or query.get("propagationPolicy") or "Background"
            return 200, store.delete(prefix, plural, namespace, name, policy)
        raise ApiError(405, "MethodNotAllowed", "the server does not allow this method on the requested resource")

    def start_stream(self, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def chunk(self, data):
        self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
        self.wfile.flush()

    def end_stream(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def watch(self, prefix, plural, namespace, selector, query):
        store = self.fake.store
        since = int(query.get("resourceVersion") or 0)
        timeout = float(query.get("timeoutSeconds") or 1800)
        deadline = time.monotonic() + timeout
        self.start_stream("application/json")
        try:
            if not since:
                items, version = store.list(prefix, plural, namespace, selector)
                for item in items:
                    self.chunk(json.dumps({"type": "ADDED", "object": item}).encode() + b"\n")
                since = int(version)
            while time.monotonic() < deadline:
                with store.lock:
                    events = store.events_since(prefix, plural, namespace, selector, since)
                    if not events:
                        store.lock.wait(timeout=0.5)
                        continue
                for version, kind, obj in events:
                    self.chunk(json.dumps({"type": kind, "object": obj}).encode() + b"\n")
                    since = version
            self.end_stream()
        except OSError:
            pass
        return None, None

    def pod_log(self, namespace, name, query):
        pod = self.fake.store.get("api/v1", "pods", namespace, name)
        spec = pod.get("spec") or {}
        names = [c["name"] for c in (spec.get("initContainers") or []) + (spec.get("containers") or [])]
        container = query.get("container") or (names[0] if len(names) == 1 else None)
        if container not in names:
            raise ApiError(400, "BadRequest", f"a container name must be specified for pod {name}, choose one of: "
                                              f"{names}")
        if self.fake.kubelet is None:
            raise ApiError(400, "BadRequest", f'container "{container}" in pod "{name}" is waiting to start')
        path = self.fake.kubelet.log_path(namespace, name, container)
        if not os.path.exists(path):
            raise ApiError(400, "BadRequest", f'container "{container}" in pod "{name}" is waiting to start: '
                                              f'ContainerCreating')
        follow = query.get("follow") in ("true", "True", "1")
        self.start_stream("text/plain")
        try:
            with open(path, "rb") as f:
                while True:
                    data = f.read(65536)
                    if data:
                        self.chunk(data)
                        continue
                    if not follow or self.container_done(namespace, name, container):
                        data = f.read()
                        if data:
                            self.chunk(data)
                        break
                    time.sleep(0.1)
            self.end_stream()
        except OSError:
            pass
        return None, None

    def container_done(self, namespace, name, container):
        try:
            pod = self.fake.store.get("api/v1", "pods", namespace, name)
        except ApiError:
            return True
        st = pod.get("status") or {}
        for s in (st.get("initContainerStatuses") or []) + (st.get("containerStatuses") or []):
            if s.get("name") == container:
                return "terminated" in (s.get("state") or {})
        return st.get("phase") in ("Succeeded", "Failed")


def merge_patch(target, patch):
    if not isinstance(patch, dict):
        return patch
    out = dict(target) if isinstance(target, dict) else {}
    for k, v in patch.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = merge_patch(out.get(k), v)
    return out


# --- certificates and kubeconfigs -----------------------------------------------------------------------

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certificates(folder):
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    if os.path.exists(ca_crt):
        return
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "2",
            "-subj", "/CN=fake-kube-ca")
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    for name, subject, extfile in (("server", "/CN=127.0.0.1", ext), ("client", "/CN=qx-client/O=quorilex", None)):
        key, csr, crt = (os.path.join(folder, f"{name}.{x}") for x in ("key", "csr", "crt"))
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", subject)
        sign = ["x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
                "-days", "2"]
        if extfile:
            sign += ["-extfile", extfile]
        openssl(*sign)


def b64file(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def write_kubeconfigs(folder, port, token, namespace):
    server = f"https://127.0.0.1:{port}"
    cluster = {"name": "fake", "cluster": {"server": server, "certificate-authority-data":
                                           b64file(os.path.join(folder, "ca.crt"))}}
    for file_name, user in (("kubeconfig", {"token": token}),
                            ("kubeconfig-cert", {"client-certificate-data": b64file(os.path.join(folder, "client.crt")),
                                                 "client-key-data": b64file(os.path.join(folder, "client.key"))})):
        config = {"apiVersion": "v1", "kind": "Config", "current-context": "fake",
                  "clusters": [cluster], "users": [{"name": "tester", "user": user}],
                  "contexts": [{"name": "fake", "context": {"cluster": "fake", "user": "tester",
                                                            "namespace": namespace}}]}
        path = os.path.join(folder, file_name)
        with open(path, "w") as f:
            json.dump(config, f)  # JSON is YAML
        os.chmod(path, 0o600)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default=None)
    parser.add_argument("--namespace", default="default")
    parser.add_argument("--kubelet", action="store_true")
    args = parser.parse_args(argv[1:])
    os.makedirs(args.state, exist_ok=True)
    args.token = args.token or uuid.uuid4().hex
    make_certificates(args.state)
    fake = Fake(args)
    server = Server(("127.0.0.1", args.port), Handler, fake)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.state, "server.crt"), os.path.join(args.state, "server.key"))
    context.load_verify_locations(os.path.join(args.state, "ca.crt"))
    context.verify_mode = ssl.CERT_OPTIONAL
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    write_kubeconfigs(args.state, port, args.token, args.namespace)
    # Written whole under its name: a reader never sees the file without the port.
    with open(os.path.join(args.state, "port.tmp"), "w") as f:
        f.write(str(port))
    os.replace(os.path.join(args.state, "port.tmp"), os.path.join(args.state, "port"))
    say(f"listening on {port}")

    def stop(*_):
        # The containers' processes end with their kubelet.
        if fake.kubelet is not None:
            with fake.kubelet.lock:
                for procs in fake.kubelet.running.values():
                    for proc in procs:
                        try:
                            os.killpg(proc.pid, signal.SIGKILL)
                        except OSError:
                            pass
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv)
