#!/usr/bin/env bash
# GET /api/v1/status of the real qx-server against pgbench sending the same round trips straight to
# the same database, in the same run, at one client and at the given clients. The route's one
# database exchange is the driver's ping, an empty query; pgbench cannot send an empty query, so its
# script holds the nearest one, "SELECT 1" in the simple protocol (one message, one answer). The
# server runs with the instance's configuration (its read pool at the default width, so that its
# connections and pgbench's fit the database's limit). Runs repeat with the side loaded first
# alternating; the median ratios of requests per second are printed.
#   bash bench/status_bench.sh [seconds] [clients] [load threads] [repeats]
# The local instance's database (as scripts/run brings it up) serves both; QX_DATABASE_PORT moves it.
# QX_SERVER_BIN=path measures another build of the server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
seconds="${1:-10}"
clients="${2:-64}"
load_threads="${3:-2}"
repeats="${4:-3}"

source "$root/bench/server-with-token.sh"

echo "SELECT 1;" >"$work/ping.sql"

run_wrk() {
  local conns="$1" threads out
  threads=$((conns < load_threads ? conns : load_threads))
  out="$(wrk -t"$threads" -c"$conns" -d"${seconds}s" -H "Authorization: Bearer $token" "$url")"
  echo "$out" | grep -E "Requests/sec|Non-2xx|Socket errors" >&2 || true
  if grep -q "Non-2xx" <<<"$out"; then
    echo "the server answered errors" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
run_pgbench() {
  # One pgbench thread per client (up to the cores): with fewer, pgbench's own threads were the limit
  # at many clients and the ratio measured pgbench slowing down, not the database.
  local conns="$1" threads out
  threads=$((conns < $(nproc) ? conns : $(nproc)))
  out="$(pgbench -n -M simple -f "$work/ping.sql" -c "$conns" -j "$threads" -T "$seconds" "${pg[@]}" 2>&1)"
  echo "$out" | grep -E "^tps|FATAL|ERROR|error" >&2 || true
  awk '/^tps/ {print $3; exit}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }

declare -A ratios
for run in $(seq "$repeats"); do
  for conns in 1 "$clients"; do
    echo "== run $run: $conns clients, ${seconds}s" >&2
    if [ $((run % 2)) = 1 ]; then
      q="$(run_wrk "$conns")"
      p="$(run_pgbench "$conns")"
    else
      p="$(run_pgbench "$conns")"
      q="$(run_wrk "$conns")"
    fi
    echo "   qx-server $q req/s; pgbench $p tx/s" >&2
    ratios[$conns]+=" $(ratio "$q" "$p")"
  done
done

echo
echo "GET /api/v1/status / pgbench (same round trips), requests per second, median of $repeats runs"
for conns in 1 "$clients"; do
  printf "%4s clients  %6s  [%s ] (aim: 0.50 or more)\n" "$conns" "$(median <<<"${ratios[$conns]}")" "${ratios[$conns]}"
done
