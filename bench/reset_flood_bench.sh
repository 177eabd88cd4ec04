#!/usr/bin/env bash
# The real qx-server's resident memory under HTTP/2 rapid resets (the local instance's database,
# brought up as scripts/run does): per case a fresh server, its resident size idle, then the given
# connections send streams whose heads are reset at once for the given seconds (bench/h2_reset_flood.py,
# a new connection each time the server ends one), and the server's peak resident size over the flood
# (VmHWM) and its size 3 s after it (MB). Cases: POST /api/v1/auth/login announcing no body length,
# 100 bytes and 2,000,000 bytes (the largest JSON body), and GET /api/v1/ping.
#   bash bench/reset_flood_bench.sh [seconds] [connections]
# QX_SERVER_BIN measures another build of the server; QX_BASE_SERVER_BIN, when set, is measured in the
# same run too.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
seconds="${1:-10}"
connections="${2:-1}"

source "$root/bench/server-builds.sh"
printf 'profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n' >"$work/log.yaml"

status_mb() { awk -v field="$1:" '$1 == field {printf "%.0f", $2 / 1024}' "/proc/$server/status"; }

# name, path, announced length, method
cases=(
  "login, no length|/api/v1/auth/login|none|POST"
  "login, 100 bytes|/api/v1/auth/login|100|POST"
  "login, 2000000 bytes|/api/v1/auth/login|2000000|POST"
  "ping|/api/v1/ping|none|GET"
)
rows=()
for entry in "${cases[@]}"; do
  IFS='|' read -r name path length method <<<"$entry"
  for bin in "${builds[@]}"; do
    start_server "$bin" "$work/log.yaml" "$work/server.log"
    sleep 1
    idle="$(status_mb VmRSS)"
    read -r streams opened < <(python3 "$root/bench/h2_reset_flood.py" "$port" "$connections" "$seconds" "$path" \
      "$length" "$method")
    peak="$(status_mb VmHWM)"
    sleep 3
    rows+=("$(printf '%-22s %-50s %10s %11s %8s %8s %8s' "$name" "$bin" "$streams" "$opened" "$idle" "$peak" \
      "$(status_mb VmRSS)")")
    stop_server
  done
done

echo
echo "HTTP/2 rapid resets, $connections connection(s), $seconds s per case; machine load: $(uptime | sed 's/.*load average: //')"
printf '%-22s %-50s %10s %11s %8s %8s %8s\n' case build streams connections "idle MB" "peak MB" "after MB"
printf '%s\n' "${rows[@]}"
