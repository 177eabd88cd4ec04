"""Function definitions over HTTP against the real qx-server: registration of a function with its output
tables, dependencies, triggers and worker, in one transaction, and the refusals of a registration."""
import concurrent.futures
import json

import handlers_test
import server_test
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog

FUNCTION_KEYS_HEAD = ["id", "collection_id"]
CRON = '{"mask": "0 * * * *"}'


def setUpModule():
    server_test.CATALOG = Catalog()


def held(dated):
    """The stored text of a dated id that JSON writes without its counter's leading zeros."""
    head, counter = dated.rsplit("-", 1)
    return f"{head}-{int(counter):010d}"


def rows(statement):
    """The statement's rows; the first line of the helper's output is its own setting."""
    return [line.split("|") for line in sql(statement).splitlines()[1:] if line]


def held(logic_id):
    """The held text of a dated id, as error texts write it: the counter zero-padded to ten digits."""
    head, counter = logic_id.rsplit("-", 1)
    return f"{head}-{int(counter):010d}"


class FunctionDefinitions(handlers_test.RouteCase):
    def setUp(self):
        super().setUp()
        self.other = new_id()
        sql(f"""INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                         modified_by_id, group_id, collection_type)
                  VALUES ('{self.other}', '{self.project}', 'other', '', now(), '{ADMIN}', now(), '{ADMIN}',
                          '{self.group}', 'F');""")
        self.base = f"/projects/~{self.project}/collections"

    def upload(self, collection="sales"):
        return self.data("POST", f"{self.base}/{collection}/function-bundle-upload", 201, body=b"bundle bytes",
                         headers={"Content-Type": "application/octet-stream"})["id"]

    def post(self, path, body):
        return self.request("POST", path, json.dumps(body).encode(), {"Content-Type": "application/json"})

    def register(self, collection="sales", **fields):
        body = {"name": fields.pop("name", "f"), "description": "d", "bundle_id": fields.pop("bundle_id", None),
                "snippet": "def f(): pass", "decorator": "T", "reuse_frozen_tables": False, **fields}
        if body["bundle_id"] is None:
            body["bundle_id"] = self.upload(collection)
        return self.post(f"{self.base}/{collection}/functions", body)

    def registered(self, collection="sales", **fields):
        got, text = self.register(collection, **fields)
        self.assertEqual(got, 201, text)
        answer = json.loads(text)
        self.assertEqual(list(answer), ["version", "context", "data"])
        return answer

    def refused(self, answer, status, description, code=None):
        got, text = answer
        self.assertEqual(got, status, text)
        body = json.loads(text)
        self.assertEqual(body["error_description"], description, text)
        if code is not None:
            self.assertEqual(body["code"], code, text)

    def function_rows(self):
        return int(rows("SELECT count(*) FROM functions")[0][0])

    def test_register_with_tables_dependencies_triggers_and_worker(self):
        producer = self.registered(name="producer", tables=["t1", "_own"])["data"]
        self.assertEqual(list(producer)[:2], FUNCTION_KEYS_HEAD)
        # A producer in another collection, with a public and a private table.
        self.registered("other", name="remote", tables=["r1", "_hidden"])
        answer = self.registered(name="consumer", tables=["out"], table_types={"out": "R"},
                                 dependencies=["t1", "_own@HEAD", "other/r1"], enabled=False,
                                 workers={"CT": CRON})
        function = answer["data"]
        self.assertEqual((function["name"], function["status"], function["enabled"]), ("consumer", "A", False))
        self.assertEqual(answer["context"]["warnings"], [])
        function_id = function["function_id"]

        tables = rows(f"SELECT name, function_param_pos, private, status FROM tables_current "
                      f"WHERE function_id = '{function_id}' ORDER BY function_param_pos")
        self.assertEqual(tables, [[f"qx.fn_state__{function_id}", "-1", "f", "A"], ["out", "0", "f", "A"]])
        dependencies = rows(f"""SELECT t.name, d.dep_pos, d.system, d.status, coalesce(d.table_versions, '')
                                FROM dependencies d JOIN tables_current t ON t.table_id = d.table_id
                                WHERE d.function_id = '{function_id}' ORDER BY d.dep_pos""")
        self.assertEqual(dependencies, [[f"qx.fn_state__{function_id}", "-1", "t", "A", ""], ["t1", "0", "f", "A", ""],
                                        ["_own", "1", "f", "A", "HEAD"], ["r1", "2", "f", "A", ""]])
        # Without a trigger list the function is triggered by every table it reads but its own.
        triggers = rows(f"""SELECT t.name, g.status FROM triggers g JOIN tables_current t
                              ON t.table_id = g.trigger_by_table_id
                            WHERE g.function_id = '{function_id}' ORDER BY t.name""")
        self.assertEqual(triggers, [["_own", "A"], ["r1", "A"], ["t1", "A"]])
        workers = rows(f"SELECT worker_type, worker_config, worker_enabled, w.status FROM workers w "
                       f"JOIN functions f ON f.id = w.function_version_id WHERE f.function_id = '{function_id}'")
        self.assertEqual(workers, [["CT", CRON, "f", "S"]])
        self.assertEqual(rows(f"SELECT status FROM bundles WHERE id = '{function['bundle_id']}'"), [["R"]])

        # Declared triggers replace the derived ones.
        declared = self.registered(name="declared", dependencies=["t1", "other/r1"], triggers=["other/r1"])["data"]
        named = rows(f"""SELECT t.name FROM triggers g JOIN tables_current t ON t.table_id = g.trigger_by_table_id
                         WHERE g.function_id = '{declared['function_id']}'""")
        self.assertEqual(named, [["r1"]])

    def test_refusals_leave_nothing_behind(self):
        self.registered(name="producer", tables=["t1"])
        self.registered("other", name="remote", tables=["_hidden", "r1"])
        foreign_bundle, missing_bundle = self.upload("other"), new_id()
        before = self.function_rows()
        registered_bundles = rows("SELECT count(*) FROM bundles WHERE status = 'R'")
        cases = [
            ("name taken", dict(name="producer"), 400,
             f"A Function already exists for 'collection_id' = '{self.collection}', 'name' = 'producer'",
             "SqlError::0001"),
            ("tables twice", dict(tables=["a", "b", "a", "a"]), 400, "Duplicate output tables defined: [a]",
             "RegisterFunctionError::0006"),
            ("table taken", dict(tables=["x", "t1"]), 400, "Tables [t1] already exists in collection 'sales'",
             "RegisterFunctionError::0000"),
            ("missing dependency", dict(dependencies=["nope"]), 400, "Dependency table 'nope' does not exist",
             "RegisterFunctionError::0001"),
            ("self trigger", dict(tables=["mine"], triggers=["sales/mine"]), 400,
             "Table 'sales/mine' cannot trigger its own function", "RegisterFunctionError::0002"),
            ("missing trigger", dict(triggers=["other/none"]), 400, "Trigger table 'other/none' does not exist",
             "RegisterFunctionError::0003"),
            ("private dependency elsewhere", dict(dependencies=["other/_hidden", "other/r1"]), 400,
             "Cannot use private tables from other collections: 'other/_hidden'", "PrivateTableError::0000"),
            ("private trigger elsewhere", dict(triggers=["other/_hidden"]), 400,
             "Cannot use private tables from other collections: 'other/_hidden'", "PrivateTableError::0000"),
            ("two workers", dict(workers={"CT": CRON, "ST": "{}"}), 400, "Multiple workers are not supported.",
             None),
            ("bundle of another collection", dict(bundle_id=foreign_bundle), 404,
             f"Could not find the requested Bundle for 'id' = '{foreign_bundle}'", None),
            ("missing bundle", dict(bundle_id=missing_bundle), 404,
             f"Could not find the requested Bundle for 'id' = '{missing_bundle}'", None),
            ("inverted range", dict(dependencies=["t1@HEAD..HEAD~1"]), 400,
             "In a range, the left version must be older than the right version.", "VersionResolverError::0001"),
        ]
        for name, fields, status, description, code in cases:
            with self.subTest(name):
                got, text = self.register(**{"name": "new", **fields})
                self.assertEqual(got, status, text)
                self.refused((got, text), status, description, code)
        # A worker configuration that is not JSON is the client's mistake.
        got, text = self.register(name="new", workers={"CT": "0 * * * *"})
        self.assertEqual(got, 400, text)
        self.assertEqual(self.function_rows(), before)
        self.assertEqual(rows("SELECT count(*) FROM bundles WHERE status = 'R'"), registered_bundles)

    def test_refusals_are_logged_with_their_variant_and_fields(self):
        producer = self.registered(name="producer", tables=["t1"])["data"]
        self.registered("other", name="remote", tables=["_hidden", "r1"])
        self.registered(name="second", tables=["t2"])
        cases = [
            (self.register(name="new", dependencies=["other/nope@HEAD~1"]),
             'DependencyTableDoesNotExist(VersionedTableRef { collection: Some("other"), table: "nope", '
             'versions: "HEAD~1" })'),
            (self.register(name="new", triggers=["none"]),
             'TriggerTableDoesNotExist(TableRef { collection: None, table: "none" })'),
            (self.register(name="new", tables=["x", "t1"]), 'TableAlreadyExists(["t1"], "sales")'),
            (self.register(name="new", dependencies=["other/_hidden"]), """PrivateTableCannotBeUsed("'other/_hidden'")"""),
            (self.post(f"{self.base}/sales/functions/second", {"name": "producer"}),
             'FunctionAlreadyExists("producer", "sales")'),
            (self.post(f"{self.base}/other/functions/producer/patch",
                       {"patch_of": producer["id"], "bundle_id": self.upload(), "snippet": "x"}),
             f"WrongCollection({held(producer['id'])})"),
        ]
        log = self.server.log()
        for (got, text), form in cases:
            with self.subTest(form):
                self.assertEqual(got, 400, text)
                self.assertIn(f"qx_error: {form}", log)
        for name in ("RegisterFunctionError", "UpdateFunctionError", "PrivateTableError", "CreateFunctionPatchError"):
            self.assertNotIn(f"qx_error: {name}(", log)

    def test_a_cron_schedule_is_judged_at_registration_update_and_enable(self):
        prefix = "Invalid cron trigger configuration: "
        five = "a five-field cron expression such as \"*/5 * * * *\""
        cases = [
            ('{"mask": "every minute"}', '"mask" is not valid: Invalid cron expression: expected 5 fields (minute, '
             'hour, day of month, month, day of week), found 2'),
            ('{"mask": "* * * * * *"}', '"mask" is not valid: Invalid cron expression: expected 5 fields (minute, '
             'hour, day of month, month, day of week), found 6; a seconds field is not allowed'),
            ('{"mask": "@daily"}', '"mask" is not valid: Invalid cron expression: \'@\' aliases not supported'),
            ('{"mask": "0 25 * * *"}', '"mask" is not valid: Invalid cron expression: invalid hour field \'25\': '
             'value 25 is out of range 0-23'),
            ('{"mask": 5}', '"mask" is not valid: invalid type: integer `5`, expected a string'),
            (CRON.replace("mask", "cron"), f'"mask" is required: {five}'),
            ('{"mask": "0 * * * *", "start": "tomorrow"}', '"start" is not valid: '),
            ('{"mask": "0 * * * *", "end": 1700000000000}', '"end" is not valid: invalid type: integer '
             '`1700000000000`, expected an RFC 3339 date-time'),
            ('"0 * * * *"', 'the configuration is string "0 * * * *", not a JSON object; give a JSON object such as '
             '{"mask": "*/5 * * * *"}, with optional "start" and "end" date-times'),
        ]
        before, workers = self.function_rows(), rows("SELECT count(*) FROM workers")
        for config, description in cases:
            with self.subTest(config=config):
                got, text = self.register(name="timed", workers={"crontrigger": config})
                self.assertEqual(got, 400, text)
                body = json.loads(text)
                self.assertEqual((body["code"], body["error"]), ("RegisterFunctionError::0011", "invalid_request"))
                self.assertTrue(body["error_description"].startswith(prefix + description), body["error_description"])
        self.assertEqual(self.function_rows(), before)
        self.assertEqual(rows("SELECT count(*) FROM workers"), workers)

        # A schedule the check accepts is stored as it was written.
        written = '{"mask": " 0 9 * * mon-fri ", "start": "2030-01-02T03:04:05+02:00", "end": null, "note": 1}'
        function = self.registered(name="timed", workers={"CT": written})["data"]
        self.assertEqual(rows(f"SELECT worker_config FROM workers WHERE function_version_id = '{held(function['id'])}'"),
                         [[written]])
        path = f"{self.base}/sales/functions/timed"
        self.refused(self.post(path, {"workers": {"CT": '{"mask": "hourly"}'}}), 400,
                     prefix + '"mask" is not valid: Invalid cron expression: expected 5 fields (minute, hour, day of '
                     'month, month, day of week), found 1', "RegisterFunctionError::0011")

        # A schedule stored before it was judged: enabling refuses it, disabling and mending it work.
        version = rows(f"SELECT id FROM functions_current WHERE function_id = '{function['function_id']}'")[0][0]
        sql(f"UPDATE workers SET worker_config = '{{\"mask\": \"every minute\"}}' "
            f"WHERE function_version_id = '{version}'")
        count = self.function_rows()
        stale = prefix + ('"mask" is not valid: Invalid cron expression: expected 5 fields (minute, hour, day of '
                          'month, month, day of week), found 2')
        self.refused(self.post(f"{path}/enable", {"enabled": True}), 400, stale, "RegisterFunctionError::0011")
        self.refused(self.post(path, {"description": "changed"}), 400, stale, "RegisterFunctionError::0011")
        self.assertEqual(self.function_rows(), count)
        got, text = self.post(f"{path}/enable", {"enabled": False})
        self.assertEqual(got, 200, text)
        got, text = self.post(path, {"enabled": True, "workers": {"CT": CRON}})
        self.assertEqual(got, 200, text)
        mended = held(json.loads(text)["data"]["id"])
        self.assertEqual(rows(f"SELECT worker_config, worker_enabled FROM workers WHERE function_version_id = '{mended}'"),
                         [[CRON, "t"]])

    def test_update_freezes_dropped_tables_and_ends_dropped_links(self):
        self.registered(name="producer", tables=["t1", "t2"])
        first = self.registered(name="f", tables=["a", "b"], dependencies=["t1"], workers={"CT": CRON})["data"]
        function_id, path = first["function_id"], f"{self.base}/sales/functions/f"
        got, text = self.post(path, {"tables": ["a"], "dependencies": ["t2"], "description": "new"})
        self.assertEqual(got, 200, text)
        second = json.loads(text)["data"]
        self.assertEqual((second["function_id"], second["description"], second["name"], second["stage_id"]),
                         (function_id, "new", "f", first["stage_id"]))
        self.assertNotEqual(second["id"], first["id"])
        # "b" is no longer declared: frozen under its identity; "a" and the state table continue.
        tables = dict(rows(f"SELECT name, status FROM tables_current WHERE function_id = '{function_id}'"))
        self.assertEqual(tables, {"a": "A", "b": "F", f"qx.fn_state__{function_id}": "A"})
        ids = rows(f"SELECT count(DISTINCT table_id) FROM tables WHERE function_id = '{function_id}'")
        self.assertEqual(ids, [["3"]])
        dependencies = rows(f"""SELECT t.name, d.status FROM dependencies_current d JOIN tables_current t
                                  ON t.table_id = d.table_id WHERE d.function_id = '{function_id}' ORDER BY t.name""")
        self.assertEqual(dependencies, [[f"qx.fn_state__{function_id}", "A"], ["t1", "D"], ["t2", "A"]])
        # Each version's rows are rows of their own; a dependency declared again, or ended, keeps its identity.
        history = rows(f"""SELECT t.name, d.status, d.dependency_id, d.id FROM dependencies d JOIN tables_current t
                             ON t.table_id = d.table_id WHERE d.function_id = '{function_id}'
                           ORDER BY d.defined_on, t.name""")
        self.assertEqual([row[:2] for row in history], [[f"qx.fn_state__{function_id}", "A"], ["t1", "A"],
                                                        [f"qx.fn_state__{function_id}", "A"], ["t1", "D"], ["t2", "A"]])
        identities = [row[2] for row in history]
        self.assertEqual((identities[2], identities[3]), (identities[0], identities[1]))
        self.assertEqual(len(set(identities)), 3)
        self.assertEqual(len({row[3] for row in history}), 5)
        triggers = rows(f"""SELECT t.name, g.status FROM triggers_current g JOIN tables_current t
                              ON t.table_id = g.trigger_by_table_id WHERE g.function_id = '{function_id}'
                            ORDER BY t.name""")
        self.assertEqual(triggers, [["t1", "D"], ["t2", "A"]])
        # Without a worker map the previous worker is stopped and succeeded.
        workers = rows(f"""SELECT f.description, w.status FROM workers w JOIN functions f ON f.id = w.function_version_id
                           WHERE f.function_id = '{function_id}' ORDER BY 1""")
        # The request tick, woken by the update, may already have asked for that stop and start.
        self.assertEqual(len(workers), 2, workers)
        self.assertIn(workers[0], (["d", "SPS"], ["d", "SPR"]))
        self.assertIn(workers[1], (["new", "S"], ["new", "RR"]))

        # Declaring the frozen table again needs the reuse flag, then keeps its identity with a warning.
        self.refused(self.post(path, {"tables": ["a", "b"]}), 400,
                     "Table 'b' exists in collection 'sales' but is in frozen state: could not reuse frozen table",
                     "RegisterFunctionError::0004")
        got, text = self.post(path, {"tables": ["a", "b"], "reuse_frozen_tables": True})
        self.assertEqual(got, 200, text)
        self.assertEqual(json.loads(text)["context"]["warnings"], [{
            "code": "RegisterFunctionError::0004", "group": "RegisterFunctionError",
            "message": "Table 'b' exists in collection 'sales' but is in frozen state: "
                       "unfreezing with new table definition", "template": None, "args": None, "link": None}])
        self.assertEqual(rows(f"SELECT count(DISTINCT table_id) FROM tables WHERE function_id = '{function_id}'"),
                         [["3"]])

        # A rename onto another live function is refused.
        self.refused(self.post(path, {"name": "producer"}), 400, "Function 'producer' already exists in collection 'sales'",
                     "UpdateFunctionError::0000")

    def test_patch_and_delete(self):
        function = self.registered(name="f", tables=["a"])["data"]
        path = f"{self.base}/sales/functions/f"
        bundle = self.upload()
        got, text = self.post(f"{path}/patch", {"patch_of": function["id"], "bundle_id": bundle,
                                                "snippet": "def g(): pass"})
        self.assertEqual(got, 201, text)
        patch = json.loads(text)["data"]
        self.assertEqual(list(patch), ["id", "parent_function_version_id", "function_id", "collection_id", "snippet",
                                       "bundle_id", "runtime_values", "description", "defined_on", "defined_by_id",
                                       "status"])
        self.assertEqual((patch["parent_function_version_id"], patch["description"], patch["status"]),
                         (function["id"], "d", "A"))
        foreign = self.upload("other")
        self.refused(self.post(f"{path}/patch", {"patch_of": function["id"], "bundle_id": foreign, "snippet": "x"}),
                     404, f"Could not find the requested Bundle for 'id' = '{foreign}'")
        self.refused(self.post(f"{self.base}/other/functions/f/patch",
                               {"patch_of": function["id"], "bundle_id": bundle, "snippet": "x"}), 400,
                     f"patch_of {held(function['id'])} resolves to a function in a different collection than the URL",
                     "CreateFunctionPatchError::0000")

        got, text = self.request("DELETE", path)
        self.assertEqual(got, 200, text)
        self.assertIsNone(json.loads(text)["data"])
        function_id = function["function_id"]
        self.assertEqual(rows(f"SELECT status FROM functions_current WHERE function_id = '{function_id}'"), [["D"]])
        tables = dict(rows(f"SELECT name, status FROM tables_current WHERE function_id = '{function_id}'"))
        self.assertEqual(tables, {"a": "F", f"qx.fn_state__{function_id}": "F"})
        self.assertEqual(rows(f"SELECT DISTINCT status FROM dependencies_current WHERE function_id = '{function_id}'"),
                         [["D"]])
        # A deleted function is gone for a second delete, an update and a patch.
        got, _ = self.request("DELETE", path)
        self.assertEqual(got, 404)
        got, _ = self.post(path, {"description": "again"})
        self.assertEqual(got, 404)
        self.refused(self.post(f"{path}/patch", {"patch_of": function["id"], "bundle_id": bundle, "snippet": "x"}),
                     400, f"patch_of {held(function['id'])} resolves to a deleted function",
                     "CreateFunctionPatchError::0002")

    def test_reset_state_freezes_the_previous_state_table(self):
        function = self.registered(name="f", tables=["a"])["data"]
        function_id, path = function["function_id"], f"{self.base}/sales/functions/f"
        state = f"qx.fn_state__{function_id}"

        def state_tables():
            return rows(f"SELECT table_id, status FROM tables_current WHERE name = '{state}' ORDER BY status")

        [[old_id, _]] = state_tables()
        got, text = self.post(path, {"tables": ["a"], "reset_state": True})
        self.assertEqual(got, 200, text)
        # One active state table under a new identity; the previous one frozen, not a second active one.
        current = state_tables()
        self.assertEqual(len(current), 2, current)
        [new_id_, status], [frozen_id, frozen_status] = current
        self.assertEqual((status, frozen_id, frozen_status), ("A", old_id, "F"))
        self.assertNotEqual(new_id_, old_id)
        bound = f"""SELECT d.table_id FROM dependencies_current d WHERE d.function_id = '{function_id}'
                      AND d.dep_pos = -1 AND d.status = 'A'"""
        self.assertEqual(rows(bound), [[new_id_]])
        # The function reads and writes the one state table: no cycle through its predecessor.
        got, text = self.post(f"{path}/execute", {})
        self.assertEqual(got, 201, text)

        # The next update goes on with the new identity.
        got, text = self.post(path, {"tables": ["a"], "description": "later"})
        self.assertEqual(got, 200, text)
        self.assertEqual(state_tables(), current)
        self.assertEqual(rows(bound), [[new_id_]])
        self.assertEqual(rows(f"SELECT count(DISTINCT table_id) FROM tables WHERE name = '{state}'"), [["2"]])

    def test_function_version_ids_continue_after_a_restart_from_the_newest_of_functions_and_patches(self):
        function = self.registered(name="f")["data"]
        got, text = self.post(f"{self.base}/sales/functions/f/patch",
                              {"patch_of": function["id"], "bundle_id": self.upload(), "snippet": "def g(): pass"})
        self.assertEqual(got, 201, text)
        patch = json.loads(text)["data"]["id"]
        # The newest version id is the patch's, stored beside the functions, whose table holds legacy ids too.
        self.server.stop()
        self.server = self.started(self.config(jwt={"secret": self.secret}))
        following = self.registered(name="g")["data"]["id"]
        (day, counter), (next_day, next_counter) = (held(i).rsplit("-", 1) for i in (patch, following))
        self.assertEqual(int(next_counter), int(counter) + 1 if next_day == day else 1, (patch, following))

    def test_update_tells_a_null_connector_from_an_absent_one(self):
        self.registered(name="f", connector="csv", connection="local")
        path = f"{self.base}/sales/functions/f"
        cases = [
            ("absent keeps both", {"description": "x"}, ("csv", "local")),
            ("null connector clears it", {"connector": None}, (None, "local")),
            ("a value sets it", {"connector": "json"}, ("json", "local")),
            ("null connection clears it", {"connection": None}, ("json", None)),
            ("both absent again", {}, ("json", None)),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                got, text = self.post(path, body)
                self.assertEqual(got, 200, text)
                function = json.loads(text)["data"]
                self.assertEqual((function["connector"], function["connection"]), expected)

    def test_a_deleted_function_is_neither_enabled_nor_updated(self):
        self.registered(name="f", tables=["a"], workers={"CT": CRON})
        path = f"{self.base}/sales/functions/f"
        enable = {"enabled": False}
        got, text = self.post(f"{path}/enable", enable)
        self.assertEqual(got, 200, text)
        got, text = self.request("DELETE", path)
        self.assertEqual(got, 200, text)
        before = self.function_rows()
        workers = rows("SELECT count(*) FROM workers")
        for name, answer in (("enable", self.post(f"{path}/enable", {"enabled": True})),
                             ("update", self.post(path, {"description": "back"}))):
            with self.subTest(name):
                self.refused(answer, 404, "[Function] The requested entity was not found", "SqlError::1001")
        self.assertEqual(self.function_rows(), before)
        self.assertEqual(rows("SELECT count(*) FROM workers"), workers)

    def test_a_trigger_added_again_starts_a_new_identity(self):
        self.registered(name="producer", tables=["t1"])
        function = self.registered(name="f", dependencies=["t1"])["data"]
        path = f"{self.base}/sales/functions/f"
        history = f"""SELECT g.trigger_id, g.status FROM triggers g WHERE g.function_id = '{function['function_id']}'
                      ORDER BY g.defined_on, g.status"""
        [[first, status]] = rows(history)
        self.assertEqual(status, "A")
        for triggers in ([], ["t1"]):
            got, text = self.post(path, {"dependencies": ["t1"], "triggers": triggers})
            self.assertEqual(got, 200, text)
        written = rows(history)
        self.assertEqual([status for _, status in written], ["A", "D", "A"])
        self.assertEqual(written[1][0], first)
        self.assertNotEqual(written[2][0], first)
        # Dropped again: only the new identity is ended; the old one stays ended once.
        got, text = self.post(path, {"dependencies": ["t1"], "triggers": []})
        self.assertEqual(got, 200, text)
        self.assertEqual(rows(history)[3:], [[written[2][0], "D"]])

    def test_enable_and_update_carry_only_trigger_workers(self):
        function = self.registered(name="f", workers={"CT": CRON})["data"]
        path = f"{self.base}/sales/functions/f"
        # A function-runner worker of the current version, as the request tick makes them.
        sql(f"""INSERT INTO workers (id, project_id, collection_id, function_version_id, message_status, status,
                                     worker_type, worker_enabled, worker_config)
                  VALUES ('wkr20250101-0000009999', '{self.project}', '{self.collection}', '{held(function['id'])}',
                          'N', 'S', 'F', true, NULL)""")
        for name, answer in (("enable", self.post(f"{path}/enable", {"enabled": True})),
                             ("update", self.post(path, {"description": "again"}))):
            with self.subTest(name):
                got, text = answer
                self.assertEqual(got, 200, text)
                version = held(json.loads(text)["data"]["id"])
                self.assertEqual(rows(f"SELECT worker_type FROM workers WHERE function_version_id = '{version}'"),
                                 [["CT"]])

    def test_concurrent_registrations_of_one_name_make_one_function(self):
        bundle = self.upload()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda _: self.register(name="twin", bundle_id=bundle, tables=["twin_out"]),
                                    range(8)))
        self.assertEqual(sorted(status for status, _ in answers), [201] + [400] * 7, answers)
        self.assertEqual(rows("SELECT count(DISTINCT function_id) FROM functions WHERE name = 'twin'"), [["1"]])
        self.assertEqual(rows("SELECT count(DISTINCT table_id) FROM tables WHERE name = 'twin_out'"), [["1"]])

    def test_private_table_of_its_own_collection_and_same_name_elsewhere(self):
        self.registered(name="producer", tables=["_p"])
        self.registered(name="reader", dependencies=["_p", "sales/_p"])
        # The same function name in another collection is a different function.
        self.registered("other", name="producer")


if __name__ == "__main__":
    import unittest
    unittest.main()
