# The local instance, sourced after env.sh: its PostgreSQL (initialised, started and given its
# catalog and agent store on first use; upgraded afterwards) and the server's configuration file.
instance="${QX_PATH_INSTANCE:-$root/.local}"
export QX_DATABASE_DIR="${QX_DATABASE_DIR:-$instance/database}"
db_port="${QX_DATABASE_PORT:-55432}"
instance_config="$instance/config.yaml"
# The instance logs at info level: the server's built-in level (debug) writes two long lines per
# request, gigabytes a minute under load. QX_LOG_CONFIG, when set, still chooses another file.
instance_log_config="$instance/log.yaml"

local_instance_up() {
  local dbm="$build/bin/qx_dbmanager"
  [ -f "$QX_DATABASE_DIR/PG_VERSION" ] || "$dbm" server init --port "$db_port" >&2
  "$dbm" server start --port "$db_port" >&2
  local db=(--host localhost --port "$db_port" --dbname postgres)
  if [ -f "$(dirname "$QX_DATABASE_DIR")/.qx_embedded_owner_password.postgres_apiserver" ]; then
    "$dbm" db upgrade "${db[@]}" >&2
  else
    "$dbm" db create "${db[@]}" --server-user postgres >&2
  fi
  # The agent store beside the catalog, seeded from the agent package's baseline; without the package
  # (neither variable set) from the instance's own baseline files, empty until someone fills them.
  if [ -z "${QX_AIAGENT_BASELINE_FILE:-}${QX_AIAGENT_BASELINE_EMBEDDINGS_FILE:-}" ] &&
    ! python -c "import quorilexv.ag.corpus.baseline_resources" 2>/dev/null; then
    mkdir -p "$instance/baseline"
    touch "$instance/baseline/baseline.jsonl" "$instance/baseline/baseline_embeddings.jsonl"
    export QX_AIAGENT_BASELINE_FILE="$instance/baseline/baseline.jsonl"
    export QX_AIAGENT_BASELINE_EMBEDDINGS_FILE="$instance/baseline/baseline_embeddings.jsonl"
  fi
  if [ -f "$(dirname "$QX_DATABASE_DIR")/.qx_embedded_owner_password.qx_aiagent" ]; then
    "$dbm" aiagent upgrade "${db[@]}" >&2
  else
    "$dbm" aiagent create "${db[@]}" --server-user postgres >&2
  fi
  # The log goes to the terminal: without a log folder a profile that names no output would say so
  # first. A profile this script wrote before it named its output is written again.
  if [ ! -f "$instance_log_config" ] || { grep -q "^# The local instance's log profile, written by scripts/run" \
    "$instance_log_config" && ! grep -q '^    output:' "$instance_log_config"; }; then
    mkdir -p "$instance"
    cat >"$instance_log_config" <<YAML
# The local instance's log profile, written by scripts/run on first use.
profile: production
profiles:
  production:
    level: info
    directives: []
    output: stdout
YAML
  fi
  if [ ! -f "$instance_config" ]; then
    # The token secret is made once and kept with the instance, readable by its owner only.
    local secret
    secret="$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')"
    mkdir -p "$instance/storage"
    (
      umask 077
      cat >"$instance_config" <<YAML
# The local instance's server configuration, written by scripts/run on first use.
jwt:
  secret: "$secret"
storage:
  url: "file://$instance/storage/"
database:
  apiserver:
    postgres:
      host: localhost
      port: $db_port
      database: postgres
      password: "\${embedded}"
    schema: postgres_apiserver
  aiagent:
    postgres:
      host: localhost
      port: $db_port
      database: postgres
      password: "\${embedded}"
    schema: qx_aiagent
YAML
    )
  elif ! grep -q '^  aiagent:' "$instance_config"; then
    # An instance configured before the server used the agent store gets its entry.
    (
      umask 077
      QX_DB_PORT="$db_port" python3 - "$instance_config" <<'PY'
import os, sys
import yaml

path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    config = yaml.safe_load(f) or {}
config.setdefault("database", {})["aiagent"] = {
    "postgres": {"host": "localhost", "port": int(os.environ["QX_DB_PORT"]), "database": "postgres",
                 "password": "${embedded}"},
    "schema": "qx_aiagent",
}
with open(path + ".tmp", "w", encoding="utf-8") as f:
    f.write("# The local instance's server configuration, written by scripts/run.\n")
    yaml.safe_dump(config, f, sort_keys=False, allow_unicode=True, width=1000)
os.replace(path + ".tmp", path)
PY
    )
  fi
}

# The server catalog the worker bridge reads from the instance's etc/ folder at start-up (the answer of
# GET /api/v1/runtime-info): this build's version and source, and the Python that runs the workers here
# (the supervisor starts them with the python3 on PATH). Written at every start, so that it follows the
# build and the machine.
local_instance_catalog() {
  local about
  about="$(PATH="$build/bin:$PATH" "$build/bin/qx-server" about)"
  mkdir -p "$instance/etc"
  QX_ABOUT="$about" python3 - "$instance/etc" <<'PY'
import os, platform, re, sys
import yaml

about = os.environ["QX_ABOUT"].splitlines()
version = re.match(r"Quorilex API server (\S+)", about[0]).group(1)
# The "Repository: server" block of the build information, one "  <label>  <value>" line per field.
source, block = {}, False
for line in about[1:]:
    if not line.strip():
        block = False
    elif not line.startswith(" "):
        block = line == "Repository: server"
    elif block:
        source[line[2:22].strip().replace(" ", "_")] = line[23:]
python = [platform.python_version()]
documents = {
    "server-version.yaml": {"version": version},
    "server-build-manifest.yaml": {"sourcetrack": {"server": source}},
    "allowed-python-versions.yaml": {"versions": python},
    "available-python-versions.yaml": {"versions": python},
    "valid-python-versions.yaml": {"versions": python},
}
for name, document in documents.items():
    path = os.path.join(sys.argv[1], name)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        yaml.safe_dump(document, f, sort_keys=False, allow_unicode=True, width=1000)
    os.replace(path + ".tmp", path)
PY
}

# The API description documents of the server's routes in the security mode it runs in (the server's
# arguments, else the instance's configuration, else the default "simple"), written at every start into
# the instance's api/ folder: public.json, internal.json and agent.json.
local_instance_api_documents() {
  local mode="" next=""
  for arg in "$@"; do
    if [[ -n "$next" ]]; then mode="$arg"; next=""; fi
    case "$arg" in
    --security-mode) next=1 ;;
    --security-mode=*) mode="${arg#--security-mode=}" ;;
    esac
  done
  if [[ -z "$mode" ]]; then
    mode="$(sed -n 's/^security_mode:[[:space:]]*"\{0,1\}\([a-z]*\)"\{0,1\}[[:space:]]*$/\1/p' "$instance_config" | tail -n 1)"
  fi
  "$build/bin/qx-api-documents" "$instance/api" "${mode:-simple}" >&2
}

# The addresses the local instance listens on, as server arguments in `instance_addresses`: this machine
# only (127.0.0.1:2457 and :2458) unless the arguments or the instance's configuration name others
# (`bash scripts/run --address 0.0.0.0:2457` offers the public API to the network). Workers call back on
# the first internal address; one that names every interface (0.0.0.0, [::]) is no address to connect
# to, so unless the configuration advertises a host the workers are given loopback.
local_instance_addresses() {
  instance_addresses=()
  local public="" internal="" take="" arg
  # Every form the server reads: -a X, -aX, --address X, --address=X, and the same of -i.
  for arg in "$@"; do
    case "$take" in
    public) public="${public:-$arg}" ;;
    internal) internal="${internal:-$arg}" ;;
    esac
    if [[ -n "$take" ]]; then
      take=""
      continue
    fi
    case "$arg" in
    -a | --address) take=public ;;
    --address=*) public="${public:-${arg#--address=}}" ;;
    -a*) public="${public:-${arg#-a}}" ;;
    -i | --internal-address) take=internal ;;
    --internal-address=*) internal="${internal:-${arg#--internal-address=}}" ;;
    -i*) internal="${internal:-${arg#-i}}" ;;
    # The server prints and ends: it listens nowhere, and --config takes no address beside it.
    about | --config | --config=*) return 0 ;;
    esac
  done
  if [[ -z "$public" ]] && ! local_instance_setting addresses >/dev/null; then
    instance_addresses+=(--address 127.0.0.1:2457)
  fi
  if [[ -z "$internal" ]] && ! internal="$(local_instance_setting internal_addresses)"; then
    internal=127.0.0.1:2458
    instance_addresses+=(--internal-address "$internal")
  fi
  if ! local_instance_setting advertised_internal_host >/dev/null; then
    case "$internal" in
    0.0.0.0:* | :*) export APISERVER_ADVERTISED_INTERNAL_HOST=127.0.0.1 ;;
    "[::]:"*) export APISERVER_ADVERTISED_INTERNAL_HOST="[::1]" ;;
    esac
  fi
}

# A top-level setting of the server's configuration from the environment (apiserver_<key>, any case) or
# the instance's file, the first of a list; fails when neither sets it.
local_instance_setting() {
  python3 - "$instance_config" "$1" <<'PY'
import os, sys
import yaml

path, key = sys.argv[1], sys.argv[2]
for name, value in os.environ.items():
    if name.lower() == "apiserver_" + key:
        print(value)
        sys.exit(0)
try:
    with open(path, encoding="utf-8") as f:
        config = yaml.safe_load(f) or {}
except FileNotFoundError:
    config = {}
value = config.get(key) if isinstance(config, dict) else None
if isinstance(value, list):
    value = value[0] if value else None
if value is None:
    sys.exit(1)
print(value)
PY
}
