"""Workers over HTTP against the real qx-server: the list of the workers a caller may see, a worker's log
files read from the workspace folder the server is given, streamed as bytes; and on the internal API a
worker's report on itself and the input it pulls, each behind a token for that worker."""
import unittest
import json
import os
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import server_test
import users_test
from auth_test import unique
from bridge_test import internal_token
from handlers_test import ADMIN, new_id, sql
from server_test import Catalog
from validating import ValidatingProxy

CRON = '{"mask": "0 * * * *"}'
WORKER_KEYS = ["id", "project_id", "collection_id", "execution_id", "transaction_id", "physical_function_run_id",
               "function_version_id", "message_status", "started_on", "ended_on", "status",
               "logical_function_run_id", "collection", "execution", "function", "worker_type",
               "function_version_patch_id", "project"]


def setUpModule():
    server_test.CATALOG = Catalog()


def rows(statement):
    """The statement's rows; the first line of the helper's output is its own setting."""
    return [line.split("|") for line in sql(statement).splitlines()[1:] if line]


def answered_id(stored):
    """A dated worker id as answers write it: the counter without its zero padding."""
    head, _, counter = stored.rpartition("-")
    return f"{head}-{int(counter)}" if head else stored


class Workers(users_test.UserCase):
    # A role of the tests' own holds the view right: custom roles need "rbac".
    settings = {"security_mode": "rbac"}

    def start(self, config=None, args=()):
        # The workspace folder of the local supervisor in the server's environment.
        env = {"PATH": "/usr/bin:/bin", "HOME": self.folder, "QX_URI_WORKSPACE": os.path.join(self.folder, "workspace")}
        server = server_test.Server(self.folder, config or self.config(), args, env)
        self.addCleanup(server.kill)
        return server

    def setUp(self):
        super().setUp()
        self.project, group, self.sales = new_id(), new_id(), new_id()
        self.project_name = f"p_{self.project[:10]}"
        sql(f"""
            INSERT INTO projects VALUES ('{self.project}', '{self.project_name}', '', '/p', now(), '{ADMIN}', now(),
                                         '{ADMIN}', NULL);
            INSERT INTO groups VALUES ('{group}', '{self.project}', 'g', '', now(), '{ADMIN}', now(), '{ADMIN}', false);
            INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on,
                                     modified_by_id, group_id, collection_type)
              VALUES ('{self.sales}', '{self.project}', 'sales', '', now(), '{ADMIN}', now(), '{ADMIN}', '{group}', 'F');
        """)
        self.base = f"/projects/~{self.project}/collections/sales"

    # ---- helpers --------------------------------------------------------------------------------------------

    def register(self, name, **fields):
        got, text = self.call("POST", f"{self.base}/function-bundle-upload", b"bundle bytes",
                              {"Content-Type": "application/octet-stream"}, self.admin)
        self.assertEqual(got, 201, text)
        body = {"name": name, "description": "d", "bundle_id": json.loads(text)["data"]["id"],
                "snippet": "def f(): pass", "decorator": "T", "reuse_frozen_tables": False, **fields}
        function = self.data("POST", f"{self.base}/functions", 201, body)
        # The stored version's id, which the workers rows name.
        function["id"] = rows(f"SELECT id FROM functions WHERE function_id = '{function['function_id']}'")[0][0]
        return function

    def workers(self, token=None, **query):
        pairs = [(k, v) for k, values in query.items() for v in (values if isinstance(values, list) else [values])]
        return self.data("GET", "/workers" + ("?" + urllib.parse.urlencode(pairs) if pairs else ""), 200,
                         token=token)

    def raw(self, path, token=None):
        """Status, headers and the bytes of the body."""
        request = urllib.request.Request(f"http://127.0.0.1:{self.server.port}/api/v1{path}",
                                         headers={"Authorization": f"Bearer {token}"} if token else {})
        try:
            with urllib.request.urlopen(request, timeout=60) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def user_with(self, permission):
        """A session of a new user whose one role holds the permission on the project."""
        name = unique("wk")
        user = self.create(name)
        role = new_id()
        sql(f"""
            INSERT INTO roles (id, name, description, created_on, created_by_id, modified_on, modified_by_id, kind,
                               project_id, fixed)
              VALUES ('{role}', 'w_{role[:8]}', '', now(), '{ADMIN}', now(), '{ADMIN}', 'custom', NULL, false);
            INSERT INTO permissions VALUES ('{new_id()}', '{role}', '{permission}', 'project', '{self.project}',
                                            '{ADMIN}', now(), false);
        """)
        # Through the route, so that the cached grants are reloaded with the permission written above.
        self.data("POST", f"/roles/~{role}/users", 201, {"user": user["name"]})
        return self.logged_in(name)

    def write_log(self, kind, worker, cast, name, text):
        folder = os.path.join(self.folder, "workspace", "work", "proc", "ephemeral", kind, "work", "cast",
                              f"{worker}_{cast}", "work", "log")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    # ---- the list -------------------------------------------------------------------------------------------

    def test_the_workers_of_a_registered_function_are_listed_for_those_who_may_see_its_project(self):
        function = self.register("ticker", workers={"CT": CRON})
        # A function runner's worker of the same version, whose attempt has not started.
        runner = new_id()
        sql(f"""INSERT INTO workers (id, project_id, collection_id, function_version_id, message_status, status,
                                     worker_type, worker_enabled)
                  VALUES ('{runner}', '{self.project}', '{self.sales}', '{function['id']}', 'N', 'S', 'F', true)""")
        cron = rows(f"SELECT id FROM workers WHERE function_version_id = '{function['id']}' AND worker_type = 'CT'")
        self.assertEqual(len(cron), 1)

        listed = self.workers(filter=f"function_version_id:eq:{function['id']}", order_by="worker_type-")
        self.assertEqual(list(listed)[:3], ["list_params", "len", "data"])
        self.assertEqual([w["id"] for w in listed["data"]], [runner, answered_id(cron[0][0])])
        for worker in listed["data"]:
            self.assertEqual(list(worker), WORKER_KEYS)
            self.assertEqual((worker["project_id"], worker["collection_id"], worker["collection"], worker["function"],
                              worker["project"]),
                             (self.project, self.sales, "sales", "ticker", self.project_name))
        runner_row = listed["data"][0]
        self.assertEqual((runner_row["worker_type"], runner_row["status"], runner_row["started_on"],
                          runner_row["ended_on"], runner_row["execution"]), ("F", "S", None, None, None))
        self.assertEqual(listed["data"][1]["worker_type"], "CT")

        only_cron = self.workers(filter=[f"function_version_id:eq:{function['id']}", "worker_type:eq:CT"])
        self.assertEqual([w["id"] for w in only_cron["data"]], [answered_id(cron[0][0])])

        # A viewer of the project sees them; a user without a grant sees none.
        viewer = self.user_with("view_project")
        seen = self.workers(token=viewer, filter=f"function_version_id:eq:{function['id']}")
        self.assertEqual(len(seen["data"]), 2)
        nobody = self.logged_in(self.create(unique("wn"))["name"])
        self.assertEqual(self.workers(token=nobody)["data"], [])

    def test_list_refusals(self):
        cases = [
            ({"order_by": "project_id"}, "Undefined order by: project_id"),
            ({"order_by": "execution"}, "Undefined order by: execution"),
            ({"filter": "status:lk:S%"}, "Undefined like filter: status"),
            ({"filter": "nothing:eq:1"}, "Undefined field: nothing"),
        ]
        for query, description in cases:
            got, text = self.call("GET", "/workers?" + urllib.parse.urlencode(query), token=self.admin)
            self.assertEqual(got, 400, text)
            self.assertIn(description, json.loads(text)["error_description"])
        got, _ = self.call("GET", "/workers")
        self.assertEqual(got, 401)

    # ---- the logs -------------------------------------------------------------------------------------------

    def test_a_workers_log_files_are_streamed_as_bytes(self):
        function = self.register("ticker", workers={"CT": CRON})
        worker = rows(f"SELECT id FROM workers WHERE function_version_id = '{function['id']}'")[0][0]
        out_1 = self.write_log("crontrigger", worker, 1, "out_1.log", "first attempt out\n")
        err_2 = self.write_log("crontrigger", worker, 2, "err_2.log", "second attempt err\n" * 5000)
        self.write_log("crontrigger", worker, 2, "notes.txt", "not a log\n")

        got, headers, body = self.raw(f"/workers/{worker}/logs", self.admin)
        self.assertEqual(got, 200, body)
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertIsNone(headers["content-length"])
        self.assertIn(b"first attempt out\n", body)
        self.assertIn(out_1.encode(), body)
        self.assertEqual(body.count(b"second attempt err\n"), 5000)
        self.assertNotIn(b"not a log", body)

        got, _, body = self.raw(f"/workers/{worker}/logs?extension=err&retry=2", self.admin)
        self.assertEqual(got, 200, body)
        self.assertIn(err_2.encode(), body)
        self.assertNotIn(b"first attempt", body)
        got, _, body = self.raw(f"/workers/{worker}/logs?extension=err&retry=1&other=9", self.admin)
        self.assertEqual((got, body), (200, b""))

        # A developer of the project may read them, a viewer may not, for the read and the tail alike.
        developer = self.user_with("develop_project")
        got, _, body = self.raw(f"/workers/{worker}/logs?extension=out", developer)
        self.assertEqual(got, 200, body)
        self.assertIn(b"first attempt out\n", body)
        viewer = self.user_with("view_project")
        for path in (f"/workers/{worker}/logs", f"/workers/{worker}/logs/tail"):
            got, _, body = self.raw(path, viewer)
            self.assertEqual(got, 403, body)
            got, _, body = self.raw(path)
            self.assertEqual(got, 401, body)

        # The local workspace cannot follow a log: a server-side kind, whose error only the log holds.
        got, _, body = self.raw(f"/workers/{worker}/logs/tail", self.admin)
        self.assertEqual(got, 501, body)
        self.assertEqual((json.loads(body)["error"], json.loads(body)["error_description"]),
                         ("not_implemented", "An internal error occurred"))
        self.assertIn("LogBridgeError::6010", self.server.log())

    def test_a_large_log_is_streamed_whole_to_its_end(self):
        function = self.register("ticker", workers={"CT": CRON})
        worker = rows(f"SELECT id FROM workers WHERE function_version_id = '{function['id']}'")[0][0]
        line = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdef\n"
        big = self.write_log("crontrigger", worker, 1, "out_1.log", line * 60000)  # about 5.5 MB
        small = self.write_log("crontrigger", worker, 1, "err_1.log", "the end\n")
        got, _, body = self.raw(f"/workers/{worker}/logs", self.admin)
        self.assertEqual(got, 200, body[:2000])
        dashes, equals = b"-" * 50 + b"\n", b"=" * 50 + b"\n"
        framed = {big.encode(): line.encode() * 60000, small.encode(): b"the end\n"}
        # Each file whole between its header and footer, the files one after the other; the body ends
        # after the last footer.
        self.assertTrue(body.endswith(equals), body[-200:])
        pieces = []
        rest = body
        while rest:
            path, _, rest = rest.partition(b"\n" + dashes)
            content, _, rest = rest.partition(equals)
            pieces.append((path, content))
        self.assertEqual(sorted(pieces), sorted(framed.items()))

    def test_each_log_file_is_read_once_and_never_through_a_link(self):
        function = self.register("ticker", workers={"CT": CRON})
        worker = rows(f"SELECT id FROM workers WHERE function_version_id = '{function['id']}'")[0][0]
        own = self.write_log("crontrigger", worker, 1, "out_1.log", "own line\n")
        # However often a cast or a kind is asked for, each file comes once.
        for query in ("&".join(["retry=1"] * 200), "&".join(["extension=out"] * 50), "extension=all&extension=out"):
            got, _, body = self.raw(f"/workers/{worker}/logs?{query}", self.admin)
            self.assertEqual(got, 200, body)
            self.assertEqual(body.count(b"own line\n"), 1, query)
        # A worker's links: a file of the server named as a log, its log folder linked to itself twice.
        folder = os.path.dirname(own)
        secret = os.path.join(self.folder, "secret.txt")
        with open(secret, "w") as f:
            f.write("server secret\n")
        os.symlink(secret, os.path.join(folder, "x.log"))
        os.symlink(".", os.path.join(folder, "a"))
        os.symlink(".", os.path.join(folder, "b"))
        os.symlink(self.folder, os.path.join(folder, "up"))
        got, _, body = self.raw(f"/workers/{worker}/logs", self.admin)
        self.assertEqual(got, 200, body)
        self.assertNotIn(b"server secret", body)
        self.assertEqual(body.count(b"own line\n"), 1)
        self.assertEqual(body, own.encode() + b"\n" + b"-" * 50 + b"\nown line\n" + b"=" * 50 + b"\n")

    def test_log_request_refusals(self):
        function = self.register("ticker", workers={"CT": CRON})
        worker = rows(f"SELECT id FROM workers WHERE function_version_id = '{function['id']}'")[0][0]
        got, _, body = self.raw(f"/workers/{new_id()}/logs", self.admin)
        self.assertEqual(got, 404, body)
        self.assertIn("Worker", json.loads(body)["error_description"])
        cases = [
            ("/workers/not-an-id/logs", "Invalid URL: "),
            (f"/workers/{worker}/logs?extension=ALL", "Failed to deserialize query string: "),
            (f"/workers/{worker}/logs?extension=log", "Failed to deserialize query string: "),
            (f"/workers/{worker}/logs?retry=0", "Failed to deserialize query string: "),
            (f"/workers/{worker}/logs?retry=-1", "Failed to deserialize query string: "),
            (f"/workers/{worker}/logs?retry=40000", "Failed to deserialize query string: "),
            (f"/workers/{worker}/logs?retry=two", "Failed to deserialize query string: "),
        ]
        for path, start in cases:
            got, _, body = self.raw(path, self.admin)
            self.assertEqual(got, 400, path)
            self.assertTrue(body.decode().startswith(start), (path, body))

    # ---- the internal routes --------------------------------------------------------------------------------

    def internal(self, method, route, bindings, path, body=None, token=None, port=None):
        """A worker's call on the internal API with a token for the route and its bindings."""
        token = token or internal_token(self.jwt_secret, method, "/api/v1" + route, bindings)
        data = json.dumps(body).encode() if body is not None else None
        port = port or self.server.internal_port
        request = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1{path}", data=data,
                                         method=method, headers={"Authorization": f"Bearer {token}",
                                                                 "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_a_trigger_worker_reports_on_itself_with_a_token_for_itself_only(self):
        function = self.register("ticker", workers={"CT": CRON})
        worker = rows(f"SELECT id FROM workers WHERE function_version_id = '{function['id']}'")[0][0]
        # Another worker, running: a Done report would end it, and no loop of the server moves it meanwhile (a
        # scheduled one the server would request at once).
        other = new_id()
        sql(f"""INSERT INTO workers (id, project_id, collection_id, function_version_id, message_status, status,
                                     worker_type, worker_enabled)
                  VALUES ('{other}', '{self.project}', '{self.sales}', '{function['id']}', 'N', 'R', 'ST', true)""")
        route = "/internal/workers/{worker_id}"
        mine = {"worker_id": worker}
        start = 1772600767008

        got, text = self.internal("POST", route, mine, f"/internal/workers/{worker}",
                                  {"action": "start", "start": start, "status": "Running"})
        self.assertEqual(got, 200, text)
        self.assertEqual(list(json.loads(text)), ["version", "context", "data"])
        self.assertIsNone(json.loads(text)["data"])
        self.assertEqual(rows(f"SELECT status, (extract(epoch from started_on) * 1000)::bigint FROM workers "
                              f"WHERE id = '{worker}'"), [["R", str(start)]])

        # The worker's token does not serve another worker, nor another route.
        got, text = self.internal("POST", route, mine, f"/internal/workers/{other}", {"status": "Done"})
        self.assertEqual(got, 401, text)
        self.assertIn("Internal token does not authorize this request", json.loads(text)["error_description"])
        got, text = self.internal("GET", route, mine, f"/internal/workers/{worker}/message")
        self.assertEqual(got, 401, text)
        self.assertEqual(rows(f"SELECT status FROM workers WHERE id = '{other}'"), [["R"]])

        # A stop is recorded with its time; a late Running changes nothing of a finished worker.
        got, text = self.internal("POST", route, mine, f"/internal/workers/{worker}",
                                  {"action": "stop", "start": start + 5, "end": start + 60000, "status": "Stopped"})
        self.assertEqual(got, 200, text)
        got, text = self.internal("POST", route, mine, f"/internal/workers/{worker}", {"status": "Done"})
        self.assertEqual(got, 200, text)
        got, text = self.internal("POST", route, mine, f"/internal/workers/{worker}",
                                  {"status": "Running", "end": start})
        self.assertEqual(got, 200, text)
        self.assertEqual(rows(f"SELECT status, (extract(epoch from started_on) * 1000)::bigint, "
                              f"(extract(epoch from ended_on) * 1000)::bigint FROM workers WHERE id = '{worker}'"),
                         [["D", str(start), str(start + 60000)]])

        refusals = [
            ({"status": "Paused"}, 400),
            ({"start": start}, 400),
            (None, 400),
        ]
        for body, status in refusals:
            got, text = self.internal("POST", route, mine, f"/internal/workers/{worker}", body)
            self.assertEqual(got, status, (body, text))
        unknown = new_id()
        got, text = self.internal("POST", route, {"worker_id": unknown}, f"/internal/workers/{unknown}",
                                  {"status": "Done"})
        self.assertEqual(got, 404, text)
        got, text = self.internal("POST", route, mine, f"/internal/workers/{worker}", {"status": "Done"},
                                  token="x.y.z")
        self.assertEqual(got, 401, text)

    def test_a_cron_worker_pulls_its_input_and_its_message_is_taken(self):
        function = self.register("ticker", workers={"CT": CRON})
        worker = rows(f"SELECT id FROM workers WHERE function_version_id = '{function['id']}'")[0][0]
        route = "/internal/workers/{worker_id}/message"
        # Every pull goes through the validating proxy, which checks its answer against the internal document.
        folder = os.path.join(self.folder, "api")
        subprocess.run([os.environ["QX_API_DOCUMENTS_BIN"], folder, "rbac"], check=True, timeout=120)
        proxy = ValidatingProxy([os.path.join(folder, "internal.json")], self.server.internal_port,
                                os.path.join(self.folder, "pulls.jsonl"), errors=False)
        self.addCleanup(proxy.stop)
        got, text = self.internal("GET", route, {"worker_id": worker}, f"/internal/workers/{worker}/message",
                                  port=proxy.port)
        self.assertEqual(got, 200, text)
        data = json.loads(text)["data"]
        self.assertEqual(list(data), ["Cron"])
        info = data["Cron"]["info"]
        self.assertEqual(list(info), ["worker_id", "collection_id", "collection", "function_version_id", "function",
                                      "scheduled_on", "config"])
        self.assertEqual((info["worker_id"], info["collection"], info["function"]),
                         (answered_id(worker), "sales", "ticker"))
        self.assertEqual(json.loads(json.loads(info["config"])), json.loads(CRON))
        self.assertEqual(rows(f"SELECT message_status FROM workers WHERE id = '{worker}'"), [["U"]])

        # A stopping trigger worker has nothing to pull; a token for another worker is refused.
        sql(f"UPDATE workers SET status = 'SPS', message_status = 'N' WHERE id = '{worker}'")
        got, text = self.internal("GET", route, {"worker_id": worker}, f"/internal/workers/{worker}/message",
                                  port=proxy.port)
        self.assertEqual(got, 404, text)
        self.assertIn("is stopping or stopped", json.loads(text)["error_description"])
        got, text = self.internal("GET", route, {"worker_id": new_id()}, f"/internal/workers/{worker}/message",
                                  port=proxy.port)
        self.assertEqual(got, 401, text)
        self.assertEqual(rows(f"SELECT message_status FROM workers WHERE id = '{worker}'"), [["N"]])
        pulls = proxy.exchanges()
        self.assertEqual([(e["operation"] or "").endswith("worker_message_42") for e in pulls], [True] * 3, pulls)
        self.assertEqual([e for e in pulls if e["request"] or e["answer"]], [])
