#!/usr/bin/env bash
# Load of GET /api/v1/ping on the ping-only server: HTTP/1.1 keep-alive with wrk (when installed)
# and HTTP/2 with h2load, then the server's peak resident memory.
#   bench/http_bench.sh [build folder] [seconds] [connections] [server threads]
set -euo pipefail
build="${1:-build}"
seconds="${2:-10}"
connections="${3:-64}"
threads="${4:-2}"
port=18088
url="http://127.0.0.1:$port/api/v1/ping"

"$build/bin/qx-ping-server" "$port" "$threads" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -sf "$url" >/dev/null 2>&1 && break
  sleep 0.1
done

if command -v wrk >/dev/null; then
  echo "== HTTP/1.1 (wrk, $connections connections, ${seconds}s)"
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "$url"
else
  echo "== HTTP/1.1: wrk is not installed, h2load --h1 instead"
  h2load --h1 -c"$connections" -t2 -D"$seconds" "$url" | grep -E "requests:|finished in|time for request"
fi
echo "== HTTP/2 prior knowledge (h2load, $connections connections, 10 streams each, ${seconds}s)"
h2load -c"$connections" -m10 -t2 -D"$seconds" "$url" | grep -E "requests:|finished in|time for request"

echo "== peak RSS of the server: $(grep VmHWM /proc/$server/status | awk '{print $2, $3}')"
