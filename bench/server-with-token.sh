# Sourced by the benchmark scripts after their arguments: builds the server, brings up the local
# instance, starts the server on a free port with an administrator's bearer token and waits until
# GET /api/v1/status answers OK. The internal API listens on $qx_internal_port when the caller set it;
# the array qx_server_args, when set, adds to the server's command line.
# Leaves: $token, $qx_port, $url (the status route), $work (removed at exit with the server), $server,
# $schema and $pg (psql arguments of the catalog's owner), and the functions new_id and seed_collections.
configure_and_build --target qx-server --target qx-dbmanager >&2
local_instance_up

# A fresh id in the catalog's text form.
new_id() { python3 -c 'import secrets; a="0123456789abcdefghijklmnopqrstuv"; print("0"+"".join(secrets.choice(a) for _ in range(24))+secrets.choice("048cgkos"))'; }

# Writes a project of the administrator, its group and a data-factory collection per name given, as the
# catalog's owner; prints the project's, the group's and each collection's id on one line.
seed_collections() {
  local admin=00000000000000000000000004 project group id name values="" ids=""
  project="$(new_id)"
  group="$(new_id)"
  for name in "$@"; do
    id="$(new_id)"
    ids+=" $id"
    values+="${values:+,}('$id', '$project', '$name', '', now(), '$admin', now(), '$admin', '$group', 'F')"
  done
  psql -X -q -v ON_ERROR_STOP=1 "${pg[@]}" -c "SET search_path TO $schema;
    SELECT set_config('app.bypass_rls', 'on', false);
    INSERT INTO projects VALUES ('$project', 'bench_${project:0:8}', '', '/bench', now(), '$admin', now(), '$admin', NULL);
    INSERT INTO groups VALUES ('$group', '$project', 'g', '', now(), '$admin', now(), '$admin', false);
    INSERT INTO collections (id, project_id, name, description, created_on, created_by_id, modified_on, modified_by_id,
                             group_id, collection_type) VALUES $values;" >&2
  echo "$project $group$ids"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
qx_port="$(free_port)"
work="$(mktemp -d)"
server=""
cleanup() {
  [ -n "${capture_offset:-}" ] && capture_off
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

# The statements the server sends, from the instance's statement log (bench/statement_log.py reads it):
# capture_on has the database log every statement from then on and sets $capture_offset, the log's
# size at that moment; capture_off stops the logging. The instance's superuser changes the setting.
pg_log="$(dirname "$QX_DATABASE_DIR")/postgresql.log"
su_psql() {
  PGPASSWORD="$(cat "$(dirname "$QX_DATABASE_DIR")/.qx_embedded_owner_password.postgres")" \
    psql -X -q -v ON_ERROR_STOP=1 -h localhost -p "$db_port" -U postgres -d postgres "$@"
}
capture_on() {
  su_psql -c "ALTER SYSTEM SET log_min_duration_statement = 0" -c "ALTER SYSTEM SET log_line_prefix = '%m [%p] %u: '" \
    -c "SELECT pg_reload_conf()" >/dev/null
  sleep 0.3 # every backend reads the new setting before its next statement
  capture_offset="$(stat -c %s "$pg_log")"
}
capture_off() {
  sleep 0.3 # the last statements are written
  su_psql -c "ALTER SYSTEM RESET log_min_duration_statement" -c "ALTER SYSTEM RESET log_line_prefix" \
    -c "SELECT pg_reload_conf()" >/dev/null
}
# pgbench as the server's connections are: the catalog's owner, in its schema, as the application role.
server_pgbench() {
  PGOPTIONS="-c search_path=$schema -c role=qx_app" pgbench "${pg[@]:0:6}" "$@" postgres
}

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
session_id="$(new_id)"
psql -X -q -v ON_ERROR_STOP=1 "${pg[@]}" -c "SET search_path TO $schema;
  INSERT INTO sessions VALUES ('$token_id', '$session_id', '00000000000000000000000004', now(),
                               now() + interval '1 day', now(), 'a')" >&2
printf 'profile: bench\nprofiles:\n  bench:\n    level: info\n    directives: []\n    output: stdout\n' >"$work/log.yaml"
# Started in its work folder: the message folder it writes (tokens inside) stays out of the tree.
qx_bin="$(realpath "${QX_SERVER_BIN:-$build/bin/qx-server}")"
(cd "$work" && exec "$qx_bin" --log-config "$work/log.yaml" --config-file "$instance_config" \
  --address "127.0.0.1:$qx_port" --internal-address "127.0.0.1:${qx_internal_port:-0}" \
  ${qx_server_args[@]+"${qx_server_args[@]}"}) >"$work/server.log" 2>&1 &
server=$!

url="http://127.0.0.1:$qx_port/api/v1/status"
for _ in $(seq 300); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$url" 2>/dev/null)" = 200 ] && break
  sleep 0.1
done
answer="$(curl -s -H "Authorization: Bearer $token" "$url" || true)" # a server that never came up: its log below
echo "status answer: $answer" >&2
case "$answer" in *'"status":"OK"'*) ;; *) cat "$work/server.log" >&2; exit 1 ;; esac

# Runs that wait in the instance's catalog (executions left by an earlier run that stopped half way)
# are read again on every scheduler wake, beside what this run measures: say so.
waiting="$(printf "SET search_path TO %s;\nSELECT set_config('app.bypass_rls', 'on', false) \\g /dev/null\nSELECT count(*) FROM logical_function_runs WHERE status IN ('S', 'RS');\n" \
  "$schema" | psql -X -q -A -t "${pg[@]}")"
if [ "${waiting:-0}" -gt 0 ]; then
  echo "note: the local instance holds $waiting waiting runs; every scheduler wake reads them again, which" \
    "slows what this run measures: cancel their executions (POST /api/v1/executions/{id}/cancel) before comparing figures" >&2
fi
