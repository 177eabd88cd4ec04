"""The CPU an HTTP/2 header compression bomb costs the real qx-server: 16 connections without a token, each putting one
4,000-byte field into the HPACK table and then sending HEADERS frames that name it 15,000 times each (a 15 KB block
that decodes to 60 MB of fields). Prints, per build, the server's CPU seconds (user + system, from /proc) and the
wall time from the first connection to the last one ended by the server or answered in full, and how the
connections ended. With QX_BENCH_OTHER_BIN=path a second build (an older one, say) is measured in the same run,
after the first; fails on nothing.

Run from the build folder after `ctest -R postgres.start` (or with a running test cluster), with absolute paths:
  QX_SERVER_BIN=$PWD/bin/qx-server QX_DBMANAGER_BIN=$PWD/bin/qx_dbmanager QX_TEST_PG_INFO=$PWD/testing/postgres.info \\
  PYTHONPATH=../tests/e2e python3 ../bench/header_bomb_bench.py
QX_BENCH_CONNECTIONS (16) and QX_BENCH_FRAMES (frames per connection, 100) change the load."""
import contextlib
import os
import secrets
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

import server_test
from hostile_clients_test import GOAWAY, HEADERS, PREFACE, SETTINGS, frame, frames, header_frames
from server_test import Catalog, Server

CONNECTIONS = int(os.environ.get("QX_BENCH_CONNECTIONS", "16"))
FRAMES = int(os.environ.get("QX_BENCH_FRAMES", "100"))
LOG_CONFIG = "profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n"


def bomb():
    """The bytes one connection sends: the table entry with the first request, then the frames naming it."""
    value = 4000 - 127
    entry = b"\x40" + bytes([8]) + b"x-filler" + bytes([0x7F, 0x80 | (value & 0x7F), value >> 7]) + b"a" * 4000
    references = bytes([0xBE]) * 15000  # index 62: the newest entry of the dynamic table
    # A GET of the ping route whose fields are not indexed: the table holds the filler alone.
    path = b"/api/v1/ping"
    head = bytes([0x82, 0x86, 0x04, len(path)]) + path + bytes([0x01, 1]) + b"x"
    out = PREFACE + frame(SETTINGS, 0, 0)
    for i in range(FRAMES):
        out += header_frames(2 * i + 1, head + (entry if i == 0 else b"") + references)
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_connection(port, payload, outcome, index):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        sender = threading.Thread(target=lambda: _send(s, payload), daemon=True)
        sender.start()
        data = b""
        s.settimeout(120)
        while True:
            try:
                chunk = s.recv(1 << 16)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            data += chunk
            sent = frames(data)
            answered = sum(1 for kind, _, _, body in sent if kind == HEADERS)
            if any(kind == GOAWAY for kind, _, _, _ in sent) or answered >= FRAMES:
                break
        sent = frames(data)
        answered = sum(1 for kind, _, _, body in sent if kind == HEADERS)
        codes = [struct.unpack(">II", body[:8])[1] for kind, _, _, body in sent if kind == GOAWAY]
        ended_by = f"GOAWAY {codes[-1]:#x}" if codes else ("all answered" if answered >= FRAMES else "closed")
    outcome[index] = (answered, ended_by)


def _send(s, payload):
    try:
        s.sendall(payload)
    except OSError:
        pass


@contextlib.contextmanager
def bench_server(binary, prefix, secret, args=()):
    """The build's server on the test cluster's catalog, in a folder of its own (removed after) with its storage in
    the folder's "storage", logging at info to standard output: yields the server, ready, and the storage folder;
    kills the server after."""
    server_test.SERVER = binary
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        with open(os.path.join(folder, "log.yaml"), "w") as f:
            f.write(LOG_CONFIG)
        storage = os.path.join(folder, "storage")
        os.makedirs(storage)
        config = {"jwt": {"secret": secret}, "storage": {"url": f"file://{storage}/"},
                  "database": server_test.CATALOG.database()}
        server = Server(folder, config, ("--log-config", os.path.join(folder, "log.yaml"), *args))
        try:
            server.wait_ready()
            yield server, storage
        finally:
            server.kill()
    finally:
        shutil.rmtree(folder, True)


def each_build(measure):
    """`measure(binary, label)` of this build, then of the one QX_BENCH_OTHER_BIN names, if any."""
    measure(os.environ["QX_SERVER_BIN"], "this build")
    other = os.environ.get("QX_BENCH_OTHER_BIN")
    if other:
        measure(other, "other build")


def measure(binary, label):
    with bench_server(binary, "qx-bench-bomb-", secrets.token_hex(16)) as (server, _):
        payload = bomb()
        outcome = [None] * CONNECTIONS
        before = cpu_seconds(server.proc.pid)
        started = time.monotonic()
        threads = [threading.Thread(target=one_connection, args=(server.port, payload, outcome, i))
                   for i in range(CONNECTIONS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.monotonic() - started
        spent = cpu_seconds(server.proc.pid) - before
        alive = server.proc.poll() is None
        ends = sorted({ended for _, ended in outcome})
        answered = sum(a for a, _ in outcome)
        print(f"{label}: {spent:.2f} CPU s, {wall:.2f} s wall, {answered} of {CONNECTIONS * FRAMES} frames "
              f"answered, connections ended by {', '.join(ends)}, server {'alive' if alive else 'dead'}",
              flush=True)


def main():
    server_test.CATALOG = Catalog()
    print(f"{CONNECTIONS} connections, {FRAMES} HEADERS frames each naming a 4,000-byte field 15,000 times",
          flush=True)
    each_build(measure)


if __name__ == "__main__":
    sys.exit(main())
