#!/usr/bin/env bash
# GET /api/v1/ping of the real qx-server (local instance's database, brought up as scripts/run does)
# against nginx answering the same empty 200 on this machine, in the same run: HTTP/1.1 keep-alive
# with wrk and HTTP/2 with h2load, same connections and load threads for both; then the ratios and
# the server's peak resident memory. HTTP/1.1 runs at one connection and at the given connections,
# repeated with the server loaded first alternating, and prints the median ratios of requests per
# second, 99th percentile latency and CPU time per request (per run a line "figure ping-cpu-<conns>
# <us/request> <nginx's> <ratio>"). Beside them, the least HTTP/1.1 server that Beast and Asio's
# coroutines make (bench/beast_ping.cpp: nothing of the server's own), the floor of the stack the server
# is built on: its CPU per request against nginx's, and the server's against it ("figure
# ping-cpu-<conns>-stack" and "-over-stack"). In one more run at the given connections with perf
# counting the processes' system calls, the system calls per request of the server and nginx. nginx is
# installed here when missing (Debian package).
#   bash bench/http_bench.sh [seconds] [connections] [load threads] [repeats]
# QX_SERVER_BIN=path measures another build of the server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
seconds="${1:-10}"
connections="${2:-64}"
load_threads="${3:-2}"
repeats="${4:-3}"
server_threads="$(nproc)" # the server runs one thread per core; nginx gets as many workers

configure_and_build --target qx-server --target qx-dbmanager --target qx-beast-ping >&2
local_instance_up
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends nginx >&2
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
qx_port="$(free_port)"
floor_port="$(free_port)"
ngx_h1_port="$(free_port)"
ngx_h2_port="$(free_port)"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Logging at info, as a production instance runs: no event per request.
printf 'profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n' >"$work/log.yaml"
# Started in its work folder: the message folder it writes (tokens inside) stays out of the tree.
qx_bin="$(realpath "${QX_SERVER_BIN:-$build/bin/qx-server}")"
(cd "$work" && exec "$qx_bin" --log-config "$work/log.yaml" --config-file "$instance_config" --address "127.0.0.1:$qx_port" \
  --internal-address 127.0.0.1:0) >"$work/server.log" 2>&1 &
server=$!
pids+=("$server")

mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes $server_threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$ngx_h1_port; location = /api/v1/ping { return 200; } }
  server { listen 127.0.0.1:$ngx_h2_port http2; location = /api/v1/ping { return 200; } }
}
NGINX
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx=$!
pids+=("$nginx")

wait_ping() {
  for _ in $(seq 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$@" 2>/dev/null)" = 200 ] && return 0
    sleep 0.1
  done
  echo "no answer from $*" >&2
  cat "$work/server.log" >&2
  exit 1
}
# The least HTTP/1.1 server of Beast and Asio's coroutines, nothing of ours in it: the floor of the
# server's own stack, with the server's threads and allocator.
"$build/bin/qx-beast-ping" "$floor_port" &
pids+=("$!")
floor=$!
wait_ping "http://127.0.0.1:$qx_port/api/v1/ping"
wait_ping "http://127.0.0.1:$floor_port/api/v1/ping"
wait_ping "http://127.0.0.1:$ngx_h1_port/api/v1/ping"
wait_ping --http2-prior-knowledge "http://127.0.0.1:$ngx_h2_port/api/v1/ping"

source "$root/bench/cpu-ticks.sh"

# wrk against the URL with the connections: requests per second, the 99th percentile in
# milliseconds and the CPU time per request in microseconds of the processes given.
run_wrk() {
  local url="$1" conns="$2" out before after threads
  shift 2
  threads=$((conns < load_threads ? conns : load_threads))
  before="$(cpu_ticks "$@")"
  out="$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$url")"
  after="$(cpu_ticks "$@")"
  echo "$out" >&2
  awk -v cpu="$((after - before))" -v hz="$ticks_per_second" '
       / requests in / {n=$1}
       /Requests\/sec/ {rps=$2}
       $1=="99%" {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
                  if (u=="us") v/=1000; else if (u=="s") v*=1000; p99=v}
       END {printf "%s %s %.2f\n", rps, p99, (n > 0 ? cpu / hz * 1e6 / n : 0)}' <<<"$out"
}
# h2load: requests per second and the mean request time in milliseconds (it reports no percentiles).
run_h2load() {
  local out
  out="$(h2load -c"$connections" -m10 -t"$load_threads" -D"$seconds" "$1")"
  echo "$out" | grep -E "requests:|finished in|time for request" >&2
  awk '/finished in/ {for (i=1;i<=NF;i++) if ($(i+1) ~ /req\/s/) {rps=$i; gsub(/,/,"",rps)}}
       /time for request:/ {v=$6; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
                            if (u=="us") v/=1000; else if (u=="s") v*=1000; mean=v}
       END {printf "%s %s\n", rps, mean}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }

# HTTP/1.1 at one connection and at the given connections, repeated; the server loaded first
# alternates between runs, and the medians of the per-run ratios are printed.
qx_url="http://127.0.0.1:$qx_port/api/v1/ping"
ngx_url="http://127.0.0.1:$ngx_h1_port/api/v1/ping"
floor_url="http://127.0.0.1:$floor_port/api/v1/ping"
declare -A ratios
for run in $(seq "$repeats"); do
  for conns in 1 "$connections"; do
    echo "== run $run, HTTP/1.1, wrk: $conns connections, ${seconds}s" >&2
    if [ $((run % 2)) = 1 ]; then
      read -r q_rps q_p99 q_cpu < <(run_wrk "$qx_url" "$conns" "$server")
      read -r n_rps n_p99 n_cpu < <(run_wrk "$ngx_url" "$conns" $(nginx_pids))
    else
      read -r n_rps n_p99 n_cpu < <(run_wrk "$ngx_url" "$conns" $(nginx_pids))
      read -r q_rps q_p99 q_cpu < <(run_wrk "$qx_url" "$conns" "$server")
    fi
    read -r f_rps f_p99 f_cpu < <(run_wrk "$floor_url" "$conns" "$floor")
    echo "   qx $q_rps req/s p99 $q_p99 ms cpu $q_cpu us/req; nginx $n_rps req/s p99 $n_p99 ms cpu $n_cpu us/req;" \
      "least Beast and Asio server $f_rps req/s p99 $f_p99 ms cpu $f_cpu us/req" >&2
    ratios[rps$conns]+=" $(ratio "$q_rps" "$n_rps")"
    ratios[p99$conns]+=" $(ratio "$q_p99" "$n_p99")"
    ratios[cpu$conns]+=" $(ratio "$q_cpu" "$n_cpu")"
    ratios[stack$conns]+=" $(ratio "$f_cpu" "$n_cpu")"
    ratios[overstack$conns]+=" $(ratio "$q_cpu" "$f_cpu")"
    echo "figure ping-cpu-$conns $q_cpu $n_cpu $(ratio "$q_cpu" "$n_cpu")"
    echo "figure ping-cpu-$conns-stack $f_cpu $n_cpu $(ratio "$f_cpu" "$n_cpu")"
    echo "figure ping-cpu-$conns-over-stack $q_cpu $f_cpu $(ratio "$q_cpu" "$f_cpu")"
  done
done

# System calls per request: perf counts every thread's entries into the kernel during one wrk run.
syscalls_per_request() { # url, pids
  local url="$1" out requests calls
  shift
  perf stat -x, -e raw_syscalls:sys_enter -p "$(tr ' ' ',' <<<"$*")" -o "$work/perf.out" &
  local perf=$!
  sleep 0.5
  out="$(wrk -t"$load_threads" -c"$connections" -d"${seconds}s" "$url")"
  kill -INT "$perf"
  wait "$perf" || true
  requests="$(awk '/ requests in / {print $1}' <<<"$out")"
  calls="$(awk -F, '/raw_syscalls/ {print $1}' "$work/perf.out")"
  awk -v c="$calls" -v n="$requests" 'BEGIN { if (n > 0 && c > 0) printf "%.2f", c / n; else print "n/a" }'
}
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
  q_sys="$(syscalls_per_request "$qx_url" "$server")"
  n_sys="$(syscalls_per_request "$ngx_url" $(nginx_pids))"
  echo "== system calls per request at $connections connections: qx-server $q_sys, nginx $n_sys" >&2
  echo "figure ping-syscalls-$connections $q_sys $n_sys $(ratio "$q_sys" "$n_sys")"
fi
echo "== HTTP/2 prior knowledge, h2load: $connections connections, 10 streams each, $load_threads threads" >&2
read -r qx_h2_rps qx_h2_mean < <(run_h2load "http://127.0.0.1:$qx_port/api/v1/ping")
read -r ngx_h2_rps ngx_h2_mean < <(run_h2load "http://127.0.0.1:$ngx_h2_port/api/v1/ping")

echo
echo "qx-server / nginx, HTTP/1.1 (wrk), median of $repeats runs (per-run ratios in brackets)"
for conns in 1 "$connections"; do
  for what in rps p99 cpu stack overstack; do
    case "$what" in
    rps) label="req/s" ;;
    p99) label="p99 latency" ;;
    cpu) label="CPU per request" ;;
    stack) label="CPU per request of the least Beast and Asio server / nginx's" ;;
    overstack) label="CPU per request / the least Beast and Asio server's" ;;
    esac
    printf "%4s connections  %-62s %6s  [%s ]\n" "$conns" "$label" "$(median <<<"${ratios[$what$conns]}")" \
      "${ratios[$what$conns]}"
  done
done
echo "HTTP/2 (h2load, one run)   req/s $(ratio "$qx_h2_rps" "$ngx_h2_rps")   mean latency $(ratio "$qx_h2_mean" "$ngx_h2_mean")"
echo "peak RSS of qx-server: $(awk '/VmHWM/ {print $2, $3}' "/proc/$server/status")"
