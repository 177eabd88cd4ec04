"""Worker callbacks on the internal API of a running qx-server, for bench/callbacks_bench.sh.

seed: prints the SQL of N executions of one function, each with one transaction and one Running logical
run bound to a Running attempt and its Running worker, and writes one line per run to a file: its attempt,
worker, logical run, execution, transaction, pointer, function version and function ids (the first two are what a
callback names; bench/callbacks_bench.sh replays the statements of a callback with the others).
With the shape "fanout" the N transactions belong to one execution, as a fan-out's do, each run of a
function of its own (a copy of the registered one).
drive: posts one "Done" callback per pair over C keep-alive connections, each with the internal token of
its route and bindings, and prints callbacks per second and latency percentiles.
"""
import asyncio
import base64
import hashlib
import hmac
import json
import secrets
import sys
import time

ADMIN = "00000000000000000000000004"
ROUTE = "/api/v1/internal/function-runs/{function_run_id}/workers/{worker_id}"


def new_id():
    alphabet = "0123456789abcdefghijklmnopqrstuv"
    return "0" + "".join(secrets.choice(alphabet) for _ in range(24)) + secrets.choice("048cgkos")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def internal_token(secret, method, route, bindings):
    head = b64url(json.dumps({"typ": "JWT", "alg": "HS256"}).encode())
    claims = b64url(json.dumps({"jti": new_id(), "kind": "internal", "method": method, "scope": route,
                                "bindings": bindings}).encode())
    signature = hmac.new(secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
    return f"{head}.{claims}.{b64url(signature)}"


def seed(schema, project, collection, group, version, function, count, pairs_file, shape="spread"):
    out = [f"SET search_path TO {schema};", "SELECT set_config('app.bypass_rls', 'on', false) \\g /dev/null",
           "BEGIN;"]
    pairs = []
    chunk = 500
    shared_execution = new_id() if shape == "fanout" else None
    first_version = version
    for start in range(0, count, chunk):
        rows = {t: [] for t in ("functions", "executions", "transactions", "lfr", "pfr", "pointers", "workers")}
        for i in range(start, min(count, start + chunk)):
            execution, transaction, run, attempt, worker = (new_id() for _ in range(5))
            execution = shared_execution or execution
            if shared_execution is not None and i > 0:
                version, function = new_id(), new_id()
                rows["functions"].append(f"('{version}', '{function}', 'w{i}')")
            on = "now() - interval '1 minute'"
            if shared_execution is None or i == 0:
                rows["executions"].append(f"('{execution}', '{project}', '{collection}', '{version}', '{function}', "
                                          f"{on}, '{ADMIN}')")
            rows["transactions"].append(f"('{transaction}', '{project}', '{collection}', '{execution}', 'F', "
                                        f"'{version}', {on}, '{ADMIN}', '{group}')")
            rows["lfr"].append(f"('{run}', '{project}', '{collection}', '{execution}', '{transaction}', '{function}', "
                               f"'{version}', 'M', {on}, '{ADMIN}', 'R', '{group}')")
            rows["pfr"].append(f"('{attempt}', '{project}', '{collection}', '{version}', '{execution}', "
                               f"'{transaction}', {on}, '{ADMIN}', 'M', '{function}', 'R')")
            pointer = new_id()
            rows["pointers"].append(f"('{pointer}', '{project}', '{run}', 'B', '{attempt}', {on}, '{ADMIN}', 'ID')")
            rows["workers"].append(f"('{worker}', '{project}', '{collection}', '{version}', '{attempt}', 'N', 'R', "
                                   f"'F', true)")
            pairs.append((attempt, worker, run, execution, transaction, pointer, version, function))
        if rows["functions"]:
            out.append("INSERT INTO functions (id, project_id, collection_id, name, description, decorator, "
                       "runtime_values, function_id, stage_id, stage_base_path, storage_version, bundle_id, snippet, "
                       "defined_on, defined_by_id, status, enabled) SELECT v.id, f.project_id, f.collection_id, "
                       "v.name, f.description, f.decorator, f.runtime_values, v.function_id, f.stage_id, "
                       "f.stage_base_path, f.storage_version, f.bundle_id, f.snippet, f.defined_on, f.defined_by_id, "
                       f"f.status, f.enabled FROM functions f, (VALUES " + ",\n".join(rows["functions"]) +
                       f") AS v (id, function_id, name) WHERE f.id = '{first_version}';")
        if rows["executions"]:
            out.append("INSERT INTO executions (id, project_id, collection_id, function_version_id, function_id, "
                       "triggered_on, triggered_by_id) VALUES " + ",\n".join(rows["executions"]) + ";")
        out.append("INSERT INTO transactions VALUES " + ",\n".join(rows["transactions"]) + ";")
        out.append("INSERT INTO logical_function_runs (id, project_id, collection_id, execution_id, transaction_id, "
                   "function_id, function_version_id, trigger, triggered_on, triggered_by_id, status, group_id) "
                   "VALUES " + ",\n".join(rows["lfr"]) + ";")
        out.append("INSERT INTO physical_function_runs (id, project_id, collection_id, function_version_id, "
                   "execution_id, transaction_id, triggered_on, triggered_by_id, trigger, function_id, status) "
                   "VALUES " + ",\n".join(rows["pfr"]) + ";")
        out.append("INSERT INTO logical_function_run_pointers VALUES " + ",\n".join(rows["pointers"]) + ";")
        out.append("INSERT INTO workers (id, project_id, collection_id, function_version_id, physical_function_run_id, "
                   "message_status, status, worker_type, worker_enabled) VALUES " + ",\n".join(rows["workers"]) + ";")
    out.append("COMMIT;")
    print("\n".join(out))
    with open(pairs_file, "w") as f:
        for ids in pairs:
            f.write(" ".join(ids) + "\n")


async def drive(port, secret, pairs_file, connections):
    pairs = [line.split()[:2] for line in open(pairs_file) if line.strip()]
    started_ms = int(time.time() * 1000) - 60_000
    body = json.dumps({"status": "Done", "start": started_ms, "end": started_ms + 1000}).encode()
    requests = []
    for attempt, worker in pairs:
        token = internal_token(secret, "POST", ROUTE, {"function_run_id": attempt, "worker_id": worker})
        head = (f"POST /api/v1/internal/function-runs/{attempt}/workers/{worker} HTTP/1.1\r\n"
                f"Host: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        requests.append(head + body)
    queue = list(reversed(requests))
    latencies, statuses = [], {}

    async def client():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        while queue:
            request = queue.pop()
            sent = time.perf_counter()
            writer.write(request)
            status_line = await reader.readline()
            length = 0
            while True:
                line = await reader.readline()
                if line in (b"\r\n", b""):
                    break
                name, _, value = line.decode().partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            await reader.readexactly(length)
            latencies.append(time.perf_counter() - sent)
            status = int(status_line.split()[1])
            statuses[status] = statuses.get(status, 0) + 1
        writer.close()

    began = time.perf_counter()
    await asyncio.gather(*(client() for _ in range(connections)))
    elapsed = time.perf_counter() - began
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))] * 1000

    print(f"{len(latencies)} callbacks over {connections} connections in {elapsed:.2f} s: "
          f"{len(latencies) / elapsed:.0f} callbacks/s; latency p50 {pct(50):.1f} ms, p90 {pct(90):.1f} ms, "
          f"p99 {pct(99):.1f} ms, max {latencies[-1] * 1000:.1f} ms; statuses {statuses}")


if __name__ == "__main__":
    if sys.argv[1] == "seed":
        seed(*sys.argv[2:8], int(sys.argv[8]), *sys.argv[9:11])
    else:
        asyncio.run(drive(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])))
