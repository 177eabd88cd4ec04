"""Bursts of request bodies against a running qx-server, with its resident memory sampled before,
during and after each burst. Each round: HTTP/2 bodies on a path that does not exist (no token),
HTTP/2 JSON bodies with a token on a route that reads them, and HTTP/1.1 bodies of 2 MiB sent
slowly on many connections; then all connections closed and a pause. Prints one line per round: the
resident size before, at the peak of each burst and after (MB), then the anonymous part of it before and
after (what the program holds itself; the rest, pages of its files, the kernel may drop when memory runs
short elsewhere on the machine).
  memory_load.py PORT PID TOKEN JSON_PATH [ROUNDS]"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

BODY_BYTES = 2 * 1024 * 1024


def rss_mb(pid, field="VmRSS:"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    return 0.0


def anon_mb(pid):
    return rss_mb(pid, "RssAnon:")


class Peak:
    """The highest resident size seen while it runs, sampled every 20 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0.0, True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while self.running:
            self.peak = max(self.peak, rss_mb(self.pid))
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return max(self.peak, rss_mb(self.pid))


def h2_burst(port, path, body_file, connections, headers):
    args = ["h2load", f"-c{connections}", "-m100", f"-n{connections * 100}", "-d", body_file]
    for h in headers:
        args += ["-H", h]
    subprocess.run(args + [f"http://127.0.0.1:{port}{path}"], capture_output=True, timeout=300)


def slow_h1_client(port, path, token, results, index):
    """Announces a 2 MiB body and sends it in pieces of 128 KiB every 50 ms."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            s.sendall((f"POST {path} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                       f"Authorization: Bearer {token}\r\nContent-Length: {BODY_BYTES}\r\n\r\n").encode())
            piece = b"{" + b" " * (128 * 1024 - 1)
            sent = 0
            while sent < BODY_BYTES:
                chunk = piece if sent == 0 else b" " * (128 * 1024)
                s.sendall(chunk[:BODY_BYTES - sent])
                sent += len(chunk)
                time.sleep(0.05)
            results[index] = s.recv(64).split(b" ")[1].decode()
    except OSError as e:
        results[index] = type(e).__name__


def h1_slow_burst(port, path, token, connections):
    results = [None] * connections
    threads = [threading.Thread(target=slow_h1_client, args=(port, path, token, results, i))
               for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def main():
    port, pid, token, json_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 4
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(b'{"enabled": true}' + b" " * (BODY_BYTES - 17))
        body_file = f.name
    try:
        for r in range(1, rounds + 1):
            before = rss_mb(pid)
            anon_before = anon_mb(pid)
            peak = Peak(pid)
            h2_burst(port, "/api/v1/nothing", body_file, 2, ["content-type: application/json"])
            no_token = peak.stop()
            peak = Peak(pid)
            h2_burst(port, json_path, body_file, 3,
                     ["content-type: application/json", f"authorization: Bearer {token}"])
            with_token = peak.stop()
            peak = Peak(pid)
            h1_slow_burst(port, json_path, token, 32)
            slow = peak.stop()
            time.sleep(3)
            after = rss_mb(pid)
            print(f"{r} {before:.0f} {no_token:.0f} {with_token:.0f} {slow:.0f} {after:.0f} {anon_before:.0f} "
                  f"{anon_mb(pid):.0f}", flush=True)
    finally:
        os.unlink(body_file)


if __name__ == "__main__":
    main()
