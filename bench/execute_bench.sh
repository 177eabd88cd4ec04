#!/usr/bin/env bash
# Executing a 1,000-function graph through the real qx-server: the time until the execution's plan,
# transactions, logical runs, logical table data versions, their pointers and the runs' inputs are
# written and committed (the execute request, client side, until its whole answer is received, not
# decoded), against COPY of the same rows into tables
# of the same shape (LIKE ..., INCLUDING ALL: same columns and indexes, without the catalog's
# triggers and foreign keys) in the same run: the database's write ceiling. A second anchor is the
# catalog's own ceiling: in a transaction that is rolled back, the execution's rows are taken out of
# the catalog's tables (triggers off), loaded into temporary tables, and put back by one INSERT ...
# SELECT per table as the server's role (COPY refuses tables with row-level security), with the
# catalog's triggers, foreign keys, row-level security and indexes; the gap between the two anchors
# is the schema's, the rest is the server's. Two graphs: a chain (each function reads the
# table of the one before and is triggered by it) and a fan-out (one function's table triggers all
# the others). Prints the ratios, and the lines
# "figure execute-chain|execute-fan <execute s> <COPY s> <ratio>" and
# "figure execute-chain-catalog|execute-fan-catalog <execute s> <INSERT into the catalog s> <ratio>".
# Each graph is executed `repeats` times (3 unless given), each execution cancelled before the next
# starts; the execute's time is the median, the anchors are measured on the last execution's rows.
#   bash bench/execute_bench.sh [functions] [repeats]
# The local instance's database (as scripts/run brings it up) serves both; QX_DATABASE_PORT moves it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
functions="${1:-1000}"
repeats="${2:-3}"

source "$root/bench/server-with-token.sh"

# No worker runs the executions' runs, so they would wait for ever, and the scheduler's wake after every
# later registration reads all waiting runs again: a catalog that kept them made each run of this
# benchmark slower than the one before. Every execution made is cancelled when the script ends, also
# when it stops half way, before the server stops.
cancel_executions() {
  local file id
  for file in "$work"/*.execution; do
    [ -f "$file" ] || continue
    read -r _ _ id <"$file"
    curl -sS -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
      "http://127.0.0.1:$qx_port/api/v1/executions/$id/cancel" | grep -qx 200 || echo "cancelling $id failed" >&2
  done
}
trap 'cancel_executions; cleanup' EXIT

# A project with a collection per graph, owned by the administrator.
read -r project group chain fan <<<"$(seed_collections chain fan)"

export PGSCHEMA="$schema"
python3 - "$qx_port" "$token" "$project" "$functions" "$work" "$repeats" <<'PY'
import json, statistics, subprocess, sys, time, urllib.request
port, token, project, count, work = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
repeats = int(sys.argv[6])
root = f"http://127.0.0.1:{port}/api/v1"
base = f"{root}/projects/~{project}/collections"

def send(method, path, body, kind="application/json", prefix=base):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(prefix + path, data=data, method=method,
                                 headers={"Authorization": f"Bearer {token}", "Content-Type": kind})
    with urllib.request.urlopen(req, timeout=600) as r:
        return r.read()

def call(method, path, body, kind="application/json", prefix=base):
    return json.loads(send(method, path, body, kind, prefix))

def register(collection, name, **fields):
    bundle = call("POST", f"/{collection}/function-bundle-upload", b"b", "application/octet-stream")["data"]["id"]
    call("POST", f"/{collection}/functions", {"name": name, "description": "", "bundle_id": bundle,
                                              "snippet": "def f(): pass", "decorator": "T",
                                              "reuse_frozen_tables": False, **fields})

for graph in ("chain", "fan"):
    register(graph, "f0", tables=["t0"])
    for i in range(1, count):
        source = f"t{i - 1}" if graph == "chain" else "t0"
        register(graph, f"f{i}", tables=[f"t{i}"], dependencies=[source])
    times = []
    for attempt in range(repeats):
        if attempt > 0:
            # The runs of the one before would wait for ever, and the scheduler would read them again.
            call("POST", f"/executions/{answer['id']}/cancel", {}, prefix=root)
        # Timed until the whole answer is received: the client's decoding of its JSON (1.8 MB at 1,000
        # functions, 11-21 ms in Python) is not the server's work.
        started = time.perf_counter()
        raw = send("POST", f"/{graph}/functions/f0/execute", {})
        times.append(time.perf_counter() - started)
        answer = json.loads(raw)["data"]
        # Named at once, so that the execution is cancelled at the end whatever happens after it.
        head, counter = answer["id"].rsplit("-", 1)
        with open(f"{work}/{graph}.execution", "w") as f:
            f.write(f"{head}-{int(counter):010d} {statistics.median(times)} {answer['id']}\n")
    elapsed = statistics.median(times)
    print(f"{graph}: {len(answer['triggered_functions'])} functions executed in {elapsed:.3f} s (median of "
          f"{' '.join(f'{t:.3f}' for t in times)})", file=sys.stderr)
PY

tables="executions transactions logical_function_runs logical_function_run_pointers logical_table_data_versions
        logical_table_data_version_pointers logical_function_run_inputs"
for graph in chain fan; do
  read -r execution executed _ <"$work/$graph.execution"
  script="SET search_path TO $schema;
SELECT set_config('app.bypass_rls', 'on', false) \\g /dev/null
"
  rows=0
  for t in $tables; do
    case "$t" in
      executions) where="id = '$execution'" ;;
      logical_function_run_pointers) where="logical_function_run_id IN (SELECT id FROM logical_function_runs
                                            WHERE execution_id = '$execution')" ;;
      logical_table_data_version_pointers) where="logical_table_data_version_id IN (SELECT id FROM
                                            logical_table_data_versions WHERE execution_id = '$execution')" ;;
      *) where="execution_id = '$execution'" ;;
    esac
    where="$(tr '\n' ' ' <<<"$where")"
    printf "SET search_path TO %s;\nSELECT set_config('app.bypass_rls', 'on', false) \\g /dev/null\n\\copy (SELECT * FROM %s WHERE %s) TO '%s'\n" \
      "$schema" "$t" "$where" "$work/$graph.$t.copy" | psql -X -q -v ON_ERROR_STOP=1 "${pg[@]}" >&2
    rows=$((rows + $(wc -l <"$work/$graph.$t.copy")))
    script="${script}DROP TABLE IF EXISTS bench_$t; CREATE TABLE bench_$t (LIKE $t INCLUDING ALL);
"
  done
  script="${script}SELECT clock_timestamp() AS started \\gset
"
  for t in $tables; do script="$script\\copy bench_$t FROM '$work/$graph.$t.copy'
"; done
  script="${script}SELECT extract(epoch FROM clock_timestamp() - :'started') AS copied \\gset
\\echo :copied
"
  for t in $tables; do script="${script}DROP TABLE bench_$t;
"; done
  copied="$(printf '%s' "$script" | psql -X -q -A -t -v ON_ERROR_STOP=1 "${pg[@]}" | tail -1)"

  # The catalog's ceiling: out with the triggers off (the pointer tables refuse deletes), back in as
  # the server's role, then rolled back.
  catalog="BEGIN;
SET LOCAL search_path TO $schema;
SET LOCAL session_replication_role = replica;
DELETE FROM logical_table_data_version_pointers_current WHERE logical_table_data_version_id IN
  (SELECT id FROM logical_table_data_versions WHERE execution_id = '$execution');
DELETE FROM logical_function_run_pointers_current WHERE logical_function_run_id IN
  (SELECT id FROM logical_function_runs WHERE execution_id = '$execution');
"
  for t in $(tr ' ' '\n' <<<"$tables" | tac); do
    case "$t" in
      executions) where="id = '$execution'" ;;
      logical_function_run_pointers) where="logical_function_run_id IN (SELECT id FROM logical_function_runs WHERE execution_id = '$execution')" ;;
      logical_table_data_version_pointers) where="logical_table_data_version_id IN (SELECT id FROM logical_table_data_versions WHERE execution_id = '$execution')" ;;
      *) where="execution_id = '$execution'" ;;
    esac
    catalog="${catalog}DELETE FROM $t WHERE $where;
"
  done
  catalog="${catalog}SET LOCAL session_replication_role = origin;
"
  for t in $tables; do catalog="${catalog}CREATE TEMP TABLE stage_$t (LIKE $t) ON COMMIT DROP;
GRANT SELECT ON stage_$t TO qx_app;
\\copy stage_$t FROM '$work/$graph.$t.copy'
"; done
  catalog="${catalog}SET LOCAL ROLE qx_app;
SELECT set_config('app.bypass_rls', 'on', true) \\g /dev/null
SELECT clock_timestamp() AS started \\gset
"
  for t in $tables; do catalog="${catalog}INSERT INTO $t SELECT * FROM stage_$t;
"; done
  catalog="${catalog}SELECT extract(epoch FROM clock_timestamp() - :'started') AS copied \\gset
\\echo :copied
ROLLBACK;
"
  in_catalog="$(printf '%s' "$catalog" | su_psql -A -t | tail -1)"
  python3 -c "import sys; e, c = float(sys.argv[1]), float(sys.argv[2]); print(f'$graph: {int(sys.argv[3])} rows; execute {e:.3f} s, COPY {c:.3f} s, ratio {e / c:.2f}x'); print(f'figure execute-$graph {e:.3f} {c:.3f} {e / c:.2f}')" \
    "$executed" "$copied" "$rows"
  python3 -c "import sys; e, c = float(sys.argv[1]), float(sys.argv[2]); print(f'$graph: set-based INSERT into the catalog {c:.3f} s, ratio {e / c:.2f}x'); print(f'figure execute-$graph-catalog {e:.3f} {c:.3f} {e / c:.2f}')" \
    "$executed" "$in_catalog"
done
