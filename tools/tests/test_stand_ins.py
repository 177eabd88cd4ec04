"""The stand-in Kubernetes API server and the stand-in agent service, each as the process the e2e tests run: the
API's create, read, list by label, replace, patch, delete with its dependents, watch and injected failures; the
agent stub's answers by path, its echo, its gated chunks and its record of requests."""
import base64
import hashlib
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import yaml

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def started(command, line_start, env=None):
    """The process and the port it prints in its "... listening on <port>" line."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line and process.poll() is not None:
            raise AssertionError(f"{command[1]} ended with {process.returncode}")
        if line.startswith(line_start):
            threading.Thread(target=process.stdout.read, daemon=True).start()  # drains the rest
            return process, int(line.rsplit(" ", 1)[1])
    process.kill()
    raise AssertionError(f"{command[1]} did not start")


class FakeKube(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="qx-fake-kube-test-")
        cls.process, cls.port = started([sys.executable, os.path.join(HERE, "fake_kube.py"), "--state", cls.state,
                                         "--port", "0", "--token", "a-token"], "fake-kube: listening on")
        with open(os.path.join(cls.state, "kubeconfig")) as f:
            config = yaml.safe_load(f)
        ca = base64.b64decode(config["clusters"][0]["cluster"]["certificate-authority-data"]).decode()
        cls.context = ssl.create_default_context(cadata=ca)

    @classmethod
    def tearDownClass(cls):
        cls.process.kill()
        cls.process.wait()
        shutil.rmtree(cls.state, True)

    def api(self, method, path, body=None, token="a-token", content_type="application/json"):
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=30)
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        if body is not None:
            headers["Content-Type"] = content_type
        connection.request(method, path, json.dumps(body) if body is not None else None, headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, json.loads(data) if data else None

    def configmap(self, name, labels=None, data=None):
        return {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": name, "labels": labels or {}},
                "data": data or {}}

    def test_objects_are_created_read_listed_by_label_replaced_and_patched(self):
        base = "/api/v1/namespaces/t1/configmaps"
        self.assertEqual(self.api("POST", base, self.configmap("a", {"tier": "one", "app": "x"}))[0], 201)
        self.assertEqual(self.api("POST", base, self.configmap("b", {"tier": "two"}))[0], 201)
        got, answer = self.api("POST", base, self.configmap("a"))
        self.assertEqual((got, answer["reason"]), (409, "AlreadyExists"))
        cases = [("tier=one", ["a"]), ("tier!=one", ["b"]), ("tier in (one,two)", ["a", "b"]),
                 ("tier notin (one)", ["b"]), ("app", ["a"]), ("!app", ["b"]), ("tier==two,!app", ["b"])]
        for selector, names in cases:
            with self.subTest(selector):
                got, answer = self.api("GET", f"{base}?labelSelector={selector.replace(' ', '%20')}")
                self.assertEqual(sorted(item["metadata"]["name"] for item in answer["items"]), names)
        got, read = self.api("GET", f"{base}/a")
        self.assertEqual(got, 200)
        stale = dict(read, metadata=dict(read["metadata"], resourceVersion="1"))
        self.assertEqual(self.api("PUT", f"{base}/a", dict(stale, data={"k": "v"}))[1]["reason"], "Conflict")
        self.assertEqual(self.api("PUT", f"{base}/a", dict(read, data={"k": "v"}))[0], 200)
        got, patched = self.api("PATCH", f"{base}/a", {"data": {"m": "n"}}, content_type="application/merge-patch+json")
        self.assertEqual((got, patched["data"]), (200, {"k": "v", "m": "n"}))
        self.assertEqual(self.api("GET", f"{base}/a", token="wrong")[0], 401)
        self.assertEqual(self.api("GET", f"{base}/gone")[1]["reason"], "NotFound")

    def test_a_delete_takes_the_dependents_along_unless_they_are_orphaned(self):
        jobs, pods = "/apis/batch/v1/namespaces/t2/jobs", "/api/v1/namespaces/t2/pods"
        for name in ("j1", "j2"):
            job = {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": name},
                   "spec": {"template": {"spec": {"containers": []}}}}
            got, made = self.api("POST", jobs, job)
            self.assertEqual(got, 201)
            pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": f"{name}-pod", "ownerReferences": [
                {"apiVersion": "batch/v1", "kind": "Job", "name": name, "uid": made["metadata"]["uid"]}]},
                   "spec": {"containers": []}}
            self.assertEqual(self.api("POST", pods, pod)[0], 201)
        self.assertEqual(self.api("DELETE", f"{jobs}/j1", {"propagationPolicy": "Background"})[0], 200)
        self.assertEqual(self.api("DELETE", f"{jobs}/j2", {"propagationPolicy": "Orphan"})[0], 200)
        left = sorted(item["metadata"]["name"] for item in self.api("GET", pods)[1]["items"])
        self.assertEqual(left, ["j2-pod"])

    def test_a_watch_gives_the_changes_after_its_version_and_injected_failures_answer_first(self):
        base = "/api/v1/namespaces/t3/configmaps"
        _, first = self.api("POST", base, self.configmap("w1"))
        self.api("POST", base, self.configmap("w2"))
        self.api("DELETE", f"{base}/w1")
        version = first["metadata"]["resourceVersion"]
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=30)
        connection.request("GET", f"{base}?watch=true&resourceVersion={version}&timeoutSeconds=1",
                           headers={"Authorization": "Bearer a-token"})
        answer = connection.getresponse()
        events = [json.loads(line) for line in answer.read().splitlines() if line.strip()]
        connection.close()
        self.assertEqual([(e["type"], e["object"]["metadata"]["name"]) for e in events],
                         [("ADDED", "w2"), ("DELETED", "w1")])
        self.assertEqual(self.api("POST", "/fake/inject", {"method": "GET", "resource": "configmaps", "name": "w2",
                                                           "status": 503, "reason": "ServiceUnavailable",
                                                           "count": 1})[0], 200)
        self.assertEqual(self.api("GET", f"{base}/w2")[0], 503)
        self.assertEqual(self.api("GET", f"{base}/w2")[0], 200)


class AgentStub(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.process, cls.port = started([sys.executable, os.path.join(HERE, "agent_stub.py"), "--port", "0"],
                                        "agent-stub: listening on")

    @classmethod
    def tearDownClass(cls):
        cls.process.kill()
        cls.process.wait()

    def call(self, method, path, body=None, connection=None):
        own = connection is None
        connection = connection or http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        connection.request(method, path, data, {"Content-Type": "application/json"} if data is not None else {})
        answer = connection.getresponse()
        out = answer.status, dict(answer.getheaders()), answer.read()
        if own:
            connection.close()
        return out

    def test_answers_by_the_longest_path_and_a_record_of_every_request(self):
        self.call("DELETE", "/__stub/requests")
        self.call("POST", "/__stub/answer", {"path": "/v1", "answer": {"status": 201, "body": "short"}})
        self.call("POST", "/__stub/answer", {"path": "/v1/long", "answer": {"status": 202, "body": "long",
                                                                           "headers": [["x-kind", "long"]]}})
        self.assertEqual(self.call("GET", "/v1/other")[::2], (201, b"short"))
        got, headers, body = self.call("GET", "/v1/long/er?q=1")
        self.assertEqual((got, headers.get("x-kind"), body), (202, "long", b"long"))
        self.assertEqual(self.call("GET", "/elsewhere")[::2], (200, b'{"ok":true}'))
        upload = bytes(range(256)) * 100
        self.call("POST", "/__stub/answer", {"path": "/echo", "answer": {"echo": True}})
        got, _, body = self.call("POST", "/echo", upload)
        self.assertEqual(json.loads(body), {"length": len(upload), "sha256": hashlib.sha256(upload).hexdigest()})
        requests = json.loads(self.call("GET", "/__stub/requests")[2])
        self.assertEqual([(r["method"], r["target"]) for r in requests],
                         [("GET", "/v1/other"), ("GET", "/v1/long/er?q=1"), ("GET", "/elsewhere"), ("POST", "/echo")])
        self.assertEqual(requests[-1]["length"], len(upload))
        self.assertEqual(len(requests[-1]["head"]), 4096)

    def test_gated_chunks_wait_for_their_gate(self):
        self.call("POST", "/__stub/answer", {"path": "/slow", "answer": {"status": 200, "chunks": ["a", "b"],
                                                                        "gate": "g1"}})
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("GET", "/slow")
        answer = connection.getresponse()
        self.assertEqual(answer.read1(100), b"a")
        opened = threading.Timer(0.3, lambda: self.call("POST", "/__stub/open", {"gate": "g1"}))
        opened.start()
        began = time.monotonic()
        self.assertEqual(answer.read(), b"b")
        self.assertGreaterEqual(time.monotonic() - began, 0.2)
        connection.close()
        opened.join()


if __name__ == "__main__":
    unittest.main()
