#!/usr/bin/env bash
# Project creations over HTTP/1.1 (wrk, keep-alive, a unique name per request) on the real qx-server:
# first one client (the writer's own pace, the anchor), then the given clients all waiting at once.
# Per run the lines "figure creations-<clients> <creations/s> <creations/s of one client> <ratio>" and
# "figure creations-<clients>-p99 <p99 ms> <p99 ms of one client> <ratio>". Every creation stays in the
# catalog, so the catalog grows from run to run (its projects are printed with each run).
#   bash bench/creations_bench.sh [seconds] [clients] [repeats]
# The local instance's database (as scripts/run brings it up) serves it; QX_DATABASE_PORT moves it.
# QX_SERVER_BIN=path measures another build of the server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
seconds="${1:-10}"
clients="${2:-1000}"
repeats="${3:-1}"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

source "$root/bench/server-with-token.sh"
base="http://127.0.0.1:$qx_port/api/v1"

# creations/s, p99 in ms and error answers of one phase.
phase() { # clients
  local threads=$(($1 < 4 ? $1 : 4)) out
  out="$(QX_BENCH_PROJECT_PREFIX=cb wrk -t"$threads" -c"$1" -d"${seconds}s" --timeout 30s --latency -H "Authorization: Bearer $token" \
    -s "$root/bench/create_projects.lua" "$base/projects" 2>&1)"
  echo "$out" | grep -E 'Requests/sec|99%|Non-2xx|Socket errors' >&2 || true
  awk '/Requests\/sec/ {r=$2}
       /Socket errors:/ {for (i=1;i<=NF;i++) if ($i ~ /^[0-9]+,?$/) {v=$i; gsub(/,/,"",v); e+=v}}
       /Non-2xx or 3xx responses:/ {e+=$5}
       $1=="99%" {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
                  if (u=="us") v/=1000; else if (u=="s") v*=1000; p=v}
       END {printf "%s %.1f %d\n", r, p, e}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

for run in $(seq "$repeats"); do
  projects="$(psql -X -At -q "${pg[@]}" -c "SET search_path TO $schema; SELECT count(*) FROM projects")"
  echo "== run $run: $projects projects in the catalog, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  read -r one_rate one_p99 one_errors < <(phase 1)
  read -r rate p99 errors < <(phase "$clients")
  if [ "$one_errors" != 0 ] || [ "$errors" != 0 ]; then
    echo "error answers: $one_errors at one client, $errors at $clients" >&2
    exit 1
  fi
  echo "   one client $one_rate creations/s p99 $one_p99 ms; $clients clients $rate creations/s p99 $p99 ms" >&2
  echo "figure creations-$clients $rate $one_rate $(ratio "$rate" "$one_rate")"
  echo "figure creations-$clients-p99 $p99 $one_p99 $(ratio "$p99" "$one_p99")"
done
