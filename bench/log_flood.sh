#!/usr/bin/env bash
# What a client without a token writes into the real qx-server's log (the local instance's database,
# brought up as scripts/run does): HTTP/2 rapid resets of POST /api/v1/auth/login (each stream's head
# announces a JSON body, then the stream is reset) on 4 connections for the given seconds, a new
# connection each time the server ends one. Per build and log level: the streams sent, the log's growth
# and its bytes a second, and the server's resident memory a few seconds after the flood (MB).
#   bash bench/log_flood.sh [seconds] [levels...]
# Levels: info (the instance's profile; default) and debug (the server's built-in level). QX_SERVER_BIN
# measures another build of the server; QX_BASE_SERVER_BIN, when set, is measured in the same run too.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
seconds="${1:-10}"
shift || true
levels=("$@")
[ "${#levels[@]}" -gt 0 ] || levels=(info debug)

source "$root/bench/server-builds.sh"
rss_mb() { awk '/VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$server/status"; }

rows=()
for level in "${levels[@]}"; do
  printf 'profile: bench\nprofiles:\n  bench:\n    level: %s\n    directives: []\n    output: stdout\n' "$level" \
    >"$work/log.yaml"
  for bin in "${builds[@]}"; do
    log="$work/server.log"
    start_server "$bin" "$work/log.yaml" "$log"
    idle="$(rss_mb)"
    before="$(stat -c %s "$log")"
    read -r streams _ < <(python3 "$root/bench/h2_reset_flood.py" "$port" 4 "$seconds")
    # The counts of records left out are written within a second after theirs.
    sleep 3
    grown=$(($(stat -c %s "$log") - before))
    rows+=("$(printf '%-7s %-50s %10s %14s %14s %9s %9s' "$level" "$bin" "$streams" "$grown" \
      "$((grown / ${seconds%.*}))" "$idle" "$(rss_mb)")")
    stop_server
  done
done

echo
echo "Rapid resets of POST /auth/login without a token, 4 connections, ${seconds} s; machine load: $(uptime | sed 's/.*load average: //')"
printf '%-7s %-50s %10s %14s %14s %9s %9s\n' level build streams "log bytes" "log bytes/s" "idle MB" "after MB"
printf '%s\n' "${rows[@]}"
