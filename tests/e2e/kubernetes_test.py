"""Kubernetes mode end to end: the real qx-server with `orchestrator: kubernetes` against the stand-in API
server and kubelet (tools/fake_kube.py), which runs each worker pod's container as a local process
(tools/fake_kube_worker.py, then the stand-in worker). Executions run to commit through Jobs built from the
pod templates of the cluster; workloads that fail, never start or vanish are recovered by the recovery loop;
worker logs come from the pods; connections are kept in the cluster. The stand-in itself is checked against
the platform's own clients (python3-kubernetes, and kubectl where it is installed)."""
import base64
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import bundles
import collections_test
import handlers_test
import scheduler_test
import server_test
from handlers_test import sql
from scheduler_test import rows, stored

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
NAMESPACE = "qx"
DOMAIN = "quorilex.io"
MANIFEST_VERSION = "4.5.6"
PACKAGE_VERSION = "7.7.7"


def setUpModule():
    server_test.CATALOG = server_test.Catalog()


class FakeCluster:
    """The stand-in API server with its kubelet, in a folder of its own."""

    def __init__(self, folder, env=None):
        self.folder = folder
        self.log_path = os.path.join(folder, "fake-kube.log")
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "fake_kube.py"), "--state", folder,
                                      "--namespace", NAMESPACE, "--kubelet"],
                                     env=dict(os.environ, **(env or {})), stdout=self.log_file,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(folder, "port")):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"the fake cluster did not start: {self.log()}")
            time.sleep(0.05)
        with open(os.path.join(folder, "port")) as f:
            self.port = int(f.read())
        with open(os.path.join(folder, "kubeconfig")) as f:
            self.kubeconfig = f.read()
        self.token = json.loads(self.kubeconfig)["users"][0]["user"]["token"]
        self.tls = ssl.create_default_context(cafile=os.path.join(folder, "ca.crt"))

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.log_file.close()

    def api(self, method, path, body=None, expect=(200, 201)):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"https://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Authorization": f"Bearer {self.token}",
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30, context=self.tls) as r:
                code, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            code, text = e.code, e.read().decode()
        if expect is not None and code not in expect:
            raise AssertionError(f"{method} {path}: {code} {text}")
        return json.loads(text) if text.startswith(("{", "[")) else text

    def items(self, path, selector=None):
        query = f"?labelSelector={urllib.parse.quote(selector)}" if selector else ""
        return self.api("GET", f"/api/v1/namespaces/{NAMESPACE}/{path}{query}" if "/" not in path
                        else f"{path}{query}")["items"]

    def jobs(self, selector=None):
        return self.items(f"/apis/batch/v1/namespaces/{NAMESPACE}/jobs", selector)

    def configmap(self, name, data, labels):
        self.api("POST", f"/api/v1/namespaces/{NAMESPACE}/configmaps",
                 {"metadata": {"name": name, "labels": labels}, "data": data})


def worker_template(component="function-transformer", decorator="transformer", image="qx-test/worker",
                    env=None, kind="Job", init=False):
    """A worker pod template: the container runs the stand-in worker; placeholders ask for system values.
    With `init`, an init container first that fails when it sees a callback of the worker's."""
    container = {"name": "main", "image": image,
                 "command": [sys.executable, os.path.abspath(os.path.join(TOOLS, "fake_kube_worker.py"))],
                 "env": [{"name": "QX_TEST_INSTANCE", "value": "${{system:qxv_instance_name}}"},
                         {"name": "QX_TEST_VERSION", "value": "${{system:qxv_quorilex_version}}"},
                         {"name": "QX_TEST_OPTIONAL", "value": "${{env:QX_TEST_NOT_SET?}}"},
                         *[{"name": k, "value": v} for k, v in (env or {}).items()]]}
    labels = {"app.kubernetes.io/component": component, f"{DOMAIN}/worker": "function",
              f"{DOMAIN}/decorator": decorator, f"{DOMAIN}/tier": "ephemeral"}
    pod_labels = {"app.kubernetes.io/part-of": "quorilex", f"{DOMAIN}/worker": "function",
                  f"{DOMAIN}/decorator": decorator}
    pod = {"metadata": {"labels": pod_labels}, "spec": {"restartPolicy": "Never", "containers": [container]}}
    if init:
        sees_callbacks = "import os, sys; sys.exit(any(k.startswith('SECRET__') for k in os.environ))"
        pod["spec"]["initContainers"] = [{"name": "prepare", "image": image,
                                          "command": [sys.executable, "-c", sees_callbacks]}]
    if kind == "Pod":
        return json.dumps({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "template",
                                                                         "labels": {**labels, **pod_labels}},
                           "spec": pod["spec"]})
    return json.dumps({"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "template", "labels": labels},
                       "spec": {"backoffLimit": 0, "template": pod}})


def cluster_environment(folder, cluster, **overrides):
    """The environment of a server in a pod of the stand-in cluster: its identity, its kubeconfig, the
    instance settings under CONTAINER_ROOT and a Python with the quorilex package."""
    root = os.path.join(folder, "container")
    settings = os.path.join(root, "quorilex", "settings")
    os.makedirs(settings, exist_ok=True)
    with open(os.path.join(settings, ".settings.json"), "w") as f:
        json.dump({"state": "registered", "name": "e2e", "provider": "eks", "locality": "remote",
                   "cluster": {"provided": {}, "adjusted": {}, "resolved": {"namespace": NAMESPACE, "cluster": "fake"}},
                   "version": PACKAGE_VERSION, "folder": "/quorilex",
                   "ports": [{"role": "database_port", "caption": "db", "port": 5432}]}, f)
    bin_folder = os.path.join(folder, "pybin")
    os.makedirs(bin_folder, exist_ok=True)
    if not os.path.exists(os.path.join(bin_folder, "python")):
        os.symlink("/usr/bin/python3", os.path.join(bin_folder, "python"))
    site = os.path.join(folder, "site", f"quorilex-{PACKAGE_VERSION}.dist-info")
    os.makedirs(site, exist_ok=True)
    with open(os.path.join(site, "METADATA"), "w") as f:
        f.write(f"Metadata-Version: 2.1\nName: quorilex\nVersion: {PACKAGE_VERSION}\n")
    env = {"PATH": f"{bin_folder}:/usr/bin:/bin", "PYTHONPATH": os.path.join(folder, "site"),
           "POD_NAMESPACE": NAMESPACE, "POD_NAME": "qx-apiserver-0", "POD_SERVICE_ACCOUNT": "quorilex",
           "POD_QUORILEX_INSTANCE": "e2e", "CONTAINER_ROOT": root,
           "QXV_KUBECONFIG": base64.b64encode(cluster.kubeconfig.encode()).decode()}
    env.update(overrides)
    return {k: v for k, v in env.items() if v is not None}


def pod_server(folder, config, args, env):
    """A qx-server process whose environment is that of a pod."""
    return server_test.Server(folder, config, args, {"HOME": folder, **env})


class InCluster(scheduler_test.Scheduling):
    """One server in Kubernetes mode per test, with a stand-in cluster holding its pod templates."""
    test_an_executed_function_runs_through_the_queue_to_a_committed_transaction = None
    test_a_failing_worker_fails_its_run_and_a_replay_runs_again = None
    # The pod template's worker environment and image, by test.
    knobs = {
        "test_a_pod_that_fails_fails_its_attempt": ({"QX_WORKER_DIE_MID_RUN": "1"}, "qx-test/worker"),
        "test_a_pod_that_never_starts_is_removed_and_its_run_scheduled_again": ({}, "qx-test/never-starts"),
        "test_a_workload_deleted_under_its_run_is_recovered": ({"QX_WORKER_DELAY": "120"}, "qx-test/worker"),
    }

    def setUp(self):
        self.cluster_folder = tempfile.mkdtemp(prefix="qx-kube-")
        self.addCleanup(shutil.rmtree, self.cluster_folder, True)
        self.cluster = FakeCluster(self.cluster_folder, {"QX_DUCKDB_LIB": os.environ.get("QX_DUCKDB_LIB", "")})
        self.addCleanup(self.cluster.stop)
        part_of = {"app.kubernetes.io/part-of": "quorilex"}
        env, image = self.knobs.get(self._testMethodName, ({}, "qx-test/worker"))
        self.cluster.configmap("qx-pod-templates", {
            "function-transformer.yaml": worker_template(env=env, image=image, init=True),
            "function-publisher.yaml": worker_template("function-publisher", "publisher", env=env, kind="Pod"),
            "service.yaml": json.dumps({"apiVersion": "v1", "kind": "Service", "metadata": {
                "name": "s", "labels": {"app.kubernetes.io/component": "apiserver"}}}),
        }, {**part_of, f"{DOMAIN}/configmap-family": "pod"})
        self.cluster.configmap("qx-config", {"quorilex.yaml": "pods:\n  function:\n    resources:\n      memory: 64Mi\n"},
                               {**part_of, f"{DOMAIN}/configmap-family": "config"})
        self.cluster.configmap("qx-sys-quorilex-manifest-manifest.yaml", {"manifest.yaml": json.dumps({
            "schema": 1, "version": MANIFEST_VERSION, "created": "2025-01-01T00:00:00Z",
            "updated": "2025-01-02T00:00:00Z", "entries": {}})}, {})
        super().setUp()

    # Tests that read a finished worker's Job and companions: a pod still running past the grace once its run is
    # done is an orphan the recovery loop removes, and on a loaded machine a pod may take seconds to exit.
    keeps_finished_workloads = {"test_an_execution_runs_in_the_cluster_to_commit"}

    def config(self, **overrides):
        grace = 60 if self._testMethodName in self.keeps_finished_workloads else 2
        return super().config(**{"orchestrator": "kubernetes", "check_frequency": 1, "dispatch_grace": grace,
                                 "max_pre_running_time": 4, **overrides})

    def start(self, config=None, args=()):
        server = pod_server(self.folder, config or self.config(), args,
                           cluster_environment(self.folder, self.cluster))
        self.addCleanup(server.kill)
        return server

    def attempts(self, execution):
        return rows(f"""SELECT p.status, w.id FROM physical_function_runs p
                        JOIN workers w ON w.physical_function_run_id = p.id
                        WHERE p.execution_id = '{stored(execution)}' ORDER BY p.triggered_on, p.id""")

    def wait_for(self, what, check, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = check()
            if got:
                return got
            time.sleep(0.2)
        if os.environ.get("QX_KUBE_DEBUG"):
            shutil.copytree(self.cluster_folder, os.path.join(os.environ["QX_KUBE_DEBUG"], "cluster"), dirs_exist_ok=True)
            shutil.copy(self.server.log_path, os.environ["QX_KUBE_DEBUG"])
        self.fail(f"{what} did not happen\n{self.logs()}")

    def logs(self):
        notable = [line for line in self.server.log().splitlines() if " WARN " in line or " ERROR " in line]
        return "--- server ---\n" + "\n".join(notable[-60:]) + f"\n--- cluster ---\n{self.cluster.log()[-3000:]}"

    def wait_for_transactions(self, execution, wanted, timeout=90):
        return self.wait_for(f"transactions of {execution} in {wanted}",
                             lambda: (lambda found: found if found and all(t["status"] in wanted for t in found)
                                      else None)(self.transactions(execution)), timeout)

    def posted(self, path, status, body):
        got, text = self.post(path, body)
        self.assertEqual(got, status, text)
        return json.loads(text)["data"]

    def raw_logs(self, worker):
        got, text = self.request("GET", f"/workers/{worker}/logs")
        self.assertEqual(got, 200, text)
        return text

    def test_an_execution_runs_in_the_cluster_to_commit(self):
        self.register("a", bundles.bundle({"squares.py": "def a():\n    return [{'n': n, 'square': n * n} for n in "
                                                         "range(4)]\n"}), tables=["t1"])
        execution = self.execute("a", {"function_only": True})["id"]
        self.wait_for_transactions(execution, {"C"}, timeout=90)
        # The pod ran the function from its bundle: the table holds what it computed.
        got, text = self.request("GET", f"{self.base}/sales/tables/t1/sample?format=csv")
        self.assertEqual((got, text), (200, "n,square\n0,0\n1,1\n2,4\n3,9\n"))
        self.assertEqual(rows(f"SELECT status FROM logical_function_runs WHERE execution_id = '{stored(execution)}'"),
                         [["C"]])
        [[status, worker]] = self.attempts(execution)
        self.assertEqual(status, "D")
        # The worker pulled its message from the internal API.
        self.assertEqual(rows(f"SELECT message_status FROM workers WHERE id = '{worker}'"), [["U"]])

        # The Job: named by its prefix and the reduced worker id, labelled, stamped, placed.
        [job] = self.cluster.jobs(f"{DOMAIN}/worker-id={worker}")
        name = job["metadata"]["name"]
        self.assertEqual(name, "tfr-" + worker.replace("-", ""))
        labels = job["metadata"]["labels"]
        self.assertEqual(labels["app.kubernetes.io/part-of"], "quorilex")
        self.assertEqual(labels[f"{DOMAIN}/version"], MANIFEST_VERSION)
        self.assertEqual(labels[f"{DOMAIN}/function"], "a")
        self.assertEqual(labels[f"{DOMAIN}/collection"], "sales")
        self.assertEqual(labels[f"{DOMAIN}/project-id"], self.project)
        self.assertIn(f"{DOMAIN}/function-id", labels)
        self.assertEqual(labels[f"{DOMAIN}/worker-id"], worker)
        pod_spec = job["spec"]["template"]["spec"]
        container = pod_spec["containers"][0]
        self.assertEqual([list(s)[0] for s in container["envFrom"]], ["configMapRef", "secretRef", "configMapRef"])
        self.assertEqual(container["envFrom"][1], {"secretRef": {"name": f"{name}-main", "optional": False},
                                                   "prefix": "SECRET__"})
        self.assertEqual(container["resources"]["requests"], {"memory": "64Mi"})
        # The function's containers run confined; only the reporting part gets the callbacks: the init
        # container, which fails when it sees one, has the companions but not the Secret.
        confined = {"runAsNonRoot": True, "runAsUser": 65532, "allowPrivilegeEscalation": False,
                    "readOnlyRootFilesystem": True}
        [init] = pod_spec["initContainers"]
        for c in (container, init):
            self.assertEqual(c["securityContext"], confined, c["name"])
            self.assertIn({"name": "qx-tmp", "mountPath": "/tmp"}, c["volumeMounts"], c["name"])
        self.assertEqual([list(s)[0] for s in init["envFrom"]], ["configMapRef", "configMapRef"])
        self.assertEqual(pod_spec["volumes"], [{"name": "qx-tmp", "emptyDir": {}}])
        self.assertIs(pod_spec["automountServiceAccountToken"], False)
        values = {e["name"]: e["value"] for e in container["env"]}
        self.assertEqual((values["QX_TEST_INSTANCE"], values["QX_TEST_VERSION"], values["QX_TEST_OPTIONAL"]),
                         ("e2e", PACKAGE_VERSION, ""))
        # Its companions: owned by the Job, the callbacks only in the Secret.
        main = self.cluster.api("GET", f"/api/v1/namespaces/{NAMESPACE}/configmaps/{name}-main")
        self.assertEqual(main["data"], {"QX_WORKER": "function", "QX_WORKER_ID": worker, "QX_DECORATOR": "transformer"})
        self.assertEqual([(o["kind"], o["name"]) for o in main["metadata"]["ownerReferences"]], [("Job", name)])
        secret = self.cluster.api("GET", f"/api/v1/namespaces/{NAMESPACE}/secrets/{name}-main")
        self.assertEqual(sorted(secret["data"]), sorted(f"QX_{g}_{k}" for g in ("RESOLVER", "RESPONDER")
                                                        for k in ("URL", "METHOD", "AUTHORIZATION")))
        latch = self.cluster.api("GET", f"/api/v1/namespaces/{NAMESPACE}/configmaps/{name}-latch")
        self.assertEqual(latch["data"], {"QX_LATCH": "ready"})

        # Its logs are the pod's, container by container.
        logs = self.raw_logs(worker)
        self.assertIn("container: main", logs)
        self.assertIn(f"worker: start function {worker}", logs)
        self.assertIn("reported Done: 200", logs)
        self.assertIn("worker: a wrote 4 rows of 2 columns to t1", logs)
        # A worker whose pod is gone: the notice.
        self.cluster.api("DELETE", f"/apis/batch/v1/namespaces/{NAMESPACE}/jobs/{name}",
                         {"propagationPolicy": "Foreground"})
        self.assertEqual(self.raw_logs(worker), f"no pod found for worker '{worker}': its logs are no longer retained "
                                                f"(the pod was removed after the job's retention window elapsed)\n")

        # The runtime information comes from the built-in catalog.
        self.assertEqual(self.data("GET", "/runtime-info", 200)["python_versions"], ["3.12.13"])
        log = self.server.log()
        self.assertIn("Orchestrator: kubernetes", log)
        self.assertNotIn("Error executing", log)
        # No credential reaches the log: neither the cluster's token nor a worker's internal token.
        self.assertNotIn(self.cluster.token, log)
        token = base64.b64decode(secret["data"]["QX_RESPONDER_AUTHORIZATION"]).decode().split()[-1]
        self.assertNotIn(token, log)
        self.assertNotIn(token, self.cluster.log())

    def test_a_pod_that_fails_fails_its_attempt(self):
        self.register("a", tables=["t1"])
        execution = self.execute("a", {"function_only": True})["id"]
        # The worker reports Running and dies: its Job fails, and the recovery loop fails the attempt with the
        # Job's failure message, without running it again.
        self.wait_for("the failed attempt", lambda: [a for a in self.attempts(execution) if a[0] == "F"])
        self.assertEqual(rows(f"SELECT status FROM logical_function_runs WHERE execution_id = '{stored(execution)}'"),
                         [["F"]])
        time.sleep(3)
        self.assertEqual(len(self.attempts(execution)), 1)
        self.assertIn("Job has reached the specified backoff limit", self.server.log())

    def test_a_pod_that_never_starts_is_removed_and_its_run_scheduled_again(self):
        self.register("a", tables=["t1"])
        execution = self.execute("a", {"function_only": True})["id"]
        first = self.wait_for("the first attempt", lambda: self.attempts(execution))[0][1]
        # Pending past the pre-running time: removed, the attempt failed and the run scheduled again.
        self.wait_for("a second attempt", lambda: len(self.attempts(execution)) >= 2)
        attempts = self.attempts(execution)
        self.assertEqual(attempts[0], ["F", first])
        self.assertEqual(self.cluster.jobs(f"{DOMAIN}/worker-id={first}"), [])
        self.assertIn("exceeded max pre-running time", self.server.log())

    def test_a_workload_deleted_under_its_run_is_recovered(self):
        self.register("a", tables=["t1"])
        execution = self.execute("a", {"function_only": True})["id"]
        worker = self.wait_for("the running attempt", lambda: [a for a in self.attempts(execution) if a[0] == "R"])[0][1]
        [job] = self.cluster.jobs(f"{DOMAIN}/worker-id={worker}")
        self.cluster.api("DELETE", f"/apis/batch/v1/namespaces/{NAMESPACE}/jobs/{job['metadata']['name']}",
                         {"propagationPolicy": "Background"})
        # Its workload is missing: the attempt is failed and the run gets a new one, with a Job of its own.
        self.wait_for("a second attempt", lambda: len(self.attempts(execution)) >= 2)
        attempts = self.attempts(execution)
        self.assertEqual(attempts[0], ["F", worker])
        self.wait_for("the second Job", lambda: self.cluster.jobs(f"{DOMAIN}/worker-id={attempts[1][1]}"))
        self.assertIn("function workload missing", self.server.log())

    def test_connections_live_in_the_cluster_and_a_conflict_is_answered_then_retried(self):
        project, _ = collections_test.new_project(f"k{self.project[:8].lower()}")
        base = f"/projects/~{project}/collections"
        source = self.posted(base, 201, {"name": "feed", "description": "", "group": "sources",
                                         **collections_test.connection_body()})
        connection = source["connection_id"]
        name = "qx-conn-" + connection.lower()
        stored_map = self.cluster.api("GET", f"/api/v1/namespaces/{NAMESPACE}/configmaps/{name}")
        self.assertEqual(stored_map["metadata"]["labels"][f"{DOMAIN}/connection-id"], connection)
        self.assertEqual(stored_map["metadata"]["labels"][f"{DOMAIN}/version"], MANIFEST_VERSION)
        self.assertNotIn("password", stored_map["data"]["connection.yaml"])
        stored_secret = self.cluster.api("GET", f"/api/v1/namespaces/{NAMESPACE}/secrets/{name}")
        self.assertEqual(base64.b64decode(stored_secret["data"]["password"]).decode(), collections_test.SECRET)
        read = self.data("GET", f"{base}/feed/connection", 200)
        self.assertEqual((read["connection"]["host"], read["secret_names"], read["var_names"]),
                         ("db.example", ["password"], []))

        # Someone else changed the ConfigMap between the read and the replace: the cluster refuses with a
        # conflict, which is answered; the request sent again goes through.
        self.cluster.api("POST", "/fake/inject", {"method": "PUT", "resource": "configmaps", "name": name,
                                                  "status": 409, "reason": "Conflict", "count": 1})
        update = {"connection": "type: postgres\nname: feed\nhost: other.example\n", "secrets": [{"key": "password"}],
                  "vars": []}
        got, text = self.post(f"{base}/feed/connection", update)
        self.assertEqual(got, 500, text)
        self.assertIn("KubeConfigMapError::5005", text)
        self.assertIn(f'ReplaceFailed {{ namespace: "{NAMESPACE}", name: "{name}", cause: "ApiError: ', self.server.log())
        answer = self.posted(f"{base}/feed/connection", 201, update)
        self.assertEqual((answer["connection"]["host"], answer["secret_names"]), ("other.example", ["password"]))
        # The secret kept its stored value.
        stored_secret = self.cluster.api("GET", f"/api/v1/namespaces/{NAMESPACE}/secrets/{name}")
        self.assertEqual(base64.b64decode(stored_secret["data"]["password"]).decode(), collections_test.SECRET)

        # A cluster that cannot be reached for a moment: the connection read waits for it.
        self.cluster.api("POST", "/fake/outage", {"seconds": 3})
        started = time.monotonic()
        self.assertEqual(self.data("GET", f"{base}/feed/connection", 200)["connection"]["host"], "other.example")
        self.assertGreater(time.monotonic() - started, 2)
        self.assertNotIn(collections_test.SECRET, self.server.log())


class StartUp(server_test.ServerCase):
    """Kubernetes-mode start-ups that fail, each with its message, before any server starts."""

    def setUp(self):
        super().setUp()
        self.cluster_folder = tempfile.mkdtemp(prefix="qx-kube-")
        self.addCleanup(shutil.rmtree, self.cluster_folder, True)
        self.cluster = FakeCluster(self.cluster_folder)
        self.addCleanup(self.cluster.stop)

    def failed_start(self, **env):
        server = pod_server(self.folder, self.config(orchestrator="kubernetes"), (),
                           cluster_environment(self.folder, self.cluster, **env))
        self.addCleanup(server.kill)
        self.assertEqual(server.wait_exit(timeout=120), server_test.STARTUP_FAILED, server.log())
        log = server.log()
        self.assertNotIn("Server listening on", log)
        return log

    def test_a_broken_kubeconfig_stops_the_start_up(self):
        log = self.failed_start(QXV_KUBECONFIG="not base64!")
        self.assertIn("Error: Failed to build pod kubernetes client: Could not build the Kubernetes client: "
                      "Could not decode encoded value: ", log)
        self.assertIn("Error creating bridge provider: ", log)
        self.assertIn('code: "KubeClientError::5000"', log)
        self.assertIn("BuildFailed(", log)
        # A kubeconfig that is base64 but names no cluster fails the same way.
        encoded = base64.b64encode(b"apiVersion: v1\nkind: Config\ncurrent-context: nowhere\n").decode()
        log = self.failed_start(QXV_KUBECONFIG=encoded)
        self.assertIn("Failed to build pod kubernetes client: Could not build the Kubernetes client: ", log)
        self.assertIn("nowhere", log)
        # An empty one means in-cluster, which outside a pod has no service host.
        log = self.failed_start(QXV_KUBECONFIG="")
        self.assertIn('code: "KubeClientError::5002"', log)
        self.assertIn("Failed to build pod kubernetes client: Could not load in-cluster Kubernetes config: ", log)

    def test_a_client_certificate_authenticates_the_server(self):
        with open(os.path.join(self.cluster_folder, "kubeconfig-cert")) as f:
            kubeconfig = f.read()
        env = cluster_environment(self.folder, self.cluster,
                                  QXV_KUBECONFIG=base64.b64encode(kubeconfig.encode()).decode())
        server = pod_server(self.folder, self.config(orchestrator="kubernetes"), (), env)
        self.addCleanup(server.kill)
        server.wait_ready()
        listed = [r["query"].get("labelSelector") for r in self.cluster.api("GET", "/fake/requests")
                  if r["method"] == "GET" and r["path"] == f"/api/v1/namespaces/{NAMESPACE}/configmaps"]
        self.assertEqual(listed[:2], [f"app.kubernetes.io/part-of=quorilex,{DOMAIN}/configmap-family=pod",
                                      f"app.kubernetes.io/part-of=quorilex,{DOMAIN}/configmap-family=config"])
        server.stop()
        key = json.loads(kubeconfig)["users"][0]["user"]["client-key-data"]
        self.assertNotIn(key, server.log())

    def test_a_missing_pod_variable_and_a_bad_template_stop_the_start_up(self):
        log = self.failed_start(POD_SERVICE_ACCOUNT=None)
        self.assertIn('code: "KubePodContextError::0100"', log)
        self.assertIn('EnvironmentVariableMissing(\n            "POD_SERVICE_ACCOUNT",', log)
        self.assertNotIn("Failed to build pod kubernetes client", log)
        # Only Service, ServiceAccount and PodDisruptionBudget templates are passed over; a role is no worker.
        for kind in ("StatefulSet", "Role", "RoleBinding"):
            with self.subTest(kind=kind):
                self.cluster.configmap(f"templates-{kind.lower()}", {"db.yaml": json.dumps({
                    "kind": kind, "metadata": {"labels": {"app.kubernetes.io/component": "database"}}})},
                    {"app.kubernetes.io/part-of": "quorilex", f"{DOMAIN}/configmap-family": "pod"})
                log = self.failed_start()
                self.cluster.api("DELETE", f"/api/v1/namespaces/{NAMESPACE}/configmaps/templates-{kind.lower()}")
                self.assertIn('code: "KubeMessagingError::5000"', log)
                self.assertIn('UnsupportedTemplateKind {\n            component: "database",\n'
                              f'            kind: "{kind}",', log)

    def test_a_cluster_certificate_that_does_not_check_out_stops_the_start_up(self):
        config = json.loads(self.cluster.kubeconfig)
        other = tempfile.mkdtemp(prefix="qx-kube-ca-")
        self.addCleanup(shutil.rmtree, other, True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(other, "k"), "-out", os.path.join(other, "c"), "-days", "1", "-subj", "/CN=x"],
                       check=True, capture_output=True)
        with open(os.path.join(other, "c"), "rb") as f:
            config["clusters"][0]["cluster"]["certificate-authority-data"] = base64.b64encode(f.read()).decode()
        log = self.failed_start(QXV_KUBECONFIG=base64.b64encode(json.dumps(config).encode()).decode())
        self.assertIn('code: "KubeConfigMapError::5004"', log)
        self.assertIn("certificate verify failed", log)


class WireFormat(unittest.TestCase):
    """The stand-in cluster as the platform's own clients see it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qx-kube-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.cluster = FakeCluster(self.folder)
        self.addCleanup(self.cluster.stop)

    def test_the_request_log_shows_each_body_as_it_was_sent(self):
        secrets_path = f"/api/v1/namespaces/{NAMESPACE}/secrets"
        created = {"metadata": {"name": "s", "labels": {"k": "v"}}, "stringData": {"password": "p1"}}
        replaced = {"metadata": {"name": "s"}, "stringData": {"password": "p2"}}
        job = {"metadata": {"name": "j"}, "spec": {"template": {"spec": {"containers": []}}}}
        self.cluster.api("POST", secrets_path, created)
        stored = self.cluster.api("PUT", f"{secrets_path}/s", replaced)
        self.cluster.api("POST", f"/apis/batch/v1/namespaces/{NAMESPACE}/jobs", job)
        # The store's own changes are in what it keeps and answers...
        self.assertEqual(base64.b64decode(stored["data"]["password"]).decode(), "p2")
        self.assertNotIn("stringData", stored)
        self.assertTrue(stored["metadata"]["uid"])
        # ...not in what the log says the client sent.
        sent = [r["body"] for r in self.cluster.api("GET", "/fake/requests") if r["method"] in ("POST", "PUT")]
        self.assertEqual(sent[-3:], [created, replaced, job])

    def test_the_python_client_reads_and_writes_it(self):
        try:
            import kubernetes  # noqa: F401  (python3-kubernetes)
        except ImportError:
            self.skipTest("python3-kubernetes is not installed")
        from kubernetes import client, config, watch
        for kubeconfig in ("kubeconfig", "kubeconfig-cert"):
            with self.subTest(kubeconfig):
                api = config.new_client_from_config(config_file=os.path.join(self.folder, kubeconfig))
                core, batch = client.CoreV1Api(api), client.BatchV1Api(api)
                name = f"cm-{kubeconfig}"
                cm = client.V1ConfigMap(metadata=client.V1ObjectMeta(name=name, labels={"family": "x"}),
                                        data={"k": "v"})
                created = core.create_namespaced_config_map(NAMESPACE, cm)
                self.assertTrue(created.metadata.uid)
                listed = core.list_namespaced_config_map(NAMESPACE, label_selector="family=x")
                self.assertIn(name, [c.metadata.name for c in listed.items])
                stale = created.metadata.resource_version
                created.data["k"] = "w"
                core.replace_namespaced_config_map(name, NAMESPACE, created)
                created.metadata.resource_version = stale
                with self.assertRaises(client.exceptions.ApiException) as conflict:
                    core.replace_namespaced_config_map(name, NAMESPACE, created)
                self.assertEqual(conflict.exception.status, 409)
                with self.assertRaises(client.exceptions.ApiException) as missing:
                    core.read_namespaced_config_map("nothing", NAMESPACE)
                self.assertEqual(missing.exception.status, 404)
                events = [e["type"] for e in watch.Watch().stream(core.list_namespaced_config_map, NAMESPACE,
                                                                  label_selector="family=x", timeout_seconds=1)]
                self.assertIn("ADDED", events)
        job = client.V1Job(metadata=client.V1ObjectMeta(name="hello"), spec=client.V1JobSpec(
            template=client.V1PodTemplateSpec(spec=client.V1PodSpec(restart_policy="Never", containers=[
                client.V1Container(name="main", image="x", command=["sh", "-c", "echo hello"])]))))
        batch.create_namespaced_job(NAMESPACE, job)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not (batch.read_namespaced_job("hello", NAMESPACE).status.succeeded):
            time.sleep(0.1)
        [pod] = core.list_namespaced_pod(NAMESPACE, label_selector="job-name=hello").items
        self.assertEqual(pod.status.phase, "Succeeded")
        self.assertEqual(core.read_namespaced_pod_log(pod.metadata.name, NAMESPACE, container="main"), "hello\n")
        batch.delete_namespaced_job("hello", NAMESPACE, propagation_policy="Foreground")
        self.assertEqual(core.list_namespaced_pod(NAMESPACE).items, [])

    def test_kubectl_reads_it(self):
        if shutil.which("kubectl") is None:
            self.skipTest("kubectl is not installed")
        self.cluster.configmap("seen", {"k": "v"}, {"family": "y"})
        for kubeconfig in ("kubeconfig", "kubeconfig-cert"):
            with self.subTest(kubeconfig):
                r = subprocess.run(["kubectl", "--kubeconfig", os.path.join(self.folder, kubeconfig), "get",
                                    "configmaps", "-n", NAMESPACE, "-l", "family=y", "-o", "json"],
                                   capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, HOME=self.folder))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([i["metadata"]["name"] for i in json.loads(r.stdout)["items"]], ["seen"])


if __name__ == "__main__":
    unittest.main()
