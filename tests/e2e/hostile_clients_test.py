"""Slow and hostile clients against the real qx-server: slow heads and bodies hold neither its connections
nor its memory, oversized heads and bodies get 431 and 413, HTTP/2 floods (rapid reset, SETTINGS, header
compression bombs) are cut off with bounded memory, a flood without a token writes a bounded log while an
authenticated client's records stay whole, and broken prefaces and request lines get 400 or a closed
connection. After each, the server answers everyone else."""
import http.client
import json
import os
import re
import socket
import struct
import threading
import time
import unittest

import secrets

import server_test
from handlers_test import ADMIN, access_token, new_id, sql
from server_test import Catalog, ServerCase

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# Frame types and flags.
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4
# Statically indexed fields: :method GET, :scheme http, :path /.
GET_ROOT = bytes([0x82, 0x86, 0x84])
# Error codes of RST_STREAM and GOAWAY.
CANCEL, ENHANCE_YOUR_CALM = 0x8, 0xB


def setUpModule():
    server_test.CATALOG = Catalog()


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def header_frames(stream, block, end_stream=True):
    """HEADERS, and CONTINUATION frames after it, carrying the block in frames of the default largest size."""
    chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    out = b""
    for i, chunk in enumerate(chunks):
        flags = (END_HEADERS if i == len(chunks) - 1 else 0) | (END_STREAM if i == 0 and end_stream else 0)
        out += frame(HEADERS if i == 0 else CONTINUATION, flags, stream, chunk)
    return out


def literal(name, value):
    """A header field as a literal without indexing, new name."""
    def text(s):
        assert len(s) < 127
        return bytes([len(s)]) + s
    return b"\x00" + text(name) + text(value)


def ping_head(path="/api/v1/ping"):
    """HEADERS block of a GET of the path, authority x."""
    return bytes([0x82, 0x86, 0x44, len(path)]) + path.encode() + bytes([0x41, 1]) + b"x"


def login_head():
    """HEADERS block of a POST of a JSON login body (announced, never sent), authority x."""
    path = b"/api/v1/auth/login"
    return (bytes([0x83, 0x86, 0x44, len(path)]) + path + bytes([0x41, 1]) + b"x"
            + literal(b"content-type", b"application/json") + literal(b"content-length", b"64"))


def goaway_code(sent):
    """The error code of the GOAWAY among the frames."""
    codes = [struct.unpack(">II", payload[:8])[1] for kind, _, _, payload in sent if kind == GOAWAY]
    assert codes, sent[-5:]
    return codes[-1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_until_closed(sock, limit=30):
    """Every byte the server sends until it closes the connection (or the time limit)."""
    sock.settimeout(limit)
    data = b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            break
        except socket.timeout:
            raise AssertionError(f"the connection stayed open; got {data[:200]!r}")
        if not chunk:
            break
        data += chunk
    return data


def frames(data):
    """The (type, flags, stream, payload) frames of what a server sent after the preface."""
    out = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        out.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return out


def send_all_tolerant(sock, data):
    """Sends what the server takes: it may close the connection before reading everything."""
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


class HostileClients(ServerCase):
    def setUp(self):
        super().setUp()
        secret, token_id = secrets.token_hex(16), new_id()
        sql(f"""INSERT INTO sessions VALUES ('{token_id}', '{new_id()}', '{ADMIN}', now(), now() + interval '1 hour',
                                             now(), 'a')""")
        self.token = access_token(secret, token_id)
        self.server = self.started(self.config(jwt={"secret": secret}))
        self.port = self.server.port

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(s.close)
        return s

    def exchange(self, request, limit=30):
        """The whole answer to raw bytes sent on a connection of their own."""
        s = self.connect()
        send_all_tolerant(s, request)
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        return read_until_closed(s, limit)

    def assert_serving(self):
        """Another client is answered at once, over HTTP/1.1."""
        started = time.monotonic()
        answer = self.exchange(b"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])
        self.assertLess(time.monotonic() - started, 10)
        self.assertIsNone(self.server.proc.poll(), self.server.log()[-2000:])

    def log_since(self, offset):
        """What the server logged after the offset."""
        with open(self.server.log_path, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace")

    def h2_exchange(self, payload, limit=30):
        """Frames the server sent in answer to the preface, empty settings and the payload."""
        answer = self.exchange(PREFACE + frame(SETTINGS, 0, 0) + payload, limit)
        return frames(answer)

    def test_slow_heads_and_bodies_hold_neither_connections_nor_memory(self):
        base = rss_kib(self.server.proc.pid)
        slow = []
        for i in range(300):
            s = self.connect()
            if i % 2:
                s.sendall(b"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n")
            else:
                s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Content-Length: 1000000\r\n\r\n{\"name\": \"")
            slow.append(s)
        # A byte now and then from every slow client while others are served.
        stop = threading.Event()

        def trickle():
            while not stop.wait(0.2):
                for s in slow:
                    try:
                        s.send(b"a")
                    except OSError:
                        pass
        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        try:
            for _ in range(20):
                self.assert_serving()
            # ThreadSanitizer's shadow memory grows with every thread's stack and every connection's
            # buffers, so under it only the serving is checked.
            if "TSAN_OPTIONS" not in os.environ:
                self.assertLess(rss_kib(self.server.proc.pid) - base, 64 * 1024)
        finally:
            stop.set()
            trickler.join()
        for s in slow:
            s.close()
        self.assert_serving()

    def test_oversized_heads_get_431_and_oversized_bodies_413(self):
        big_field = b"X-Filler: " + b"a" * (64 * 1024) + b"\r\n"
        answer = self.exchange(b"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + big_field + b"\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:200])
        many_fields = b"".join(b"X-F%d: v\r\n" % i for i in range(8000))
        answer = self.exchange(b"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n" + many_fields + b"\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:200])
        # Bodies over what a route reads are refused before they are read: the refresh form with 413, a JSON
        # body with the JSON rejection (400, its description telling the length).
        answer = self.exchange(b"POST /api/v1/auth/refresh HTTP/1.1\r\nHost: x\r\n"
                               b"Authorization: Bearer " + self.token.encode() + b"\r\n"
                               b"Content-Type: application/x-www-form-urlencoded\r\n"
                               b"Content-Length: 100000000\r\n\r\ngrant_type=")
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:200])
        answer = self.exchange(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                               b"Content-Length: 100000000\r\n\r\n{\"name\": \"")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:200])
        self.assertIn(b"Failed to buffer the request body: length limit exceeded", answer)
        # The same over HTTP/2: the stream is answered 431 and the connection ends, the rest of it unread.
        self.assert_head_refused_and_connection_ended(
            header_frames(1, ping_head() + literal(b"x-filler", b"a" * 100) * 700)
            + frame(HEADERS, END_HEADERS | END_STREAM, 3, ping_head()))
        self.assert_serving()

    def assert_head_refused_and_connection_ended(self, payload):
        """Stream 1's head passes the limit: it is answered 431, GOAWAY says ENHANCE_YOUR_CALM and names it as the
        last stream, later streams go unanswered, and the server closes the connection while its client keeps it
        open."""
        s = self.connect()
        send_all_tolerant(s, PREFACE + frame(SETTINGS, 0, 0) + payload)
        sent = frames(read_until_closed(s))
        answers = {stream: body for kind, _, stream, body in sent if kind == HEADERS}
        self.assertEqual(list(answers), [1], sent[:5])
        self.assertIn(b"431", answers[1], sent[:5])
        goaway = [body for kind, _, _, body in sent if kind == GOAWAY]
        self.assertEqual([struct.unpack(">II", body[:8]) for body in goaway], [(1, ENHANCE_YOUR_CALM)], sent[-3:])

    def test_http2_rapid_reset_is_cut_off_with_bounded_memory(self):
        base = rss_kib(self.server.proc.pid)
        pairs = b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, ping_head())
                         + frame(RST_STREAM, 0, 2 * i + 1, struct.pack(">I", 8)) for i in range(20000))
        started = time.monotonic()
        sent = self.h2_exchange(pairs, limit=60)
        self.assertLess(time.monotonic() - started, 60)
        # The server either answered what it took and ended with GOAWAY, or closed the connection.
        # Whatever it answered of them, it ended the connection with GOAWAY.
        kinds = {kind for kind, _, _, _ in sent}
        self.assertIn(GOAWAY, kinds)
        self.assertLessEqual(kinds, {SETTINGS, HEADERS, DATA, RST_STREAM, GOAWAY, WINDOW_UPDATE}, kinds)
        # A client flooding the server is told so (RFC 9113 section 5.4.1 and 7).
        self.assertEqual(goaway_code(sent), ENHANCE_YOUR_CALM)
        self.assertLess(rss_kib(self.server.proc.pid) - base, 128 * 1024)
        self.assert_serving()

    def test_a_reset_flood_without_a_token_writes_a_bounded_log_and_authenticated_records_stay_whole(self):
        # Logins whose bodies their client resets: each one a request begun, its body given up. Four
        # connections at once, each cut off after its allowance of resets.
        before = os.path.getsize(self.server.log_path)
        pairs = b"".join(frame(HEADERS, END_HEADERS, 2 * i + 1, login_head())
                         + frame(RST_STREAM, 0, 2 * i + 1, struct.pack(">I", CANCEL)) for i in range(1500))
        answers = [None] * 4

        def flood(i):
            answers[i] = self.h2_exchange(pairs, limit=60)
        floods = [threading.Thread(target=flood, args=(i,)) for i in range(4)]
        for t in floods:
            t.start()
        for t in floods:
            t.join()
        for sent in answers:
            self.assertEqual(goaway_code(sent), ENHANCE_YOUR_CALM)
        # A second later the records left out are counted.
        time.sleep(2.5)
        written = self.log_since(before)
        # Thousands of requests, each one with an error record of ten lines before: now a few records of
        # each kind a second, and their counts.
        self.assertLess(len(written), 64 * 1024, written[-3000:])
        self.assertRegex(written, r"DEBUG qx_apiserver::layers::tracing: \d+ records of this kind left out: "
                                  r"requests without a valid credential write at most 5 a second")
        # A body its own client gave up is no error of the server's: its record is a debug one.
        self.assertIn("Failed to buffer the request body: the stream was closed before its body was complete",
                      written)
        records = [line for line in written.splitlines() if "Response error" in line]
        self.assertTrue(records, written[-3000:])
        for line in records:
            self.assertRegex(line, r"^\S+ DEBUG ")

        # In one second, more requests without a token than are written of a kind, and as many with one:
        # every record of the authenticated ones is there.
        before = os.path.getsize(self.server.log_path)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        self.addCleanup(conn.close)
        for i in range(12):
            for query, headers, status in ((f"anonymous={i}", {}, 401),
                                           (f"signed={i}", {"Authorization": f"Bearer {self.token}"}, 200)):
                conn.request("GET", f"/api/v1/auth/info?{query}", headers=headers)
                r = conn.getresponse()
                r.read()
                self.assertEqual(r.status, status)
        time.sleep(2.5)
        written = self.log_since(before)

        def lines(query, text):
            return [line for line in written.splitlines() if re.search(rf"uri=/api/v1/auth/info\?{query}=\d+ ", line)
                    and line.endswith(text)]
        for text in ("started processing request", "status=200"):
            self.assertEqual(len(lines("signed", text)), 12, written[-3000:])
        self.assertLess(len(lines("anonymous", "started processing request")), 12, written[-3000:])
        self.assertIn("records of this kind left out", written)
        self.assert_serving()

    def test_every_log_record_of_a_large_bad_body_is_bounded(self):
        # Bodies of about 2 MB that do not read as their record, with a token and without: what each writes
        # into the log stays some kilobytes, the refused value cut with the count of what was left out.
        big = "x" * (2 * 1024 * 1024 - 64)
        bodies = [("a string where an object goes", json.dumps(big)),
                  ("a name that is no name", json.dumps({"name": big + " !", "description": ""})),
                  ("text that is no JSON", "{\"name\": \"" + big + "\" \"description\": 1}"),
                  ("an unknown member, then a wrong type", json.dumps({big: 1, "name": 5}))]
        for path, token in (("/api/v1/projects", self.token), ("/api/v1/auth/login", None)):
            for name, body in bodies:
                with self.subTest(path=path, body=name):
                    before = os.path.getsize(self.server.log_path)
                    headers = {"Content-Type": "application/json", "User-Agent": "agent " + "y" * 4000}
                    if token:
                        headers["Authorization"] = f"Bearer {token}"
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
                    conn.request("POST", path + "?q=" + "z" * 4000, body=body.encode(), headers=headers)
                    r = conn.getresponse()
                    answer = r.read()
                    conn.close()
                    self.assertIn(r.status, (400, 422), answer[:300])
                    time.sleep(0.3)
                    written = self.log_since(before)
                    self.assertLess(len(written), 16 * 1024, written[:3000])
                    self.assertNotIn("x" * 600, written)
                    self.assertNotIn("y" * 600, written)
                    self.assertNotIn("z" * 600, written)
                    # The cut says how much it left out.
                    self.assertRegex(written, r"\.\.\. \(\d+ bytes left out\)")
        self.assert_serving()

    def test_a_body_its_client_gives_up_is_logged_at_debug_level(self):
        before = os.path.getsize(self.server.log_path)
        for close in (socket.SHUT_WR, None):
            with self.subTest(close=close):
                s = self.connect()
                s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Content-Length: 1000\r\n\r\n{\"name\": \"")
                time.sleep(0.2)
                if close is None:
                    # Closed with unread bytes: the connection is reset.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                else:
                    s.shutdown(close)
                    read_until_closed(s)
        time.sleep(0.5)
        written = self.log_since(before)
        records = [line for line in written.splitlines() if "Response error" in line]
        self.assertEqual(len(records), 2, written)
        for line in records:
            self.assertRegex(line, r"^\S+ DEBUG ")
        self.assertIn("Failed to buffer the request body", written)
        self.assert_serving()

    def test_http2_settings_and_ping_floods_are_cut_off(self):
        base = rss_kib(self.server.proc.pid)
        for flood in (frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 65535)) * 200000,
                      frame(PING, 0, 0, b"12345678") * 200000):
            with self.subTest(kind=flood[3]):
                # The client never reads: the acknowledgements pile up on the server unless it stops.
                s = self.connect()
                send_all_tolerant(s, PREFACE + frame(SETTINGS, 0, 0))
                s.settimeout(60)
                sender = threading.Thread(target=send_all_tolerant, args=(s, flood), daemon=True)
                sender.start()
                sender.join(60)
                self.assertFalse(sender.is_alive(), "the server kept reading a flood it does not answer")
                self.assertLess(rss_kib(self.server.proc.pid) - base, 128 * 1024)
                s.close()
        self.assert_serving()

    def test_http2_header_compression_bomb_is_refused_with_bounded_memory(self):
        base = rss_kib(self.server.proc.pid)
        # One 3,000-byte field put into the dynamic table, then named by its one-byte index thousands of
        # times: a 19 KB block that decodes to 48 MB of fields. Decoding stops at the limit.
        entry = b"\x40" + bytes([8]) + b"x-filler" + bytes([0x7F, 0xB9, 0x16]) + b"a" * 3000
        block = ping_head() + entry + bytes([0xBE]) * 16000
        self.assert_head_refused_and_connection_ended(
            header_frames(1, block) + frame(HEADERS, END_HEADERS | END_STREAM, 3, ping_head() + bytes([0xBE]) * 16000))
        self.assertLess(rss_kib(self.server.proc.pid) - base, 128 * 1024)
        self.assert_serving()

    def test_broken_prefaces_and_request_lines_get_400_or_a_closed_connection(self):
        cases = [
            PREFACE[:-4] + b"XX\r\n\r\n",
            b"PRI * HTTP/2.0\r\n\r\n",
            PREFACE + b"\x00\x00\x04\x07\x00\x00\x00\x00\x00" + b"\xff" * 4,  # GOAWAY on stream 0 too short
            PREFACE + frame(HEADERS, END_HEADERS, 2, ping_head()),  # a client stream with an even id
            PREFACE + frame(DATA, 0, 0, b"x"),
            b"GARBAGE\r\n\r\n",
            b"GET\r\n\r\n",
            b"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
            b"GET / HTTP/9.9\r\nHost: x\r\n\r\n",
            b"GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n",
            b"G\xffT / HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
            b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
            b"A" * 100000 + b" / HTTP/1.1\r\nHost: x\r\n\r\n",
            b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64,  # TLS on the plain port
            b"\r\n" * 5000,
        ]
        for request in cases:
            with self.subTest(request=request[:40]):
                answer = self.exchange(request)
                if answer.startswith(b"HTTP/1.1 "):
                    status = int(answer[9:12])
                    self.assertIn(status, (400, 404, 405, 413, 431, 505), answer[:200])
                elif answer:
                    # HTTP/2: the server's settings, then GOAWAY with an error, or nothing more.
                    kinds = [kind for kind, _, _, _ in frames(answer)]
                    self.assertIn(GOAWAY, kinds, answer[:200])
                self.assertIsNone(self.server.proc.poll(), self.server.log()[-2000:])
        self.assert_serving()


if __name__ == "__main__":
    unittest.main()
