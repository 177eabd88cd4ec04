#!/usr/bin/env bash
# GET /api/v1/status of the real qx-server against pgbench sending the same round trips straight to
# the same database, in the same run, at one client and at the given clients. Two anchors: the
# statements the route really sends (taken from the database's statement log during a second of
# requests: today one empty query, the route's ping, which pgbench sends as ";"), in the simple protocol
# as the route sends it;
# and "SELECT 1" prepared, the one-round-trip limit. pgbench runs one thread per client (up to the
# cores), so that its own threads are never what limits it. The server runs with the instance's
# configuration (its read pool at the default width, so that its connections and pgbench's fit the
# database's limit). A request is an HTTP exchange and then a database exchange, so two bounds are
# measured beside them: GET /api/v1/ping of the same server at the same clients (the HTTP exchange
# alone, which the route cannot pass), and the two exchanges one after the other, each at its own
# rate (1 / (1 / ping + 1 / pgbench)). Runs repeat with the side loaded first alternating; per run
# the lines "figure status-<clients>[-select1|-ping|-composed] <req/s> <anchor> <ratio>", then the
# median ratios. The server's CPU per request is measured against its own ping's ("-cpu"), and beside
# it the least server of the same stack answering the same route (bench/beast_ping.cpp given the
# database: Beast, Asio and libpq, one empty query on a connection of each HTTP connection's own,
# nothing of the server's between): its CPU per request against the server's ping ("-cpu-stack", what
# the stack itself costs at that anchor) and the server's against it ("-cpu-over-stack").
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
configure_and_build --target qx-beast-ping >&2

# The least server of the stack, answering the route on the catalog owner's connections.
floor_port="$(free_port)"
"$build/bin/qx-beast-ping" "$floor_port" "host=localhost port=$db_port user=$schema dbname=postgres" &
floor=$!
trap 'kill "$floor" 2>/dev/null || true; cleanup' EXIT
floor_url="http://127.0.0.1:$floor_port/api/v1/status"
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$floor_url" 2>/dev/null)" = 200 ] && break
  sleep 0.1
done

# What one request sends, from a second of them in a steady stream on one connection.
wrk -t1 -c1 -d1s -H "Authorization: Bearer $token" "$url" >/dev/null
capture_on
sent="$(wrk -t1 -c1 -d1s -H "Authorization: Bearer $token" "$url" | awk '/ requests in / {print $1}')"
capture_off
sends="$(python3 "$root/bench/statement_log.py" script "$pg_log" "$capture_offset" "$sent" "$work/status.sql")"
echo "GET /api/v1/status sends: $sends"
echo "SELECT 1;" >"$work/select1.sql"

run_wrk() { # clients, URL (the status route by default), process (the server by default)
  local conns="$1" threads out pid="${3:-$server}"
  threads=$((conns < load_threads ? conns : load_threads))
  local before after
  before="$(server_cpu_ticks "$pid")"
  out="$(wrk -t"$threads" -c"$conns" -d"${seconds}s" -H "Authorization: Bearer $token" "${2:-$url}")"
  after="$(server_cpu_ticks "$pid")"
  echo "$out" | grep -E "Requests/sec|Non-2xx|Socket errors" >&2 || true
  if grep -q "Non-2xx" <<<"$out"; then
    echo "the server answered errors" >&2
    exit 1
  fi
  # requests/s, and the server's CPU (user and system) per request in microseconds
  awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" '/ requests in / {n=$1} /Requests\/sec/ {r=$2}
      END {printf "%s %.1f\n", r, (n > 0 ? t * 1000000 / hz / n : 0)}' <<<"$out"
}
server_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
run_pgbench() { # clients, protocol, script
  # One pgbench thread per client (up to the cores): with fewer, pgbench's own threads were the limit
  # at many clients and the ratio measured pgbench slowing down, not the database.
  local conns="$1" threads out
  threads=$((conns < $(nproc) ? conns : $(nproc)))
  out="$(server_pgbench -n -M "$2" -f "$3" -c "$conns" -j "$threads" -T "$seconds" 2>&1)"
  echo "$out" | grep -E "^tps|FATAL|ERROR|error" >&2 || true
  awk '/^tps/ {print $3; exit}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# The two exchanges one after the other, each at its own rate.
composed() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.0f", 1 / (1 / a + 1 / b); else print 0 }'; }
ping_url="http://127.0.0.1:$qx_port/api/v1/ping"
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }

declare -A ratios
for run in $(seq "$repeats"); do
  for conns in 1 "$clients"; do
    echo "== run $run: $conns clients, ${seconds}s" >&2
    if [ $((run % 2)) = 1 ]; then
      read -r q q_cpu <<<"$(run_wrk "$conns")"
      read -r h h_cpu <<<"$(run_wrk "$conns" "$ping_url")"
      p="$(run_pgbench "$conns" simple "$work/status.sql")"
      s1="$(run_pgbench "$conns" prepared "$work/select1.sql")"
    else
      s1="$(run_pgbench "$conns" prepared "$work/select1.sql")"
      p="$(run_pgbench "$conns" simple "$work/status.sql")"
      read -r h h_cpu <<<"$(run_wrk "$conns" "$ping_url")"
      read -r q q_cpu <<<"$(run_wrk "$conns")"
    fi
    read -r f f_cpu <<<"$(run_wrk "$conns" "$floor_url" "$floor")"
    c="$(composed "$h" "$p")"
    echo "   qx-server $q req/s; pgbench, the same statements $p tx/s, SELECT 1 prepared $s1 tx/s;" \
      "ping $h req/s, the two one after the other $c req/s" >&2
    echo "figure status-$conns $q $p $(ratio "$q" "$p")"
    echo "figure status-$conns-select1 $q $s1 $(ratio "$q" "$s1")"
    echo "figure status-$conns-ping $q $h $(ratio "$q" "$h")"
    echo "figure status-$conns-composed $q $c $(ratio "$q" "$c")"
    echo "   server CPU per request: status $q_cpu us, ping $h_cpu us;" \
      "the least server of the stack: status $f_cpu us ($f req/s)" >&2
    echo "figure status-$conns-cpu $q_cpu $h_cpu $(ratio "$q_cpu" "$h_cpu")"
    echo "figure status-$conns-cpu-stack $f_cpu $h_cpu $(ratio "$f_cpu" "$h_cpu")"
    echo "figure status-$conns-cpu-over-stack $q_cpu $f_cpu $(ratio "$q_cpu" "$f_cpu")"
    ratios[$conns-cpu]+=" $(ratio "$q_cpu" "$h_cpu")"
    ratios[$conns-cpu-stack]+=" $(ratio "$f_cpu" "$h_cpu")"
    ratios[$conns-cpu-over-stack]+=" $(ratio "$q_cpu" "$f_cpu")"
    ratios[$conns]+=" $(ratio "$q" "$p")"
    ratios[$conns-select1]+=" $(ratio "$q" "$s1")"
    ratios[$conns-ping]+=" $(ratio "$q" "$h")"
    ratios[$conns-composed]+=" $(ratio "$q" "$c")"
  done
done

echo
echo "GET /api/v1/status / pgbench, requests per second, median of $repeats runs"
for conns in 1 "$clients"; do
  printf "%4s clients  the same statements %6s  [%s ]; SELECT 1 prepared %6s  [%s ]\n" "$conns" \
    "$(median <<<"${ratios[$conns]}")" "${ratios[$conns]}" "$(median <<<"${ratios[$conns-select1]}")" \
    "${ratios[$conns-select1]}"
  printf "%4s clients  ping of the same server %6s  [%s ]; ping and the statements one after the other %6s  [%s ]\n" \
    "$conns" "$(median <<<"${ratios[$conns-ping]}")" "${ratios[$conns-ping]}" \
    "$(median <<<"${ratios[$conns-composed]}")" "${ratios[$conns-composed]}"
  printf "%4s clients  CPU per request / ping's %6s  [%s ]; the least server of the stack / ping's %6s  [%s ];" \
    "$conns" "$(median <<<"${ratios[$conns-cpu]}")" "${ratios[$conns-cpu]}" \
    "$(median <<<"${ratios[$conns-cpu-stack]}")" "${ratios[$conns-cpu-stack]}"
  printf " the server's / the least server's %6s  [%s ]\n" "$(median <<<"${ratios[$conns-cpu-over-stack]}")" \
    "${ratios[$conns-cpu-over-stack]}"
done
