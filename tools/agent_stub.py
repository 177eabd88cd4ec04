#!/usr/bin/env python3
"""A stand-in for the agent service, for tests and benchmarks. Python standard library only.

It listens on loopback over HTTP/1.1 (keep-alive), records every request it gets and answers what the test
asked for. A request body is read as it arrives and kept only as its length, its SHA-256 and its first 4 KiB,
so a large upload is never held.

Test controls, under /__stub/ (a path the proxy never forwards):
- POST /__stub/answer {"path": "/ping", "answer": {...}}: requests whose path (without query) begins with
  "path" get that answer from now on; the longest matching path wins; the default answer is 200 {"ok":true}.
  An answer is one of:
    {"status": 200, "headers": [["name", "value"], ...], "body": "text"}   (Content-Length set unless given)
    {"status": 200, "headers": [...], "chunks": ["a", "b"], "gate": "name"} chunked; after the first chunk
        it waits for the gate to open (POST /__stub/open {"gate": "name"}) before the others
    {"status": 200, "headers": [...], "size": N}                           N bytes of a fixed pattern
    {"echo": true}                                                         200 {"length", "sha256"} of the body
    {"hang": true}                                                         reads the request, never answers
    {"reset": true}                                                        reads the request, then resets
- POST /__stub/open {"gate": "name"}: opens a gate.
- GET /__stub/requests: the requests received, oldest first: {"method", "target", "headers": [[name, value]],
  "length", "sha256", "head" (the first 4 KiB, latin-1), "peer" (the port of the connection it came on),
  "broken" (whether the body broke off before its end; then "length" counts what arrived)}.
- DELETE /__stub/requests: forgets them.
- POST /__stub/drop: closes every connection the stub holds open but the one this request came on, as an
  agent that lets its idle connections go.

Usage: agent_stub.py [--port 0]; prints "agent-stub: listening on <port>".
"""
import argparse
import hashlib
import http.server
import json
import socket
import socketserver
import struct
import sys
import threading

PATTERN = bytes(range(256)) * 256  # 64 KiB

LOCK = threading.Lock()
ANSWERS = {}
REQUESTS = []
GATES = {}
CONNECTIONS = set()


def gate(name):
    with LOCK:
        return GATES.setdefault(name, threading.Event())


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with LOCK:
            CONNECTIONS.add(self.connection)

    def finish(self):
        with LOCK:
            CONNECTIONS.discard(self.connection)
        super().finish()

    def __getattr__(self, name):
        # Every method token is served the same way.
        if name.startswith("do_"):
            return self.serve
        raise AttributeError(name)

    def read_body(self, seen):
        """Length, SHA-256 and first 4 KiB of the body, read piece by piece; `seen` holds the length read so far
        when the body breaks off."""
        digest, length, head = hashlib.sha256(), 0, b""

        def take(data):
            nonlocal length, head
            digest.update(data)
            length += len(data)
            seen["length"] = length
            if len(head) < 4096:
                head += data[:4096 - len(head)]

        if "chunked" in self.headers.get("transfer-encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                remaining = size
                while remaining:
                    data = self.rfile.read(min(remaining, 65536))
                    if not data:
                        raise ConnectionError("body ended early")
                    take(data)
                    remaining -= len(data)
                self.rfile.readline()
        else:
            remaining = int(self.headers.get("content-length", "0") or 0)
            while remaining:
                data = self.rfile.read(min(remaining, 65536))
                if not data:
                    raise ConnectionError("body ended early")
                take(data)
                remaining -= len(data)
        return length, digest.hexdigest(), head

    def reply(self, status, headers, body, content_type="application/json"):
        self.send_response_only(status)
        names = {n.lower() for n, _ in headers}
        for name, value in headers:
            self.send_header(name, value)
        if "content-type" not in names:
            self.send_header("content-type", content_type)
        if "content-length" not in names and self.command != "HEAD":
            self.send_header("content-length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def control(self, path, body):
        if path == "/__stub/answer" and self.command == "POST":
            request = json.loads(body)
            with LOCK:
                ANSWERS[request["path"]] = request["answer"]
        elif path == "/__stub/open" and self.command == "POST":
            gate(json.loads(body)["gate"]).set()
        elif path == "/__stub/requests" and self.command == "GET":
            with LOCK:
                return self.reply(200, [], json.dumps(REQUESTS).encode())
        elif path == "/__stub/requests" and self.command == "DELETE":
            with LOCK:
                REQUESTS.clear()
        elif path == "/__stub/drop" and self.command == "POST":
            with LOCK:
                others = [c for c in CONNECTIONS if c is not self.connection]
            for connection in others:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        else:
            return self.reply(404, [], b"{}")
        self.reply(200, [], b"{}")

    def serve(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/__stub/"):
            length = int(self.headers.get("content-length", "0") or 0)
            return self.control(path, self.rfile.read(length))
        seen = {"length": 0}
        try:
            length, sha, head = self.read_body(seen)
        except (ConnectionError, ValueError):
            self.close_connection = True
            with LOCK:
                REQUESTS.append({"method": self.command, "target": self.path, "headers": list(self.headers.items()),
                                 "length": seen["length"], "sha256": None, "head": "",
                                 "peer": self.client_address[1], "broken": True})
            return
        with LOCK:
            REQUESTS.append({"method": self.command, "target": self.path, "headers": list(self.headers.items()),
                             "length": length, "sha256": sha, "head": head.decode("latin-1"),
                             "peer": self.client_address[1], "broken": False})
            matches = [p for p in ANSWERS if path.startswith(p)]
            answer = ANSWERS[max(matches, key=len)] if matches else {}
        status = answer.get("status", 200)
        headers = [tuple(h) for h in answer.get("headers", [])]
        if answer.get("hang"):
            # Holds the connection until the other side leaves.
            self.close_connection = True
            while self.connection.recv(65536):
                pass
            return
        if answer.get("reset"):
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if answer.get("echo"):
            return self.reply(200, headers, json.dumps({"length": length, "sha256": sha}).encode())
        if "chunks" in answer:
            self.send_response_only(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()
            for i, chunk in enumerate(answer["chunks"]):
                data = chunk.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                if i == 0 and answer.get("gate"):
                    gate(answer["gate"]).wait(60)
            self.wfile.write(b"0\r\n\r\n")
            return
        if "size" in answer:
            size = answer["size"]
            self.send_response_only(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("content-type", "application/octet-stream")
            self.send_header("content-length", str(size))
            self.end_headers()
            if self.command == "HEAD":
                return
            while size:
                piece = PATTERN[:min(size, len(PATTERN))]
                self.wfile.write(piece)
                size -= len(piece)
            return
        self.reply(status, headers, answer.get("body", '{"ok":true}').encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def server_bind(self):
        # No name look-up of the host: loopback needs none, and it may wait on a resolver.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    print(f"agent-stub: listening on {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
