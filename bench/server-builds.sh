# Sourced by the benchmarks that compare builds of the real server, after env.sh and local-instance.sh:
# builds the server, brings up the local instance's database, and leaves $builds (QX_SERVER_BIN or this
# build's server, after QX_BASE_SERVER_BIN when set), $work (removed at exit with the server) and
# start_server.
configure_and_build --target qx-server --target qx-dbmanager >&2
local_instance_up
builds=("${QX_SERVER_BIN:-$build/bin/qx-server}")
[ -z "${QX_BASE_SERVER_BIN:-}" ] || builds=("$QX_BASE_SERVER_BIN" "${builds[@]}")

work="$(mktemp -d)"
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_server BIN LOG_CONFIG LOG: the build with the instance's configuration, its public API on a port of
# its own choosing, until GET /api/v1/ping answers; sets $server and $port.
start_server() {
  "$1" --log-config "$2" --config-file "$instance_config" --address 127.0.0.1:0 --internal-address 127.0.0.1:0 \
    --etc "$work/etc" --msg "$work/msg" >"$3" 2>&1 &
  server=$!
  port=""
  for _ in $(seq 600); do
    port="$(sed -n 's/.*ApiServer}.*Server listening on TcpListener { addr: [0-9.]*:\([0-9]*\).*/\1/p' "$3" | head -n 1)"
    [ -n "$port" ] && [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/v1/ping")" = 200 ] &&
      return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  cat "$3" >&2
  return 1
}

stop_server() {
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
}
