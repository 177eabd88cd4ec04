#!/usr/bin/env bash
# Worker callbacks through the real qx-server's internal API (POST
# /internal/function-runs/{function_run_id}/workers/{worker_id}): N executions of one registered
# function, each with one Running run bound to a Running attempt and worker, seeded in the catalog; then
# one "Done" report per attempt over C keep-alive connections, each report committing its transaction.
# Prints callbacks per second and the latency percentiles, and checks that every run was committed.
# The shape "fanout" puts every run in one execution, as a fan-out does (each callback then decides over
# one execution of many runs).
# The anchor, in the same run: the statements that one callback really sent (its transaction, BEGIN to
# COMMIT, taken from the database's statement log) replayed by pgbench on one connection, prepared as the
# server prepares them, as many times as there are callbacks, each replay with the ids of runs of its own
# seeded the same way (one lookup before each transaction, outside it). The writer is one connection, so
# that is the most callbacks per second the database allows for those statements. Prints
# "figure callbacks-<shape> <callbacks/s> <replays/s> <ratio>".
#   bash bench/callbacks_bench.sh [callbacks] [connections] [spread|fanout]
# The local instance's database (as scripts/run brings it up) serves it; QX_DATABASE_PORT moves it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
callbacks="${1:-10000}"
connections="${2:-64}"
shape="${3:-spread}"

qx_internal_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
source "$root/bench/server-with-token.sh"
secret="$(python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["jwt"]["secret"])' "$instance_config")"

# A project, a group and a collection of the administrator, and one function registered over the API.
read -r project group collection <<<"$(seed_collections callbacks)"

base="http://127.0.0.1:$qx_port/api/v1/projects/~$project/collections/callbacks"
bundle="$(curl -sf -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/octet-stream' \
  --data-binary b "$base/function-bundle-upload" | python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])')"
curl -sf -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' "$base/functions" \
  -d "{\"name\": \"worker\", \"description\": \"\", \"bundle_id\": \"$bundle\", \"snippet\": \"def f(): pass\",
       \"decorator\": \"T\", \"reuse_frozen_tables\": false, \"tables\": [\"out\"]}" >/dev/null
read -r version function <<<"$(printf "SET search_path TO %s;\nSELECT set_config('app.bypass_rls', 'on', false) \\g /dev/null\nSELECT id, function_id FROM functions WHERE collection_id = '%s';\n" \
  "$schema" "$collection" | psql -X -q -A -t -F ' ' "${pg[@]}" | tail -1)"

# One run for the statements' capture and the callbacks' runs; as many again for the replays, seeded
# apart (in the shape "fanout", an execution of their own of as many runs, so that each replay meets as
# many runs already done as the callback it stands for).
for set in "served $((callbacks + 1))" "replayed $callbacks"; do
  read -r name count <<<"$set"
  python3 "$root/bench/callbacks_load.py" seed "$schema" "$project" "$collection" "$group" "$version" "$function" \
    "$count" "$work/$name" "$shape" | psql -X -q -v ON_ERROR_STOP=1 "${pg[@]}" >/dev/null
done
echo "seeded $((2 * callbacks + 1)) running attempts" >&2
head -1 "$work/served" >"$work/captured"
tail -n +2 "$work/served" >"$work/pairs"
awk '{print NR, $0}' "$work/replayed" >"$work/replays"

capture_on
python3 "$root/bench/callbacks_load.py" drive "$qx_internal_port" "$secret" "$work/captured" 1 >&2
capture_off
columns="attempt worker run execution txn pointer version function"
{ echo "$columns"; cat "$work/captured"; } >"$work/ids"

drove="$(python3 "$root/bench/callbacks_load.py" drive "$qx_internal_port" "$secret" "$work/pairs" "$connections")"
echo "$drove"

# The anchor: the captured transaction replayed over the replays' runs.
python3 "$root/bench/statement_log.py" replay "$pg_log" "$capture_offset" "$(awk '{print $2}' "$work/captured")" \
  "$work/ids" qx_bench_replay "$work/replay.sql" | sed 's/^/one callback: /'
psql -X -q -v ON_ERROR_STOP=1 "${pg[@]}" >/dev/null <<SQL
SET search_path TO $schema;
DROP TABLE IF EXISTS qx_bench_replay;
CREATE TABLE qx_bench_replay (n int PRIMARY KEY, $(printf '%s text, ' $columns | sed 's/, $//'));
\copy qx_bench_replay FROM '$work/replays' (DELIMITER ' ')
GRANT SELECT ON qx_bench_replay TO qx_app;
ANALYZE qx_bench_replay;
SQL
out="$(server_pgbench -n -r -M prepared -c 1 -j 1 -t "$callbacks" -D n=0 -f "$work/replay.sql" 2>&1)" || {
  echo "$out" >&2
  exit 1
}
echo "$out" | sed -n "/statement latencies/,\$p" | cut -c1-110
tps="$(awk '/^tps/ {printf "%.0f", $3; exit}' <<<"$out")"
echo "pgbench replaying one callback's transaction, $callbacks times on one connection: $tps tx/s"
rate="$(sed -n 's/.* \([0-9]*\) callbacks\/s.*/\1/p' <<<"$drove")"
echo "figure callbacks-$shape $rate $tps $(awk -v a="$rate" -v b="$tps" 'BEGIN { printf "%.2f", a / b }')"
psql -X -q -v ON_ERROR_STOP=1 "${pg[@]}" -c "SET search_path TO $schema" -c "DROP TABLE qx_bench_replay" >/dev/null

printf "SET search_path TO %s;\nSELECT set_config('app.bypass_rls', 'on', false) \\g /dev/null\nSELECT 'runs by status: ' || string_agg(status || ' ' || n, ', ') FROM (SELECT status, count(*) AS n FROM logical_function_runs WHERE collection_id = '%s' GROUP BY status) s;\n" \
  "$schema" "$collection" | psql -X -q -A -t "${pg[@]}"
