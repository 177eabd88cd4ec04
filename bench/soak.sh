#!/usr/bin/env bash
# A soak of the real qx-server (local instance's database): a mixed workload over every route family
# (bench/soak_load.py) for a bounded time, then the calls, unexpected answers and 99th percentile per
# family, and the server's resident memory and open descriptors before, after the run and after a
# second run (memory that keeps growing between equal runs is a leak).
#   bash bench/soak.sh [seconds per run] [clients]
# QX_SERVER_BIN=path soaks another build of the server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
seconds="${1:-60}"
clients="${2:-32}"
# The role routes are served in the "rbac" security mode: the soak's server runs in it, on a
# configuration file of its own beside the instance's.
instance_config="$instance/soak-config.yaml"
eval "instance_up_$(declare -f local_instance_up)"
local_instance_up() {
  instance_up_local_instance_up
  grep -q '^security_mode:' "$instance_config" || echo 'security_mode: rbac' >>"$instance_config"
}
source "$root/bench/server-with-token.sh"

read -r project _ _ < <(seed_collections soak_a)
rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
fds() { find "/proc/$server/fd" -mindepth 1 -maxdepth 1 | wc -l; }

rss_before="$(rss)"
fds_before="$(fds)"
for run in 1 2; do
  echo "== run $run: $clients clients, ${seconds}s" >&2
  python3 "$root/bench/soak_load.py" "$qx_port" "$token" "$project" "$seconds" "$clients" \
    | tee "$work/run$run.txt"
  sleep 3
  eval "rss_$run=\$(rss)"
  eval "fds_$run=\$(fds)"
done
echo
echo "RSS KiB: before $rss_before, after run 1 $rss_1, after run 2 $rss_2" \
  "($(awk -v a="$rss_2" -v b="$rss_1" 'BEGIN {printf "%+.1f%%", (a - b) * 100 / b}') between the runs)"
echo "open descriptors: before $fds_before, after run 1 $fds_1, after run 2 $fds_2"
echo "server log: $(grep -c '' "$work/server.log") lines, $(grep -ci 'error' "$work/server.log" || true) with 'error'"
