#!/usr/bin/env bash
# GET /api/v1/status of the real qx-server against pgbench sending the same round trips straight to
# the same database, in the same run, at one client and at the given clients. The route's one
# database exchange is the driver's ping, an empty query; pgbench cannot send an empty query, so its
# script holds the nearest one, "SELECT 1" in the simple protocol (one message, one answer). The
# server runs with the instance's configuration (its read pool at the default width, so that its
# connections and pgbench's fit the database's limit). Runs repeat with the side loaded first
# alternating; the median ratios of requests per second are printed.
#   bash bench/status_bench.sh [seconds] [clients] [load threads] [repeats]
# The local instance's database (as scripts/run brings it up) serves both; QX_DATABASE_PORT moves it.
# QX_SERVER_BIN=path measures another build of the server.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
source "$root/scripts/local-instance.sh"
seconds="${1:-10}"
clients="${2:-64}"
load_threads="${3:-2}"
repeats="${4:-3}"

configure_and_build --target qx-server --target qx-dbmanager >&2
local_instance_up

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
qx_port="$(free_port)"
work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The catalog's owner, as the server reaches it: the role named after the schema, its password in
# the instance's owner-password file.
schema="postgres_apiserver"
export PGPASSWORD="$(cat "$(dirname "$QX_DATABASE_DIR")/.qx_embedded_owner_password.$schema")"
pg=(-h localhost -p "$db_port" -U "$schema" -d postgres)

# A session of the administrator for the bench's token. Logging at info, as a production instance runs.
read -r token_id token < <(python3 - "$instance_config" <<'PY'
import base64, hashlib, hmac, json, secrets, sys, time, yaml
secret = yaml.safe_load(open(sys.argv[1]))["jwt"]["secret"]
alphabet = "0123456789abcdefghijklmnopqrstuv"
token_id = "0" + "".join(secrets.choice(alphabet) for _ in range(24)) + secrets.choice("048cgkos")
b64 = lambda data: base64.urlsafe_b64encode(data).rstrip(b"=").decode()
head = b64(json.dumps({"typ": "JWT", "alg": "HS256"}).encode())
claims = b64(json.dumps({"jti": token_id, "exp": int(time.time()) + 86400}).encode())
signature = hmac.new(secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
print(token_id, f"{head}.{claims}.{b64(signature)}")
PY
)
session_id="$(python3 -c 'import secrets; a="0123456789abcdefghijklmnopqrstuv"; print("0"+"".join(secrets.choice(a) for _ in range(24))+secrets.choice("048cgkos"))')"
psql -X -q -v ON_ERROR_STOP=1 "${pg[@]}" -c "SET search_path TO $schema;
  INSERT INTO sessions VALUES ('$token_id', '$session_id', '00000000000000000000000004', now(),
                               now() + interval '1 day', now(), 'a')" >&2
printf 'profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n' >"$work/log.yaml"
"${QX_SERVER_BIN:-$build/bin/qx-server}" --log-config "$work/log.yaml" --config-file "$instance_config" \
  --address "127.0.0.1:$qx_port" --internal-address 127.0.0.1:0 >"$work/server.log" 2>&1 &
server=$!

url="http://127.0.0.1:$qx_port/api/v1/status"
for _ in $(seq 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$url" 2>/dev/null)" = 200 ] && break
  sleep 0.1
done
answer="$(curl -s -H "Authorization: Bearer $token" "$url")"
echo "status answer: $answer" >&2
case "$answer" in *'"status":"OK"'*) ;; *) cat "$work/server.log" >&2; exit 1 ;; esac

echo "SELECT 1;" >"$work/ping.sql"

run_wrk() {
  local conns="$1" threads out
  threads=$((conns < load_threads ? conns : load_threads))
  out="$(wrk -t"$threads" -c"$conns" -d"${seconds}s" -H "Authorization: Bearer $token" "$url")"
  echo "$out" | grep -E "Requests/sec|Non-2xx|Socket errors" >&2 || true
  if grep -q "Non-2xx" <<<"$out"; then
    echo "the server answered errors" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
run_pgbench() {
  local conns="$1" threads out
  threads=$((conns < load_threads ? conns : load_threads))
  out="$(pgbench -n -M simple -f "$work/ping.sql" -c "$conns" -j "$threads" -T "$seconds" "${pg[@]}" 2>&1)"
  echo "$out" | grep -E "^tps|FATAL|ERROR|error" >&2 || true
  awk '/^tps/ {print $3; exit}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }

declare -A ratios
for run in $(seq "$repeats"); do
  for conns in 1 "$clients"; do
    echo "== run $run: $conns clients, ${seconds}s" >&2
    if [ $((run % 2)) = 1 ]; then
      q="$(run_wrk "$conns")"
      p="$(run_pgbench "$conns")"
    else
      p="$(run_pgbench "$conns")"
      q="$(run_wrk "$conns")"
    fi
    echo "   qx-server $q req/s; pgbench $p tx/s" >&2
    ratios[$conns]+=" $(ratio "$q" "$p")"
  done
done

echo
echo "GET /api/v1/status / pgbench (same round trips), requests per second, median of $repeats runs"
for conns in 1 "$clients"; do
  printf "%4s clients  %6s  [%s ] (aim: 0.50 or more)\n" "$conns" "$(median <<<"${ratios[$conns]}")" "${ratios[$conns]}"
done
