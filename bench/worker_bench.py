#!/usr/bin/env python3
"""Rows per second of a transformer run by the stand-in worker (tools/worker.py with tools/function_runner.py):
a message whose input is a Parquet file of N rows (4 columns: BIGINT, VARCHAR, DOUBLE, BOOLEAN), a bundle whose
function doubles one column of every row, and a callback server of its own that takes the reports.

It prints, per repetition and as the median:
- worker: the whole worker process, from its start to its Done report (unpacking, reading, the call, writing,
  the reports, its sandbox), in rows/s;
- plain: the same function in a process of its own that only reads, calls and writes, through the same data
  chunks: the reference of the worker's ratio;
- runner: the same run in this process, split into reading the input (the table engine's data chunks of it, made
  into dicts), writing the output (the rows put into the engine's data chunks, which its Parquet writer writes)
  and the rest (unpacking the bundle, importing it, the function's call, the columns' types);
- engine: the same transformation done by the table engine alone (Parquet to Parquet in SQL), the reference
  measured in the same run; the ratio says how far the Python road is from it.

Last, the line "figure worker-rows <worker's rows/s> <plain's rows/s> <ratio>", the ratio the median of each
repetition's plain time over its worker time.

Usage: QX_DUCKDB_LIB=.deps/duckdb/lib/libduckdb.so python3 bench/worker_bench.py [rows (100000)] [repeats (3)]
It is no test: it never fails on a number.
"""
import http.server
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
sys.path.insert(0, TOOLS)
import function_runner  # noqa: E402

SOURCE = b"""
def doubled(orders):
    return [{**order, "amount": order["amount"] * 2} for order in orders]
"""


class Reports(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.done = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(handler):
                body = json.loads(handler.rfile.read(int(handler.headers["Content-Length"])))
                handler.send_response(200)
                handler.send_header("Content-Length", "2")
                handler.end_headers()
                handler.wfile.write(b"{}")
                if body["status"] != "Running":
                    self.last = body
                    self.done.set()

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def bundle(folder):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w") as tar:
        info = tarfile.TarInfo("transform.py")
        info.size = len(SOURCE)
        tar.addfile(info, io.BytesIO(SOURCE))
    path = os.path.join(folder, "bundle.tar.zst")
    with open(path, "wb") as f:
        f.write(subprocess.run(["zstd", "-q", "-c"], input=data.getvalue(), capture_output=True, check=True).stdout)
    return path


def context(folder, code, source, target):
    return {"info": {"function": "doubled", "function_bundle": {"uri": f"file://{code}"}},
            "input": [{"name": "orders", "location": {"uri": f"file://{source}"}, "table_pos": 0, "version_pos": -1}],
            "output": [{"name": "doubled", "location": {"uri": f"file://{target}"}, "table_pos": 0}]}


def message(folder, ctx, url):
    path = os.path.join(folder, "message.yaml")
    with open(path, "w") as f:
        # JSON is YAML: the worker reads it as the supervisor would.
        json.dump({"class": "ephemeral", "worker": "function", "worker_id": "wkr20260101-1", "action": "start",
                   "arguments": [], "callback": {"url": url, "method": "POST", "headers": {}, "body": True},
                   "context": ctx}, f)
    return path


def through_worker(folder, ctx, reports):
    reports.done.clear()
    path = message(folder, ctx, f"http://127.0.0.1:{reports.server_address[1]}/report")
    env = dict(os.environ, QX_WORKER_WORK_DIR=os.path.join(folder, "work"))
    began = time.perf_counter()
    proc = subprocess.Popen([sys.executable, os.path.join(TOOLS, "worker.py"), path], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if not reports.done.wait(600):
        raise SystemExit("the worker never reported")
    took = time.perf_counter() - began
    _, err = proc.communicate(timeout=60)
    if reports.last["status"] != "Done":
        raise SystemExit(f"the worker reported {reports.last}: {err}")
    return took


PLAIN = """
import os, sys, time
began = time.perf_counter()
sys.path.insert(0, sys.argv[1])
import function_runner
engine = function_runner.Engine(os.environ["QX_DUCKDB_LIB"], sys.argv[4])
space = {}
exec(sys.argv[5], space)
rows = space["doubled"](engine.read(sys.argv[2]))
engine.write(sys.argv[3], function_runner.column_types("doubled", "doubled", rows), rows)
engine.close()
"""


def in_plain_process(folder, source):
    """Seconds of the same function in a process of its own that does nothing else: the input read and the output
    written through the engine's data chunks, as the runner does, without a bundle, a sandbox or reports."""
    scratch = os.path.join(folder, "plain")
    os.makedirs(scratch, exist_ok=True)
    began = time.perf_counter()
    subprocess.run([sys.executable, "-c", PLAIN, TOOLS, source, os.path.join(folder, "plain.t"), scratch,
                    SOURCE.decode()], check=True)
    return time.perf_counter() - began


def in_process(folder, ctx):
    """(whole, read, write) seconds of the runner's steps, timed around the engine's read and write."""
    engine = function_runner.Engine
    times = {"read": 0.0, "write": 0.0}
    real_read, real_write = engine.read, engine.write

    def read(self, path):
        began = time.perf_counter()
        try:
            return real_read(self, path)
        finally:
            times["read"] += time.perf_counter() - began

    def write(self, path, columns, rows):
        began = time.perf_counter()
        try:
            return real_write(self, path, columns, rows)
        finally:
            times["write"] += time.perf_counter() - began

    engine.read, engine.write = read, write
    try:
        began = time.perf_counter()
        function_runner.run(ctx, os.path.join(folder, "work"), lambda _: None)
        whole = time.perf_counter() - began
    finally:
        engine.read, engine.write = real_read, real_write
    return whole, times["read"], times["write"]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    folder = tempfile.mkdtemp(prefix="qx-worker-bench-")
    reports = Reports()
    try:
        scratch = os.path.join(folder, "scratch")
        os.makedirs(scratch)
        engine = function_runner.Engine(os.environ["QX_DUCKDB_LIB"], scratch)
        source = os.path.join(folder, "orders.t")
        engine.run(f"COPY (SELECT range AS id, 'customer ' || (range % 1000) AS customer, range / 7.0 AS amount, "
                   f"range % 2 = 0 AS paid FROM range({count})) TO '{source}' (FORMAT parquet)")
        code = bundle(folder)
        ctx = context(folder, code, source, os.path.join(folder, "doubled.t"))
        figures = {"worker": [], "plain": [], "runner": [], "read": [], "rest": [], "write": [], "engine": []}
        for _ in range(repeats):
            figures["worker"].append(through_worker(folder, ctx, reports))
            figures["plain"].append(in_plain_process(folder, source))
            whole, read, write = in_process(folder, ctx)
            figures["runner"].append(whole)
            figures["read"].append(read)
            figures["write"].append(write)
            figures["rest"].append(whole - read - write)
            began = time.perf_counter()
            engine.run(f"COPY (SELECT id, customer, amount * 2 AS amount, paid FROM read_parquet('{source}')) "
                       f"TO '{os.path.join(folder, 'engine.t')}' (FORMAT parquet)")
            figures["engine"].append(time.perf_counter() - began)
        engine.close()
        print(f"{count} rows, {repeats} repetitions (seconds per repetition, then the median's rows/s)")
        for name, values in figures.items():
            median = statistics.median(values)
            print(f"  {name:7s} {' '.join(f'{v:7.3f}' for v in values)}   median {median:7.3f} s"
                  f"   {count / median:12,.0f} rows/s")
        worker, engine_time = statistics.median(figures["worker"]), statistics.median(figures["engine"])
        print(f"worker over engine alone: {worker / engine_time:.1f} times the time")
        plain = statistics.median(figures["plain"])
        print(f"worker's rows/s against the same code in a plain process, both through data chunks: "
              f"{plain / worker:.2f}")
        # The ratio is of each repetition's pair (worker and plain run back to back), so that a slow minute of
        # the machine weighs on both sides of one pair.
        ratio = statistics.median(p / w for p, w in zip(figures["plain"], figures["worker"]))
        print(f"figure worker-rows {count / worker:.0f} {count / plain:.0f} {ratio:.2f}")
    finally:
        reports.shutdown()
        reports.server_close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
