#!/usr/bin/env bash
# GET /api/v1/collections (a page of 100) and GET /api/v1/projects/{project}/collections/{collection}
# of the real qx-server against pgbench running the SELECTs those routes run, on the same database in
# the same run, at the given clients: what HTTP, the token, the envelope and JSON cost over the
# database itself. Runs repeat with the side loaded first alternating; the median ratios of requests
# per second, the server's 99th percentile latency and its resident memory at the end are printed.
#   bash bench/collections_bench.sh [seconds] [clients] [load threads] [repeats]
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
new_id() { python3 -c 'import secrets; a="0123456789abcdefghijklmnopqrstuv"; print("0"+"".join(secrets.choice(a) for _ in range(24))+secrets.choice("048cgkos"))'; }
qx_port="$(free_port)"
work="$(mktemp -d)"
server=""
schema="postgres_apiserver"
export PGPASSWORD="$(cat "$(dirname "$QX_DATABASE_DIR")/.qx_embedded_owner_password.$schema")"
pg=(-h localhost -p "$db_port" -U "$schema" -d postgres)
project="$(new_id)"
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  # The bench's project and its rows go again.
  psql -X -q "${pg[@]}" -c "SET search_path TO $schema; SELECT set_config('app.bypass_rls', 'on', false);
    DELETE FROM collections WHERE project_id = '$project'; DELETE FROM groups WHERE project_id = '$project';
    DELETE FROM projects WHERE id = '$project'" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A project of 150 data-factory collections (ids whose last character keeps its spare bits zero), and a session of the administrator for the token.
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
admin="00000000000000000000000004"
collection="$(new_id)"
psql -X -q -v ON_ERROR_STOP=1 "${pg[@]}" >&2 <<SQL
SET search_path TO $schema;
SELECT set_config('app.bypass_rls', 'on', false);
INSERT INTO sessions VALUES ('$token_id', '$(new_id)', '$admin', now(), now() + interval '1 day', now(), 'a');
INSERT INTO projects VALUES ('$project', 'bench_${project:0:8}', '', '/bench', now(), '$admin', now(), '$admin', NULL);
INSERT INTO groups VALUES ('00000000000000000000000208', '$project', 'default', '', now(), '$admin', now(), '$admin',
                           true);
INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, modified_by_id,
                         group_id, collection_type)
  VALUES ('$collection', '$project', 'bench_read', 'the read', now(), '$admin', now(), '$admin',
          '00000000000000000000000208', 'F');
INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, modified_by_id,
                         group_id, collection_type)
  SELECT lpad(to_hex(n * 4), 26, '0'), '$project', 'bench_' || n, 'd', now(), '$admin', now(), '$admin',
         '00000000000000000000000208', 'F' FROM generate_series(1, 149) AS n;
SQL

printf 'profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n' >"$work/log.yaml"
# Started in its work folder: the message folder it writes (tokens inside) stays out of the tree.
qx_bin="$(realpath "${QX_SERVER_BIN:-$build/bin/qx-server}")"
(cd "$work" && exec "$qx_bin" --log-config "$work/log.yaml" --config-file "$instance_config" \
  --address "127.0.0.1:$qx_port" --internal-address 127.0.0.1:0) >"$work/server.log" 2>&1 &
server=$!

base="http://127.0.0.1:$qx_port/api/v1"
list_url="$base/collections?len=100"
read_url="$base/projects/~$project/collections/~$collection"
for _ in $(seq 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$read_url" 2>/dev/null)" = 200 ] && break
  sleep 0.1
done
for url in "$list_url" "$read_url"; do
  code="$(curl -s -o "$work/answer" -w '%{http_code}' -H "Authorization: Bearer $token" "$url")"
  [ "$code" = 200 ] || { cat "$work/answer" "$work/server.log" >&2; exit 1; }
done

# The statements the two routes run, each in a read-only transaction as the server's envelope.
columns='"id", "project_id", "name", "description", "created_on", "created_by_id", "modified_on", "modified_by_id",
  "group_id", "base_path", "effective_base_path", "collection_type", "connection_id", "project", "created_by",
  "modified_by", "group"'
cat >"$work/list.sql" <<SQL
BEGIN READ ONLY;
SELECT set_config('search_path', '$schema', true), set_config('app.bypass_rls', 'on', true);
SELECT $columns FROM "collections__with_names" ORDER BY "id" ASC LIMIT 101;
ROLLBACK;
SQL
cat >"$work/read.sql" <<SQL
BEGIN READ ONLY;
SELECT set_config('search_path', '$schema', true), set_config('app.project_id', '$project', true),
  set_config('app.bypass_rls', 'off', true);
SELECT $columns FROM "collections__with_names" WHERE "id" = '$collection';
ROLLBACK;
SQL

run_wrk() {
  local url="$1" conns="$2" threads out
  threads=$((conns < load_threads ? conns : load_threads))
  out="$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -H "Authorization: Bearer $token" "$url")"
  if grep -q "Non-2xx" <<<"$out"; then
    echo "$out" >&2
    echo "the server answered errors" >&2
    exit 1
  fi
  echo "   p99 $(awk '/ 99% / {print $2}' <<<"$out")" >&2
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
run_pgbench() {
  local script="$1" conns="$2" threads out
  threads=$((conns < load_threads ? conns : load_threads))
  out="$(pgbench -n -M extended -f "$script" -c "$conns" -j "$threads" -T "$seconds" "${pg[@]}" 2>&1)"
  echo "$out" | grep -E "FATAL|ERROR|error" >&2 || true
  awk '/^tps/ {print $3; exit}' <<<"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }

declare -A ratios
for run in $(seq "$repeats"); do
  for route in list read; do
    url="$list_url"; [ "$route" = read ] && url="$read_url"
    echo "== run $run: $route, $clients clients, ${seconds}s" >&2
    if [ $((run % 2)) = 1 ]; then
      q="$(run_wrk "$url" "$clients")"
      p="$(run_pgbench "$work/$route.sql" "$clients")"
    else
      p="$(run_pgbench "$work/$route.sql" "$clients")"
      q="$(run_wrk "$url" "$clients")"
    fi
    echo "   qx-server $q req/s; pgbench $p tx/s" >&2
    ratios[$route]+=" $(ratio "$q" "$p")"
  done
done
rss="$(ps -o rss= -p "$server" | tr -d ' ')"

echo
echo "collections routes / pgbench (same statements), requests per second at $clients clients, median of $repeats runs"
for route in list read; do
  printf "%5s  %6s  [%s ] (aim: 0.50 or more)\n" "$route" "$(median <<<"${ratios[$route]}")" "${ratios[$route]}"
done
echo "server resident memory at the end: $((rss / 1024)) MiB"
