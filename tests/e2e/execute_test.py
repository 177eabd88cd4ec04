"""Executing a function over HTTP against the real qx-server: the plan of a small graph of registered
functions, the rows the execution writes in one transaction, and the refusals that write nothing."""
import concurrent.futures
import hashlib
import hmac
import json
import re
import urllib.error
import urllib.request

import handlers_test
import server_test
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


def stored(logic_id):
    """The catalog's form of a dated id: the counter zero-padded to ten digits."""
    head, counter = logic_id.rsplit("-", 1)
    return f"{head}-{int(counter):010d}"


def count(statement):
    return int(rows(statement)[0][0])


def unordered(plan):
    """The plan with the lists that come from sets sorted: their order is not part of the answer."""
    out = dict(plan)
    for key in ("triggered_functions", "created_tables", "system_tables", "user_tables"):
        out[key] = sorted(out[key])
    out["transactions"] = {k: sorted(v) for k, v in out["transactions"].items()}
    return out


class Execute(handlers_test.RouteCase):
    def setUp(self):
        # A second user with a session known before the server starts; its rights come per test.
        self.viewer, self.viewer_token_id = new_id(), new_id()
        sql(f"""
            INSERT INTO users VALUES ('{self.viewer}', 'v{self.viewer[:8]}', 'V', NULL, now(), '{ADMIN}', now(),
                                      '{ADMIN}', '-', now(), false, true, false);
            INSERT INTO sessions VALUES ('{self.viewer_token_id}', '{new_id()}', '{self.viewer}', now(),
                                         now() + interval '1 hour', now(), 'a');""")
        super().setUp()
        self.base = f"/projects/~{self.project}/collections"

    def post(self, path, body, token=True):
        return self.request("POST", path, json.dumps(body).encode(), {"Content-Type": "application/json"}, token)

    def register(self, name, collection="sales", **fields):
        bundle = self.data("POST", f"{self.base}/{collection}/function-bundle-upload", 201, body=b"bundle",
                           headers={"Content-Type": "application/octet-stream"})["id"]
        body = {"name": name, "description": "d", "bundle_id": bundle, "snippet": "def f(): pass",
                "decorator": "T", "reuse_frozen_tables": False, **fields}
        got, text = self.post(f"{self.base}/{collection}/functions", body)
        self.assertEqual(got, 201, text)
        return json.loads(text)["data"]

    def execute(self, function, body=None, status=201, collection="sales"):
        got, text = self.post(f"{self.base}/{collection}/functions/{function}/execute", body or {})
        self.assertEqual(got, status, text)
        return json.loads(text)

    def refused(self, answer, status, description, code=None):
        got, text = answer
        self.assertEqual(got, status, text)
        body = json.loads(text)
        self.assertEqual(body["error_description"], description, text)
        if code is not None:
            self.assertEqual(body["code"], code, text)

    def written(self):
        return [count(f"SELECT count(*) FROM {t}") for t in
                ("executions", "transactions", "logical_function_runs", "logical_function_run_pointers",
                 "logical_table_data_versions", "logical_table_data_version_pointers", "logical_function_run_inputs")]

    def test_an_edge_reached_by_two_paths_is_planned_once(self):
        # a writes t1; b and c read it; d reads what both write; e reads what d writes: e's edges lie
        # on two paths from a.
        a = self.register("a", tables=["t1"])
        b = self.register("b", tables=["t2"], dependencies=["t1"])
        c = self.register("c", tables=["t3"], dependencies=["t1"])
        d = self.register("d", tables=["t4"], dependencies=["t2", "t3"])
        e = self.register("e", tables=["t5"], dependencies=["t4"])
        plan = self.execute("a")["data"]
        self.assertEqual(sorted(plan["triggered_functions"]), sorted(f["id"] for f in (a, b, c, d, e)))
        edges = [(r[0], r[1], json.dumps(r[2], sort_keys=True)) for r in plan["relations"]]
        self.assertEqual(len(edges), len(set(edges)), plan["relations"])
        # Each function's output and state table, the five triggers, and the five reads with each
        # function's read of its own state.
        kinds = [next(iter(r[2])) for r in plan["relations"]]
        self.assertEqual(sorted(kinds), sorted(["Output"] * 10 + ["Trigger"] * 5 + ["Dependency"] * 10), kinds)
        dot = plan["dot"].splitlines()
        self.assertEqual(len(dot), 2 + 15 + 25, plan["dot"])
        self.assertEqual(len(dot), len(set(dot)), plan["dot"])
        self.assertEqual(len(plan["transactions"]), 1)

    def test_a_chain_and_a_fan_out_are_planned_and_written(self):
        # a writes t1; b reads t1 and writes t2; c reads t1 at HEAD~1..HEAD and writes t3.
        a = self.register("a", tables=["t1"])
        b = self.register("b", tables=["t2"], dependencies=["t1"])
        c = self.register("c", tables=["t3"], dependencies=["t1@HEAD~1..HEAD"])
        answer = self.execute("a", {"name": "first"})
        self.assertEqual(list(answer), ["version", "context", "data"])
        plan = answer["data"]
        self.assertEqual(list(plan), ["id", "name", "triggered_on", "trigger_type", "dot", "all_functions",
                                      "triggered_functions", "manual_trigger", "transactions", "all_tables",
                                      "created_tables", "system_tables", "user_tables", "relations",
                                      "relations_info"])
        self.assertRegex(plan["id"], r"^ep\d{8}-\d+$")
        self.assertEqual((plan["name"], plan["trigger_type"], plan["manual_trigger"]), ("first", "M", a["id"]))
        self.assertEqual(sorted(plan["triggered_functions"]), sorted([a["id"], b["id"], c["id"]]))
        self.assertEqual(set(plan["all_functions"]), {a["id"], b["id"], c["id"]})
        self.assertEqual(plan["all_functions"][a["id"]],
                         {"collection_id": self.collection, "collection": "sales", "function_version_id": a["id"],
                          "name": "a", "enabled": True})
        # Grouped by collection (the server's setting here): the three functions share one transaction.
        self.assertEqual(len(plan["transactions"]), 1)
        self.assertEqual(sorted(sum(plan["transactions"].values(), [])), sorted([a["id"], b["id"], c["id"]]))
        names = {t["name"] for t in plan["all_tables"].values()}
        self.assertTrue({"t1", "t2", "t3"} <= names, names)
        self.assertEqual(set(plan["created_tables"]), set(plan["all_tables"]))
        self.assertEqual(set(plan["system_tables"]) | set(plan["user_tables"]), set(plan["all_tables"]))
        self.assertEqual(len(plan["system_tables"]), 3)  # the state tables
        kinds = [next(iter(r[2])) for r in plan["relations"]]
        self.assertEqual(sorted(kinds), sorted(["Output"] * 6 + ["Trigger"] * 2 + ["Dependency"] * 5), kinds)
        ranged = [r for r in plan["relations"] if "Dependency" in r[2] and r[0] == c["id"]
                  and r[2]["Dependency"]["dependency"]["dep_pos"] == 0]
        self.assertEqual(len(ranged), 1)
        versions = ranged[0][2]["Dependency"]["versions"]
        # Nothing is bound to physical data yet: every slot is empty, and the inputs number what resolved.
        self.assertEqual(versions["original"], "HEAD~1..HEAD")
        self.assertEqual(versions["inner"], [None, None])
        self.assertEqual(len(versions["input_idxs"]), 2)
        self.assertEqual(plan["relations_info"], {})
        # Relations come sorted by function version, and the DOT text lists every node and edge.
        self.assertEqual([r[0] for r in plan["relations"]], sorted(r[0] for r in plan["relations"]))
        dot = plan["dot"].splitlines()
        self.assertEqual(dot[0], "digraph {")
        self.assertEqual(dot[-1], "}")
        self.assertEqual(len(dot), 2 + 3 + 6 + 13)
        self.assertIn('    ', dot[1])
        self.assertTrue(any('[ label = "sales/a" shape=circle]' in line for line in dot), dot)
        self.assertTrue(any('[ label = "sales/t1" shape=box]' in line for line in dot), dot)
        self.assertTrue(any(line.endswith('[ label="HEAD~1..HEAD"]') for line in dot), dot)
        self.assertTrue(any(line.endswith("[ ]") for line in dot), dot)
        # The edges in the order the execution's graph adds them: the triggers, the outputs, the dependencies.
        shapes, edges = {}, []
        for line in dot[1:-1]:
            node = re.fullmatch(r"    (\d+) \[ label = \".*\" shape=(\w+)\]", line)
            if node:
                shapes[node.group(1)] = node.group(2)
                continue
            source, target, attributes = re.fullmatch(r"    (\d+) -> (\d+) \[ (.*)\]", line).groups()
            edges.append("dependency" if attributes.startswith("label=") else
                         "output" if shapes[source] == "circle" else "trigger")
        self.assertEqual(edges, ["trigger"] * 2 + ["output"] * 6 + ["dependency"] * 5, plan["dot"])

        execution = stored(plan["id"])
        self.assertEqual(rows(f"SELECT name, trigger_type, external_uid IS NULL, recursion_options::text "
                              f"FROM executions WHERE id = '{execution}'"),
                         [["first", "M", "t",
                           '{"V1": {"max_upstream_depth": 0, "max_downstream_depth": null, '
                           '"override_disabled_trigger": false}}']])
        self.assertEqual(rows(f"SELECT transaction_by, count(*) FROM transactions WHERE execution_id = '{execution}' "
                              f"GROUP BY 1"), [["C", "1"]])
        runs = rows(f"SELECT f.name, r.trigger, r.status FROM logical_function_runs r JOIN functions f "
                    f"ON f.id = r.function_version_id WHERE r.execution_id = '{execution}' ORDER BY f.name")
        self.assertEqual(runs, [["a", "M", "S"], ["b", "D", "S"], ["c", "D", "S"]])
        self.assertEqual(rows(f"""SELECT p.status, p.reason, p.physical_function_run_id IS NULL, p.set_on = r.triggered_on,
                                         count(*)
                                  FROM logical_function_run_pointers p JOIN logical_function_runs r
                                    ON r.id = p.logical_function_run_id
                                  WHERE r.execution_id = '{execution}' GROUP BY 1, 2, 3, 4"""),
                         [["P", "IM", "t", "t", "3"]])
        # One version per output (each function writes its table and its state table), each with a pending pointer
        # and in its producer's transaction.
        self.assertEqual(count(f"SELECT count(*) FROM logical_table_data_versions WHERE execution_id = '{execution}'"), 6)
        self.assertEqual(rows(f"""SELECT p.status, p.reason, p.physical_table_data_version_id IS NULL,
                                         p.set_on = v.triggered_on AND p.set_by_id = v.triggered_by_id, count(*)
                                  FROM logical_table_data_version_pointers p
                                  JOIN logical_table_data_versions v ON v.id = p.logical_table_data_version_id
                                  JOIN logical_function_runs r ON r.id = v.producer_logical_function_run_id
                                  WHERE v.execution_id = '{execution}' AND r.transaction_id = v.transaction_id
                                  GROUP BY 1, 2, 3, 4"""), [["P", "IM", "t", "t", "6"]])
        # c's range over t1 holds the version a is about to write and, before it, nothing.
        inputs = rows(f"""SELECT i.requirement_dependency_pos, i.requirement_version_pos, i.requirement_input_idx,
                                 i.requirement_logical_table_data_version_id IS NULL
                          FROM logical_function_run_inputs i JOIN logical_function_runs r
                            ON r.id = i.logical_function_run_id
                          WHERE r.execution_id = '{execution}' AND r.function_id = '{c['function_id']}'
                            AND i.requirement_dependency_pos = 0 ORDER BY i.requirement_version_pos""")
        self.assertEqual([row[:2] + [row[3]] for row in inputs], [["0", "0", "t"], ["0", "1", "f"]])
        self.assertEqual(inputs[0][2], "-1")

        # function_only: the function alone, in one transaction, with its two outputs.
        alone = self.execute("a", {"function_only": True})["data"]
        self.assertEqual(alone["triggered_functions"], [a["id"]])
        self.assertEqual(len(alone["transactions"]), 1)
        self.assertEqual(rows(f"SELECT recursion_options->'V1'->>'max_downstream_depth' FROM executions "
                              f"WHERE id = '{stored(alone['id'])}'"), [["0"]])
        # Executed by id, the same function version runs.
        by_id = self.execute(f"~{b['function_id']}", {"function_only": True})["data"]
        self.assertEqual(by_id["manual_trigger"], b["id"])

    def test_a_failed_producer_puts_its_readers_on_hold(self):
        self.register("p", tables=["pt"])
        reader = self.register("r", tables=["rt"], dependencies=["pt"], triggers=[])
        first = stored(self.execute("p", {"function_only": True})["data"]["id"])
        sql(f"UPDATE logical_function_runs SET status = 'F' WHERE execution_id = '{first}'")
        second = stored(self.execute("r")["data"]["id"])
        self.assertEqual(rows(f"SELECT status FROM logical_function_runs WHERE execution_id = '{second}' "
                              f"AND function_id = '{reader['function_id']}'"), [["H"]])
        # A run that reads a version its own execution writes beside the failed one is held all the same;
        # the run that writes it is not.
        writer = self.register("q", tables=["qt"])
        both = self.register("s", tables=["st"], dependencies=["qt", "pt"])
        third = stored(self.execute("q")["data"]["id"])
        self.assertEqual(rows(f"SELECT function_id, status FROM logical_function_runs WHERE execution_id = '{third}' "
                              f"ORDER BY function_id = '{both['function_id']}'"),
                         [[writer["function_id"], "S"], [both["function_id"], "H"]])
        # A version voided since it was written holds its readers back too, its producer still scheduled.
        self.register("v", tables=["vt"])
        voided_reader = self.register("w", tables=["wt"], dependencies=["vt"], triggers=[])
        fourth = stored(self.execute("v", {"function_only": True})["data"]["id"])
        for version, project in rows(f"SELECT id, project_id FROM logical_table_data_versions "
                                     f"WHERE execution_id = '{fourth}'"):
            sql(f"INSERT INTO logical_table_data_version_pointers (id, project_id, logical_table_data_version_id, "
                f"status, set_on, set_by_id, reason) VALUES ('{new_id()}', '{project}', '{version}', 'V', now(), "
                f"'{ADMIN}', 'OR')")
        fifth = stored(self.execute("w")["data"]["id"])
        self.assertEqual(rows(f"SELECT status FROM logical_function_runs WHERE execution_id = '{fifth}' "
                              f"AND function_id = '{voided_reader['function_id']}'"), [["H"]])

    def test_refusals_write_nothing(self):
        self.register("a", tables=["t1"])
        disabled = self.register("off", tables=["t9"], enabled=False)
        before = self.written()
        missing = self.post(f"{self.base}/sales/functions/nothing/execute", {})
        self.assertEqual(missing[0], 404, missing[1])
        self.refused(self.post(f"{self.base}/sales/functions/off/execute", {}), 400,
                     "Function 'off' must be enabled to be executed",
                     "qx_services::execution::layers::execution::72")
        self.assertEqual(self.post(f"{self.base}/sales/functions/a/execute", {}, token=False)[0], 401)
        bad_body = self.request("POST", f"{self.base}/sales/functions/a/execute", b"{\"name\": 5}",
                                {"Content-Type": "application/json"})
        self.assertEqual(bad_body[0], 400, bad_body[1])
        self.assertEqual(self.written(), before)
        # A disabled function runs when asked to, with one notification saying so.
        overridden = self.execute("off", {"override_disabled_trigger": True})
        self.assertEqual([n["message"] for n in overridden["context"]["notifications"]],
                         ["Trigger function 'off' is disabled but override_disabled_trigger is set to true"])
        self.assertEqual(overridden["data"]["manual_trigger"], disabled["id"])

    def test_a_caller_without_rights_is_forbidden_before_any_check(self):
        self.register("a", tables=["t1"])
        viewer, role, token_id = self.viewer, new_id(), self.viewer_token_id
        sql(f"""
            INSERT INTO roles VALUES ('{role}', 'r{role[:6]}', 'R', now(), '{ADMIN}', now(), '{ADMIN}',
                                      'project_view', '{self.project}', true);
            INSERT INTO users_roles VALUES ('{new_id()}', '{viewer}', '{role}', now(), '{ADMIN}', false);
            INSERT INTO permissions VALUES ('{new_id()}', '{role}', 'view_project', 'project', '{self.project}',
                                            '{ADMIN}', now(), true);""")
        mine = self.token
        self.token = handlers_test.access_token(self.secret, token_id)
        try:
            before = self.written()
            got, text = self.post(f"{self.base}/sales/functions/a/execute", {"external_uid": "x", "skip_if_running": True})
            self.assertEqual(got, 403, text)
            self.assertEqual(self.written(), before)
        finally:
            self.token = mine

    def test_skip_if_running_and_external_uid(self):
        self.register("a", tables=["t1"])
        first = self.execute("a", {"external_uid": "job-1", "function_only": True})["data"]["id"]
        self.refused(self.post(f"{self.base}/sales/functions/a/execute", {"external_uid": "job-1"}), 409,
                     f"external_uid already in use by execution '{stored(first)}'",
                     "qx_services::execution::layers::execution_version::165")
        # The uid is free again once the run of the function was cancelled or yanked.
        for status, reused in (("R", False), ("F", False), ("C", False), ("X", True), ("Y", True)):
            with self.subTest(status=status):
                uid = f"job-{status}"
                holder = self.execute("a", {"external_uid": uid, "function_only": True})["data"]["id"]
                sql(f"UPDATE logical_function_runs SET status = '{status}' WHERE execution_id = '{stored(holder)}'")
                answer = self.post(f"{self.base}/sales/functions/a/execute", {"external_uid": uid, "function_only": True})
                if not reused:
                    self.refused(answer, 409, f"external_uid already in use by execution '{stored(holder)}'",
                                 "qx_services::execution::layers::execution_version::165")
                    continue
                self.assertEqual(answer[0], 201, answer[1])
                # The newest execution that holds the uid is the one that counts.
                newest = json.loads(answer[1])["data"]["id"]
                self.refused(self.post(f"{self.base}/sales/functions/a/execute", {"external_uid": uid}), 409,
                             f"external_uid already in use by execution '{stored(newest)}'")
                self.assertEqual(count(f"SELECT count(*) FROM executions WHERE external_uid = '{uid}'"), 2)
        self.execute("a", {"external_uid": "job-2", "function_only": True})
        # The latest run's attempt in flight refuses skip_if_running; not asking runs anyway.
        latest = rows("SELECT id, project_id, collection_id, function_id, function_version_id, transaction_id, "
                      "execution_id, triggered_on, triggered_by_id FROM logical_function_runs "
                      "ORDER BY triggered_on DESC LIMIT 1")[0]
        run, project, collection, function, version, transaction, execution, on, by = latest
        attempt = new_id()
        sql(f"""INSERT INTO physical_function_runs (id, project_id, collection_id, function_id, function_version_id,
                                                    execution_id, transaction_id, triggered_on, triggered_by_id,
                                                    trigger, status)
                  VALUES ('{attempt}', '{project}', '{collection}', '{function}', '{version}', '{execution}',
                          '{transaction}', '{on}', '{by}', 'M', 'DP');
                INSERT INTO logical_function_run_pointers VALUES ('{new_id()}', '{project}', '{run}', 'B', '{attempt}',
                                                                  now(), '{by}', 'ID');""")
        self.refused(self.post(f"{self.base}/sales/functions/a/execute", {"skip_if_running": True}), 425,
                     f"Function is currently running (execution '{execution}'); retry once it finishes",
                     "qx_services::execution::layers::execution_version::80")
        self.execute("a", {"function_only": True})

    def test_concurrent_requests_with_one_external_uid_create_one_execution(self):
        self.register("a", tables=["t1"])
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda _: self.post(f"{self.base}/sales/functions/a/execute",
                                                        {"external_uid": "once", "function_only": True}), range(8)))
        self.assertEqual(sorted(status for status, _ in answers), [201] + [409] * 7, answers)
        created = next(json.loads(text)["data"]["id"] for status, text in answers if status == 201)
        for status, text in answers:
            if status == 409:
                self.assertEqual(json.loads(text)["error_description"],
                                 f"external_uid already in use by execution '{stored(created)}'")
        self.assertEqual(count("SELECT count(*) FROM executions WHERE external_uid = 'once'"), 1)

    def test_read_answers_the_plan_the_execute_answered(self):
        self.register("a", tables=["t1"])
        self.register("b", tables=["t2"], dependencies=["t1"])
        self.register("c", tables=["t3"], dependencies=["t1@HEAD~1..HEAD", "t2"])
        first = self.execute("a", {"name": "first"})["data"]
        # A second execution gives the first one's readers data versions to resolve.
        second = self.execute("a")["data"]
        for plan in (first, second):
            for query in ("", "?with_disabled=false", "?with_disabled=true", "?other=1"):
                with self.subTest(execution=plan["id"], query=query):
                    read = self.data("GET", f"/executions/{plan['id']}{query}", 200)
                    self.assertEqual(list(read), list(plan))
                    self.assertEqual(unordered(read), unordered(plan))
        self.assertNotEqual(unordered(first)["relations"], unordered(second)["relations"])

        for query, reason in (("?with_disabled=true&with_disabled=true", "duplicate field `with_disabled`"),
                              ("?with_disabled=false&other=1&with_disabled=true", "duplicate field `with_disabled`"),
                              ("?with_disabled=maybe", "provided string was not `true` or `false`"),
                              ("?with_disabled=TRUE", "provided string was not `true` or `false`"),
                              ("?with_disabled=", "provided string was not `true` or `false`")):
            with self.subTest(query=query):
                self.assertEqual(self.request("GET", f"/executions/{first['id']}{query}"),
                                 (400, f"Failed to deserialize query string: {reason}"))
        got, text = self.request("GET", f"/executions/{new_id()}")
        self.assertEqual(got, 404, text)
        self.assertEqual(json.loads(text)["error_description"], "[Execution] The requested entity was not found")
        self.assertEqual(self.request("GET", f"/executions/{first['id']}", token=False)[0], 401)

    def test_an_execute_answers_the_bound_versions_it_reads_beside_those_it_writes(self):
        self.register("a", tables=["t1"])
        self.register("b", tables=["t2"], dependencies=["t1@HEAD~1..HEAD"])
        first = stored(self.execute("a")["data"]["id"])
        # The first execution's version of t1 gets its data: a physical version, bound by a pointer.
        [[version, project, collection, transaction, table, run, function_version, function]] = rows(
            f"SELECT v.id, v.project_id, v.collection_id, v.transaction_id, v.table_id, r.id, r.function_version_id, "
            f"r.function_id FROM logical_table_data_versions v JOIN logical_function_runs r ON "
            f"r.id = v.producer_logical_function_run_id JOIN tables t ON t.table_id = v.table_id AND t.name = 't1' "
            f"WHERE v.execution_id = '{first}' LIMIT 1")
        physical, physical_run = new_id(), new_id()
        sql(f"""
            INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                                transaction_id, triggered_on, triggered_by_id, trigger, function_id,
                                                status, started_on, ended_on, ended_on_hour_ms, metric_rows)
              VALUES ('{physical_run}', '{project}', '{collection}', '{function_version}', '{first}',
                      '{transaction}', now(), '{ADMIN}', 'M', '{function}', 'D', now(), now(), 3600000, 1);
            INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name, table_version_id,
                                                      function_version_id, execution_id, transaction_id,
                                                      physical_function_run_id, function_param_pos, triggered_on,
                                                      base_path, has_data)
              VALUES ('{physical}', '{project}', '{collection}', '{table}', 't1',
                      (SELECT id FROM tables WHERE table_id = '{table}' ORDER BY defined_on DESC LIMIT 1),
                      '{function_version}', '{first}', '{transaction}', '{physical_run}', 0, now(), '/', true);
            INSERT INTO logical_table_data_version_pointers VALUES ('{new_id()}', '{project}', '{version}', 'B',
              '{physical}', now(), '{ADMIN}', 'IM');""")
        # The second execution's reader reads that version (HEAD~1) and the one the execution writes (HEAD),
        # still pending: the answer shows the first bound, as a read of the stored execution does.
        second = self.execute("a")["data"]
        self.assertIn(physical.lstrip("0"), json.dumps(second))
        read = self.data("GET", f"/executions/{second['id']}", 200)
        self.assertEqual(list(read), list(second))
        self.assertEqual(unordered(read), unordered(second))

    def test_reads_of_an_execution_after_its_functions_and_the_grouping_changed(self):
        self.register("a", tables=["t1"])
        self.register("b", tables=["t2"], dependencies=["t1"])

        def reads(execution):
            listed = {path: sorted(item["id"] for item in self.data(
                "GET", f"/{path}?filter=project_id:eq:{self.project}", 200)["data"]
                if item["execution_id"] == execution) for path in ("transactions", "function-runs")}
            return {"read": unordered(self.data("GET", f"/executions/{execution}", 200)),
                    "details": self.data("GET", f"/executions/{execution}/details", 200)["execution"]["id"],
                    **listed}

        def update_both(description, names):
            for name in names:
                got, text = self.post(f"{self.base}/sales/functions/{name}", {"description": description})
                self.assertEqual(got, 200, text)

        first = self.execute("a")["data"]
        seen_first = reads(first["id"])
        self.assertEqual(seen_first["read"], unordered(first))
        self.assertEqual((len(seen_first["transactions"]), len(seen_first["function-runs"])), (1, 2))
        # New versions of the executed function and of its reader.
        update_both("changed", ("a", "b"))
        self.assertEqual(reads(first["id"]), seen_first)
        # The server now groups runs by function: an execution keeps the transactions it was written with.
        self.server.stop()
        self.server = self.started(self.config(jwt={"secret": self.secret}, transaction_by="Function"))
        self.assertEqual(reads(first["id"]), seen_first)
        self.register("c", tables=["t3"])
        self.register("d", tables=["t4"], dependencies=["t3"])
        second = self.execute("c")["data"]
        seen_second = reads(second["id"])
        self.assertEqual(seen_second["read"], unordered(second))
        self.assertEqual((len(seen_second["transactions"]), len(seen_second["function-runs"])), (2, 2))
        update_both("again", ("c", "d"))
        self.assertEqual(reads(second["id"]), seen_second)
        self.assertEqual(reads(first["id"]), seen_first)

    def test_a_reader_leaves_the_plan_when_updates_leave_out_its_tables_and_returns_when_they_declare_them(self):
        # b reads a's table t1. An update's tables and dependencies are not merged with the previous version:
        # left out, they are none. Updates that carry only a description therefore freeze a's t1 and end b's
        # dependency on it, and executing a no longer pulls b in; a restart changes nothing. Updates that
        # declare them again bring b back into the plan, also after a restart.
        a = self.register("a", tables=["t1"])
        b = self.register("b", tables=["t2"], dependencies=["t1"])
        self.assertEqual(sorted(self.execute("a")["data"]["triggered_functions"]), sorted([a["id"], b["id"]]))

        def update(name, **fields):
            got, text = self.post(f"{self.base}/sales/functions/{name}", fields)
            self.assertEqual(got, 200, text)
            return json.loads(text)["data"]["id"]

        def planned(restarted):
            if restarted:
                self.server.stop()
                self.server = self.started(self.config(jwt={"secret": self.secret}))
            plan = self.execute("a")["data"]
            self.assertEqual(count(f"SELECT count(*) FROM logical_function_runs "
                                   f"WHERE execution_id = '{stored(plan['id'])}'"), len(plan["triggered_functions"]))
            return plan["manual_trigger"], sorted(plan["triggered_functions"])

        def reads():
            return rows(f"""SELECT t.name, t.status, d.status FROM dependencies_current d
                            JOIN tables_current t ON t.table_id = d.table_id
                            WHERE d.function_id = '{b['function_id']}' AND t.name = 't1'""")

        only_a = update("a", description="a described")
        only_b = update("b", description="b described")
        self.assertEqual(reads(), [["t1", "F", "D"]])
        for restarted in (False, True):
            with self.subTest("description only", restarted=restarted):
                self.assertEqual(planned(restarted), (only_a, [only_a]))

        again_a = update("a", description="a again", tables=["t1"], reuse_frozen_tables=True)
        again_b = update("b", description="b again", tables=["t2"], dependencies=["t1"], reuse_frozen_tables=True)
        self.assertEqual(reads(), [["t1", "A", "A"]])
        for restarted in (False, True):
            with self.subTest("declared again", restarted=restarted):
                self.assertEqual(planned(restarted), (again_a, sorted([again_a, again_b])))

    def test_read_with_disabled_walks_on_from_a_disabled_function(self):
        self.register("off", tables=["t9"], enabled=False)
        reader = self.register("reader", tables=["t10"], dependencies=["t9"])
        plan = self.execute("off", {"override_disabled_trigger": True})["data"]
        self.assertEqual(len(plan["triggered_functions"]), 2)
        # Asked with the override, the plain read follows the execution's own options.
        self.assertEqual(unordered(self.data("GET", f"/executions/{plan['id']}", 200)), unordered(plan))
        # An execution stored without options: only the read that admits disabled functions walks on.
        sql(f"UPDATE executions SET recursion_options = NULL WHERE id = '{stored(plan['id'])}'")
        plain = self.data("GET", f"/executions/{plan['id']}", 200)
        self.assertEqual(plain["triggered_functions"], [plan["manual_trigger"]])
        walked = self.data("GET", f"/executions/{plan['id']}?with_disabled=true", 200)
        self.assertEqual(sorted(walked["triggered_functions"]), sorted([plan["manual_trigger"], reader["id"]]))

    def test_read_needs_the_view_right_on_the_project(self):
        self.register("a", tables=["t1"])
        plan = self.execute("a")["data"]
        mine = self.token
        self.token = handlers_test.access_token(self.secret, self.viewer_token_id)
        try:
            got, text = self.request("GET", f"/executions/{plan['id']}")
            self.assertEqual(got, 403, text)
            self.assertEqual(json.loads(text)["error_description"],
                             "Forbidden: requester does not satisfy qx_authz::rbac::layers::ViewProject on "
                             f"project:{self.project}")
        finally:
            self.token = mine

    def test_a_plan_longer_than_one_statement_carries_is_written_whole_and_read_back_as_answered(self):
        # One function per transaction: f0 writes t0, f1..f64 read t0 (a fan-out) and f65..f129 each read the table
        # of the one before (a chain). 130 functions make 260 table data versions and as many pointers, more than
        # one INSERT carries, so their rows are cut into several statements.
        self.server.stop()
        self.server = self.started(self.config(jwt={"secret": self.secret}, transaction_by="Function"))
        count_of, fan_of = 130, 65
        self.register("f0", tables=["t0"])
        for i in range(1, count_of):
            self.register(f"f{i}", tables=[f"t{i}"], dependencies=["t0" if i < fan_of else f"t{i - 1}"])
        before = self.written()
        plans = [self.execute("f0", {"name": "long"})["data"], self.execute("f0")["data"]]
        for plan in plans:
            with self.subTest(execution=plan["id"]):
                self.assertEqual(len(plan["triggered_functions"]), count_of)
                self.assertEqual(len(plan["transactions"]), count_of)
                execution = stored(plan["id"])
                runs = count(f"SELECT count(*) FROM logical_function_runs WHERE execution_id = '{execution}'")
                versions = count(f"SELECT count(*) FROM logical_table_data_versions WHERE execution_id = '{execution}'")
                self.assertEqual((runs, versions), (count_of, 2 * count_of))
                # One input row for f0, and one more for every function that depends on a table.
                inputs = rows(f"""SELECT f.name, count(*)
                                  FROM logical_function_run_inputs i JOIN logical_function_runs r
                                    ON r.id = i.logical_function_run_id JOIN functions f ON f.id = r.function_version_id
                                  WHERE i.execution_id = '{execution}' AND i.requirement_dependency_pos IS NOT NULL
                                  GROUP BY f.name""")
                self.assertEqual(dict(inputs), {f"f{i}": "1" if i == 0 else "2" for i in range(count_of)})
                read = self.data("GET", f"/executions/{plan['id']}", 200)
                self.assertEqual(list(read), list(plan))
                self.assertEqual(unordered(read), unordered(plan))
                self.assertEqual(read["dot"], plan["dot"])
        # The second execution reads the first one's versions.
        self.assertNotEqual(unordered(plans[0])["relations"], unordered(plans[1])["relations"])
        written = self.written()
        self.assertEqual(written[0] - before[0], 2)
        self.assertEqual(written[2] - before[2], 2 * count_of)
        self.assertEqual(written[3] - before[3], 2 * count_of)
        self.assertEqual(written[5] - before[5], written[4] - before[4])

    def test_an_execute_whose_later_write_fails_writes_nothing(self):
        self.register("a", tables=["t1"])
        self.register("b", tables=["t2"], dependencies=["t1"])
        role = server_test.CATALOG.app_role
        # The last kind of rows written before the versions are resolved, and the runs' inputs written after.
        for table in ("logical_table_data_version_pointers", "logical_function_run_inputs"):
            with self.subTest(table=table):
                before = self.written()
                sql(f"REVOKE INSERT ON {table} FROM {role}")
                try:
                    got, text = self.post(f"{self.base}/sales/functions/a/execute", {})
                finally:
                    sql(f"GRANT INSERT ON {table} TO {role}")
                self.assertEqual(got, 500, text)
                self.assertEqual(json.loads(text)["code"], "SqlError::5000", text)
                self.assertEqual(self.written(), before)
        self.execute("a")

    def internal_execute(self, version, body):
        route = "/api/v1/internal/function-versions/{function_version_id}/execute"
        head = handlers_test.b64url(json.dumps({"typ": "JWT", "alg": "HS256"}).encode())
        claims = handlers_test.b64url(json.dumps({"jti": new_id(), "kind": "internal", "method": "POST",
                                                  "scope": route,
                                                  "bindings": {"function_version_id": version}}).encode())
        signature = hmac.new(self.secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
        token = f"{head}.{claims}.{handlers_test.b64url(signature)}"
        url = f"http://127.0.0.1:{self.server.internal_port}{route.replace('{function_version_id}', version)}"
        req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_a_worker_executes_the_current_version_only(self):
        first = self.register("a", tables=["t1"])
        body = {"name": "cron", "function_only": True, "skip_if_running": False, "external_uid": None,
                "trigger_type": "CT"}
        got, text = self.internal_execute(first["id"], body)
        self.assertEqual(got, 201, text)
        plan = json.loads(text)["data"]
        self.assertEqual((plan["trigger_type"], plan["manual_trigger"]), ("CT", first["id"]))
        self.assertEqual(rows(f"SELECT trigger_type FROM executions WHERE id = '{stored(plan['id'])}'"), [["CT"]])
        # A newer version makes the old one unexecutable; the internal route never overrides a disabled function.
        got, text = self.post(f"{self.base}/sales/functions/a/enable", {"enabled": False})
        self.assertEqual(got, 200, text)
        current = json.loads(text)["data"]["id"]
        before = self.written()
        got, text = self.internal_execute(first["id"], body)
        self.assertEqual(got, 400, text)
        self.assertEqual(json.loads(text)["error_description"],
                         "Function version missmatch. There is a newer version of the function.\n            "
                         f"Requested function version '{stored(first['id'])}' must be the current version of the function "
                         f"'{stored(current)}'.")
        self.refused(self.internal_execute(current, body), 400, "Function 'a' must be enabled to be executed")
        self.assertEqual(self.written(), before)


if __name__ == "__main__":
    import unittest
    unittest.main()
