#!/usr/bin/env bash
# Load on the real qx-server over loopback (local instance's database, brought up as scripts/run does):
# 1,000 concurrent keep-alive clients on a read route (GET /projects) and on a write route over
# HTTP/1.1 (wrk, project creations) and HTTP/2 (h2load, updates of one project), then 20,000 short
# connections (one request each). Prints per phase the requests, errors (aim 0), the 99th percentile
# and the seconds until the server answered a write at once again; the server's resident memory
# before (after a warm-up), during (peak) and after; its open descriptors before and after.
#   bash bench/load.sh [seconds per phase] [clients]
# QX_SERVER_BIN=path measures another build of the server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
seconds="${1:-10}"
clients="${2:-1000}"
short_connections=20000
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
source "$root/bench/server-with-token.sh"

rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
fds() { find "/proc/$server/fd" -mindepth 1 -maxdepth 1 | wc -l; }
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
# Unique project names per request: thread, connection-independent counter.
cat >"$work/write.lua" <<'LUA'
-- Headers given to wrk.format replace those of the command line: the content type joins them instead.
wrk.headers["Content-Type"] = "application/json"
local counter = 0
local tag = ""
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("id", threads)
end
init = function() tag = tostring(id) .. "_" .. tostring(os.time()) end
request = function()
  counter = counter + 1
  local body = string.format('{"name":"load_%s_%d","description":"load"}', tag, counter)
  return wrk.format("POST", nil, nil, body)
end
LUA
# Each of the 4 threads stops after its share of the short connections.
cat >"$work/short.lua" <<LUA
local done = 0
response = function()
  done = done + 1
  if done >= $((short_connections / 4)) then wrk.thread:stop() end
end
LUA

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

# Warm-up: connections, pools and caches are set up once.
wrk -t4 -c100 -d3s -H "$auth" "$read_url" >/dev/null 2>&1
sleep 2
rss_before="$(rss)"
fds_before="$(fds)"
watch_rss &
watcher=$!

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
  echo "== $name" >&2
  read -r n e p99 < <("$@")
  rows+=("$(printf '%-34s %9s %7s %9s %9s' "$name" "$n" "$e" "$p99" "$(settle)")")
}
phase "HTTP/1.1 read, $clients clients" wrk_phase -t4 -c"$clients" -d"${seconds}s" --timeout 30s "$read_url"
phase "HTTP/1.1 write, $clients clients" wrk_phase -t4 -c"$clients" -d"${seconds}s" --timeout 30s -s "$work/write.lua" "$base/projects"
phase "HTTP/2 read, $clients clients" h2_phase -c"$clients" -m1 -t4 -D"$seconds" "$read_url"
# h2load repeats one body: the write is an update, which may repeat.
phase "HTTP/2 write, $clients clients" h2_phase -c"$clients" -m1 -t4 -D"$seconds" -d "$work/update.json" \
  -H "Content-Type: application/json" "$base/projects/~$update_project"
phase "HTTP/1.1 short connections" wrk_phase -t4 -c50 -d120s --timeout 30s -H "Connection: close" -s "$work/short.lua" "$base/ping"
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
rss_peak="$(cat "$work/peak")"
# Keep-alive connections the clients left are closed by now; idle HTTP/2 ones at the idle time-out.
sleep 5
rss_after="$(rss)"
fds_after="$(fds)"

echo
printf '%-34s %9s %7s %9s %9s\n' phase requests errors "p99 ms" "settled s"
printf '%s\n' "${rows[@]}"
echo "RSS KiB: before $rss_before, peak during $rss_peak, after $rss_after ($(awk -v a="$rss_after" -v b="$rss_before" 'BEGIN {printf "%+.1f%%", (a - b) * 100 / b}') against before)"
echo "open descriptors: before $fds_before, after $fds_after"
