# The local instance, sourced after env.sh: its PostgreSQL (initialised, started and given its
# catalog on first use; upgraded afterwards) and the server's configuration file.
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
  if [ ! -f "$instance_log_config" ]; then
    mkdir -p "$instance"
    cat >"$instance_log_config" <<YAML
# The local instance's log profile, written by scripts/run on first use.
profile: production
profiles:
  production:
    level: info
    directives: []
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
YAML
    )
  fi
}
