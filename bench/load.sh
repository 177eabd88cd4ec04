#!/usr/bin/env bash
# Load on the real qx-server over loopback (local instance's database, brought up as scripts/run does):
# 1,000 concurrent keep-alive clients on a read route (GET /projects) and on a write route over
# HTTP/1.1 (wrk, project creations) and HTTP/2 (h2load, updates of one project), then 20,000 short
# connections (one request each). A warm-up of the same shape (every phase, shorter) comes first,
# then the load twice: memory that keeps growing between equal runs is kept by the server, memory
# that levels off is a high-water mark. Prints per phase and run the requests, errors (aim 0), the
# 99th percentile and the seconds until the server answered a write at once again; the server's
# memory after the warm-up, its peak during each run and after each run (resident, anonymous and the
# allocator's own figures, read with gdb where it is installed); its open descriptors at each point.
#   bash bench/load.sh [seconds per phase] [clients]
# QX_SERVER_BIN=path measures another build of the server. QX_LOAD_ALLOCATORS (default "linked glibc")
# lists the allocators the whole measure runs with, one server each: linked (as built) and glibc
# (its malloc, and the C++ library's operator new that calls it, preloaded before the linked one,
# which overrides both: every allocation is glibc's, for its exact in-use figures).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
if [ -z "${QX_LOAD_ALLOCATOR:-}" ]; then
  status=0
  for allocator in ${QX_LOAD_ALLOCATORS:-linked glibc}; do
    echo "=== allocator: $allocator (load: $(uptime | sed 's/.*load average: //'))"
    QX_LOAD_ALLOCATOR="$allocator" bash "${BASH_SOURCE[0]}" "$@" || status=$?
  done
  exit "$status"
fi
source "$root/scripts/local-instance.sh"
seconds="${1:-10}"
clients="${2:-1000}"
short_connections=20000
warmup_seconds=3
warmup_short_connections=2000
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
libs=/usr/lib/x86_64-linux-gnu
case "$QX_LOAD_ALLOCATOR" in
linked) ;;
glibc)
  # The server started through a wrapper that puts the C library's malloc and the C++ library's
  # operator new first; the process keeps the server's pid (exec), so its figures are the server's.
  QX_LOAD_REAL_BIN="$(realpath "${QX_SERVER_BIN:-$build/bin/qx-server}")"
  wrapper="$(mktemp -d)/qx-server"
  printf '#!/bin/sh\nLD_PRELOAD="%s %s" exec %s "$@"\n' "$libs/libc.so.6" "$libs/libstdc++.so.6" "$QX_LOAD_REAL_BIN" \
    >"$wrapper"
  chmod +x "$wrapper"
  export QX_SERVER_BIN="$wrapper"
  ;;
*)
  echo "unknown allocator $QX_LOAD_ALLOCATOR" >&2
  exit 2
  ;;
esac
source "$root/bench/server-with-token.sh"
[ -z "${wrapper:-}" ] || rm -rf "$(dirname "$wrapper")"

rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
fds() { find "/proc/$server/fd" -mindepth 1 -maxdepth 1 | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$server/status"; }
anon() { awk '/^Anonymous:/ {print $2}' "/proc/$server/smaps_rollup"; }
# The server's database connections, as PostgreSQL counts them (its application name is not set:
# every client backend of the catalog's owner other than this query's).
db_connections() {
  psql -X -A -t "${pg[@]}" -c "SELECT count(*) FROM pg_stat_activity WHERE usename = '$schema' AND
    backend_type = 'client backend' AND pid <> pg_backend_pid()" 2>/dev/null || echo "?"
}
# The allocator's figures, printed by the allocator into the server's log when gdb calls it (the
# process stops for the moment of the call): mimalloc's committed memory now and at its peak; glibc's
# bytes taken from the system and in use by the program, over all arenas and mmaps. In KiB.
have_gdb=0
command -v gdb >/dev/null && have_gdb=1
allocator_call() {
  local from
  from="$(stat -c %s "$work/server.log")"
  gdb -p "$server" -batch -nx --readnever -iex 'set auto-load off' "$@" >/dev/null 2>&1 || true
  sleep 0.2
  tail -c +"$((from + 1))" "$work/server.log"
}
allocator_figures() {
  [ "$have_gdb" = 1 ] || {
    echo "-"
    return
  }
  if [ "$QX_LOAD_ALLOCATOR" = glibc ]; then
    allocator_call -ex 'call (void)malloc_stats()' | awk '
      /^Total/ {total=1}
      total && /system bytes/ {taken=$4}
      total && /in use bytes/ {used=$5}
      END {if (taken) printf "glibc system %d, in use %d", taken/1024, used/1024; else printf "-"}'
  else
    # "committed: PEAK TOTAL FREED CURRENT", each a number with or without its unit.
    allocator_call -ex 'call (void)mi_stats_print_out(0,0)' | awk '
      $1 == "committed:" {
        n = 0
        for (i = 2; i <= NF; i++) {
          if ($i !~ /^[0-9.]+$/) continue
          u = (i < NF && $(i+1) ~ /iB$/) ? $(i+1) : "B"
          v[++n] = $i * (u == "GiB" ? 1048576 : u == "MiB" ? 1024 : u == "KiB" ? 1 : 1 / 1024)
        }
        peak = v[1]; current = v[4]
      }
      END {if (n) printf "mimalloc committed %d, peak %d", current, peak; else printf "-"}'
  fi
}
declare -a memory
declare -A rss_at
memory_point() {
  local label="$1"
  rss_at[$label]="$(rss)"
  memory+=("$(printf '%-26s %9s %9s %6s %8s %6s  %s' "$label" "${rss_at[$label]}" "$(anon)" "$(fds)" "$(threads)" \
    "$(db_connections)" "$(allocator_figures)")")
}
# The peak resident memory seen while a phase runs, sampled every 100 ms into $work/peak.
watch_rss() {
  echo 0 >"$work/peak"
  while kill -0 "$server" 2>/dev/null; do
    local now
    now="$(rss)"
    [ "$now" -gt "$(cat "$work/peak")" ] && echo "$now" >"$work/peak"
    sleep 0.1
  done
}

base="http://127.0.0.1:$qx_port/api/v1"
read_url="$base/projects?len=20"
auth="Authorization: Bearer $token"
# Each of the 4 threads stops after its share of the short connections (short-N.lua for N in all).
short_script() {
  cat >"$work/short-$1.lua" <<LUA
local done = 0
response = function()
  done = done + 1
  if done >= $(($1 / 4)) then wrk.thread:stop() end
end
LUA
  echo "$work/short-$1.lua"
}

# wrk: requests, errors (socket errors and non-2xx answers), p99 in ms.
wrk_phase() {
  local out
  out="$(wrk "$@" --latency -H "$auth" 2>&1)"
  echo "$out" >&2
  awk '/ requests in / {n=$1}
       /Socket errors:/ {for (i=1;i<=NF;i++) if ($i ~ /^[0-9]+,?$/) {v=$i; gsub(/,/,"",v); e+=v}}
       /Non-2xx or 3xx responses:/ {e+=$5}
       $1=="99%" {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
                  if (u=="us") v/=1000; else if (u=="s") v*=1000; p99=v}
       END {printf "%d %d %.1f\n", n, e, p99}' <<<"$out"
}
# h2load: requests, errors (failed, errored, timed out and non-2xx), p99 in ms from its request log.
h2_phase() {
  local out
  rm -f "$work/h2.log"
  touch "$work/h2.log"
  out="$(h2load --log-file="$work/h2.log" -H "$auth" "$@" 2>&1)"
  echo "$out" | grep -E "requests:|status codes:|finished in" >&2
  local p99
  p99="$(awk '{print $3 / 1000}' "$work/h2.log" | sort -g | awk '{v[NR]=$1} END {print (NR ? v[int(NR*0.99)>0?int(NR*0.99):1] : 0)}')"
  awk -v p99="$p99" '/^requests:/ {n=$6; e=$10 + $12 + $14}
       /^status codes:/ {for (i=3;i<=NF;i+=2) if ($(i+1) !~ /^2xx/) {v=$i; gsub(/,/,"",v); e+=v}}
       END {printf "%d %d %.1f\n", n, e, p99}' <<<"$out"
}

read -r update_project _ < <(seed_collections load_update)
echo '{"description":"updated under load"}' >"$work/update.json"

# The requests still in flight when a phase's clients leave are answered all the same, writes one
# after another on the catalog's writer: the next phase (and the memory after) waits until a write is
# answered at once again, so that it does not queue behind them. Prints the seconds that took.
settle() {
  local started=$SECONDS took
  while [ $((SECONDS - started)) -lt 300 ]; do
    took="$(curl -s -o /dev/null -w '%{time_total}' -X POST -H "$auth" -H 'Content-Type: application/json' \
      --data @"$work/update.json" "$base/projects/~$update_project" || echo 99)"
    awk -v t="$took" 'BEGIN {exit !(t < 0.5)}' && break
    sleep 1
  done
  echo $((SECONDS - started))
}

declare -a rows
phase() {
  local name="$1"
  shift
  echo "== $run: $name" >&2
  read -r n e p99 < <("$@")
  kill -0 "$server" 2>/dev/null || {
    echo "the server ended during $run, $name; its log's end:"
    tail -n 40 "$work/server.log"
    exit 1
  } >&2
  rows+=("$(printf '%-10s %-34s %9s %7s %9s %9s' "$run" "$name" "$n" "$e" "$p99" "$(settle)")")
}
# Every phase of the load: seconds per keep-alive phase, short connections.
load_round() {
  local s="$1" short
  short="$(short_script "$2")"
  phase "HTTP/1.1 read, $clients clients" wrk_phase -t4 -c"$clients" -d"${s}s" --timeout 30s "$read_url"
  phase "HTTP/1.1 write, $clients clients" wrk_phase -t4 -c"$clients" -d"${s}s" --timeout 30s -s "$root/bench/create_projects.lua" "$base/projects"
  phase "HTTP/2 read, $clients clients" h2_phase -c"$clients" -m1 -t4 -D"$s" "$read_url"
  # h2load repeats one body: the write is an update, which may repeat.
  phase "HTTP/2 write, $clients clients" h2_phase -c"$clients" -m1 -t4 -D"$s" -d "$work/update.json" \
    -H "Content-Type: application/json" "$base/projects/~$update_project"
  phase "HTTP/1.1 short connections" wrk_phase -t4 -c50 -d120s --timeout 30s -H "Connection: close" -s "$short" "$base/ping"
  # Keep-alive connections the clients left are closed by now; idle HTTP/2 ones at the idle time-out.
  sleep 5
}

memory_point "idle (started)"
# Warm-up: the load's own shape, shorter, so that connections, pools, caches and the allocator's
# high-water mark are set up once.
run=warm-up
load_round "$warmup_seconds" "$warmup_short_connections"
memory_point "after warm-up"
fds_before="$(fds)"
for run in run-1 run-2; do
  watch_rss &
  watcher=$!
  load_round "$seconds" "$short_connections"
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  eval "peak_${run//-/_}=\$(cat \"\$work/peak\")"
  memory_point "after $run"
done
# A measure, not a remedy: the allocator asked (through gdb, at this one point) to give back what it
# holds free; what stays resident is what the server keeps. mimalloc's heaps are per thread: each
# thread collects its own (they wait in epoll or on a condition by now, outside the allocator).
if [ "$have_gdb" = 1 ]; then
  if [ "$QX_LOAD_ALLOCATOR" = glibc ]; then
    allocator_call -ex 'call (int)malloc_trim(0)' >/dev/null
  else
    allocator_call -ex 'thread apply all call (void)mi_collect(1)' >/dev/null
  fi
  memory_point "after run-2, freed returned"
fi
rss_before="${rss_at[after warm-up]}"
rss_1="${rss_at[after run-1]}"
rss_2="${rss_at[after run-2]}"
pct() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%+.1f%%", (a - b) * 100 / b}'; }

echo
echo "allocator: $QX_LOAD_ALLOCATOR; machine load: $(uptime | sed 's/.*load average: //')"
printf '%-10s %-34s %9s %7s %9s %9s\n' run phase requests errors "p99 ms" "settled s"
printf '%s\n' "${rows[@]}"
echo
printf '%-26s %9s %9s %6s %8s %6s  %s\n' "memory (KiB)" RSS anonymous fds threads db-conn "allocator (KiB)"
printf '%s\n' "${memory[@]}"
echo "RSS KiB: after warm-up $rss_before, peak during run 1 $peak_run_1, after run 1 $rss_1" \
  "($(pct "$rss_1" "$rss_before") against after warm-up), peak during run 2 $peak_run_2, after run 2 $rss_2" \
  "($(pct "$rss_2" "$rss_before") against after warm-up, $(pct "$rss_2" "$rss_1") against after run 1)"
echo "open descriptors: after warm-up $fds_before, after run 2 $(fds)"
