"""The error answers of the real qx-server against its API description documents: each call of a table of
refusals goes through the validating proxy, which checks the call and the answer (status, media type, body)
against the documents that qx-api-documents writes for the server's security mode. Every answer must match
them; a call that breaks the documents' own rules (a wrong type, no token) must be one that they call wrong."""
import json
import os
import subprocess

import execute_test
import handlers_test
from handlers_test import ADMIN, new_id, sql
from validating import ValidatingProxy

DOCUMENTS = os.environ["QX_API_DOCUMENTS_BIN"]


def setUpModule():
    execute_test.setUpModule()


class ErrorAnswers(handlers_test.RouteCase):
    """The executions' fixture (a project, a collection, a function and two sessions, one of a user without
    rights), every call of it going through the validating proxy."""

    post = execute_test.Execute.post
    register = execute_test.Execute.register
    execute = execute_test.Execute.execute

    def setUp(self):
        self.viewer, self.viewer_token_id = new_id(), new_id()
        sql(f"""
            INSERT INTO users VALUES ('{self.viewer}', 'v{self.viewer[:8]}', 'V', NULL, now(), '{ADMIN}', now(),
                                      '{ADMIN}', '-', now(), false, true, false);
            INSERT INTO sessions VALUES ('{self.viewer_token_id}', '{new_id()}', '{self.viewer}', now(),
                                         now() + interval '1 hour', now(), 'a');""")
        super().setUp()
        self.base = f"/projects/~{self.project}/collections"
        folder = os.path.join(self.folder, "api")
        subprocess.run([DOCUMENTS, folder, "simple"], check=True, timeout=120)
        self.proxy = ValidatingProxy([os.path.join(folder, f"{name}.json") for name in ("public", "agent")],
                                     self.server.port, os.path.join(self.folder, "exchanges.jsonl"), errors=False)
        self.addCleanup(self.proxy.stop)

    def request(self, method, path, body=None, headers=None, token=True):
        port, self.server.port = self.server.port, self.proxy.port
        try:
            return super().request(method, path, body, headers, token)
        finally:
            self.server.port = port

    def test_a_json_sample_is_described_as_newline_delimited_json(self):
        with open(os.path.join(self.folder, "api", "public.json")) as f:
            document = json.load(f)
        [operation] = [op for item in document["paths"].values() for op in item.values()
                       if isinstance(op, dict) and op.get("operationId") == "sample_78"]
        self.assertEqual(list(operation["responses"]["200"]["content"]),
                         ["application/vnd.apache.parquet", "text/csv", "application/x-ndjson"])

    def test_every_error_answer_is_described(self):
        self.register("a", tables=["t1"])
        self.execute("a", {"external_uid": "job-1", "function_only": True})
        latest = execute_test.rows(
            "SELECT id, project_id, collection_id, function_id, function_version_id, transaction_id, execution_id, "
            "triggered_on, triggered_by_id FROM logical_function_runs ORDER BY triggered_on DESC LIMIT 1")[0]
        run, project, collection, function, version, transaction, execution, on, by = latest
        sql(f"""INSERT INTO physical_function_runs (id, project_id, collection_id, function_id, function_version_id,
                                                    execution_id, transaction_id, triggered_on, triggered_by_id,
                                                    trigger, status)
                  VALUES ('{new_id()}', '{project}', '{collection}', '{function}', '{version}', '{execution}',
                          '{transaction}', '{on}', '{by}', 'M', 'DP');
                INSERT INTO logical_function_run_pointers
                  SELECT '{new_id()}', '{project}', '{run}', 'B', id, now(), '{by}', 'ID'
                  FROM physical_function_runs WHERE execution_id = '{execution}' ORDER BY id DESC LIMIT 1;""")
        viewer = handlers_test.access_token(self.secret, self.viewer_token_id)
        functions = f"{self.base}/sales/functions"
        big_form = b"grant_type=refresh_token&refresh_token=" + b"x" * (3 * 1024 * 1024)
        big_json = json.dumps({"name": "big", "description": "x" * (3 * 1024 * 1024)}).encode()
        json_type = {"Content-Type": "application/json"}
        cases = [
            # (what, method, path, body, headers, token, status, the documents call the request wrong)
            ("a body of the wrong type", "POST", "/projects", b'{"name": 1}', json_type, True, 400, True),
            ("a name the server refuses", "POST", "/projects", b'{"name": "no spaces", "description": "d"}',
             json_type, True, 400, False),
            ("a query value of the wrong type", "GET", "/projects?len=abc", None, None, True, 400, True),
            ("a path value that is no id", "GET", "/executions/notanid", None, None, True, 400, False),
            ("no token", "GET", "/projects", None, None, False, 401, True),
            ("a token that is no token", "GET", "/projects", None, {"Authorization": "Bearer nonsense"}, False,
             401, False),
            ("a caller without the right", "POST", "/projects", b'{"name": "viewers", "description": "d"}',
             {**json_type, "Authorization": f"Bearer {viewer}"}, False, 403, False),
            ("no such project", "GET", "/projects/nothing_here", None, None, True, 404, False),
            ("no such route", "GET", "/nothing-here", None, None, True, 404, True),
            ("a method the path does not take", "PUT", "/projects", None, None, True, 405, True),
            ("an external uid in use", "POST", f"{functions}/a/execute", b'{"external_uid": "job-1"}', json_type,
             True, 409, False),
            ("a form beyond the body limit", "POST", "/auth/refresh", big_form,
             {"Content-Type": "application/x-www-form-urlencoded"}, True, 413, False),
            ("a JSON body beyond the body limit", "POST", "/projects", big_json, json_type, True, 400, False),
            ("a refresh that is no form", "POST", "/auth/refresh", b"{}", json_type, True, 415, True),
            ("a function still running", "POST", f"{functions}/a/execute", b'{"skip_if_running": true}', json_type,
             True, 425, False),
        ]
        before = len(self.proxy.exchanges())
        for what, method, path, body, headers, token, status, wrong in cases:
            with self.subTest(what):
                got, text = self.request(method, path, body, headers, token)
                self.assertEqual(got, status, text[:300])
                exchange = self.proxy.exchanges()[-1]
                self.assertEqual(exchange["path"], f"/api/v1{path}")
                self.assertEqual(exchange["answer"], [], f"{exchange['operation']}: the answer is not described")
                self.assertEqual(bool(exchange["request"]), wrong, exchange["request"])
        # The fixture's own calls matched too.
        self.assertEqual([e for e in self.proxy.exchanges()[:before] if e["request"] or e["answer"]], [])
