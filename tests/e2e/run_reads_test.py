"""Executions, transactions and function runs read and listed over HTTP against the real qx-server, on
runs written the way the run machinery leaves them: the lists with their filters, orders and pages in
both directions, the projects each caller may see, and the refusals (401 before 404, 403, 404)."""
import json
import urllib.parse

import server_test
import users_test
from auth_test import unique
from handlers_test import ADMIN, new_id, sql
from permissions_test import new_project
from server_test import Catalog

EXECUTION_KEYS = ["id", "name", "collection_id", "function_id", "function_version_id", "triggered_on",
                  "triggered_by_id", "trigger_type", "external_uid", "collection", "collection_deleted", "function",
                  "triggered_by", "project", "project_id", "started_on", "ended_on", "status",
                  "function_run_status_count"]
TRANSACTION_KEYS = ["id", "collection_id", "execution_id", "transaction_by", "transaction_key", "triggered_on",
                    "triggered_by_id", "group_id", "project_id", "started_on", "ended_on", "status", "collection",
                    "execution", "triggered_by", "group", "project", "function_run_status_count"]
KELVANE_KEYS = ["id", "collection_id", "execution_id", "triggered_on", "triggered_by_id", "status"]
FUNCTION_RUN_KEYS = ["id", "project_id", "collection_id", "execution_id", "transaction_id", "function_id",
                     "function_version_id", "trigger", "triggered_on", "triggered_by_id", "status", "name",
                     "collection", "collection_deleted", "execution", "project", "triggered_by",
                     "physical_function_run_id", "started_on", "ended_on", "physical_status",
                     "function_version_patch_id"]
PHYSICAL_RUN_KEYS = ["id", "collection_id", "function_version_id", "execution_id", "transaction_id", "triggered_on",
                     "trigger", "started_on", "ended_on", "status", "name", "collection", "execution",
                     "execution_function_version_id", "triggered_by"]
LIST_KEYS = ["list_params", "len", "data", "previous", "previous_pagination_id", "next", "next_pagination_id"]


def setUpModule():
    server_test.CATALOG = Catalog()


def seed_project_runs(project, name):
    """In the project: collection "sales" with the enabled function "load" (version fv, patch fvp), three
    executions e1 < e2 < e3 (by trigger time), one transaction and one logical run of fv each. r1 is
    Committed and bound to its done attempt a1 (a patch attempt ran fvp in e1); r2 is Running on a2; r3
    waits with a Pending pointer. r1 wrote the logical version d1, bound to the physical version v1;
    r2 reads d1."""
    i = {k: new_id() for k in ("g", "c", "f", "fv", "fvp", "e1", "e2", "e3", "t1", "t2", "t3", "r1", "r2", "r3",
                               "a1", "a2", "a9", "d1", "v1", "v2", "table", "tv")}
    i["p"], i["name"] = project, name
    at = {"1": "2026-01-01 10:00:00+00", "2": "2026-01-01 11:00:00+00", "3": "2026-01-01 12:00:00+00"}
    s = [f"INSERT INTO groups VALUES ('{i['g']}', '{project}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}', false)",
         f"""INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                      modified_by_id, group_id, collection_type)
             VALUES ('{i['c']}', '{project}', 'sales', '', now(), '{ADMIN}', now(), '{ADMIN}', '{i['g']}', 'F')""",
         f"""INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values,
                                    function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet,
                                    defined_on, defined_by_id, status, enabled)
             VALUES ('{i['fv']}', '{project}', '{i['c']}', 'load', 'd', 'T', '{{}}', '{i['f']}', '{new_id()}', '/',
                     'V1', '{new_id()}', 'x', now() - interval '1 day', '{ADMIN}', 'A', true)""",
         f"""INSERT INTO function_patches VALUES ('{i['fvp']}', '{project}', '{i['fv']}', '{i['f']}', '{i['c']}',
                                                  'z', '{new_id()}', '{{}}', '', now(), '{ADMIN}', 'A')"""]
    for n in "123":
        e, t, r = i["e" + n], i["t" + n], i["r" + n]
        execution_name = "NULL" if n == "3" else f"'run {n}'"
        status = {"1": "C", "2": "R", "3": "S"}[n]
        s += [f"""INSERT INTO executions (id, project_id, name, collection_id, function_version_id, function_id,
                                          triggered_on, triggered_by_id)
                  VALUES ('{e}', '{project}', {execution_name}, '{i['c']}', '{i['fv']}', '{i['f']}', '{at[n]}',
                          '{ADMIN}')""",
              f"""INSERT INTO transactions VALUES ('{t}', '{project}', '{i['c']}', '{e}', 'F', 'k{n}', '{at[n]}',
                                                   '{ADMIN}', '{i['g']}')""",
              f"""INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id,
                                                     function_id, function_version_id, trigger, triggered_on,
                                                     triggered_by_id, status, group_id)
                  VALUES ('{r}', '{project}', '{i['c']}', '{e}', '{t}', '{i['f']}', '{i['fv']}', 'M', '{at[n]}',
                          '{ADMIN}', '{status}', '{i['g']}')"""]
    attempts = (("a1", "e1", "t1", "fv", "NULL", "D", "'2026-01-01 10:01:00+00'", "'2026-01-01 10:02:00+00'"),
                ("a2", "e2", "t2", "fv", "NULL", "R", "'2026-01-01 11:01:00+00'", "NULL"),
                ("a9", "e1", "t1", "fv", f"'{i['fvp']}'", "F", "'2026-01-01 10:03:00+00'", "NULL"))
    for a, e, t, fv, patch, status, started, ended in attempts:
        s.append(f"""INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id,
                                                         execution_id, transaction_id, triggered_on, triggered_by_id,
                                                         trigger, function_id, status, started_on, ended_on,
                                                         function_version_patch_id)
                     VALUES ('{i[a]}', '{project}', '{i['c']}', '{i[fv]}', '{i[e]}', '{i[t]}', now(), '{ADMIN}', 'M',
                             '{i['f']}', '{status}', {started}, {ended}, {patch})""")
    for r, a, status in (("r1", "'" + i["a1"] + "'", "B"), ("r2", "'" + i["a2"] + "'", "B"), ("r3", "NULL", "P")):
        s.append(f"""INSERT INTO logical_function_run_pointers VALUES ('{new_id()}', '{project}', '{i[r]}',
                         '{status}', {a}, now(), '{ADMIN}', 'IM')""")
    for v in ("v1", "v2"):
        s.append(f"""INSERT INTO physical_table_data_versions (id, project_id, collection_id, table_id, name,
                                                                table_version_id, function_version_id, execution_id,
                                                                transaction_id, physical_function_run_id,
                                                                function_param_pos, triggered_on, base_path)
                     VALUES ('{i[v]}', '{project}', '{i['c']}', '{i['table']}', 'out', '{i['tv']}', '{i['fv']}',
                             '{i['e1']}', '{i['t1']}', '{i['a1']}', 0, now(), '/d/{v}')""")
    s += [f"""INSERT INTO logical_table_data_versions VALUES ('{i['d1']}', '{project}', '{i['c']}', '{i['e1']}',
                      '{i['t1']}', '{i['table']}', '{i['r1']}', 0, false, now(), '{ADMIN}', '{i['g']}')""",
          f"""INSERT INTO logical_table_data_version_pointers VALUES ('{new_id()}', '{project}', '{i['d1']}', 'B',
                      '{i['v1']}', '2026-01-01 10:02:00+00', '{ADMIN}', 'IM')""",
          f"""INSERT INTO logical_function_run_inputs VALUES ('{new_id()}', '{project}', '{i['c']}', '{i['e2']}',
                      '{i['t2']}', '{i['r2']}', '{i['d1']}', 0, 0, 0)"""]
    sql(";\n".join(s))
    return i


class RunReads(users_test.UserCase):
    settings = {"security_mode": "rbac"}

    def setUp(self):
        super().setUp()
        project, name = new_project(roles=("view",))
        other_project, other_name = new_project(roles=("view",))
        self.one = seed_project_runs(project, name)
        self.two = seed_project_runs(other_project, other_name)
        # A viewer of the first project only, and a user without any grant.
        self.viewer_name, self.nobody_name = unique("vic"), unique("nobody")
        self.create(self.viewer_name)
        self.create(self.nobody_name)
        self.data("POST", f"/roles/{name}_view/users", 201, {"user": self.viewer_name})
        self.viewer = self.logged_in(self.viewer_name)
        self.nobody = self.logged_in(self.nobody_name)

    def get(self, path, params=(), token=None, status=200):
        query = urllib.parse.urlencode(list(params))
        return self.data("GET", f"{path}?{query}" if query else path, status, token=token)

    def status(self, path, token=None):
        """The answer's status and text, for the administrator unless another token is given."""
        return self.call("GET", path, token=token or self.admin)

    def ids(self, page):
        self.assertEqual(list(page), LIST_KEYS)
        return [item["id"] for item in page["data"]]

    def pages_both_ways(self, path, params, expected):
        """Pages of two over the listing, forwards to its end and backwards to its start."""
        first = self.get(path, params + [("len", 2)])
        self.assertEqual(self.ids(first), expected[:2])
        self.assertIsNone(first["previous"])
        self.assertEqual(first["next_pagination_id"], expected[1])
        second = self.get(path, params + [("len", 2), ("next", first["next"]),
                                          ("pagination_id", first["next_pagination_id"])])
        self.assertEqual(self.ids(second), expected[2:4])
        self.assertIsNone(second["next"])
        back = self.get(path, params + [("len", 2), ("previous", second["previous"]),
                                        ("pagination_id", second["previous_pagination_id"])])
        self.assertEqual(self.ids(back), expected[:2])
        self.assertIsNone(back["previous"])

    def test_execution_lists_filter_order_page_and_show_only_visible_projects(self):
        one, two = self.one, self.two
        mine = [("filter", f"project_id:eq:{one['p']}")]
        page = self.get("/executions", mine)
        self.assertEqual(self.ids(page), sorted([one["e1"], one["e2"], one["e3"]]))
        self.assertEqual(list(page["data"][0]), EXECUTION_KEYS)
        newest_first = [one["e3"], one["e2"], one["e1"]]
        self.pages_both_ways("/executions", mine + [("order_by", "triggered_on-")], newest_first)
        named = self.get("/executions", mine + [("filter", "name:lk:run*"), ("order_by", "triggered_on")])
        self.assertEqual(self.ids(named), [one["e1"], one["e2"]])
        self.assertEqual(self.ids(self.get("/executions", mine + [("filter", "name:is:null")])), [one["e3"]])
        by_e1 = {e["id"]: e for e in self.get("/executions", mine)["data"]}[one["e1"]]
        self.assertEqual((by_e1["name"], by_e1["collection"], by_e1["function"], by_e1["project"]),
                         ("run 1", "sales", "load", one["name"]))
        # Refusals of the list grammar, for this listing's fields.
        for params in ([("order_by", "name")], [("filter", "function_id:eq:x")], [("filter", "status:lk:C")],
                       [("next", "x")]):
            with self.subTest(params=params):
                got, text = self.status("/executions?" + urllib.parse.urlencode(params))
                self.assertEqual(got, 400, text)

        # The viewer sees the first project only, the user without grants nothing at all.
        seen = set(self.ids(self.get("/executions", [("len", 1000)], token=self.viewer)))
        self.assertTrue({one["e1"], one["e2"], one["e3"]} <= seen)
        self.assertFalse({two["e1"], two["e2"], two["e3"]} & seen)
        self.assertEqual(self.ids(self.get("/executions", token=self.nobody)), [])

    def test_a_project_cursor_reads_as_a_project_name(self):
        one = self.one
        mine = [("filter", f"project_id:eq:{one['p']}"), ("order_by", "project"), ("len", 1)]
        first = self.get("/executions", mine)
        self.assertEqual(first["next"], one["name"])
        after = self.get("/executions", mine + [("next", first["next"]), ("pagination_id", first["next_pagination_id"])])
        self.assertEqual(len(after["data"]), 1)
        # "~" stands for no project: its page is the one after every named project.
        self.assertEqual(self.ids(self.get("/executions", mine + [("next", "~"), ("pagination_id", one["e1"])])), [])
        for path in ("/executions", "/function-runs", "/transactions", "/workers"):
            for cursor in ("~~sales", "not a name"):
                with self.subTest(path=path, cursor=cursor):
                    got, text = self.status(path + "?" + urllib.parse.urlencode(
                        [("order_by", "project"), ("next", cursor), ("pagination_id", new_id())]))
                    self.assertEqual(got, 400, text)
                    body = json.loads(text)
                    self.assertEqual(body["code"], "ProjectNameError::0004", text)
                    shown = cursor[1:] if cursor.startswith("~~") else cursor  # "~~" loses one "~"
                    self.assertEqual(body["error_description"],
                                     f"Parse error: qx::error InputError[ParserError::0000] - Could not parse '{shown}', "
                                     "expected: Project name, a [A-Za-z0-9] word of up to 100 characters", text)
        # A filter value keeps the list's own refusal.
        got, text = self.status("/executions?" + urllib.parse.urlencode([("filter", "project:eq:not a name")]))
        self.assertEqual((got, json.loads(text)["code"]), (400, "ListError::0010"), text)

    def test_execution_lists_by_function_version_and_by_table_data_version(self):
        one, two = self.one, self.two
        by_version = f"/function-versions/{one['fv']}/executions"
        self.assertEqual(self.ids(self.get(by_version)), sorted([one["e1"], one["e2"], one["e3"]]))
        self.pages_both_ways(by_version, [("order_by", "triggered_on")], [one["e1"], one["e2"], one["e3"]])
        # Only an attempt that ran the patch links it to the first execution.
        self.assertEqual(self.ids(self.get(f"/function-versions/{one['fvp']}/executions")), [one["e1"]])
        self.assertEqual(self.ids(self.get(by_version, token=self.viewer)), sorted([one["e1"], one["e2"], one["e3"]]))

        by_data = f"/table-data-versions/{one['v1']}/executions"
        self.assertEqual(self.ids(self.get(by_data)), [one["e2"]])
        self.assertEqual(self.ids(self.get(f"/table-data-versions/{one['v2']}/executions")), [])
        # A newer pointer of the logical version moves its reader to the other physical version.
        sql(f"""INSERT INTO logical_table_data_version_pointers VALUES ('{new_id()}', '{one['p']}', '{one['d1']}',
                    'B', '{one['v2']}', '2026-01-01 10:05:00+00', '{ADMIN}', 'RR')""")
        self.assertEqual(self.ids(self.get(by_data)), [])
        self.assertEqual(self.ids(self.get(f"/table-data-versions/{one['v2']}/executions")), [one["e2"]])

        for path in (f"/function-versions/{two['fv']}/executions", f"/table-data-versions/{two['v1']}/executions"):
            with self.subTest(path=path):
                self.assertEqual(self.status(path, token=self.viewer)[0], 403)
                self.assertEqual(self.status(path, token=self.nobody)[0], 403)
        for path in (f"/function-versions/{new_id()}/executions", f"/table-data-versions/{new_id()}/executions"):
            with self.subTest(path=path):
                # Not found even for a caller without rights; without a token 401 comes first.
                self.assertEqual(self.status(path, token=self.nobody)[0], 404)
                self.assertEqual(self.call("GET", path)[0], 401)
        got, text = self.status("/table-data-versions/fv20260101-1/executions")
        self.assertEqual(got, 400, text)
        self.assertTrue(text.startswith("Invalid URL: "), text)

    def test_execution_details(self):
        one, two = self.one, self.two
        details = self.get(f"/executions/{one['e1']}/details", token=self.viewer)
        self.assertEqual(list(details), ["execution", "functions"])
        self.assertEqual(list(details["execution"]), EXECUTION_KEYS)
        self.assertEqual(details["execution"]["id"], one["e1"])
        self.assertEqual([f["id"] for f in details["functions"]], [one["fv"]])
        self.assertEqual(self.status(f"/executions/{two['e1']}/details", token=self.viewer)[0], 403)
        missing = f"/executions/{new_id()}/details"
        self.assertEqual(self.status(missing, token=self.nobody)[0], 404)
        self.assertEqual(self.call("GET", missing)[0], 401)

    def test_transaction_lists(self):
        one, two = self.one, self.two
        mine = [("filter", f"project_id:eq:{one['p']}")]
        page = self.get("/transactions", mine)
        self.assertEqual(self.ids(page), sorted([one["t1"], one["t2"], one["t3"]]))
        self.assertEqual(list(page["data"][0]), TRANSACTION_KEYS)
        self.pages_both_ways("/transactions", mine + [("order_by", "triggered_on-")], [one["t3"], one["t2"], one["t1"]])
        only = self.get("/transactions", mine + [("filter", f"execution_id:eq:{one['e3']}")])["data"]
        self.assertEqual([t["id"] for t in only], [one["t3"]])
        self.assertEqual((only[0]["started_on"], only[0]["ended_on"], only[0]["execution"]), (None, None, None))
        for params in ([("order_by", "status")], [("filter", "transaction_key:eq:k1")],
                       [("filter", "status:lk:S")]):
            with self.subTest(params=params):
                self.assertEqual(self.status("/transactions?" + urllib.parse.urlencode(params))[0], 400)
        seen = set(self.ids(self.get("/transactions", [("len", 1000)], token=self.viewer)))
        self.assertTrue({one["t1"], one["t2"], one["t3"]} <= seen)
        self.assertFalse({two["t1"], two["t2"], two["t3"]} & seen)
        self.assertEqual(self.ids(self.get("/transactions", token=self.nobody)), [])

        # The project's listing: its own transactions only, six fields each, by name or by id.
        for project in (one["name"], f"~{one['p']}"):
            kelvane = self.get(f"/projects/{project}/kelvane", token=self.viewer)
            self.assertEqual(self.ids(kelvane), sorted([one["t1"], one["t2"], one["t3"]]))
            self.assertEqual(list(kelvane["data"][0]), KELVANE_KEYS)
            self.assertIsInstance(kelvane["data"][0]["triggered_on"], int)
        self.pages_both_ways(f"/projects/{one['name']}/kelvane", [("order_by", "triggered_on")],
                             [one["t1"], one["t2"], one["t3"]])
        self.assertEqual(self.status(f"/projects/{one['name']}/kelvane?order_by=status")[0], 400)
        self.assertEqual(self.status(f"/projects/{two['name']}/kelvane", token=self.viewer)[0], 403)
        self.assertEqual(self.status("/projects/no_such_project/kelvane")[0], 404)
        self.assertEqual(self.call("GET", "/projects/no_such_project/kelvane")[0], 401)

    def test_function_run_list(self):
        one, two = self.one, self.two
        mine = [("filter", f"project_id:eq:{one['p']}")]
        page = self.get("/function-runs", mine)
        self.assertEqual(self.ids(page), sorted([one["r1"], one["r2"], one["r3"]]))
        runs = {r["id"]: r for r in page["data"]}
        self.assertEqual(list(runs[one["r1"]]), FUNCTION_RUN_KEYS)
        self.assertEqual((runs[one["r1"]]["physical_function_run_id"], runs[one["r1"]]["physical_status"]),
                         (one["a1"], "D"))
        waiting = runs[one["r3"]]
        self.assertEqual([waiting[k] for k in ("physical_function_run_id", "started_on", "ended_on", "physical_status",
                                               "function_version_patch_id")], [None] * 5)
        self.pages_both_ways("/function-runs", mine + [("order_by", "triggered_on-")], [one["r3"], one["r2"], one["r1"]])
        self.assertEqual(self.ids(self.get("/function-runs", mine + [("filter", "status:eq:R")])), [one["r2"]])
        self.assertEqual(self.ids(self.get("/function-runs", mine + [("filter", "execution:lk:run*"),
                                                                     ("order_by", "project")])),
                         sorted([one["r1"], one["r2"]]))
        for params in ([("order_by", "execution")], [("order_by", "project_id")], [("filter", "group_id:eq:x")],
                       [("filter", "function_id:lk:x")], [("len", "-1")]):
            with self.subTest(params=params):
                self.assertEqual(self.status("/function-runs?" + urllib.parse.urlencode(params))[0], 400)
        seen = set(self.ids(self.get("/function-runs", [("len", 1000)], token=self.viewer)))
        self.assertTrue({one["r1"], one["r2"], one["r3"]} <= seen)
        self.assertFalse({two["r1"], two["r2"], two["r3"]} & seen)
        self.assertEqual(self.ids(self.get("/function-runs", token=self.nobody)), [])
        self.assertEqual(self.call("GET", "/function-runs")[0], 401)

    def test_physical_function_run_read(self):
        one, two = self.one, self.two
        base = f"/projects/{one['name']}/collections"
        by_name = self.get(f"{base}/sales/functions/load/executions/{one['e1']}", token=self.viewer)
        by_id = self.get(f"/projects/~{one['p']}/collections/~{one['c']}/functions/~{one['f']}/executions/{one['e1']}")
        self.assertEqual(by_name, by_id)
        self.assertEqual(list(by_name), PHYSICAL_RUN_KEYS)
        self.assertEqual((by_name["id"], by_name["status"], by_name["execution"], by_name["name"]),
                         (one["a1"], "D", "run 1", "load"))
        running = self.get(f"{base}/sales/functions/load/executions/{one['e2']}")
        self.assertEqual((running["id"], running["ended_on"]), (one["a2"], None))

        # A run still waiting for its first attempt has none bound.
        got, text = self.status(f"{base}/sales/functions/load/executions/{one['e3']}")
        self.assertEqual(got, 404, text)
        body = json.loads(text)
        self.assertEqual(body["error_description"],
                         f"LFR {one['r3']} has no currently-bound physical function run")
        self.assertEqual(body["code"], "qx_services::function_run::layers::40")
        # An execution that does not exist, a function that does not, and one that is disabled.
        got, text = self.status(f"{base}/sales/functions/load/executions/{new_id()}")
        self.assertEqual(got, 404, text)
        self.assertIn("Execution", text)
        self.assertEqual(self.status(f"{base}/sales/functions/nothing/executions/{one['e1']}")[0], 404)
        # The current version is kept in a table of its own beside the history.
        sql(f"UPDATE functions_current SET enabled = false WHERE id = '{one['fv']}'")
        self.assertEqual(self.status(f"{base}/sales/functions/load/executions/{one['e1']}")[0], 404)
        sql(f"UPDATE functions_current SET enabled = true WHERE id = '{one['fv']}'")
        # The other project: not for the viewer; an execution of it is not found in this one's function.
        other = f"/projects/{two['name']}/collections/sales/functions/load/executions/{two['e1']}"
        self.assertEqual(self.status(other, token=self.viewer)[0], 403)
        self.assertEqual(self.status(other, token=self.nobody)[0], 403)
        self.assertEqual(self.call("GET", other)[0], 401)
        self.assertEqual(self.status(f"{base}/sales/functions/load/executions/{two['e1']}")[0], 404)
        got, text = self.status(f"{base}/sales/functions/load/executions/not-an-id")
        self.assertEqual(got, 400, text)


if __name__ == "__main__":
    import unittest
    unittest.main()
