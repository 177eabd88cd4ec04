#!/usr/bin/env bash
# The write path and the figures around it, one line per measure, each a ratio to its anchor measured
# in the same run; every part runs once per run (3 runs by default, the parts interleaved so that a
# slow minute of the machine touches one run of each), and the table gives the medians and the per-run
# ratios. The measures and their anchors:
#   worker callbacks (one execution per run, and 2,000 runs of one execution) / pgbench replaying the
#     transaction one callback really sent, captured from the statement log (callbacks_bench.sh)
#   1,000-run fan-out end to end / the same callbacks straight to the internal API (scheduler_bench.py),
#     with the share of its time the writer connection ran statements;
#     and a 200-run fan-out through the real tools/supervisor.py, runs/s alone
#   execute of a 1,000-function chain and fan-out / COPY of the same rows, and / the catalog's own ceiling
#     (one INSERT ... SELECT per table with its triggers, keys and row-level security; execute_bench.sh)
#   project creations under 1,000 waiting clients, creations/s and p99 / the same at one client
#     (creations_bench.sh)
#   logins at the default Argon2 cost, 1, 4 and 8 clients / raw Argon2 hashes on as many threads; ping's
#     p99 during 8 clients' logins and during a login flood / ping's p99 on the idle server; and
#     GET /auth/info at 64 connections / ping of the same server (identity_bench.sh)
#   GET /status, 1 and 16 clients / pgbench of the statements it sends, and of SELECT 1 prepared;
#     and / ping of the same server, and / ping and the statements one after the other; and the server's
#     CPU per request against ping's, and against the least server of Beast, Asio and libpq answering the
#     same route, the floor of a database route's stack (status_bench.sh)
#   the agent proxy at 64 connections, req/s, p99 and CPU per request / nginx answering directly; and the
#     least proxy of Beast and Asio forwarding to the same nginx, the floor of a proxied request (proxy_bench.sh)
#   pool key reads, 32 connections / plain libpq, on one thread and on 32 threads; and libpq driven under
#     Asio alone, the floor of the pool's stack, against both (db_bench.cpp)
#   table download / nginx sendfile of the same file; sample with SQL (an aggregate) / the same query on
#     the engine with the server's settings (tables_bench.py; a 256 MB table)
#   ping CPU per request and system calls per request, 64 connections / nginx; and the least server of
#     Beast and Asio, the floor of the server's stack, against both (http_bench.sh)
#   the worker's rows/s, a transformer of a 1,000,000-row Parquet table through tools/worker.py / the same
#     Python in a plain process handing the engine the same data chunks, both in one run (worker_bench.py;
#     QX_BENCH_WORKER_ROWS sets the rows)
# Each line of the table carries its aim and whether this run met it (on the median); a list of the aims
# met and missed closes it.
# The machine's load is printed before and after each run. With QX_BASE_SERVER_BIN set to another build
# of the server, the server-side parts also run that build in each run, so each line carries a before
# and an after.
#   bash bench/write_path_bench.sh [runs]     (or: bash scripts/bench write-path [runs])
# QX_BENCH_ONLY=callbacks,fanout,execute,creations,logins,status,proxy,keys,tables,ping,worker runs those parts.
# The local instance (as scripts/run brings it up) serves the parts that use it; QX_DATABASE_PORT moves it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
runs="${1:-3}"
only="${QX_BENCH_ONLY:-callbacks,fanout,execute,creations,logins,status,proxy,keys,tables,ping,worker}"
configure_and_build --target qx-server --target qx-dbmanager --target qx-bench --target qx-beast-ping >&2
ours="$build/bin/qx-server"
base="${QX_BASE_SERVER_BIN:-}"
log="$(mktemp -d)"
chmod 755 "$log"
info="$log/pg.info"
cleanup() {
  [ -f "$info" ] && python3 "$root/tests/support/pg-fixture" stop "$info" >/dev/null 2>&1
  rm -rf "$log"
}
trap cleanup EXIT

wants() { [[ ",$only," == *",$1,"* ]]; }
# The builds of run N, in turn: ours first in odd runs, the base first in even ones, so that what the
# parts before a part leave behind weighs on each build in turn (the project creations of a run's first
# build have run at a quarter of the rate the same build reaches alone) and favours neither in the medians.
servers() { # run
  if [ -n "$base" ] && [ $(($1 % 2)) -eq 0 ]; then
    echo "base=$base"
    echo "ours=$ours"
  else
    echo "ours=$ours"
    [ -n "$base" ] && echo "base=$base"
  fi
  true
}
duckdb_lib="$(readlink -f "$root/.deps/duckdb/lib/libduckdb.so")"
# Runs one part: its output goes to standard error, its "figure KEY OURS ANCHOR RATIO" lines to the
# table, the side in front. A part that fails is reported and the others go on.
part() { # side, command...
  local side="$1"
  shift
  if ! "$@" >"$log/last.out" 2>"$log/last.err"; then
    cat "$log/last.err" >&2
    echo "part failed: $*" >&2
  fi
  cat "$log/last.out" >&2
  grep '^figure ' "$log/last.out" | sed "s/^figure /$side /" >>"$log/figures" || true
}
e2e_env() { # the test cluster and binaries for the Python benchmarks
  env QX_SERVER_BIN="$1" QX_DBMANAGER_BIN="$build/bin/qx_dbmanager" QX_TEST_PG_INFO="$info" \
    QX_DUCKDB_LIB="$duckdb_lib" PYTHONPATH="$root/tests/e2e:$root/bench:$root/tools" "${@:2}"
}
# The key-read figures of a Google Benchmark results file.
key_figures() {
  python3 - "$1" <<'PY'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration" and "items_per_second" in b:
        runs.setdefault(b["run_name"].removesuffix("/real_time"), []).append(b["items_per_second"])
rates = {name: statistics.median(values) for name, values in runs.items()}
for key, ours, anchor in (("keys-32", "BM_DbKeyReadPool/conns:32/tested:1", "BM_DbKeyReadLibpq/conns:32"),
                          ("keys-32-stack", "BM_DbKeyReadAsioLibpq/conns:32", "BM_DbKeyReadLibpq/conns:32"),
                          ("keys-32-over-stack", "BM_DbKeyReadPool/conns:32/tested:1", "BM_DbKeyReadAsioLibpq/conns:32"),
                          ("keys-32-threads", "BM_DbKeyReadPoolThreads/conns:32", "BM_DbKeyReadLibpqThreads/conns:32")):
    if ours in rates and anchor in rates:
        print(f"figure {key} {rates[ours]:.0f} {rates[anchor]:.0f} {rates[ours] / rates[anchor]:.2f}")
PY
}

if wants fanout || wants tables; then
  python3 "$root/tests/support/pg-fixture" start "$info" >&2
fi
echo "load before: $(uptime)"
for run in $(seq "$runs"); do
  echo "== run $run of $runs; load $(uptime | sed 's/.*load average: //')" | tee -a "$log/loads" >&2
  while IFS== read -r side bin; do
    export QX_SERVER_BIN="$bin"
    if wants callbacks; then part "$side" bash "$root/bench/callbacks_bench.sh" 2000 64 spread; fi
    if wants fanout; then part "$side" bash "$root/bench/callbacks_bench.sh" 2000 64 fanout; fi
    if wants execute; then part "$side" bash "$root/bench/execute_bench.sh" 1000; fi
    if wants fanout; then
      (cd "$build" && part "$side" e2e_env "$bin" QX_BENCH_RUNS=1000 QX_BENCH_SUPERVISOR_RUNS=200 \
        python3 -m unittest scheduler_bench)
    fi
    if wants creations; then part "$side" bash "$root/bench/creations_bench.sh" 5 1000 1; fi
    if wants logins; then part "$side" bash "$root/bench/identity_bench.sh" 5 64 2 1; fi
    if wants status; then part "$side" bash "$root/bench/status_bench.sh" 5 16 2 1; fi
    if wants proxy; then part "$side" bash "$root/bench/proxy_bench.sh" 5 64 2 1; fi
    if wants tables; then
      (cd "$build" && part "$side" e2e_env "$bin" QX_BENCH_ROWS=5000000 python3 -m unittest tables_bench)
    fi
    if wants ping; then part "$side" bash "$root/bench/http_bench.sh" 5 64 2 1; fi
    unset QX_SERVER_BIN
  done < <(servers "$run")
  if wants keys; then
    # Not a server build's: the pool and libpq, on a cluster of scripts/bench's own; each benchmark three
    # times, in an order drawn anew, so that no one of them always meets the cluster first, and the median.
    QX_BENCH_NO_BUILD=1 bash "$root/scripts/bench" --benchmark_filter='^BM_DbKeyRead(Pool|Libpq|AsioLibpq)(Threads)?/conns:32' \
      --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true >"$log/keys.out" 2>&1 || cat "$log/keys.out" >&2
    key_figures "$build/bench-results.json" >"$log/keys.figures"
    cat "$log/keys.figures" >&2
    sed 's/^figure /ours /' "$log/keys.figures" >>"$log/figures"
  fi
  if wants worker; then
    # Not a server build's either: the stand-in worker and the same code in a plain process, alternated.
    part ours env QX_DUCKDB_LIB="$duckdb_lib" python3 "$root/bench/worker_bench.py" "${QX_BENCH_WORKER_ROWS:-1000000}" 3
  fi
  echo "   after run $run: load $(uptime | sed 's/.*load average: //')" | tee -a "$log/loads" >&2
done

echo
echo "medians of $runs runs ($(nproc) cores); ours = $ours${base:+, base = $base}"
python3 - "$log/figures" <<'PY'
import re, statistics, sys

# key, measure, anchor, unit of the figures, how the ratio reads (aim)
ROWS = [
    ("callbacks-spread", "worker callbacks, one execution per run", "pgbench replaying one callback's transaction",
     "/s", ">= 1.5"),
    ("callbacks-fanout", "worker callbacks, 2,000 runs of one execution", "pgbench replaying one callback's transaction",
     "/s", ">= 1.5"),
    ("fanout-e2e", "1,000-run fan-out end to end (stand-in workers)", "the same callbacks straight to the internal API",
     "runs/s", ">= 250 runs/s"),
    ("fanout-supervisor", "200-run fan-out through tools/supervisor.py", "-", "runs/s", "-"),
    ("fanout-writer-running", "1,000-run fan-out: the writer's connection running statements", "-", "% of samples",
     "-"),
    ("execute-chain", "execute a 1,000-function chain", "COPY of the same rows", "s", "-"),
    ("execute-chain-catalog", "execute a 1,000-function chain",
     "the catalog's ceiling: one INSERT ... SELECT per table, with its triggers, keys and row-level security", "s",
     "<= 1.3x"),
    ("execute-fan", "execute a 1,000-function fan-out", "COPY of the same rows", "s", "-"),
    ("execute-fan-catalog", "execute a 1,000-function fan-out",
     "the catalog's ceiling: one INSERT ... SELECT per table, with its triggers, keys and row-level security", "s",
     "<= 1.3x"),
    ("creations-1000", "HTTP/1.1 project creations, 1,000 waiting clients", "the same, one client", "/s",
     ">= 200/s"),
    ("creations-1000-p99", "HTTP/1.1 project creations, 1,000 waiting clients, p99", "the same, one client", "ms",
     "<= 1000 ms"),
    ("logins-1", "logins at the default Argon2 cost, 1 client", "raw Argon2 hashes, 1 thread", "/s", ">= 0.9"),
    ("logins-4", "logins at the default Argon2 cost, 4 clients", "raw Argon2 hashes, 4 threads", "/s", ">= 0.9"),
    ("logins-8", "logins at the default Argon2 cost, 8 clients", "raw Argon2 hashes, 8 threads", "/s", ">= 0.9"),
    ("logins-ping-p99-8", "GET /ping p99, 4 connections, during 8 clients' logins", "the same, the server idle", "ms",
     "<= 2x"),
    ("logins-ping-p99-flood", "GET /ping p99, 4 connections, during a login flood (2 clients a core)",
     "the same, the server idle", "ms", "<= 2x"),
    ("auth-info-64", "GET /auth/info, 64 connections (a cached read)", "GET /ping of the same server", "/s",
     ">= 0.5"),
    ("status-1", "GET /status, 1 client", "pgbench, the statements it sends", "/s", ">= 0.8"),
    ("status-1-select1", "GET /status, 1 client", "pgbench, SELECT 1 prepared", "/s", "-"),
    ("status-1-ping", "GET /status, 1 client", "GET /ping of the same server (a bound)", "/s", "-"),
    ("status-1-composed", "GET /status, 1 client", "ping, then the statements, one after the other", "/s", "-"),
    ("status-16", "GET /status, 16 clients", "pgbench, the statements it sends", "/s", "-"),
    ("status-16-select1", "GET /status, 16 clients", "pgbench, SELECT 1 prepared", "/s", ">= 0.5"),
    ("status-16-ping", "GET /status, 16 clients", "GET /ping of the same server (a bound)", "/s", "-"),
    ("status-16-composed", "GET /status, 16 clients", "ping, then the statements, one after the other", "/s", "-"),
    ("proxy-64", "agent proxy, 64 connections", "nginx answering directly", "/s", ">= 0.7"),
    ("proxy-p99-64", "agent proxy p99, 64 connections", "nginx answering directly", "ms", "-"),
    ("proxy-cpu-64", "server CPU per proxied request, 64 connections", "nginx's per direct request", "us",
     "<= 2x"),
    ("proxy-cpu-64-stack", "CPU per proxied request, 64 connections, the least Beast and Asio proxy (the stack's floor)",
     "nginx's per direct request", "us", "-"),
    ("proxy-cpu-64-over-stack", "server CPU per proxied request, 64 connections", "the least Beast and Asio proxy (a bound)",
     "us", "<= 1.25x"),
    ("status-16-cpu", "server CPU per request of GET /status, 16 clients", "GET /ping of the same server", "us",
     "<= 2x"),
    ("status-16-cpu-stack", "CPU per GET /status, 16 clients, the least Beast, Asio and libpq server (the stack's floor)",
     "GET /ping of the server", "us", "-"),
    ("status-16-cpu-over-stack", "server CPU per request of GET /status, 16 clients, the read pool at its default size",
     "the least Beast, Asio and libpq server (a bound)", "us", "<= 1.25x"),
    ("keys-32", "pool key reads, 32 connections, 1 thread", "plain libpq, 32 connections, 1 thread", "/s", ">= 0.9"),
    ("keys-32-stack", "libpq under Asio alone, 32 connections, 1 thread (the stack's floor)",
     "plain libpq, 32 connections, 1 thread", "/s", "-"),
    ("keys-32-over-stack", "pool key reads, 32 connections, 1 thread", "libpq under Asio alone (a bound)", "/s", "-"),
    ("keys-32-threads", "pool key reads, 32 connections, 32 threads", "plain libpq, 32 threads", "/s", ">= 0.9"),
    ("download", "table download, 256 MB, one stream", "nginx sendfile of the same file", "MB/s", ">= 0.9"),
    ("sample-sql", "sample with SQL (an aggregate), 256 MB", "the same query on the engine, same threads", "ms",
     "<= 1.2x"),
    ("ping-cpu-64", "ping CPU per request, 64 connections", "nginx", "us", "<= 1.2x"),
    ("ping-cpu-64-stack", "ping CPU per request, 64 connections, the least Beast and Asio server (the stack's floor)",
     "nginx", "us", "-"),
    ("ping-cpu-64-over-stack", "ping CPU per request, 64 connections", "the least Beast and Asio server (a bound)", "us",
     "<= 1.1x"),
    ("ping-syscalls-64", "ping system calls per request, 64 connections", "nginx", "calls", "-"),
    ("worker-rows", "a transformer of a Parquet table through tools/worker.py (sandbox, bundle, reports)",
     "the same Python in a plain process handing the engine the same data chunks", "rows/s", ">= 0.9"),
]
figures = {}
for line in open(sys.argv[1]):
    fields = line.split()
    if len(fields) != 5:  # a part whose anchor failed: it said why above
        print(f"left out: {line.strip()}")
        continue
    side, key, ours, anchor, ratio = fields
    figures.setdefault((side, key), []).append((ours, anchor, ratio))


def number(values):
    numbers = [float(v) for v in values if v not in ("-", "n/a")]
    return statistics.median(numbers) if numbers else None


def median(values):
    m = number(values)
    if m is None:
        return "-"
    return f"{m:,.0f}" if m >= 100 else f"{m:.1f}" if m >= 10 else f"{m:.3g}"


AIM = re.compile(r"^(>=|<=) ([0-9.]+)(x?) ?(.*)$")


def verdict(aim, ours, ratio, unit):
    """"met" or "missed" of an aim on the medians ("<= 1.2x" and ">= 0.9" read the ratio, ">= 250 runs/s" and
    "<= 1000 ms" the measure itself), and the value read; "-" where there is no aim or no figure to read."""
    found = AIM.match(aim)
    if not found:
        return "-", "-"
    sign, bound, _, of_measure = found.groups()
    value = ours if of_measure else ratio
    if value is None:
        return "-", "-"
    read = f"{median([value])} {unit}" if of_measure else f"{median([value])}x"
    return "met" if (value <= float(bound) if sign == "<=" else value >= float(bound)) else "missed", read


print(f"| measure | anchor | ours | anchor's | ratio (median) | per run | aim | this run |")
print(f"|---|---|---|---|---|---|---|---|")
verdicts = []
for key, measure, anchor, unit, aim in ROWS:
    for side in ("ours", "base"):
        got = figures.get((side, key))
        label = measure if side == "ours" else f"{measure} (base)"
        if not got:
            if side == "ours" and aim != "-":
                verdicts.append((key, label, aim, "not measured", "-"))
            continue
        ratios = [r for _, _, r in got]
        met, read = verdict(aim, number(o for o, _, _ in got), number(ratios), unit)
        if side == "ours" and aim != "-":
            verdicts.append((key, label, aim, met, read))
        print(f"| {label} | {anchor} | {median(o for o, _, _ in got)} {unit} | {median(a for _, a, _ in got)} {unit} | "
              f"{median(ratios)} | {' '.join(ratios)} | {aim} | {met} |")
print()
for state in ("met", "missed", "not measured"):
    rows = [v for v in verdicts if v[3] == state]
    print(f"aims {state}: {len(rows)} of {len(verdicts)}")
    for key, label, aim, _, read in rows:
        print(f"  {key}: {read}, aim {aim} ({label})")
PY
echo
cat "$log/loads"
echo "load after: $(uptime)"
cp "$log/figures" "$build/write-path-figures.txt"
echo "every run's figures: $build/write-path-figures.txt"
