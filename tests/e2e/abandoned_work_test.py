"""Work handed to the server's thread pools and abandoned by its request: the request time-out passes (or the
client leaves) while a password hash or another pool task runs or waits. The request answers 408, the work's late
end touches nothing of the request, and the server goes on serving."""
import json
import socket
import threading
import time
import unittest
import urllib.error
import urllib.request

import server_test
from server_test import Catalog, ServerCase


def setUpModule():
    server_test.CATALOG = Catalog()


class AbandonedPoolWork(ServerCase):
    maxDiff = None

    def call(self, server, method, path, body=None, token=None, timeout=60):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{server.port}/api/v1{path}", data=data, method=method,
                                     headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except OSError as e:  # no answer: the process may have died, its log's end says why
            return None, f"{e}\n{server.log()[-2000:]}".encode()

    def assert_serving(self, server, login_password):
        """The process is alive and answers: a ping at once, and a login that hashes (retried while the machine is
        still busy with what was abandoned, each try under the short time-out)."""
        self.assertIsNone(server.proc.poll(), server.log())
        status, body = self.call(server, "GET", "/ping")
        self.assertEqual(status, 200, body)
        deadline = time.monotonic() + 60
        while True:
            status, body = self.call(server, "POST", "/auth/login", {"name": "admin", "password": login_password})
            if status == 200 or time.monotonic() > deadline:
                break
            self.assertEqual(status, 408, body)
            time.sleep(0.5)
        self.assertEqual(status, 200, body)
        self.assertIsNone(server.proc.poll(), server.log())
        return json.loads(body)["access_token"]

    def flood(self, server, logins):
        """The statuses and bodies of `logins` wrong-password logins sent at once."""
        start = threading.Barrier(logins)
        statuses, lock = [], threading.Lock()

        def log_in():
            start.wait()
            status, body = self.call(server, "POST", "/auth/login", {"name": "admin", "password": "a wrong password"})
            with lock:
                statuses.append((status, body))

        flood = [threading.Thread(target=log_in) for _ in range(logins)]
        for thread in flood:
            thread.start()
        for thread in flood:
            thread.join()
        return statuses

    def test_a_login_flood_past_the_hashing_pool(self):
        # Far more wrong-password logins than the hashing pool can verify within the time-out: those still
        # hashing or waiting for a thread when it passes are abandoned.
        # Hashing keeps its memory between logins, so the flood is sized for a pool that verifies fast; a
        # machine with many cores verifies 600 within the time-out, and then meets a larger flood.
        server = self.started(args=("--request-timeout", "1"))
        previous = threading.stack_size(256 * 1024)
        try:
            for logins in (600, 1500, 3000):
                statuses = self.flood(server, logins)
                self.assertEqual([(s, body) for s, body in statuses if s not in (401, 408)][:1], [])
                self.assertTrue(all(body == b"" for s, body in statuses if s == 408))
                if 408 in {s for s, _ in statuses}:
                    break
        finally:
            threading.stack_size(previous)
        self.assertIn(408, {s for s, _ in statuses})
        # The abandoned hashes end after their requests: nothing they touch is gone.
        time.sleep(3)
        self.assert_serving(server, server_test.CATALOG.admin_password)

    def test_a_slow_pool_task_past_the_time_out(self):
        # A hash that takes several times the time-out: creating a user answers 408 while the hash goes on.
        server = self.started(self.config(password={"time_cost": 300, "memory_cost_mib": 32}),
                              args=("--request-timeout", "1"))
        token = self.assert_serving(server, server_test.CATALOG.admin_password)
        began = time.monotonic()
        for i in range(3):
            status, body = self.call(server, "POST", "/users", {"name": f"slow_{i}_{int(began)}", "full_name": "Slow",
                                                                "password": "a password"}, token)
            self.assertEqual((status, body), (408, b""))
        # A client that leaves while its hash runs abandons it too.
        with socket.create_connection(("127.0.0.1", server.port)) as raw:
            body = json.dumps({"name": f"gone_{int(began)}", "full_name": "Gone", "password": "a password"}).encode()
            raw.sendall(b"POST /api/v1/users HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Authorization: Bearer " + token.encode() + b"\r\nContent-Length: " +
                        str(len(body)).encode() + b"\r\n\r\n" + body)
            time.sleep(0.3)
        # Every abandoned hash ends meanwhile; the server is still there and answers.
        time.sleep(8)
        self.assert_serving(server, server_test.CATALOG.admin_password)
        status, body = self.call(server, "GET", "/users", token=token)
        self.assertEqual(status, 200, body)


if __name__ == "__main__":
    unittest.main()
