"""Faults under load against the real qx-server: PostgreSQL going away (requests fail fast with the database
error answer, the pools recover by themselves), the server killed with SIGKILL during writes (every
acknowledged write is there after the restart, no partial rows), also while worker reports share their
commits, and SIGTERM under load (requests in flight finish, exit status zero)."""
import http.client
import json
import os
import queue
import secrets
import signal
import sys
import threading
import time
import unittest
import urllib.parse

import server_test
from handlers_test import ADMIN, Relay, RouteCase, access_token, new_id, sql
from server_test import Catalog, ServerCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import supervisor  # noqa: E402  (the stand-in's reading of a message file)


def setUpModule():
    server_test.CATALOG = Catalog()


class Load:
    """Clients on keep-alive connections calling until stopped; each answer is kept with its start time and
    how long it took (None for a connection that failed before any answer)."""

    def __init__(self, port, token, calls, clients=8):
        self.port, self.token, self.calls = port, token, calls
        self.results = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(i,), daemon=True) for i in range(clients)]
        for t in self.threads:
            t.start()

    def client(self, index):
        conn = None
        n = 0
        while not self.stopping.is_set():
            method, path, body = self.calls(index, n)
            n += 1
            started = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"}
                conn.request(method, f"/api/v1{path}", None if body is None else json.dumps(body), headers)
                r = conn.getresponse()
                answer = (r.status, r.read().decode())
            except (OSError, http.client.HTTPException):
                answer = (None, "")
                conn = None
                time.sleep(0.05)
            with self.lock:
                self.results.append((started, time.monotonic() - started, method, body, *answer))
        if conn is not None:
            conn.close()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(120)
        return self.results


class Faults(ServerCase):
    def session(self):
        secret, token_id = secrets.token_hex(16), new_id()
        sql(f"""INSERT INTO sessions VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour',
                                             now(), 'a')""")
        return secret, access_token(secret, token_id)

    @staticmethod
    def project_calls(prefix):
        def calls(index, n):
            if n % 2:
                return "GET", f"/projects?filter=name:lk:{prefix}*&len=5", None
            return "POST", "/projects", {"name": f"{prefix}_{index}_{n}", "description": "load"}
        return calls

    def assert_projects_whole(self, prefix):
        """Every project of the run has all the groups, roles and grants that its creation writes."""
        shapes = sql(f"""SELECT (SELECT count(*) FROM groups g WHERE g.project_id = p.id) || '/' ||
                                (SELECT count(*) FROM roles r WHERE r.project_id = p.id) || '/' ||
                                (SELECT count(*) FROM permissions g JOIN roles r ON r.id = g.role_id
                                  WHERE r.project_id = p.id)
                           FROM projects p WHERE p.name LIKE '{prefix}%'""").strip().splitlines()[1:]
        self.assertTrue(shapes, "no project was written")
        self.assertEqual(set(shapes), {"3/3/3"})

    def test_the_database_stopped_under_load_fails_fast_and_the_pools_recover(self):
        relay = Relay(self.folder)
        self.addCleanup(relay.cut)
        secret, token = self.session()
        entry = server_test.CATALOG.entry(postgres={"host": relay.folder, "port": relay.port})
        entry["pool"]["acquire_timeout"] = 2
        server = self.started(self.config(jwt={"secret": secret}, database=server_test.CATALOG.database(apiserver=entry)))
        prefix = f"outage{secrets.token_hex(3)}"
        load = Load(server.port, token, self.project_calls(prefix))
        time.sleep(2)
        cut_at = time.monotonic()
        relay.cut()
        time.sleep(5)
        joined_at = time.monotonic()
        relay.join()
        # Recovered: two seconds in which every request succeeded.
        recovered_at = None
        while recovered_at is None and time.monotonic() < joined_at + 60:
            time.sleep(0.5)
            now = time.monotonic()
            with load.lock:
                recent = [r for r in load.results if r[0] > now - 2 and r[0] > joined_at]
            if len(recent) >= 8 and all(r[4] in (200, 201) for r in recent):
                recovered_at = now - 2
        results = load.stop()

        before = [r for r in results if r[0] + r[1] < cut_at]
        self.assertTrue(before and all(r[4] in (200, 201) for r in before), before[-3:])
        # No request waits long, not even one in flight on a connection the database dropped when it went.
        for started, took, method, _, status, text in results:
            if took >= 20:  # the log is read only then: it holds a line for each of thousands of answers
                self.fail(f"{method} at {started - cut_at:+.2f} s from the cut took {took:.1f} s, answered {status} "
                          f"{text[:300]}; the server's log ends: {server.log()[-4000:]}")
        # While the database is away every request is answered with a database error.
        during = [r for r in results if cut_at + 0.5 < r[0] < joined_at - 0.5]
        self.assertTrue(during)
        for _, took, method, _, status, text in during:
            self.assertIsNotNone(status, "a connection failed instead of being answered")
            self.assertEqual(status, 500, text)
            self.assertIn('"code":', text)
        # The pools come back by themselves, within seconds of the database (some 8 s on a loaded machine).
        self.assertIsNotNone(recovered_at, "the server did not recover within a minute of the database's return")
        self.assert_projects_whole(prefix)

    def test_sigkill_during_writes_keeps_every_acknowledged_write(self):
        secret, token = self.session()
        config = self.config(jwt={"secret": secret})
        server = self.started(config)
        prefix = f"kill{secrets.token_hex(3)}"
        load = Load(server.port, token, self.project_calls(prefix), clients=12)
        time.sleep(3)
        server.proc.send_signal(signal.SIGKILL)
        server.wait_exit()
        results = load.stop()
        acknowledged = [json.loads(text)["data"]["id"] for _, _, method, _, status, text in results
                        if method == "POST" and status == 201]
        self.assertGreater(len(acknowledged), 10)

        server = self.started(config)
        # The reader reads each acknowledged project once, then the last one again until it is stopped.
        reader = Load(server.port, token, lambda index, n: ("GET", f"/projects/~{acknowledged[min(n, len(acknowledged) - 1)]}", None),
                      clients=1)
        while len(reader.results) < len(acknowledged) and reader.threads[0].is_alive():
            time.sleep(0.1)
        reads = reader.stop()[:len(acknowledged)]
        self.assertEqual([r[4] for r in reads], [200] * len(acknowledged),
                         [r[5] for r in reads if r[4] != 200][:3])
        self.assert_projects_whole(prefix)

    def test_sigterm_under_load_finishes_the_requests_in_flight_and_exits_zero(self):
        secret, token = self.session()
        server = self.started(self.config(jwt={"secret": secret}))
        prefix = f"term{secrets.token_hex(3)}"
        load = Load(server.port, token, self.project_calls(prefix))
        # Logins hash a password on the hashing threads: requests certainly in flight when the signal comes.
        logins = []

        def login():
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            body = json.dumps({"name": "admin", "password": server_test.CATALOG.admin_password})
            conn.request("POST", "/api/v1/auth/login", body, {"Content-Type": "application/json"})
            r = conn.getresponse()
            logins.append((r.status, r.read()))

        time.sleep(1)
        threads = [threading.Thread(target=login) for _ in range(16)]
        for t in threads:
            t.start()
        time.sleep(0.05)
        signalled = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(60), 0, server.log()[-2000:])
        # Within the default grace time of ten seconds, and some room for a loaded machine.
        self.assertLess(time.monotonic() - signalled, 30)
        for t in threads:
            t.join(60)
        results = load.stop()
        self.assertEqual([status for status, _ in logins], [200] * 16, logins[:2])
        # The load's requests were answered in full or refused before any answer; none failed half-way.
        self.assertTrue(all(r[4] in (200, 201, None) for r in results), [r[4:] for r in results if r[4] not in (200, 201, None)][:3])
        self.assertIn("Server runner finished successfully", server.log())



class KilledReports(RouteCase):
    """Worker reports on many attempts at once, committed in groups by the one writer, and the server killed
    with SIGKILL in the middle of them."""

    RUNS = 64
    CLIENTS = 16

    def setUp(self):
        os.environ["SPDLOG_LEVEL"] = "qx_database::pool::write_groups=debug"
        try:
            super().setUp()
        finally:
            del os.environ["SPDLOG_LEVEL"]

    def messages(self, wanted, timeout=120):
        """The committed request messages of the queue, once there are `wanted` of them."""
        planned = os.path.join(self.folder, "msg", "planned")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = supervisor.committed_messages(planned)
            if len(found) >= wanted:
                return [supervisor.read_message(path) for path in found]
            time.sleep(0.2)
        self.fail(f"{len(supervisor.committed_messages(planned))} of {wanted} messages\n{self.server.log()[-4000:]}")

    def states(self, attempts):
        """Each attempt's worker, attempt, run and transaction statuses, one text each."""
        ids = ", ".join(f"'{a}'" for a in attempts)
        found = sql(f"""SELECT p.id, w.status || '/' || p.status || '/' || l.status || '/' || t.status
                          FROM physical_function_runs p
                          JOIN workers w ON w.physical_function_run_id = p.id
                          JOIN logical_function_run_pointers q ON q.physical_function_run_id = p.id
                          JOIN logical_function_runs l ON l.id = q.logical_function_run_id
                          JOIN transactions__with_status t ON t.id = p.transaction_id
                         WHERE p.id IN ({ids})""")
        return dict(line.split("|") for line in found.splitlines()[1:] if line)

    def test_sigkill_while_reports_share_commits_keeps_each_report_whole(self):
        base = f"/projects/~{self.project}/collections/sales"
        bundle = self.data("POST", f"{base}/function-bundle-upload", 201, body=b"bundle bytes",
                           headers={"Content-Type": "application/octet-stream"})["id"]
        # A function each: the runs of one function wait for each other.
        for n in range(self.RUNS):
            body = {"name": f"reported{n}", "description": "d", "bundle_id": bundle, "snippet": "def f(): pass",
                    "decorator": "T", "reuse_frozen_tables": False, "tables": [f"out{n}"]}
            self.data("POST", f"{base}/functions", 201, body=json.dumps(body).encode(),
                      headers={"Content-Type": "application/json"})
            self.data("POST", f"{base}/functions/reported{n}/execute", 201, body=b'{"function_only": true}',
                      headers={"Content-Type": "application/json"})
        messages = self.messages(self.RUNS)
        callbacks = {}
        for message in messages:
            path = urllib.parse.urlparse(message["callback"]["url"]).path
            callbacks[path.split("/")[-3]] = message["callback"]
        self.assertEqual(len(callbacks), self.RUNS)
        start = int(time.time() * 1000) - 5000
        for attempt, callback in callbacks.items():
            code, text = supervisor.call(callback, {"status": "Running", "start": start})
            self.assertEqual(code, 200, text)
        before = self.states(callbacks)
        after = "D/D/C/C"
        self.assertEqual(set(before.values()), {"R/R/R/R"})

        # Every report at once from many clients; the server is killed once half of them are answered.
        todo = queue.Queue()
        for item in callbacks.items():
            todo.put(item)
        answers = {}
        lock = threading.Lock()

        def client():
            conn = None
            while True:
                try:
                    attempt, callback = todo.get_nowait()
                except queue.Empty:
                    return
                url = urllib.parse.urlparse(callback["url"])
                body = json.dumps({"status": "Done", "start": start, "end": start + 1000})
                headers = {**callback["headers"], "Content-Type": "application/json"}
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
                    conn.request(callback["method"], url.path, body, headers)
                    r = conn.getresponse()
                    status = r.status
                    r.read()
                except (OSError, http.client.HTTPException):
                    status, conn = None, None
                with lock:
                    answers[attempt] = status

        threads = [threading.Thread(target=client, daemon=True) for _ in range(self.CLIENTS)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with lock:
                if sum(1 for a in answers.values() if a == 200) >= self.RUNS // 2:
                    break
            time.sleep(0.001)
        self.server.proc.send_signal(signal.SIGKILL)
        self.server.wait_exit()
        for t in threads:
            t.join(60)
        log = self.server.log()
        groups = [int(line.split("turns=")[1].split()[0]) for line in log.splitlines()
                  if "db.pool.group: committed turns=" in line]
        self.assertTrue(groups and max(groups) > 1, f"no report shared its commit: {groups}")

        acknowledged = {a for a, status in answers.items() if status == 200}
        self.assertGreaterEqual(len(acknowledged), self.RUNS // 2)
        self.assertLess(len(acknowledged), self.RUNS, "the kill came after the last answer")
        found = self.states(callbacks)
        for attempt in callbacks:
            if attempt in acknowledged:
                self.assertEqual(found[attempt], after, f"acknowledged {attempt}")
            else:
                self.assertIn(found[attempt], (before[attempt], after), f"unacknowledged {attempt}")


if __name__ == "__main__":
    unittest.main()
