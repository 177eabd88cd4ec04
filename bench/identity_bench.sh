#!/usr/bin/env bash
# Logins of the real qx-server at the default Argon2 cost, and what they cost the other requests.
# A throwaway instance (its own PostgreSQL, seeded with a known administrator password) serves it.
# Each run: GET /api/v1/ping with wrk alone (its p99 latency), then again while 8 clients log in
# with POST /api/v1/auth/login (wrk too), and again during a login flood of twice as many clients as
# cores (every hashing thread busy, logins waiting): the logins per second and the ping p99 during
# each over the ping p99 alone (aim: 2 or less; hashing runs on its own threads, never on an I/O
# thread, below their priority). Then GET /api/v1/auth/info (the bearer layer with a warm session
# cache) against GET /api/v1/ping at the same connections: the ratio of requests per second (aim:
# 0.50 or more).
# The logins of 8, 4 and 1 clients are then timed on the quiet server (nothing else asks it anything),
# each against its anchor, in the same run: raw Argon2 hashes of the same libargon2 with the server's
# default parameters (bench/password_bench.cpp) on as many threads as clients, timed in turns with them
# (slices of 2 s of each); per run the lines "figure logins-<clients> <logins/s> <hashes/s> <ratio>"
# and "figure logins-ping-p99-<8|flood> <p99 during, ms> <p99 alone, ms> <ratio>", and the server's
# page faults per login.
# Runs repeat; the medians are printed.
#   bash bench/identity_bench.sh [seconds] [connections] [load threads] [repeats]
# QX_SERVER_BIN=path measures another build of the server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
seconds="${1:-10}"
connections="${2:-64}"
load_threads="${3:-2}"
repeats="${4:-3}"
login_clients=8
flood_clients=$((2 * $(nproc)))
ping_connections=4

configure_and_build --target qx-server --target qx-dbmanager --target qx-bench >&2

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work="$(mktemp -d)"
chmod 755 "$work" # the database runs as another user when this runs as root
export QX_PATH_INSTANCE="$work/instance"
export QX_DATABASE_PORT="$(free_port)"
export QX_ADMIN_PASSWORD="bench-$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')"
source "$root/scripts/local-instance.sh"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  "$build/bin/qx_dbmanager" server stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
local_instance_up

qx_port="$(free_port)"
# Logging at info, as a production instance runs: no event per request.
printf 'profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n' >"$work/log.yaml"
# Started in its work folder: the message folder it writes (tokens inside) stays out of the tree.
qx_bin="$(realpath "${QX_SERVER_BIN:-$build/bin/qx-server}")"
(cd "$work" && exec "$qx_bin" --log-config "$work/log.yaml" --config-file "$instance_config" \
  --address "127.0.0.1:$qx_port" --internal-address 127.0.0.1:0) >"$work/server.log" 2>&1 &
server=$!

base="http://127.0.0.1:$qx_port/api/v1"
for _ in $(seq 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/ping" 2>/dev/null)" = 200 ] && break
  sleep 0.1
done
login_body="{\"name\":\"admin\",\"password\":\"$QX_ADMIN_PASSWORD\"}"
answer="$(curl -s -H 'Content-Type: application/json' -d "$login_body" "$base/auth/login" || true)" # no answer at all: the log below
token="$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["access_token"])' "$answer" 2>/dev/null)" || {
  echo "login failed: $answer" >&2
  cat "$work/server.log" >&2
  exit 1
}
info="$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/auth/info")"
[ "$info" = 200 ] || {
  echo "GET /auth/info answered $info" >&2
  exit 1
}

cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '$login_body'
wrk.headers["Content-Type"] = "application/json"
LUA

# wrk's output checked for error answers; prints it for the figures.
wrk_run() {
  local out
  out="$(wrk "$@")"
  if grep -qE "Non-2xx|Socket errors" <<<"$out"; then
    echo "$out" >&2
    echo "the server answered errors" >&2
    exit 1
  fi
  echo "$out"
}
requests() { awk '/Requests\/sec/ {print $2}'; }
# The 99% line of wrk's latency distribution, in milliseconds.
p99_ms() {
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u == "us") ? 0.001 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1; printf "%.3f", v * f }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }
ping() { wrk_run -t1 -c"$ping_connections" -d"${1}s" --latency "$base/ping"; }
# Raw hashes per second on the threads given, for the seconds given.
raw_hashes() { # threads, seconds
  "$build/bin/qx-bench" --benchmark_filter="^BM_PasswordHashRaw/real_time/threads:$1\$" \
    --benchmark_min_time="$2" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys; print("%.1f" % json.load(sys.stdin)["benchmarks"][0]["items_per_second"])'
}
minor_faults() { awk '{print $10}' "/proc/$server/stat"; }
# The server's user and system CPU so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }

# Logins of the clients given for the seconds given, wrk's output in the file given.
logins_of() { # clients, seconds, output file
  wrk_run -t"$(($1 < 2 ? 1 : 2))" -c"$1" -d"$2s" --timeout 30s -s "$work/login.lua" "$base/auth/login" >"$3"
}
# The logins of the clients given on the quiet server and their anchor, raw hashes on as many threads,
# timed in turns: slices of 2 s of each, the logins first in odd pairs and the hashes in even ones, an
# even number of pairs that fills the seconds of a run (two at least). The speed of a shared machine
# drifts over tens of seconds, by as much as a tenth: timed one after the other, each side met a
# different part of it. (A slice much shorter would lose a larger share of its time to the logins still
# in flight when it ends, which wrk does not count.) Prints the mean rates of each side's slices, the
# logins made, and the server's page faults and CPU ticks over its slices of logins.
slice_seconds=2
pairs=$(((seconds + 2) / (2 * slice_seconds) * 2))
[ "$pairs" -ge 2 ] || pairs=2
add() { awk -v a="$1" -v b="$2" 'BEGIN {print a + b}'; }
paired_rates() { # clients
  local logins=0 hashes=0 made=0 faults=0 ticks=0 f t pair
  for pair in $(seq "$pairs"); do
    if [ $((pair % 2)) = 0 ]; then hashes="$(add "$hashes" "$(raw_hashes "$1" "$slice_seconds")")"; fi
    f="$(minor_faults)" t="$(cpu_ticks)"
    logins_of "$1" "$slice_seconds" "$work/slice.out"
    faults=$((faults + $(minor_faults) - f)) ticks=$((ticks + $(cpu_ticks) - t))
    logins="$(add "$logins" "$(requests <"$work/slice.out")")"
    made=$((made + $(awk '/ requests in / {print $1}' "$work/slice.out")))
    if [ $((pair % 2)) = 1 ]; then hashes="$(add "$hashes" "$(raw_hashes "$1" "$slice_seconds")")"; fi
  done
  awk -v l="$logins" -v h="$hashes" -v n="$pairs" 'BEGIN {printf "%.2f %.1f", l / n, h / n}'
  echo " $made $faults $ticks"
}
# Ping's p99 while the clients given log in. The logins start first and end last, so that every ping
# meets them; a login waits for the hashes queued before it: wrk's 2 s time-out would count it failed.
ping_during_logins() { # clients, output file of the logins
  logins_of "$1" "$((seconds + 2))" "$2" &
  local logins_pid=$!
  sleep 1
  ping "$seconds" | p99_ms
  wait "$logins_pid"
}

logins_all="" alone_all="" during_all="" flood_all="" p99_ratios="" flood_ratios="" info_ratios=""
logins1_all="" logins4_all="" logins8_all=""
for run in $(seq "$repeats"); do
  echo "== run $run" >&2
  alone="$(ping "$seconds" | p99_ms)"
  during="$(ping_during_logins "$login_clients" "$work/logins-during.out")"
  flood="$(ping_during_logins "$flood_clients" "$work/flood.out")"
  echo "   ping p99 alone ${alone} ms, during $login_clients clients' logins ${during} ms" \
    "($(requests <"$work/logins-during.out") logins/s), during $flood_clients clients' ${flood} ms" \
    "($(requests <"$work/flood.out") logins/s)" >&2
  # The logins' rate on the quiet server, in turns with its anchor's hashes: the rate during the pings
  # above shares the cores with them.
  read -r logins hashes _ <<<"$(paired_rates "$login_clients")"
  echo "   raw Argon2 on $login_clients threads: $hashes hashes/s" >&2
  echo "figure logins-$login_clients $logins $hashes $(ratio "$logins" "$hashes")"
  echo "figure logins-ping-p99-$login_clients $during $alone $(ratio "$during" "$alone")"
  echo "figure logins-ping-p99-flood $flood $alone $(ratio "$flood" "$alone")"
  read -r logins4 hashes4 _ <<<"$(paired_rates 4)"
  echo "   4 clients: $logins4 logins/s; raw Argon2 on 4 threads: $hashes4 hashes/s" >&2
  echo "figure logins-4 $logins4 $hashes4 $(ratio "$logins4" "$hashes4")"
  # One client's logins, and the server's page faults and CPU per login.
  read -r login1 hashes1 done1 faults ticks <<<"$(paired_rates 1)"
  cpu_ms="$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$done1" 'BEGIN { printf "%.1f", (n > 0 ? t * 1000 / hz / n : 0) }')"
  echo "   1 client: $login1 logins/s, $((faults / (done1 > 0 ? done1 : 1))) page faults and $cpu_ms ms of server CPU per login; raw Argon2 on 1 thread: $hashes1 hashes/s"
  echo "figure logins-1 $login1 $hashes1 $(ratio "$login1" "$hashes1")"
  logins1_all+=" $(ratio "$login1" "$hashes1")" logins4_all+=" $(ratio "$logins4" "$hashes4")"
  logins8_all+=" $(ratio "$logins" "$hashes")"
  logins_all+=" $logins" alone_all+=" $alone" during_all+=" $during" flood_all+=" $flood"
  p99_ratios+=" $(ratio "$during" "$alone")" flood_ratios+=" $(ratio "$flood" "$alone")"

  threads=$((connections < load_threads ? connections : load_threads))
  if [ $((run % 2)) = 1 ]; then
    p="$(wrk_run -t"$threads" -c"$connections" -d"${seconds}s" "$base/ping" | requests)"
    i="$(wrk_run -t"$threads" -c"$connections" -d"${seconds}s" -H "Authorization: Bearer $token" "$base/auth/info" | requests)"
  else
    i="$(wrk_run -t"$threads" -c"$connections" -d"${seconds}s" -H "Authorization: Bearer $token" "$base/auth/info" | requests)"
    p="$(wrk_run -t"$threads" -c"$connections" -d"${seconds}s" "$base/ping" | requests)"
  fi
  echo "   $connections connections: auth/info $i req/s, ping $p req/s" >&2
  echo "figure auth-info-$connections $i $p $(ratio "$i" "$p")"
  info_ratios+=" $(ratio "$i" "$p")"
done

echo
echo "medians of $repeats runs ($(nproc) cores):"
printf "  logins/s at the default Argon2 cost, %s clients: %s  [%s ]\n" "$login_clients" "$(median <<<"$logins_all")" "$logins_all"
printf "  logins / raw Argon2 hashes, 1 client: %s  [%s ]; 4 clients: %s  [%s ]; %s clients: %s  [%s ] (aim: 0.90 or more)\n" \
  "$(median <<<"$logins1_all")" "$logins1_all" "$(median <<<"$logins4_all")" "$logins4_all" "$login_clients" \
  "$(median <<<"$logins8_all")" "$logins8_all"
printf "  ping p99 alone %s ms, during %s clients' logins %s ms, during %s clients' %s ms\n" "$(median <<<"$alone_all")" \
  "$login_clients" "$(median <<<"$during_all")" "$flood_clients" "$(median <<<"$flood_all")"
printf "  ping p99 during logins / alone, %s clients: %s  [%s ]; %s clients: %s  [%s ] (aim: 2.00 or less)\n" \
  "$login_clients" "$(median <<<"$p99_ratios")" "$p99_ratios" "$flood_clients" "$(median <<<"$flood_ratios")" "$flood_ratios"
printf "  GET /auth/info / GET /ping, req/s at %s connections: %s  [%s ] (aim: 0.50 or more)\n" "$connections" \
  "$(median <<<"$info_ratios")" "$info_ratios"
