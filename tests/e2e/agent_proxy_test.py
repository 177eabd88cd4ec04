"""The agent proxy of the real qx-server against the stand-in agent service (tools/agent_stub.py): what it
forwards and refuses, the headers in each direction, bodies streamed both ways, the failures of a dead, hung
or broken agent, and the choice between two agent addresses."""
import hashlib
import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import time
import unittest

import server_test
from handlers_test import ADMIN, access_token, new_id, sql
from server_test import Catalog, ServerCase

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "agent_stub.py")
PROXY = "/api/v1/ai-agent/proxy/"
MiB = 1024 * 1024


def setUpModule():
    server_test.CATALOG = Catalog()


class Stub:
    """One stand-in agent service process."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, STUB], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"agent-stub: listening on (\d+)", line)
        if not m:
            self.stop()
            raise AssertionError(f"stub did not start: {line!r}")
        self.port = int(m.group(1))
        self.authority = f"127.0.0.1:{self.port}"

    def control(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request(method, path, body=json.dumps(body) if body is not None else None)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return json.loads(data)

    def answer(self, path, **answer):
        self.control("POST", "/__stub/answer", {"path": path, "answer": answer})

    def open(self, gate):
        self.control("POST", "/__stub/open", {"gate": gate})

    def requests(self):
        return self.control("GET", "/__stub/requests")

    def forget(self):
        self.control("DELETE", "/__stub/requests")

    def drop(self):
        self.control("POST", "/__stub/drop")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def headers_named(headers, name):
    return [v for n, v in headers if n.lower() == name]


class ProxyCase(ServerCase):
    """A server whose agent addresses are given per test, with a session of the administrator."""

    def setUp(self):
        super().setUp()
        self.token_id = new_id()
        sql(f"""INSERT INTO sessions (access_token_id, refresh_token_id, user_id, created_on, expires_on,
                                      status_change_on, status)
                  VALUES ('{self.token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour', now(), 'a');""")

    def stub(self):
        stub = Stub()
        self.addCleanup(stub.stop)
        return stub

    def serve(self, agents, args=(), **overrides):
        config = self.config(agent_addresses=agents, **overrides)
        self.token = access_token(config["jwt"]["secret"], self.token_id)
        self.server = self.started(config, args)
        return self.server

    def serve_on_a_known_port(self, agents, **overrides):
        """The server on a port of the test's own: the address it sends the agent is the one it is given,
        which for port 0 would name no port."""
        return self.serve(agents, ("--address", f"127.0.0.1:{server_test.held_port(self)}"), **overrides)

    def request(self, method, path, body=None, headers=(), token=True, read=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        self.addCleanup(conn.close)
        conn.putrequest(method, path, skip_accept_encoding=True)
        if token:
            conn.putheader("Authorization", f"Bearer {self.token}")
        for name, value in headers:
            conn.putheader(name, value)
        if body is not None and not any(n.lower() == "transfer-encoding" for n, _ in headers):
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        if body is not None:
            if isinstance(body, (bytes, str)):
                conn.send(body)
            else:
                for piece in body:
                    conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
                conn.send(b"0\r\n\r\n")
        r = conn.getresponse()
        if read:
            r.data = r.read()
        return r


class Forwarding(ProxyCase):
    def test_a_request_reaches_the_agent_with_the_callers_token_and_the_servers_address(self):
        stub = self.stub()
        server = self.serve_on_a_known_port([stub.authority])
        stub.answer("/threads", status=418, body='{"teapot":1}',
                    headers=[["set-cookie", "a=1"], ["Set-Cookie", "b=2"], ["x-agent", "yes"],
                             ["keep-alive", "timeout=5"], ["x-bad", "caf\u00e9"]])
        r = self.request("GET", PROXY + "threads/t1?x=1&y=%2F", headers=[
            ("X-QX-Access-Token", "forged"), ("x-qx-other", "1"), ("Cookie", "c=3"), ("Accept", "application/json"),
            ("TE", "trailers"), ("Upgrade", "h2c"), ("Proxy-Connection", "keep-alive"), ("Keep-Alive", "300"),
            ("X-Custom", "one"), ("X-Custom", "two")])
        # The agent's answer, its status and body unchanged, every set-cookie value, no hop-by-hop header and
        # no header whose value is not visible text.
        self.assertEqual((r.status, r.data), (418, b'{"teapot":1}'))
        self.assertEqual(r.headers.get_all("set-cookie"), ["a=1", "b=2"])
        self.assertEqual(r.headers["x-agent"], "yes")
        self.assertIsNone(r.headers["keep-alive"])
        self.assertIsNone(r.headers["x-bad"])

        [seen] = stub.requests()
        self.assertEqual((seen["method"], seen["target"]), ("GET", "/threads/t1?x=1&y=%2F"))
        h = seen["headers"]
        self.assertEqual(headers_named(h, "x-qx-access-token"), [self.token])
        self.assertEqual(headers_named(h, "x-qx-server-address"), [f"http://127.0.0.1:{server.port}"])
        self.assertEqual(headers_named(h, "x-qx-other"), [])
        # The caller's own credentials go on as they came.
        self.assertEqual(headers_named(h, "authorization"), [f"Bearer {self.token}"])
        self.assertEqual(headers_named(h, "cookie"), ["c=3"])
        self.assertEqual(headers_named(h, "x-custom"), ["one", "two"])
        self.assertEqual(headers_named(h, "host"), [stub.authority])
        for hop in ("te", "upgrade", "proxy-connection", "keep-alive", "content-length", "transfer-encoding"):
            self.assertEqual(headers_named(h, hop), [], hop)

    def test_requests_in_turn_share_one_agent_connection_until_the_agent_closes_it(self):
        stub = self.stub()
        self.serve([stub.authority])
        stub.answer("/chat/bye", status=200, body="{}", headers=[["connection", "close"]])
        # One client connection: its requests are handled one after the other on the same event loop.
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        self.addCleanup(conn.close)
        for path in ("ping", "ping", "threads", "chat/bye", "ping", "ping"):
            conn.request("GET", PROXY + path, headers={"Authorization": f"Bearer {self.token}"})
            r = conn.getresponse()
            self.assertEqual((r.status, r.read()), (200, b"{}" if path == "chat/bye" else b'{"ok":true}'), path)
        peers = [seen["peer"] for seen in stub.requests()]
        # The agent's connection is kept for the next request; one it closed is not used again.
        self.assertEqual(len(set(peers[:4])), 1, peers)
        self.assertEqual(len(set(peers[4:])), 1, peers)
        self.assertNotEqual(peers[3], peers[4], peers)

    def test_a_kept_connection_the_agent_closed_meanwhile_is_replaced_with_or_without_a_body(self):
        agent = self.stub()
        agent.answer("/chat", echo=True)
        self.serve([agent.authority])
        for method, body in (("GET", None), ("POST", b'{"q":1}')):
            with self.subTest(method=method):
                self.assertEqual(self.request("GET", PROXY + "ping").status, 200)
                kept = agent.requests()[-1]["peer"]
                # The agent lets its idle connections go: the one kept for it is closed.
                agent.drop()
                agent.forget()
                r = self.request(method, PROXY + ("chat" if body else "ping"), body=body)
                self.assertEqual(r.status, 200, r.data)
                seen = agent.requests()
                self.assertEqual([(s["method"], s["length"]) for s in seen], [(method, len(body or b""))])
                self.assertNotEqual(seen[0]["peer"], kept)

    def test_only_idempotent_methods_are_sent_again_after_a_kept_connection_fails(self):
        agent = self.stub()
        # The agent reads the request, may act on it, then drops the connection without an answer.
        agent.answer("/chat/once", reset=True)
        self.serve([agent.authority])
        cases = [("GET", None, 2), ("DELETE", None, 2), ("PUT", b'{"q":1}', 2),
                 ("POST", None, 1), ("POST", b'{"q":1}', 1), ("PATCH", None, 1), ("PROPFIND", None, 1)]
        for method, body, times in cases:
            with self.subTest(method=method, body=body):
                # One client connection: the second request takes the agent connection the first left.
                conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
                self.addCleanup(conn.close)
                auth = {"Authorization": f"Bearer {self.token}"}
                conn.request("GET", PROXY + "ping", headers=auth)
                self.assertEqual(conn.getresponse().read(), b'{"ok":true}')
                agent.forget()
                conn.request(method, PROXY + "chat/once", body=body, headers=auth)
                r = conn.getresponse()
                self.assertEqual(r.status, 500, r.read())
                seen = [(s["method"], s["length"]) for s in agent.requests()]
                self.assertEqual(seen, [(method, len(body or b""))] * times)

    def test_paths_queries_methods_and_bodies_as_sent(self):
        stub = self.stub()
        self.serve([stub.authority])
        cases = [
            ("GET", "v1/chat/stream?x=1", "/v1/chat/stream?x=1"),
            ("GET", "ping?", "/ping"),
            ("GET", "health", "/health"),
            ("GET", "v1/health", "/v1/health"),
            ("GET", "threads/.../x", "/threads/.../x"),
            ("GET", "threads/a%20b/%252e", "/threads/a%20b/%252e"),
            ("DELETE", "threads/t1", "/threads/t1"),
            ("PATCH", "threads/t1", "/threads/t1"),
            ("PUT", "threads/t1", "/threads/t1"),
            ("PROPFIND", "mcp/x", "/mcp/x"),
            ("HEAD", "models", "/models"),
        ]
        for method, path, target in cases:
            r = self.request(method, PROXY + path)
            self.assertEqual(r.status, 200, (method, path))
        # OPTIONS is the router-wide CORS layer's preflight, answered before any route.
        r = self.request("OPTIONS", PROXY + "models")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["access-control-allow-methods"], "GET,POST,PUT,DELETE")
        seen = stub.requests()
        self.assertEqual([(s["method"], s["target"]) for s in seen], [(m, t) for m, _, t in cases])

        # A POST without a body carries none; one with 10 bytes carries them.
        stub.control("DELETE", "/__stub/requests")
        self.assertEqual(self.request("POST", PROXY + "chat", body=b"").status, 200)
        self.assertEqual(self.request("POST", PROXY + "chat", body=b"0123456789",
                                      headers=[("Content-Type", "application/json")]).status, 200)
        empty, ten = stub.requests()
        self.assertEqual(headers_named(empty["headers"], "content-length"), [])
        self.assertEqual(headers_named(empty["headers"], "transfer-encoding"), [])
        self.assertEqual(empty["length"], 0)
        self.assertEqual((ten["length"], ten["head"]), (10, "0123456789"))
        self.assertEqual(headers_named(ten["headers"], "content-length"), ["10"])
        self.assertEqual(headers_named(ten["headers"], "content-type"), ["application/json"])

    def test_over_tls_the_server_address_is_https_and_http2_clients_are_proxied_too(self):
        stub = self.stub()
        ssl_folder = os.path.join(self.folder, "ssl")
        os.makedirs(ssl_folder)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                        "-keyout", os.path.join(ssl_folder, "key.pem"), "-out", os.path.join(ssl_folder, "cert.pem")],
                       check=True, capture_output=True)
        server = self.serve_on_a_known_port([stub.authority], ssl_folder=ssl_folder)
        stub.answer("/models", body="listed", headers=[["set-cookie", "a=1"], ["set-cookie", "b=2"]])
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=30, context=context)
        self.addCleanup(conn.close)
        conn.request("GET", PROXY + "models", headers={"Authorization": f"Bearer {self.token}"})
        r = conn.getresponse()
        self.assertEqual((r.status, r.read()), (200, b"listed"))
        r = server_test.curl("-k", "--http2", "-D", "-", "-H", f"Authorization: Bearer {self.token}",
                             "-H", "x-qx-access-token: forged", f"https://127.0.0.1:{server.port}{PROXY}models?h=2")
        self.assertTrue(r.stdout.startswith("HTTP/2 200"), r.stdout + r.stderr)
        self.assertEqual(r.stdout.lower().count("set-cookie:"), 2, r.stdout)
        self.assertTrue(r.stdout.endswith("listed"), r.stdout)
        for seen in stub.requests():
            self.assertEqual(headers_named(seen["headers"], "x-qx-server-address"),
                             [f"https://127.0.0.1:{server.port}"])
            self.assertEqual(headers_named(seen["headers"], "x-qx-access-token"), [self.token])
        self.assertEqual(stub.requests()[1]["target"], "/models?h=2")

    def test_refused_paths_never_reach_the_agent(self):
        stub = self.stub()
        self.serve([stub.authority])
        refused = ["threads/../admin", "threads/%2E%2e/admin", "threads/./x", "threads/..%2Fadmin",
                   "threads/..%2fadmin", "threads/a%5Cb", "threads/%2e%2e%5cx", "health/deep", "Ping", "v1/v1/ping",
                   "", "/ping", "admin", "__stub/requests"]
        for path in refused:
            r = self.request("GET", PROXY + path)
            self.assertEqual(r.status, 404, path)
            self.assertEqual(r.headers["content-type"], "application/json", path)
            self.assertEqual(r.data, b'{"status":"error","error":"not found","error_code":"not_found"}', path)
        # A raw backslash: refused, whether by the proxy or by the request parser.
        r = self.request("GET", PROXY + "threads/a\\..\\..\\admin")
        self.assertIn(r.status, (400, 404))
        # Without a bearer token nothing is forwarded either.
        self.assertEqual(self.request("GET", PROXY + "ping", token=False).status, 401)
        self.assertEqual(stub.requests(), [])


class Streaming(ProxyCase):
    def test_an_event_stream_reaches_the_client_piece_by_piece(self):
        stub = self.stub()
        self.serve([stub.authority])
        stub.answer("/chat/stream", headers=[["content-type", "text/event-stream"]],
                    chunks=["data: one\n\n", "data: two\n\n", "data: three\n\n"], gate="rest")
        r = self.request("GET", PROXY + "chat/stream", headers=[("Accept", "text/event-stream")], read=False)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-type"], "text/event-stream")
        # The first event arrives while the agent still holds back the others.
        self.assertEqual(r.readline(), b"data: one\n")
        self.assertEqual(r.readline(), b"\n")
        stub.open("rest")
        self.assertEqual(r.read(), b"data: two\n\ndata: three\n\n")

    def test_request_bodies_are_held_whole_up_to_the_limit(self):
        stub = self.stub()
        self.serve([stub.authority])
        stub.answer("/chat", echo=True)
        payload = os.urandom(2 * MiB)
        digest = hashlib.sha256(payload).hexdigest()
        # With its length announced, and in chunks of unknown total length: both reach the agent whole, with
        # their length.
        r = self.request("POST", PROXY + "chat", body=payload)
        self.assertEqual((r.status, json.loads(r.data)), (200, {"length": 2 * MiB, "sha256": digest}))
        pieces = (payload[i:i + 100_000] for i in range(0, len(payload), 100_000))
        r = self.request("POST", PROXY + "chat", body=pieces, headers=[("Transfer-Encoding", "chunked")])
        self.assertEqual((r.status, json.loads(r.data)), (200, {"length": 2 * MiB, "sha256": digest}))
        for seen in stub.requests():
            self.assertEqual(headers_named(seen["headers"], "content-length"), [str(2 * MiB)])
            self.assertEqual(headers_named(seen["headers"], "transfer-encoding"), [])

        # Past the limit: refused before anything reaches the agent, announced or not, on an allowed path or
        # not.
        too_long = payload + b"x"
        for path in ("chat", "admin"):
            r = self.request("POST", PROXY + path, body=too_long)
            self.assertEqual((r.status, r.data), (413, b"Failed to buffer the request body: length limit exceeded"))
            pieces = (too_long[i:i + 100_000] for i in range(0, len(too_long), 100_000))
            r = self.request("POST", PROXY + path, body=pieces, headers=[("Transfer-Encoding", "chunked")])
            self.assertEqual(r.status, 413)
        self.assertEqual(len(stub.requests()), 2, [(s["length"], s["broken"]) for s in stub.requests()])

    def test_a_large_answer_streams_through_without_being_held(self):
        stub = self.stub()
        server = self.serve([stub.authority])
        size = 256 * MiB
        stub.answer("/models/big", size=size)

        def peak_rss():
            with open(f"/proc/{server.proc.pid}/status") as f:
                return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) * 1024

        self.assertEqual(self.request("GET", PROXY + "models/small").status, 200)
        before = peak_rss()
        r = self.request("GET", PROXY + "models/big", read=False)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers["content-length"], str(size))
        digest, got = hashlib.sha256(), 0
        while True:
            piece = r.read(1 << 20)
            if not piece:
                break
            digest.update(piece)
            got += len(piece)
        expected = hashlib.sha256()
        pattern = bytes(range(256)) * 256
        for _ in range(size // len(pattern)):
            expected.update(pattern)
        self.assertEqual((got, digest.hexdigest()), (size, expected.hexdigest()))
        # A bound with room for a loaded machine, far below the answer's size.
        self.assertLess(peak_rss() - before, 96 * MiB)


class Failures(ProxyCase):
    def test_a_closed_port_a_reset_and_a_hung_agent(self):
        stub = self.stub()
        self.serve([f"127.0.0.1:{server_test.held_port(self)}"])
        r = self.request("GET", PROXY + "ping")
        self.assertEqual((r.status, r.data), (503, b'{"status":"error","error":"Agent service unreachable",'
                                                     b'"error_code":"server_unreachable"}'))
        self.server.stop()

        stub.answer("/ping", reset=True)
        stub.answer("/models", hang=True)
        self.serve([stub.authority], request_timeout=2)
        r = self.request("GET", PROXY + "ping")
        body = json.loads(r.data)
        self.assertEqual(r.status, 500)
        self.assertEqual((list(body), body["status"], body["error_code"]),
                         (["status", "error", "error_code"], "error", "internal"))
        self.assertTrue(body["error"].startswith("qx::error InternalError [qz_services::ai_agent::layers::115] - "
                                                 "Agent proxy request error: "), body["error"])
        # An agent that never answers is cut by the request time-out.
        r = self.request("GET", PROXY + "models")
        self.assertEqual(r.status, 408)
        # The server goes on serving.
        stub.answer("/ping", status=200)
        self.assertEqual(self.request("GET", PROXY + "ping").status, 200)

    def test_an_agent_that_accepts_no_connection_times_out(self):
        # A listener whose queue is full leaves the connect waiting until the client's connect limit.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            self.addCleanup(s.close)
        self.serve([f"127.0.0.1:{port}"])
        started = time.monotonic()
        r = self.request("GET", PROXY + "ping")
        self.assertEqual((r.status, r.data), (504, b'{"status":"error","error":"Agent proxy request timed out",'
                                                     b'"error_code":"timeout"}'))
        self.assertGreaterEqual(time.monotonic() - started, 4.5)


class Failover(ProxyCase):
    def test_requests_rotate_until_an_agent_answers_2xx_then_stay_with_it(self):
        a, b = self.stub(), self.stub()
        a.answer("/ping", status=500, body='{"down":1}')
        self.serve([a.authority, b.authority])
        statuses = [self.request("GET", PROXY + "ping").status for _ in range(4)]
        # A first (500, passed on, not counted), then B answers 200 and keeps every request.
        self.assertEqual(statuses, [500, 200, 200, 200])
        self.assertEqual((len(a.requests()), len(b.requests())), (1, 3))

    def test_a_dead_first_agent_fails_over_to_the_second(self):
        b = self.stub()
        dead = f"127.0.0.1:{server_test.held_port(self)}"
        self.serve([dead, b.authority])
        statuses = [self.request("GET", PROXY + "ping").status for _ in range(3)]
        self.assertEqual(statuses, [503, 200, 200])
        self.assertEqual(len(b.requests()), 2)

    def test_user_information_becomes_basic_authorization(self):
        stub = self.stub()
        self.serve([f"agent:s3cret@{stub.authority}"])
        self.assertEqual(self.request("GET", PROXY + "ping").status, 200)
        [seen] = stub.requests()
        self.assertEqual(headers_named(seen["headers"], "authorization"),
                         ["Basic YWdlbnQ6czNjcmV0", f"Bearer {self.token}"])
        self.assertEqual(headers_named(seen["headers"], "host"), [stub.authority])


if __name__ == "__main__":
    unittest.main()
