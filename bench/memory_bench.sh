#!/usr/bin/env bash
# Resident memory of the real qx-server (the local instance's database, brought up as scripts/run
# does) under bursts of request bodies: per round, HTTP/2 bodies of 2 MiB without a token on a path
# that does not exist, HTTP/2 JSON bodies of 2 MiB with a token on a route that reads them, and
# HTTP/1.1 bodies of 2 MiB sent slowly on 32 connections; then every connection closed, and 3 s later
# the memory measured. Printed per allocator: the resident size before the round, its peak in each
# burst and after the round, and the anonymous part of it before and after (MB): the server's own, which
# the rest (pages of its files, dropped by the kernel when the machine runs short) does not blur.
#   bash bench/memory_bench.sh [rounds] [allocators...]
# Allocators: linked (as built: mimalloc, with the server's purge settings), glibc (its malloc, and the
# C++ library's operator new that calls it, put before mimalloc: every allocation is glibc's; the
# server trims its arenas after bursts), glibc-mmap (the same with a fixed mmap threshold of 128 KiB),
# jemalloc (Debian's, preloaded).
# QX_SERVER_BIN=path measures another build of the server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
rounds="${1:-4}"
shift || true
allocators=("$@")
[ "${#allocators[@]}" -gt 0 ] || allocators=(linked glibc)

configure_and_build --target qx-server --target qx-dbmanager >&2
local_instance_up
server_bin="${QX_SERVER_BIN:-$build/bin/qx-server}"
libs=/usr/lib/x86_64-linux-gnu
missing=()
[ -e "$libs/libjemalloc.so.2" ] || missing+=(libjemalloc2)
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

work="$(mktemp -d)"
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A session of the administrator and a project, written as the catalog's owner; the token signed
# with the instance's secret.
export PGPASSWORD="$(cat "$instance/.qx_embedded_owner_password.postgres_apiserver")"
read -r token project token_id < <(python3 - "$instance_config" <<'PY'
import base64, hashlib, hmac, json, secrets, sys, time, yaml
secret = yaml.safe_load(open(sys.argv[1]))["jwt"]["secret"]
def new_id():
    alphabet = "0123456789abcdefghijklmnopqrstuv"
    return "0" + "".join(secrets.choice(alphabet) for _ in range(24)) + secrets.choice("048cgkos")
def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
token_id, project = new_id(), new_id()
head = b64(json.dumps({"typ": "JWT", "alg": "HS256"}).encode())
claims = b64(json.dumps({"jti": token_id, "exp": int(time.time()) + 7200}).encode())
signature = b64(hmac.new(secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest())
print(f"{head}.{claims}.{signature} {project} {token_id}")
PY
)
admin=00000000000000000000000004
psql -X -q -v ON_ERROR_STOP=1 -h localhost -p "$db_port" -U postgres_apiserver -d postgres >&2 <<SQL
SET search_path TO postgres_apiserver;
SELECT set_config('app.bypass_rls', 'on', false);
INSERT INTO sessions VALUES ('$token_id', '$project', '$admin', now(), now() + interval '2 hours', now(), 'a');
INSERT INTO projects VALUES ('$project', 'bench_${project:0:8}', '', '/bench', now(), '$admin', now(), '$admin', NULL);
SQL
json_path="/api/v1/projects/~$project/collections/c/functions/f/enable"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
printf 'profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n' >"$work/log.yaml"

declare -A results
for allocator in "${allocators[@]}"; do
  preload=""
  tunables=""
  case "$allocator" in
  linked) ;;
  # Preloaded, the C library comes before the linked allocator when malloc is looked up, and the C++
  # library before it when operator new is (mimalloc overrides both).
  glibc) preload="$libs/libc.so.6 $libs/libstdc++.so.6" ;;
  glibc-mmap)
    preload="$libs/libc.so.6 $libs/libstdc++.so.6"
    tunables="glibc.malloc.mmap_threshold=131072"
    ;;
  jemalloc) preload="$libs/libjemalloc.so.2" ;;
  *) echo "unknown allocator $allocator" >&2; exit 2 ;;
  esac
  port="$(free_port)"
  env ${preload:+"LD_PRELOAD=$preload"} ${tunables:+"GLIBC_TUNABLES=$tunables"} \
    "$server_bin" --log-config "$work/log.yaml" --config-file "$instance_config" --address "127.0.0.1:$port" \
    --internal-address 127.0.0.1:0 >"$work/server-$allocator.log" 2>&1 &
  server=$!
  for _ in $(seq 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/v1/ping")" = 200 ] && break
    sleep 0.1
  done
  echo "== $allocator" >&2
  results[$allocator]="$(python3 "$root/bench/memory_load.py" "$port" "$server" "$token" "$json_path" "$rounds")"
  echo "${results[$allocator]}" >&2
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
done

echo
echo "Resident memory of qx-server in MB: before each round, peak during each burst, after the round;"
echo "its anonymous part before and after the round"
printf "%-10s %5s %8s %16s %16s %12s %7s %12s %11s\n" allocator round before "h2 no token" "h2 with token" \
  "h1 slow 2 MiB" after "anon before" "anon after"
for allocator in "${allocators[@]}"; do
  while read -r round before no_token with_token slow after anon_before anon_after; do
    printf "%-10s %5s %8s %16s %16s %12s %7s %12s %11s\n" "$allocator" "$round" "$before" "$no_token" \
      "$with_token" "$slow" "$after" "$anon_before" "$anon_after"
  done <<<"${results[$allocator]}"
done
