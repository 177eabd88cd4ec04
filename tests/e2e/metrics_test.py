"""Metrics, in-flight work and snapshots over HTTP against the real qx-server: the window grammar and
its refusals, the nodes and edges of finished work with gap filling, the in-flight counts and the
snapshot of both, per project and across the projects a caller may view."""
import json
import time
import urllib.parse

import server_test
import users_test
from auth_test import unique
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog

DAY = 86_400_000
JAN_1 = 1_767_225_600_000  # 2026-01-01T00:00Z
FROM = JAN_1 + 23 * 3_600_000  # 2026-01-01T23:00Z
ENDED = "[Committed, Done, Error, Failed, Canceled, Yanked]"
IN_FLIGHT = "[Scheduled, Requested, ReScheduled, Running, OnHold]"


def setUpModule():
    server_test.CATALOG = Catalog()


class Metrics(users_test.UserCase):
    settings = {"security_mode": "rbac"}

    def setUp(self):
        super().setUp()
        self.after_the_keepers_pass(1)

    def after_the_keepers_pass(self, passes):
        """The server's log once its keeper has made the given number of passes that logged their end: a test
        that changes what was kept does not meet a pass in progress, which would keep its buckets again."""
        deadline = time.monotonic() + 60
        while self.server.log().count("Metrics keeper pass done") < passes and time.monotonic() < deadline:
            time.sleep(0.05)
        log = self.server.log()
        self.assertEqual(log.count("Metrics keeper pass done"), passes, log[-3000:])
        return log

    def seed(self):
        """A project with collections c1 and c2 (and the deleted c3), runs that ended on 2026-01-01:
        rA in c1 read vX of c2 and wrote vA, which nobody reads; rB in c1 (done) read nothing and
        wrote vB; rC in c2 read vB and wrote only the private vC. rD ended at the window's end, rE's
        attempt is not the bound one, rF lies in c3. Two runs are in flight: one running, one held."""
        name = unique("metrics")
        project = self.data("POST", "/projects", 201, {"name": name, "description": "d"})
        p = project["id"]
        ids = {k: new_id() for k in ("c1", "c2", "c3", "g1", "g3", "fv", "e", "t", "rA", "rB", "rC", "rD", "rE",
                                     "rF", "vX", "vA", "vB", "vC", "vD", "vE", "vF", "rG", "rH")}
        ids["p"] = p
        ended = {"rA": "2026-01-01 00:00:00+00", "rB": "2026-01-01 12:00:00+00", "rC": "2026-01-01 22:59:59.999+00",
                 "rD": "2026-01-01 23:00:00+00", "rE": "2026-01-01 12:00:00+00", "rF": "2026-01-01 12:00:00+00"}
        runs = {"rA": ("c1", "g1", "C"), "rB": ("c1", "g1", "D"), "rC": ("c2", "g3", "C"), "rD": ("c1", "g1", "C"),
                "rE": ("c1", "g1", "C"), "rF": ("c3", "g1", "C"), "rG": ("c1", "g1", "R"), "rH": ("c2", "g3", "H")}
        versions = {"vX": ("c2", "g3", None, "false"), "vA": ("c1", "g1", "rA", "false"),
                    "vB": ("c1", "g1", "rB", "false"), "vC": ("c2", "g3", "rC", "true"),
                    "vD": ("c1", "g1", "rD", "false"), "vE": ("c1", "g1", "rE", "false"),
                    "vF": ("c3", "g1", "rF", "false")}
        i = ids
        statements = [
            f"""INSERT INTO groups VALUES ('{i['g1']}', '{p}', 'g1', '', now(), '{ADMIN}', now(), '{ADMIN}', false),
                                          ('{i['g3']}', '{p}', 'g3', '', now(), '{ADMIN}', now(), '{ADMIN}', false)""",
            f"""INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                         modified_by_id, group_id, collection_type, name_when_deleted)
                VALUES ('{i['c1']}', '{p}', 'c1', '', now(), '{ADMIN}', now(), '{ADMIN}', '{i['g1']}', 'T', NULL),
                       ('{i['c2']}', '{p}', 'c2', '', now(), '{ADMIN}', now(), '{ADMIN}', '{i['g3']}', 'T', NULL),
                       ('{i['c3']}', '{p}', 'deleted_{i['c3']}', '', now(), '{ADMIN}', now(), '{ADMIN}', '{i['g1']}',
                        'T', 'c3')""",
            f"""INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values,
                                       function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                                       defined_on, defined_by_id, status)
                VALUES ('{i['fv']}', '{p}', '{i['c1']}', 'f', '', 'P', '{{}}', '{new_id()}', '{new_id()}', '/s', 'V1',
                        '{new_id()}', 'x', now(), '{ADMIN}', 'A')""",
            f"""INSERT INTO executions (id, project_id, collection_id, function_version_id, triggered_on,
                                        triggered_by_id)
                VALUES ('{i['e']}', '{p}', '{i['c1']}', '{i['fv']}', now(), '{ADMIN}')""",
            f"""INSERT INTO transactions VALUES ('{i['t']}', '{p}', '{i['c1']}', '{i['e']}', 'F', 'k', now(),
                                                 '{ADMIN}', '{i['g1']}')""",
        ]
        for r, (c, g, status) in runs.items():
            statements.append(
                f"""INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id,
                                                       function_id, trigger, triggered_on, triggered_by_id, status,
                                                       group_id)
                    VALUES ('{i[r]}', '{p}', '{i[c]}', '{i['e']}', '{i['t']}', '{new_id()}', 'M', now(), '{ADMIN}',
                            '{status}', '{i[g]}')""")
        for r, at in ended.items():
            pfr = new_id()
            statements.append(
                f"""INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id,
                                                        execution_id, transaction_id, triggered_on, triggered_by_id,
                                                        trigger, status, started_on, ended_on, ended_on_hour_ms,
                                                        ended_on_day_ms, ended_on_week_ms, ended_on_month_ms)
                    SELECT '{pfr}', '{p}', '{i['c1']}', '{i['fv']}', '{i['e']}', '{i['t']}', now(), '{ADMIN}', 'M',
                           'D', e, e, (extract(epoch FROM date_trunc('hour', e)) * 1000)::bigint,
                           (extract(epoch FROM date_trunc('day', e)) * 1000)::bigint,
                           (extract(epoch FROM date_trunc('week', e)) * 1000)::bigint,
                           (extract(epoch FROM date_trunc('month', e)) * 1000)::bigint
                      FROM (VALUES ('{at}'::timestamptz)) AS x(e)""")
            statements.append(
                f"""INSERT INTO logical_function_run_pointers VALUES ('{new_id()}', '{p}', '{i[r]}',
                        '{'P' if r == 'rE' else 'B'}', '{pfr}', now(), '{ADMIN}', 'TC')""")
        for v, (c, g, producer, private) in versions.items():
            producer_sql = f"'{i[producer]}'" if producer else "NULL"
            statements.append(
                f"""INSERT INTO logical_table_data_versions VALUES ('{i[v]}', '{p}', '{i[c]}', '{i['e']}', '{i['t']}',
                        '{new_id()}', {producer_sql}, 0, {private}, now(), '{ADMIN}', '{i[g]}')""")
        for run, version, pos in (("rA", "vX", 0), ("rC", "vB", 0), ("rC", "vA", -1)):
            statements.append(
                f"""INSERT INTO logical_function_run_inputs (id, project_id, collection_id, execution_id,
                                                             transaction_id, logical_function_run_id,
                                                             requirement_logical_table_data_version_id,
                                                             requirement_input_idx, requirement_dependency_pos,
                                                             requirement_version_pos)
                    VALUES ('{new_id()}', '{p}', '{i['c1']}', '{i['e']}', '{i['t']}', '{i[run]}', '{i[version]}',
                            {pos + 1}, {pos}, 0)""")
        sql(";\n".join(statements))
        return name, ids

    def get(self, path, params=(), token=None):
        return self.data("GET", f"{path}?{urllib.parse.urlencode(list(params))}", 200, token=token)

    def test_window_and_status_refusals(self):
        cases = [
            ([("span", "0")], "span must be >= 1", "TimeWindowError::0002"),
            ([("span", "91")], "span 91 exceeds cap 90 for unit Day", "TimeWindowError::0001"),
            ([("unit", "day"), ("from", str(JAN_1))], f"end_ms ({JAN_1}) must be greater than start_ms ({JAN_1})",
             "TimeWindowError::0000"),
            ([("status", "R")], f"status `R` is not ENDED; /metrics aggregates only ENDED statuses ({ENDED})",
             "StatusFilterError::0000"),
            ([("from", str(2 ** 62))], None, "TimestampError::0000"),
            ([("from", str(-(2 ** 62)))], None, "TimestampError::0000"),
        ]
        for path in ("/metrics", "/snapshot"):
            for params, message, code in cases:
                with self.subTest(path=path, params=params):
                    got, text = self.call("GET", f"{path}?{urllib.parse.urlencode(params)}", token=self.admin)
                    self.assertEqual(got, 400, text)
                    answer = json.loads(text)
                    self.assertEqual(answer["code"], code, text)
                    if message:
                        self.assertEqual(answer["error_description"], message)
        self.refused("GET", "/inflight?status=C", 400,
                     f"status `C` is not IN_FLIGHT; /inflight returns only in-flight statuses ({IN_FLIGHT})",
                     code="StatusFilterError::0001")
        # The in-flight half is checked before the window.
        self.refused("GET", "/snapshot?inflight_status=D&span=0", 400,
                     f"status `D` is not IN_FLIGHT; /inflight returns only in-flight statuses ({IN_FLIGHT})")
        for query in ("span=2&span=3", "unit=DAY", "status=Done", "status=", "span=-1", "collection=abc"):
            with self.subTest(query=query):
                got, text = self.call("GET", f"/metrics?{query}", token=self.admin)
                self.assertEqual(got, 400, text)
                self.assertTrue(text.startswith("Failed to deserialize query string: "), text)
        got, text = self.call("GET", "/inflight?status=R&collection=x&collection=y", token=self.admin)
        self.assertEqual(got, 400, text)
        for query in ("span=2&span=3", "unit=day&unit=week", "from=1&from=1"):
            with self.subTest(query=query):
                got, text = self.call("GET", f"/metrics?{query}", token=self.admin)
                self.assertEqual((got, text), (400, "Failed to deserialize query string: unsupported value"))
        # A single empty value is as if the key were not given.
        for path in ("/metrics", "/snapshot"):
            with self.subTest(path=path):
                answer = self.get(path, [("unit", ""), ("from", ""), ("span", ""), ("dim", ""), ("align", "")])
                answer = answer["metrics"] if path == "/snapshot" else answer
                self.assertEqual((answer["dim"], answer["unit"]), ("Collection", "Day"))
                self.assertLessEqual(answer["end_ms"] - answer["start_ms"], DAY)
        # The rolling window of the same edge is one day long.
        answer = self.get("/metrics", [("unit", "day"), ("from", JAN_1), ("align", "rolling"), ("Unit", "x")])
        self.assertEqual((answer["start_ms"], answer["end_ms"], answer["dim"], answer["unit"]),
                         (JAN_1 - DAY, JAN_1, "Collection", "Day"))
        month = self.get("/metrics", [("unit", "month"), ("align", "rolling"), ("from", 1711886400000)])
        self.assertEqual(month["start_ms"], 1709208000000)  # 2024-03-31T12:00Z back to 2024-02-29T12:00Z
        self.assertEqual(self.get("/metrics", [("unit", "day"), ("span", 2), ("from", 1710496800000)])["start_ms"],
                         1710374400000)  # 2024-03-15T10:00Z: from 2024-03-14T00:00Z

    def test_nodes_edges_and_gaps_of_one_project(self):
        name, i = self.seed()
        window = [("from", FROM), ("unit", "day")]
        answer = self.get(f"/projects/{name}/metrics", window)
        self.assertEqual(list(answer), ["dim", "unit", "start_ms", "end_ms", "nodes", "edges"])
        self.assertEqual((answer["start_ms"], answer["end_ms"]), (JAN_1, FROM))
        # Real nodes sort by their collection id, before the synthetic ones.
        c1, c2 = ("c1", "c2") if i["c1"] < i["c2"] else ("c2", "c1")
        nodes = [(n["kind"], n["collection_name"], n["status"], n["fn_runs"], n["transactions"],
                  n["table_versions_in"], n["logical_tables_out"]) for n in answer["nodes"]]
        real = {"c1": ("Dim", "c1", "C", 1, 1, 1, 1), "c2": ("Dim", "c2", "C", 1, 1, 1, 0)}
        self.assertEqual(nodes, [real[c1], real[c2], ("ExternalDestination", None, "C", 1, 1, 1, 0),
                                 ("Unused", None, "C", 1, 1, 1, 0)])
        self.assertTrue(all(n["bucket"] == JAN_1 for n in answer["nodes"]))
        first = answer["nodes"][0]
        self.assertEqual(list(first), ["bucket", "project_id", "project_name", "kind", "collection_id",
                                       "collection_name", "group_id", "group_name", "status", "fn_runs",
                                       "transactions", "table_versions_out", "logical_tables_out", "row_count_out",
                                       "data_bytes_out", "table_versions_in", "row_count_in", "data_bytes_in"])
        self.assertEqual((first["project_id"], first["project_name"], first["collection_id"]),
                         (i["p"], name, i[c1]))
        edges = sorted((e["source_kind"], e["source_name"], e["target_kind"], e["target_name"], e["fn_runs"],
                        e["tables"], e["logical_tables"]) for e in answer["edges"])
        self.assertEqual(edges, [("Dim", "c1", "Dim", "c2", 1, 1, 1), ("Dim", "c1", "Unused", None, 1, 1, 1),
                                 ("Dim", "c2", "Dim", "c1", 1, 1, 1),
                                 ("Dim", "c2", "ExternalDestination", None, 1, 1, 1)])

        # Two statuses and two days: every identity gets a row per day and status, newest day first.
        both = self.get(f"/projects/~{i['p']}/metrics", window + [("status", "D"), ("status", "C"),
                                                                     ("status", "D"), ("span", 2)])
        grid = [(n["bucket"], n["kind"], n["collection_name"], n["status"], n["fn_runs"]) for n in both["nodes"]]
        self.assertEqual(len(grid), 2 * 5 * 2)
        runs = {("c1", "D"): 1, ("c1", "C"): 1, ("c2", "D"): 0, ("c2", "C"): 1}
        self.assertEqual(grid[:10], [
            (JAN_1, "Dim", c1, "D", runs[(c1, "D")]), (JAN_1, "Dim", c1, "C", runs[(c1, "C")]),
            (JAN_1, "Dim", c2, "D", runs[(c2, "D")]), (JAN_1, "Dim", c2, "C", runs[(c2, "C")]),
            (JAN_1, "ExternalSource", None, "D", 1),
            (JAN_1, "ExternalSource", None, "C", 0), (JAN_1, "ExternalDestination", None, "D", 0),
            (JAN_1, "ExternalDestination", None, "C", 1), (JAN_1, "Unused", None, "D", 0),
            (JAN_1, "Unused", None, "C", 1)])
        self.assertTrue(all(row[0] == JAN_1 - DAY and row[4] == 0 for row in grid[10:]))

        by_group = self.get(f"/projects/{name}/metrics", window + [("dim", "group")])
        groups = ["g1", "g3"] if i["g1"] < i["g3"] else ["g3", "g1"]
        self.assertEqual([(n["collection_id"], n["group_name"]) for n in by_group["nodes"][:2]],
                         [(None, g) for g in groups])
        only_c2 = self.get(f"/projects/{name}/metrics", window + [("collection_exclude", i["c1"])])
        self.assertEqual([n["collection_name"] for n in only_c2["nodes"]], ["c2", None])
        quarter = self.get(f"/projects/{name}/metrics", [("from", FROM), ("unit", "quarter")])
        self.assertEqual({n["bucket"] for n in quarter["nodes"]}, {JAN_1})
        empty = self.get(f"/projects/{name}/metrics", [("from", FROM - 2 * DAY)])
        self.assertEqual((empty["nodes"], empty["edges"]), ([], []))

    def test_closed_buckets_are_answered_from_what_was_kept(self):
        """The days of a window that closed a day before are kept once read, per project and for every project,
        and answered from what was kept until something they were read from changes: a run's status, a
        collection's deletion. A rename changes nothing that was kept: the kept answer shows the new names."""
        name, i = self.seed()
        window = [("from", JAN_1 + DAY), ("unit", "day"), ("span", 3), ("status", "C"), ("status", "D")]
        routes = {i["p"]: f"/projects/{name}/metrics", "": "/metrics"}

        def kept(scope):
            return int(sql(f"SELECT count(*) FROM metrics_bucket_answers WHERE scope = '{scope}' AND grain = 1 "
                           f"AND NOT by_group AND bucket_ms IN ({JAN_1 - DAY}, {JAN_1})").split()[-1])

        def forget():
            sql("DELETE FROM metrics_bucket_rows; DELETE FROM metrics_bucket_answers")

        forget()
        for scope, route in routes.items():
            with self.subTest(route=route):
                read = self.get(route, window)
                self.assertEqual((read["start_ms"], read["end_ms"]), (JAN_1 - DAY, JAN_1 + DAY))
                self.assertEqual(kept(scope), 2)  # 2025-12-31, empty, and 2026-01-01
                self.assertEqual(self.get(route, window), read)
                # What is answered is what was kept: a kept row changed behind the server's back shows.
                sql(f"UPDATE metrics_bucket_rows SET fn_runs = 99 WHERE scope = '{scope}' AND part = 0")
                self.assertIn(99, [n["fn_runs"] for n in self.get(route, window)["nodes"]])
                forget()
                self.assertEqual(self.get(route, window), read)

        # Renames: what was kept stays the answer (the kept rows altered behind the server still show), under
        # the names of now, which are the names the answer read anew gives, by collection and by group.
        dims = {"collection": window, "group": window + [("dim", "group")]}

        def names(answer):
            rows = [(n["kind"], n["collection_name"], n["group_name"], n["project_name"]) for n in answer["nodes"]]
            rows += [(e["source_name"], e["target_name"], e["project_name"]) for e in answer["edges"]]
            return sorted(rows, key=lambda row: [name or "" for name in row])

        for route in routes.values():
            for query in dims.values():
                self.get(route, query)
        sql("UPDATE metrics_bucket_rows SET fn_runs = 99 WHERE part = 0")
        sql(f"UPDATE collections SET name = 'c1 renamed' WHERE id = '{i['c1']}'; "
            f"UPDATE groups SET name = 'g1 renamed' WHERE id = '{i['g1']}'")
        held = {(route, dim): self.get(route, query) for route in routes.values() for dim, query in dims.items()}
        forget()
        for (route, dim), answer in held.items():
            with self.subTest(route=route, dim=dim):
                self.assertIn(99, [n["fn_runs"] for n in answer["nodes"]])
                self.assertEqual(names(answer), names(self.get(route, dims[dim])))
                shown = {name for row in names(answer) for name in row} - {None}
                self.assertIn("g1 renamed", shown)
                self.assertEqual("c1 renamed" in shown, dim == "collection")
                self.assertFalse({"c1", "g1"} & shown)
                ends = {e["source_name"] for e in answer["edges"]} | {e["target_name"] for e in answer["edges"]}
                self.assertIn("c1 renamed" if dim == "collection" else "g1 renamed", ends)

        # A status and a deletion change what was kept; the answers after each are those read anew.
        for change in (f"UPDATE logical_function_runs SET status = 'C' WHERE id = '{i['rB']}'",
                       f"UPDATE collections SET name = 'deleted_' || id, name_when_deleted = name "
                       f"WHERE id = '{i['c2']}'"):
            before = {route: self.get(route, window) for route in routes.values()}
            sql(change)
            for scope, route in routes.items():
                with self.subTest(change=change, route=route):
                    after = self.get(route, window)
                    self.assertNotEqual(after, before[route])
                    self.assertEqual(kept(scope), 2)
                    forget()
                    self.assertEqual(self.get(route, window), after)
        self.assertNotIn(i["c2"], {n["collection_id"] for n in self.get(routes[i["p"]], window)["nodes"]})
        # The days up to now: none that closed less than a day ago is kept, for every unit.
        for unit in ("hour", "day", "week", "month"):
            self.get("/metrics", [("unit", unit), ("span", 3)])
        self.assertEqual(sql("SELECT count(*) FROM metrics_bucket_answers WHERE bucket_ms + CASE grain WHEN 0 THEN "
                             "3600000 WHEN 1 THEN 86400000 WHEN 2 THEN 604800000 ELSE 2419200000 END > "
                             "extract(epoch FROM now() - interval '1 day') * 1000").split()[-1], "0")

    def test_the_keeper_keeps_every_projects_closed_buckets_before_any_request(self):
        """A server keeps the answers for every project of the days, weeks and months that closed, by collection
        and by group, as it starts and before anyone asks: the first request of a window reads what it kept,
        which is what the window read anew answers. The scope of a project with few runs is left to its requests."""
        name, i = self.seed()
        sql("DELETE FROM metrics_bucket_rows; DELETE FROM metrics_bucket_answers")
        log = self.restarted_after_the_keepers_pass()
        for grain in ("day", "week", "month"):
            for dim in ("collection", "group"):
                self.assertIn(f'Metrics answers kept in the background scope="" grain={grain} dim={dim} buckets=', log)
        # The bucket of each grain that holds the seeded runs' day, per dimension, for every project only.
        self.assertEqual(sql(f"SELECT grain, by_group, count(*) FROM metrics_bucket_answers WHERE scope = '' AND "
                             f"bucket_ms <= {JAN_1} AND bucket_ms > {JAN_1 - 31 * DAY} AND (grain <> 1 OR bucket_ms = "
                             f"{JAN_1}) AND (grain <> 2 OR bucket_ms > {JAN_1 - 7 * DAY}) GROUP BY 1, 2 "
                             f"ORDER BY 1, 2").split()[1:],
                         [f"{g}|{b}|1" for g in (1, 2, 3) for b in ("f", "t")])
        self.assertEqual(sql("SELECT count(*) FROM metrics_bucket_answers WHERE scope <> ''").split()[-1], "0")
        windows = [[("from", JAN_1 + DAY), ("unit", "day"), ("span", 3)],
                   [("from", JAN_1 + 7 * DAY), ("unit", "week"), ("span", 2)],
                   [("from", JAN_1 + 31 * DAY), ("unit", "month"), ("span", 2)],
                   [("from", JAN_1 + 31 * DAY), ("unit", "quarter"), ("span", 1)]]
        windows += [window + [("dim", "group")] for window in windows]
        held = [self.get("/metrics", window) for window in windows]
        self.assertTrue(all(answer["nodes"] for answer in held))
        # Answered from what the keeper kept: a kept row changed behind the server's back shows.
        sql("UPDATE metrics_bucket_rows SET fn_runs = 99 WHERE part = 0")
        for window in windows:
            with self.subTest(window=window):
                self.assertIn(99, [n["fn_runs"] for n in self.get("/metrics", window)["nodes"]])
        sql("DELETE FROM metrics_bucket_rows; DELETE FROM metrics_bucket_answers")
        for window, answer in zip(windows, held):
            with self.subTest(window=window):
                self.assertEqual(self.get("/metrics", window), answer)

    def restarted_after_the_keepers_pass(self):
        """The server stopped and started again, once its keeper's first pass is done; the lines it logged."""
        self.assertEqual(self.server.stop(), 0)
        self.server = self.started(self.server_config())
        return self.after_the_keepers_pass(1)

    def test_the_keeper_counts_a_collections_deletion_in_the_buckets_of_its_runs(self):
        """A collection deleted through the route is counted by the keeper within seconds: it changes the day,
        week and month of its runs, and the keeper keeps those again and nothing else. What every window
        answers then is what it reads anew, without the deleted collection's runs."""
        name, i = self.seed()
        collection = self.data("POST", f"/projects/{name}/collections", 201, {"name": "c5", "description": ""})
        c5, run, attempt = collection["id"], new_id(), new_id()
        # Its one run ended on 2026-02-10, a day, week and month of its own.
        sql(f"""
            INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id,
                                               function_id, trigger, triggered_on, triggered_by_id, status, group_id)
              SELECT '{run}', '{i['p']}', '{c5}', '{i['e']}', '{i['t']}', '{new_id()}', 'M', now(), '{ADMIN}', 'C',
                     group_id FROM collections WHERE id = '{c5}';
            INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, execution_id,
                                                transaction_id, triggered_on, triggered_by_id, trigger, status,
                                                started_on, ended_on, ended_on_hour_ms, ended_on_day_ms,
                                                ended_on_week_ms, ended_on_month_ms)
              VALUES ('{attempt}', '{i['p']}', '{c5}', '{i['fv']}', '{i['e']}', '{i['t']}', now(), '{ADMIN}', 'M',
                      'D', now(), '2026-02-10 12:00:00+00', {JAN_1 + 40 * DAY + 12 * 3_600_000}, {JAN_1 + 40 * DAY},
                      {JAN_1 + 39 * DAY}, {JAN_1 + 31 * DAY});
            INSERT INTO logical_function_run_pointers VALUES ('{new_id()}', '{i['p']}', '{run}', 'B', '{attempt}',
                                                              now(), '{ADMIN}', 'TC')""")
        windows = [[("from", JAN_1 + 42 * DAY), ("unit", "day"), ("span", 3)],
                   [("from", JAN_1 + 46 * DAY), ("unit", "week"), ("span", 2)],
                   [("from", JAN_1 + 59 * DAY), ("unit", "month"), ("span", 2)]]
        windows += [window + [("dim", "group")] for window in windows]
        self.restarted_after_the_keepers_pass()
        before = [self.get("/metrics", window) for window in windows]
        for window, answer in zip(windows, before):
            with self.subTest(window=window):
                self.assertEqual(sum(n["fn_runs"] for n in answer["nodes"]), 1)
        self.assertIsNone(self.data("DELETE", f"/projects/{name}/collections/c5", 200))
        # The keeper looks for deletions every few seconds, and makes a pass when it finds one.
        log = self.after_the_keepers_pass(2)
        # The hour, day, week and month of its attempt; then, by collection and by group, its day, week and month.
        self.assertIn("Metrics changes of deletions counted deletions=1 buckets=4 ", log)
        for grain in ("day", "week", "month"):
            for dim in ("collection", "group"):
                self.assertIn(f'Metrics answers kept in the background scope="" grain={grain} dim={dim} buckets=1 ',
                              log)
        self.assertIn("Metrics keeper pass done buckets=6 ", log)
        after = [self.get("/metrics", window) for window in windows]
        for window, answer in zip(windows, after):
            with self.subTest(window=window):
                self.assertEqual(sum(n["fn_runs"] for n in answer["nodes"]), 0)
                self.assertNotIn(c5, json.dumps(answer))
        sql("DELETE FROM metrics_bucket_rows; DELETE FROM metrics_bucket_answers")
        for window, answer in zip(windows, after):
            with self.subTest(window=window):
                self.assertEqual(self.get("/metrics", window), answer)

    def test_inflight_and_snapshot(self):
        name, i = self.seed()
        rows = self.get(f"/projects/{name}/inflight")["rows"]
        self.assertEqual(list(rows[0]), ["project_id", "project_name", "collection_id", "collection_name",
                                         "group_id", "group_name", "status", "count"])
        got = sorted((r["collection_name"], r["group_name"], r["status"], r["count"]) for r in rows)
        self.assertEqual(got, [("c1", "g1", "R", 1), ("c2", "g3", "H", 1)])
        running = self.get(f"/projects/{name}/inflight", [("status", "running"), ("status", "R")])["rows"]
        self.assertEqual([r["status"] for r in running], ["R"])
        self.assertEqual(self.get(f"/projects/{name}/inflight", [("collection", i["c1"]),
                                                                 ("collection_exclude", i["c1"])])["rows"], [])
        everywhere = self.get("/inflight")["rows"]
        self.assertTrue({"R", "H"} <= {r["status"] for r in everywhere if r["project_id"] == i["p"]})

        snapshot = self.get(f"/projects/{name}/snapshot", [("from", FROM), ("collection", i["c2"])])
        self.assertEqual(list(snapshot), ["metrics", "inflight"])
        self.assertEqual([r["collection_name"] for r in snapshot["inflight"]["rows"]], ["c2"])
        self.assertEqual(snapshot["metrics"]["nodes"][0]["collection_name"], "c2")
        held = self.get("/snapshot", [("from", FROM), ("inflight_status", "H")])
        self.assertTrue(all(r["status"] == "H" for r in held["inflight"]["rows"]))
        self.assertIn(i["p"], {n["project_id"] for n in held["metrics"]["nodes"]})

    def test_rights_and_visibility(self):
        name, i = self.seed()
        for path in ("/metrics", f"/projects/{name}/metrics", f"/projects/no_such_project/inflight"):
            with self.subTest(path=path):
                got, _ = self.call("GET", path)
                self.assertEqual(got, 401)
        self.refused("GET", "/projects/no_such_project/metrics", 404, "Project `no_such_project` not found")
        user = unique("vic")
        self.create(user)
        token = self.logged_in(user)
        forbidden = ("Forbidden: requester does not satisfy qx_authz::rbac::layers::ViewProject"
                     f" on project:{i['p']}")
        for report in ("metrics", "inflight", "snapshot"):
            with self.subTest(report=report):
                self.refused("GET", f"/projects/{name}/{report}?from={FROM}", 403, forbidden, token=token)
                answer = self.get(f"/{report}", [("from", FROM)], token=token)
                text = json.dumps(answer)
                self.assertNotIn(i["p"], text)
        # Viewer of one project of two: the reports across projects keep that project's rows only.
        _, j = self.seed()
        viewers = new_id()
        sql(f"""
            INSERT INTO roles (id, name, description, created_on, created_by_id, modified_on, modified_by_id, kind,
                               project_id, fixed)
              VALUES ('{viewers}', 'v_{viewers[:8]}', '', now(), '{ADMIN}', now(), '{ADMIN}', 'custom', NULL, false);
            INSERT INTO permissions VALUES ('{new_id()}', '{viewers}', 'view_project', 'project', '{j['p']}',
                                            '{ADMIN}', now(), false);
        """)
        # Through the route, so that the cached grants are reloaded with the permission written above.
        self.data("POST", f"/roles/~{viewers}/users", 201, {"user": user})
        for report in ("metrics", "inflight", "snapshot"):
            with self.subTest(report=report, granted=j["p"]):
                text = json.dumps(self.get(f"/{report}", [("from", FROM)], token=token))
                self.assertIn(j["p"], text)
                self.assertNotIn(i["p"], text)


if __name__ == "__main__":
    import unittest
    unittest.main()
