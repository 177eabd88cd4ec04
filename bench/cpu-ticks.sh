# Sourced by the benches that weigh a server's CPU time per request against nginx's.
# cpu_ticks PID...: the CPU time the processes used so far, user and system, in clock ticks.
# nginx_pids: the nginx master ($nginx) and its workers.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
ticks_per_second="$(getconf CLK_TCK)"
nginx_pids() { echo "$nginx" $(pgrep -P "$nginx"); }
