#!/usr/bin/env bash
# Bundle transfer of the real qx-server (the local instance's database, brought up as scripts/run
# does): a bundle of N MiB (default 100) uploaded over HTTP/1.1 and downloaded again, each as a
# throughput ratio to `cp` of the same file on the same disk in the same run (aim >= 0.5), and the
# server's resident memory during each transfer over its idle size (aim < 64 MiB).
#   bash bench/bundle_bench.sh [MiB]
# QX_SERVER_BIN=path measures another build of the server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
mib="${1:-100}"

configure_and_build --target qx-server --target qx-dbmanager >&2
local_instance_up
server_bin="${QX_SERVER_BIN:-$build/bin/qx-server}"

work="$(mktemp -d)"
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A session of the administrator, a project with a collection, written as the catalog's owner; the
# token signed with the instance's secret.
export PGPASSWORD="$(cat "$instance/.qx_embedded_owner_password.postgres_apiserver")"
read -r token project token_id group collection < <(python3 - "$instance_config" <<'PY'
import base64, hashlib, hmac, json, secrets, sys, time, yaml
secret = yaml.safe_load(open(sys.argv[1]))["jwt"]["secret"]
def new_id():
    alphabet = "0123456789abcdefghijklmnopqrstuv"
    return "0" + "".join(secrets.choice(alphabet) for _ in range(24)) + secrets.choice("048cgkos")
def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
token_id, project, group, collection = new_id(), new_id(), new_id(), new_id()
head = b64(json.dumps({"typ": "JWT", "alg": "HS256"}).encode())
claims = b64(json.dumps({"jti": token_id, "exp": int(time.time()) + 7200}).encode())
signature = b64(hmac.new(secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest())
print(f"{head}.{claims}.{signature} {project} {token_id} {group} {collection}")
PY
)
admin=00000000000000000000000004
catalog_sql() {
  psql -X -q -A -t -v ON_ERROR_STOP=1 -h localhost -p "$db_port" -U postgres_apiserver -d postgres \
    -c "SET search_path TO postgres_apiserver; SELECT set_config('app.bypass_rls', 'on', false);" -c "$1"
}
catalog_sql "
INSERT INTO sessions VALUES ('$token_id', '$project', '$admin', now(), now() + interval '2 hours', now(), 'a');
INSERT INTO projects VALUES ('$project', 'bench_${project:0:8}', '', '/bench', now(), '$admin', now(), '$admin', NULL);
INSERT INTO groups VALUES ('$group', '$project', 'g', '', now(), '$admin', now(), '$admin', false);
INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, modified_by_id,
                         group_id, collection_type)
  VALUES ('$collection', '$project', 'c', '', now(), '$admin', now(), '$admin', '$group', 'F');" >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
printf 'profile: bench\nprofiles:\n  bench:\n    level: warn\n    directives: []\n    output: stdout\n' >"$work/log.yaml"
port="$(free_port)"
"$server_bin" --log-config "$work/log.yaml" --config-file "$instance_config" --address "127.0.0.1:$port" \
  --internal-address 127.0.0.1:0 >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/v1/ping")" = 200 ] && break
  sleep 0.1
done

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/bundle.bin"
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
# Runs the command while sampling the server's resident size; prints seconds and the peak in KiB.
measured() {
  local peak_file="$work/peak" start end
  (peak=0; while kill -0 "$server" 2>/dev/null; do r="$(rss_kib)"; [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$peak_file"; sleep 0.02; done) &
  local sampler=$!
  start="$(date +%s.%N)"
  "$@" >/dev/null
  end="$(date +%s.%N)"
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  echo "$(echo "$end - $start" | bc -l) $(cat "$peak_file" 2>/dev/null || rss_kib)"
}

sync
idle="$(rss_kib)"
read -r cp_s _ < <(measured cp "$work/bundle.bin" "$work/copy.bin")
rm -f "$work/copy.bin"
api="http://127.0.0.1:$port/api/v1"
read -r up_s up_peak < <(measured curl -s -S --fail -o "$work/upload.json" -H "Authorization: Bearer $token" \
  -H "Content-Type: application/octet-stream" --data-binary "@$work/bundle.bin" \
  "$api/projects/~$project/collections/c/function-bundle-upload")
bundle="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["id"])' "$work/upload.json")"
version="$(python3 -c 'import secrets; a="0123456789abcdefghijklmnopqrstuv"; print("0"+"".join(secrets.choice(a) for _ in range(24))+secrets.choice("048cgkos"))')"
catalog_sql "
INSERT INTO functions (id, project_id, collection_id, name, description, decorator, runtime_values, function_id,
                       stage_id, stage_base_path, storage_version, bundle_id, snippet, defined_on, defined_by_id,
                       status, enabled)
  VALUES ('$version', '$project', '$collection', 'f', '', 'T', '{}', '$version', '$version', '/', 'V1', '$bundle', 'x',
          now(), '$admin', 'A', true);" >/dev/null
idle_after="$(rss_kib)"
read -r down_s down_peak < <(measured curl -s -S --fail -o "$work/download.bin" -H "Authorization: Bearer $token" \
  "$api/function-versions/$version/bundle")
cmp -s "$work/bundle.bin" "$work/download.bin" || { echo "downloaded bytes differ from the upload" >&2; exit 1; }

echo
echo "Bundle of $mib MiB over HTTP/1.1 (ratio: cp seconds over transfer seconds; memory: peak VmRSS over idle)"
printf "%-9s %9s %7s %16s\n" transfer seconds ratio "over idle (MiB)"
printf "%-9s %9.3f %7s %16s\n" cp "$cp_s" 1.00 -
printf "%-9s %9.3f %7.2f %16.1f\n" upload "$up_s" "$(echo "$cp_s / $up_s" | bc -l)" \
  "$(echo "($up_peak - $idle) / 1024" | bc -l)"
printf "%-9s %9.3f %7.2f %16.1f\n" download "$down_s" "$(echo "$cp_s / $down_s" | bc -l)" \
  "$(echo "($down_peak - $idle_after) / 1024" | bc -l)"
