#!/usr/bin/env bash
# The agent proxy's overhead against a fast upstream: nginx stands in for the agent service, answering
# GET /ping with a fixed body and serving a 100 MiB file under /models/. In the same run, wrk loads
# /api/v1/ai-agent/proxy/ping of the real qx-server (bearer token, local instance's database) and /ping of
# nginx directly, alternating which goes first, and prints the medians of the per-run ratios of requests
# per second, 99th percentile latency and CPU time per request (qx-server's per proxied request against
# nginx's per direct one). Beside them, the least proxy of the same stack (bench/beast_ping.cpp given the
# upstream: Beast and Asio, an upstream connection of each client connection's own, nothing of the
# server's between) forwards the same requests to the same nginx: its CPU per request against nginx's
# ("figure proxy-cpu-<connections>-stack", what the stack itself costs a proxied request) and the
# server's against it ("-over-stack"). Then the 100 MiB file is fetched through the proxy and directly,
# and the server's peak resident memory over its idle level while streaming it is printed.
#   bash bench/proxy_bench.sh [seconds] [connections] [load threads] [repeats]
# QX_SERVER_BIN=path measures another build of the server. nginx comes from scripts/install-deps.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
seconds="${1:-10}"
connections="${2:-64}"
load_threads="${3:-2}"
repeats="${4:-3}"

nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || bash "$root/scripts/install-deps" >&2
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ngx_port="$(free_port)"
qx_server_args=(--agent-address "127.0.0.1:$ngx_port")
source "$root/bench/server-with-token.sh"

mkdir -p "$work/nginx/logs" "$work/www/models"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/www/models/big.bin"
# nginx's workers may run as another user.
chmod a+rx "$work" "$work/www" "$work/www/models"
chmod a+r "$work/www/models/big.bin"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes $(nproc);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  sendfile on;
  server {
    listen 127.0.0.1:$ngx_port;
    location = /ping { default_type application/json; return 200 '{"ok":true}'; }
    location /models/ { root $work/www; }
  }
}
NGINX
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx=$!
configure_and_build --target qx-beast-ping >&2
floor_port="$(free_port)"
"$build/bin/qx-beast-ping" "$floor_port" - "$ngx_port" &
floor=$!
trap 'kill "$nginx" "$floor" 2>/dev/null || true; cleanup' EXIT
floor_proxy="http://127.0.0.1:$floor_port/api/v1/ai-agent/proxy"

auth=(-H "Authorization: Bearer $token")
proxy="http://127.0.0.1:$qx_port/api/v1/ai-agent/proxy"
direct="http://127.0.0.1:$ngx_port"
for _ in $(seq 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$direct/ping" 2>/dev/null)" = 200 ] && break
  sleep 0.1
done
for _ in $(seq 100); do
  [ "$(curl -s "$floor_proxy/ping" 2>/dev/null)" = '{"ok":true}' ] && break
  sleep 0.1
done
answer="$(curl -s "${auth[@]}" "$proxy/ping" || true)" # no answer at all: the log below
[ "$answer" = '{"ok":true}' ] || {
  echo "no answer through the proxy: $answer" >&2
  cat "$work/server.log" >&2
  exit 1
}

source "$root/bench/cpu-ticks.sh"

# wrk against the URL: requests per second, the 99th percentile in milliseconds and the CPU time
# per request in microseconds of the processes given (a space-separated list) while it ran.
run_wrk() {
  local url="$1" pids="$2" out threads before after
  shift 2
  threads=$((connections < load_threads ? connections : load_threads))
  # shellcheck disable=SC2086
  before="$(cpu_ticks $pids)"
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url")"
  # shellcheck disable=SC2086
  after="$(cpu_ticks $pids)"
  echo "$out" >&2
  awk -v cpu="$((after - before))" -v hz="$ticks_per_second" '
       / requests in / {n=$1}
       /Requests\/sec/ {rps=$2}
       $1=="99%" {v=$2; u=v; gsub(/[0-9.]/,"",u); gsub(/[a-z]/,"",v);
                  if (u=="us") v/=1000; else if (u=="s") v*=1000; p99=v}
       END {printf "%s %s %.2f\n", rps, p99, (n > 0 ? cpu / hz * 1e6 / n : 0)}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }

rps_ratios="" p99_ratios="" cpu_ratios="" stack_ratios="" over_ratios=""
for run in $(seq "$repeats"); do
  echo "== run $run, wrk: $connections connections, ${seconds}s" >&2
  if [ $((run % 2)) = 1 ]; then
    read -r q_rps q_p99 q_cpu < <(run_wrk "$proxy/ping" "$server" "${auth[@]}")
    read -r n_rps n_p99 n_cpu < <(run_wrk "$direct/ping" "$(nginx_pids)")
  else
    read -r n_rps n_p99 n_cpu < <(run_wrk "$direct/ping" "$(nginx_pids)")
    read -r q_rps q_p99 q_cpu < <(run_wrk "$proxy/ping" "$server" "${auth[@]}")
  fi
  read -r f_rps f_p99 f_cpu < <(run_wrk "$floor_proxy/ping" "$floor")
  echo "   through the proxy $q_rps req/s p99 $q_p99 ms, qx-server CPU $q_cpu us/request;" \
    "nginx directly $n_rps req/s p99 $n_p99 ms, nginx CPU $n_cpu us/request;" \
    "the least proxy $f_rps req/s p99 $f_p99 ms, its CPU $f_cpu us/request" >&2
  echo "figure proxy-$connections $q_rps $n_rps $(ratio "$q_rps" "$n_rps")"
  echo "figure proxy-p99-$connections $q_p99 $n_p99 $(ratio "$q_p99" "$n_p99")"
  echo "figure proxy-cpu-$connections $q_cpu $n_cpu $(ratio "$q_cpu" "$n_cpu")"
  echo "figure proxy-cpu-$connections-stack $f_cpu $n_cpu $(ratio "$f_cpu" "$n_cpu")"
  echo "figure proxy-cpu-$connections-over-stack $q_cpu $f_cpu $(ratio "$q_cpu" "$f_cpu")"
  stack_ratios+=" $(ratio "$f_cpu" "$n_cpu")"
  over_ratios+=" $(ratio "$q_cpu" "$f_cpu")"
  rps_ratios+=" $(ratio "$q_rps" "$n_rps")"
  p99_ratios+=" $(ratio "$q_p99" "$n_p99")"
  cpu_ratios+=" $(ratio "$q_cpu" "$n_cpu")"
done

# The 100 MiB answer: the server's peak resident memory is reset at its idle level, then read back.
sleep 1
idle_kb="$(awk '/VmRSS/ {print $2}' "/proc/$server/status")"
echo 5 >"/proc/$server/clear_refs" 2>/dev/null || echo "cannot reset the peak: it covers the load runs too" >&2
read -r p_size p_secs < <(curl -s -o /dev/null -w '%{size_download} %{time_total}\n' "${auth[@]}" "$proxy/models/big.bin")
peak_kb="$(awk '/VmHWM/ {print $2}' "/proc/$server/status")"
read -r d_size d_secs < <(curl -s -o /dev/null -w '%{size_download} %{time_total}\n' "$direct/models/big.bin")

echo
echo "agent proxy / nginx directly, HTTP/1.1 (wrk, $connections connections), median of $repeats runs (per-run ratios in brackets)"
printf "  req/s        %6s  [%s ]   (aim >= 0.7)\n" "$(median <<<"$rps_ratios")" "$rps_ratios"
printf "  p99 latency  %6s  [%s ]\n" "$(median <<<"$p99_ratios")" "$p99_ratios"
printf "  CPU/request  %6s  [%s ]   (qx-server per proxied request / nginx per direct one; aim <= 2)\n" \
  "$(median <<<"$cpu_ratios")" "$cpu_ratios"
printf "  CPU/request of the least proxy of the stack / nginx's  %6s  [%s ]\n" "$(median <<<"$stack_ratios")" \
  "$stack_ratios"
printf "  CPU/request / the least proxy's  %6s  [%s ]\n" "$(median <<<"$over_ratios")" "$over_ratios"
awk -v ps="$p_size" -v pt="$p_secs" -v ds="$d_size" -v dt="$d_secs" 'BEGIN {
  printf "100 MiB answer: through the proxy %d bytes in %.2f s (%.0f MiB/s); directly %d bytes in %.2f s (%.0f MiB/s)\n",
         ps, pt, ps / pt / 1048576, ds, dt, ds / dt / 1048576 }'
awk -v idle="$idle_kb" -v peak="$peak_kb" 'BEGIN {
  printf "qx-server RSS: idle %.1f MiB, peak while streaming %.1f MiB, over idle %.1f MiB   (aim < 32 MiB)\n",
         idle / 1024, peak / 1024, (peak - idle) / 1024 }'
