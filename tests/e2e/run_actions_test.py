"""Replay of a logical function run and cancel and recover of a transaction or an execution, over HTTP
against the real qx-server: a function registered over HTTP, its execution's rows written in the catalog,
and the answers of the run action routes with their refusals."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request

import handlers_test
import server_test
from bridge_test import internal_token
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog


def setUpModule():
    server_test.CATALOG = Catalog()
    # These tests look at the rows the services write; the scheduler must not move the runs on meanwhile.
    # Without the right to create workers every request tick fails and leaves them as they are.
    sql(f"REVOKE INSERT ON workers FROM {server_test.CATALOG.app_role}")


def rows(statement):
    """The statement's rows; the first line of the helper's output is its own setting."""
    return [line.split("|") for line in sql(statement).splitlines()[1:] if line]


class RunActions(handlers_test.RouteCase):
    def setUp(self):
        super().setUp()
        base = f"/projects/~{self.project}/collections/sales"
        bundle = self.data("POST", f"{base}/function-bundle-upload", 201, body=b"bundle bytes",
                           headers={"Content-Type": "application/octet-stream"})["id"]
        body = {"name": "producer", "description": "d", "bundle_id": bundle, "snippet": "def f(): pass",
                "decorator": "T", "reuse_frozen_tables": False, "tables": ["out"]}
        registered = self.data("POST", f"{base}/functions", 201, body=json.dumps(body).encode(),
                               headers={"Content-Type": "application/json"})
        # Answers write the dated version id without its zero padding; the catalog stores it padded.
        self.version_text, self.function_id = registered["id"], registered["function_id"]
        self.version = rows(f"SELECT id FROM functions WHERE function_id = '{self.function_id}'")[0][0]

    def execution(self, run_statuses):
        """An execution of the registered function with one transaction and a run per status, each bound to a
        finished attempt; the ids of the execution, the transaction and the runs with their attempts."""
        execution, transaction = new_id(), new_id()
        statements = [f"""
            INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, triggered_on,
                                    triggered_by_id)
              VALUES ('{execution}', '{self.project}', '{self.collection}', '{self.version}', '{self.function_id}',
                      now() - interval '1 hour', '{ADMIN}');
            INSERT INTO transactions VALUES ('{transaction}', '{self.project}', '{self.collection}', '{execution}',
                                             'F', 'k', now() - interval '1 hour', '{ADMIN}', '{self.group}');"""]
        runs = []
        for status in run_statuses:
            run, attempt = new_id(), new_id()
            # One run per function of an execution: the first is the registered function's.
            function = self.function_id if not runs else new_id()
            statements.append(f"""
                INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id,
                                                   function_id, function_version_id, trigger, triggered_on,
                                                   triggered_by_id, status, group_id)
                  VALUES ('{run}', '{self.project}', '{self.collection}', '{execution}', '{transaction}',
                          '{function}', '{self.version}', 'M', now() - interval '1 hour', '{ADMIN}', '{status}',
                          '{self.group}');
                INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                                    transaction_id, triggered_on, triggered_by_id, trigger,
                                                    function_id, status)
                  VALUES ('{attempt}', '{self.project}', '{self.collection}', '{self.version}', '{execution}',
                          '{transaction}', now() - interval '1 hour', '{ADMIN}', 'M', '{function}', 'D');
                INSERT INTO logical_function_run_pointers VALUES ('{new_id()}', '{self.project}', '{run}', 'B',
                                                                  '{attempt}', now() - interval '1 hour', '{ADMIN}',
                                                                  'ID');""")
            runs.append((run, attempt))
        sql("\n".join(statements))
        return execution, transaction, runs

    def status_of(self, run):
        return rows(f"SELECT status FROM logical_function_runs WHERE id = '{run}'")[0][0]

    def refused(self, method, path, status, code=None, token=True):
        got, text = self.request(method, path, token=token)
        self.assertEqual(got, status, f"{method} {path}: {text}")
        if code is not None:
            self.assertEqual(json.loads(text)["code"], code, text)
        return text

    def internal(self, method, route, bindings, path, body=None, token=None):
        """A worker's call on the internal API with a token for the route and its bindings."""
        token = token or internal_token(self.secret, method, "/api/v1" + route, bindings)
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.server.internal_port}/api/v1{path}", data=data,
                                     method=method, headers={"Authorization": f"Bearer {token}",
                                                             "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_worker_callbacks_and_the_execution_status_on_the_internal_api(self):
        execution, _, [(run, attempt)] = self.execution(["R"])
        worker = new_id()
        sql(f"""UPDATE physical_function_runs SET status = 'R' WHERE id = '{attempt}';
                INSERT INTO workers (id, project_id, collection_id, function_version_id, physical_function_run_id,
                                     message_status, status, worker_type, worker_enabled)
                  VALUES ('{worker}', '{self.project}', '{self.collection}', '{self.version}', '{attempt}', 'N', 'R',
                          'F', true);""")
        route = "/internal/function-runs/{function_run_id}/workers/{worker_id}"
        bindings = {"function_run_id": attempt, "worker_id": worker}
        path = f"/internal/function-runs/{attempt}/workers/{worker}"
        start = int(time.time() * 1000) - 5000

        # A report that is not a status the worker may send changes nothing.
        got, text = self.internal("POST", route, bindings, path, {"status": "Stopped", "start": start})
        self.assertEqual(got, 400, text)
        self.assertEqual(json.loads(text)["code"], "qx_objects::types::basic::typed_enum::306", text)
        self.assertEqual(self.status_of(run), "R")

        got, text = self.internal("POST", route, bindings, path, {"status": "Done", "start": start,
                                                                   "end": start + 1000})
        self.assertEqual(got, 200, text)
        self.assertEqual(list(json.loads(text)), ["version", "context", "data"])
        self.assertIsNone(json.loads(text)["data"])
        # The transaction's only run is done: it commits.
        self.assertEqual(self.status_of(run), "C")
        self.assertEqual(rows(f"SELECT status FROM physical_function_runs WHERE id = '{attempt}'"), [["D"]])
        self.assertEqual(rows(f"SELECT status FROM workers WHERE id = '{worker}'"), [["D"]])

        # The token of one attempt does not report on another.
        other = f"/internal/function-runs/{new_id()}/workers/{worker}"
        self.assertEqual(self.internal("POST", route, bindings, other, {"status": "Done"})[0], 401)

        # The attempt that counts for the function version in the execution.
        status_route = "/internal/function-versions/{function_version_id}/execution-status"
        status_bindings = {"function_version_id": self.version_text}
        status_path = f"/internal/function-versions/{self.version_text}/execution-status"
        got, text = self.internal("GET", status_route, status_bindings, status_path, {"execution": execution})
        self.assertEqual(got, 200, text)
        data = json.loads(text)["data"]
        self.assertEqual(data["id"], attempt)
        got, text = self.internal("GET", status_route, status_bindings, status_path, {"execution": new_id()})
        self.assertEqual(got, 404, text)

    def test_replay_mints_an_attempt_and_refuses_while_it_is_in_flight(self):
        _, _, [(run, attempt)] = self.execution(["D"])
        got, text = self.request("POST", f"/logical-function-runs/{run}/replay")
        self.assertEqual(got, 201, text)
        answer = json.loads(text)
        self.assertEqual(list(answer), ["version", "context", "data"])
        data = answer["data"]
        self.assertEqual(list(data), ["logical_function_run_id", "previous_function_run_id", "new_function_run_id",
                                      "function_version_id"])
        self.assertEqual((data["logical_function_run_id"], data["previous_function_run_id"]), (run, attempt))
        self.assertEqual(data["function_version_id"], self.version_text)
        minted = rows(f"SELECT status, function_version_id FROM physical_function_runs WHERE id = "
                      f"(SELECT id FROM physical_function_runs WHERE execution_id = (SELECT execution_id FROM "
                      f"logical_function_runs WHERE id = '{run}') AND status = 'RR')")
        self.assertEqual(minted, [["RR", self.version]])
        self.assertEqual(self.status_of(run), "D")
        # One table data version per output table of the version (the state table and "out").
        self.assertEqual(rows(f"SELECT count(*) FROM physical_table_data_versions v JOIN physical_function_runs r "
                              f"ON r.id = v.physical_function_run_id WHERE r.status = 'RR' AND r.execution_id = "
                              f"(SELECT execution_id FROM logical_function_runs WHERE id = '{run}')"), [["2"]])

        text = self.refused("POST", f"/logical-function-runs/{run}/replay", 400, "ReplayError::0003")
        self.assertIn("has an in-flight attempt", json.loads(text)["error_description"])

    def test_replay_refusals(self):
        _, _, [(running, _)] = self.execution(["R"])
        self.refused("POST", f"/logical-function-runs/{running}/replay", 400, "ReplayError::0001")
        self.refused("POST", f"/logical-function-runs/{new_id()}/replay", 404, "SqlError::1001")
        self.refused("POST", f"/logical-function-runs/{running}/replay", 401, token=False)
        got, text = self.request("POST", "/logical-function-runs/tx20260101-1/replay")
        self.assertEqual(got, 400, text)
        self.assertTrue(text.startswith("Invalid URL: "), text)

    def test_transaction_cancel_and_recover(self):
        _, transaction, [(scheduled, _), (failed, _)] = self.execution(["S", "F"])
        self.assertIsNone(self.data("POST", f"/transactions/{transaction}/recover", 200))
        self.assertEqual((self.status_of(scheduled), self.status_of(failed)), ("S", "RS"))
        self.assertIsNone(self.data("POST", f"/transactions/{transaction}/cancel", 200))
        self.assertEqual((self.status_of(scheduled), self.status_of(failed)), ("X", "X"))
        # Canceled runs cannot be recovered: the whole request is refused.
        self.refused("POST", f"/transactions/{transaction}/recover", 400)
        self.refused("POST", f"/transactions/{new_id()}/cancel", 404, "SqlError::1001")
        self.refused("POST", f"/transactions/{transaction}/cancel", 401, token=False)
        got, text = self.request("POST", "/transactions/not-an-id/cancel")
        self.assertEqual(got, 400, text)
        self.assertTrue(text.startswith("Invalid URL: "), text)

    def test_execution_cancel_and_recover(self):
        execution, _, [(first, _), (second, _)] = self.execution(["H", "R"])
        self.assertIsNone(self.data("POST", f"/executions/{execution}/recover", 200))
        self.assertEqual((self.status_of(first), self.status_of(second)), ("RS", "R"))
        self.assertIsNone(self.data("POST", f"/executions/{execution}/cancel", 200))
        self.assertEqual((self.status_of(first), self.status_of(second)), ("X", "X"))
        self.refused("POST", f"/executions/{execution}/cancel", 401, token=False)
        self.refused("POST", f"/executions/{new_id()}/recover", 404, "SqlError::1001")

    def test_a_cancel_and_a_worker_report_on_two_servers_happen_one_after_the_other(self):
        """Two servers on one catalog: a cancel held by the test after its reads and writes of the transaction's
        runs (at its cascade to a run of a later execution), and meanwhile the Done report of one of those runs
        on the other server. The report waits for the cancel and then finds its run cancelled."""
        _, transaction, [(run, attempt), (done, _)] = self.execution(["R", "D"])
        later_execution, later_transaction, [(downstream, _)] = self.execution(["S"])
        worker, version = new_id(), new_id()
        sql(f"""UPDATE physical_function_runs SET status = 'R' WHERE id = '{attempt}';
                INSERT INTO workers (id, project_id, collection_id, function_version_id, physical_function_run_id,
                                     message_status, status, worker_type, worker_enabled)
                  VALUES ('{worker}', '{self.project}', '{self.collection}', '{self.version}', '{attempt}', 'N', 'R',
                          'F', true);
                INSERT INTO logical_table_data_versions
                  SELECT '{version}', project_id, collection_id, execution_id, transaction_id, '{new_id()}', id, 0,
                         false, now(), '{ADMIN}', group_id FROM logical_function_runs WHERE id = '{run}';
                INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id, transaction_id,
                                                         logical_function_run_id,
                                                         requirement_logical_table_data_version_id,
                                                         requirement_input_idx, requirement_dependency_pos,
                                                         requirement_version_pos)
                  VALUES ('{new_id()}', '{self.project}', '{self.collection}', '{later_execution}',
                          '{later_transaction}', '{downstream}', '{version}', 0, 0, 0);""")
        other_folder = tempfile.mkdtemp(prefix="qx-e2e-")
        self.addCleanup(shutil.rmtree, other_folder, True)
        other = server_test.Server(other_folder, self.config(jwt={"secret": self.secret}))
        self.addCleanup(other.kill)
        other.wait_ready()

        catalog = server_test.CATALOG
        gate = subprocess.Popen(["psql", "-X", "-q", "-A", "-t", "-h", catalog.pg["host"], "-p", catalog.pg["port"],
                                 "-U", catalog.schema, "-d", catalog.pg["database"]],
                                env=dict(os.environ, PGPASSWORD=catalog.owner_password), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(gate.stdout.close)
        self.addCleanup(gate.kill)
        gate.stdin.write(f"SET search_path TO {catalog.schema}; SELECT set_config('app.bypass_rls', 'on', false);\n"
                         f"BEGIN;\nSELECT 'pid:' || pg_backend_pid() FROM logical_function_runs WHERE id = "
                         f"'{downstream}' FOR UPDATE;\n")
        gate.stdin.flush()
        gate_pid = None
        while gate_pid is None:
            line = gate.stdout.readline()
            self.assertTrue(line, "the gate's session ended")
            if line.startswith("pid:"):
                gate_pid = int(line[4:])

        def waiting_on(holders, but=0):
            found = rows(f"SELECT pid FROM pg_locks WHERE NOT granted AND pid <> {but} AND "
                         f"pg_blocking_pids(pid) && ARRAY[{', '.join(map(str, holders))}]::int[] LIMIT 1")
            return int(found[0][0]) if found else None

        def until(condition, what):
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                value = condition()
                if value:
                    return value
                time.sleep(0.02)
            self.fail(what)

        answers = {}
        cancel = threading.Thread(target=lambda: answers.update(
            cancel=self.request("POST", f"/transactions/{transaction}/cancel")))
        cancel.start()
        cancel_pid = until(lambda: waiting_on([gate_pid]), "the cancel never met the test's lock")

        route = "/internal/function-runs/{function_run_id}/workers/{worker_id}"
        token = internal_token(self.secret, "POST", "/api/v1" + route,
                               {"function_run_id": attempt, "worker_id": worker})
        start = int(time.time() * 1000) - 5000
        body = json.dumps({"status": "Done", "start": start, "end": start + 1000}).encode()

        def report():
            req = urllib.request.Request(
                f"http://127.0.0.1:{other.internal_port}/api/v1/internal/function-runs/{attempt}/workers/{worker}",
                data=body, method="POST",
                headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=120) as r:
                    answers["report"] = (r.status, r.read().decode())
            except urllib.error.HTTPError as e:
                answers["report"] = (e.code, e.read().decode())

        reporting = threading.Thread(target=report)
        reporting.start()
        until(lambda: "report" in answers or waiting_on([gate_pid, cancel_pid], but=cancel_pid),
              "the report neither ended nor waited")
        gate.stdin.write("COMMIT;\n")
        gate.stdin.close()
        gate.wait(timeout=60)
        cancel.join(timeout=120)
        reporting.join(timeout=120)

        self.assertEqual(answers["cancel"][0], 200, answers["cancel"][1])
        status, text = answers["report"]
        self.assertEqual(status, 200, text)
        self.assertEqual([w["code"] for w in json.loads(text)["context"]["warnings"]],
                         ["UpdateStatusRunError::0000", "UpdateStatusRunError::0004"])
        self.assertEqual([self.status_of(r) for r in (run, done, downstream)], ["X", "X", "X"])
        self.assertEqual(rows(f"SELECT status FROM physical_function_runs WHERE id = '{attempt}'"), [["D"]])
