#!/usr/bin/env bash
# The write path and what bounds it, one line per measure, each a ratio to its anchor measured in the
# same run, medians of the runs (3 by default): worker callbacks (one execution per run, and a fan-out's
# many runs of one execution), the 1,000-run fan-out end to end, executing a 1,000-function chain and
# fan-out against COPY of the same rows, password hashing against the raw library, GET /status against
# pgbench, pool key reads against plain libpq, and ping against nginx. With QX_BASE_SERVER_BIN set to
# another build of the server, the server-side measures also run that build in the same run, so each
# line carries a before and an after. The machine's load is printed first and last: on a shared machine
# only the ratios of one run compare.
#   bash bench/write_path_bench.sh [runs]
# QX_BENCH_ONLY=callbacks,logins,... runs a part: callbacks, fanout, execute, logins, status, keys, ping.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
runs="${1:-3}"
only="${QX_BENCH_ONLY:-callbacks,fanout,execute,logins,status,keys,ping}"
configure_and_build --target qx-server --target qx-dbmanager --target qx-bench >&2
ours="$build/bin/qx-server"
base="${QX_BASE_SERVER_BIN:-}"
log="$(mktemp -d)"
trap 'rm -rf "$log"' EXIT

wants() { [[ ",$only," == *",$1,"* ]]; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "n/a"; else print (NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2)}'; }
servers() { echo "ours=$ours"; [ -n "$base" ] && echo "base=$base"; true; }
declare -A figures
note() { figures["$1"]+=" $2"; }

echo "load before: $(uptime)"

if wants callbacks || wants fanout; then
  for run in $(seq "$runs"); do
    for shape in spread fanout; do
      wants "$([ "$shape" = spread ] && echo callbacks || echo fanout)" || continue
      while IFS== read -r side bin; do
        out="$(QX_SERVER_BIN="$bin" bash "$root/bench/callbacks_bench.sh" 2000 64 "$shape" 2>"$log/callbacks.err")" || {
          cat "$log/callbacks.err" >&2
          exit 1
        }
        echo "$out" >&2
        note "callbacks-$shape-$side" "$(sed -n 's/.* \([0-9]*\) callbacks\/s.*/\1/p' <<<"$out")"
      done < <(servers)
    done
  done
fi

if wants execute; then
  for run in $(seq "$runs"); do
    while IFS== read -r side bin; do
      out="$(QX_SERVER_BIN="$bin" bash "$root/bench/execute_bench.sh" 1000 2>"$log/execute.err")" || {
        cat "$log/execute.err" >&2
        exit 1
      }
      echo "$out" >&2
      note "execute-chain-$side" "$(sed -n 's/^chain: .*ratio \([0-9.]*\)x/\1/p' <<<"$out")"
      note "execute-fan-$side" "$(sed -n 's/^fan: .*ratio \([0-9.]*\)x/\1/p' <<<"$out")"
    done < <(servers)
  done
fi

if wants fanout; then
  # The end-to-end fan-out through the scheduler, on a test cluster of its own.
  info="$(mktemp -u "${TMPDIR:-/tmp}/qx-bench-pg.XXXXXX")"
  python3 "$root/tests/support/pg-fixture" start "$info" >&2
  for run in $(seq "$runs"); do
    while IFS== read -r side bin; do
      out="$(cd "$build" && QX_SERVER_BIN="$bin" QX_DBMANAGER_BIN="$build/bin/qx_dbmanager" QX_TEST_PG_INFO="$info" \
        QX_BENCH_RUNS=1000 PYTHONPATH="$root/tests/e2e:$root/bench:$root/tools" \
        python3 -m unittest scheduler_bench 2>&1)" || true
      echo "$out" >&2
      note "fanout-e2e-$side" "$(sed -n 's/^fan-out of .* s, \([0-9]*\) runs\/s/\1/p' <<<"$out")"
    done < <(servers)
  done
  python3 "$root/tests/support/pg-fixture" stop "$info" >&2
fi

if wants logins; then
  while IFS== read -r side bin; do
    out="$(QX_SERVER_BIN="$bin" bash "$root/bench/identity_bench.sh" 10 64 2 "$runs" 2>"$log/identity.err")" || {
      cat "$log/identity.err" >&2
      exit 1
    }
    echo "$out" >&2
    note "logins-$side" "$(sed -n 's/^  logins\/s at the default Argon2 cost, [0-9]* clients: \([0-9.]*\) .*/\1/p' <<<"$out")"
  done < <(servers)
fi

if wants logins || wants keys; then
  filter="^$(wants logins && echo 'BM_PasswordHash')"
  wants keys && filter="${filter:+$filter|}^BM_DbKeyRead(Pool|Libpq)/conns:32"
  filter="${filter#^|}"
  QX_BENCH_NO_BUILD=1 bash "$root/scripts/bench" --benchmark_filter="$filter" --benchmark_repetitions="$runs" \
    --benchmark_report_aggregates_only=true >"$log/qx-bench.out" 2>&1 || cat "$log/qx-bench.out" >&2
  grep -A20 "^ratios to the reference" "$log/qx-bench.out" >"$log/ratios" || true
fi

if wants status; then
  while IFS== read -r side bin; do
    out="$(QX_SERVER_BIN="$bin" bash "$root/bench/status_bench.sh" 10 16 2 "$runs" 2>"$log/status.err")" || {
      cat "$log/status.err" >&2
      exit 1
    }
    echo "$out" >&2
    note "status-1-$side" "$(awk '$1 == 1 && $2 == "clients" {print $3}' <<<"$out")"
    note "status-16-$side" "$(awk '$1 == 16 && $2 == "clients" {print $3}' <<<"$out")"
  done < <(servers)
fi

if wants ping; then
  out="$(bash "$root/bench/http_bench.sh" 10 64 2 "$runs" 2>"$log/http.err")" || {
    cat "$log/http.err" >&2
    exit 1
  }
  echo "$out" >&2
  note "ping-cpu-ours" "$(awk '$1 == 64 && $3 == "CPU" {print $6}' <<<"$out")"
fi

line() { # what, key, anchor
  local what="$1" key="$2" anchor="$3" out
  out="$(printf '  %-58s' "$what")"
  for side in ours base; do
    [ -n "${figures[$key-$side]:-}" ] || continue
    out+="$(printf ' %s %s [%s ]' "$side" "$(median <<<"${figures[$key-$side]}")" "${figures[$key-$side]}")"
  done
  echo "$out  ($anchor)"
}

echo
echo "medians of $runs runs ($(nproc) cores); ours = $ours${base:+, base = $base}"
wants callbacks && line "worker callbacks/s, one execution per run" callbacks-spread "2,000 callbacks, 64 connections"
wants fanout && line "worker callbacks/s, 2,000 runs of one execution" callbacks-fanout "2,000 callbacks, 64 connections"
wants fanout && line "1,000-run fan-out end to end, runs/s" fanout-e2e "aim 200 runs/s on 8 cores"
wants execute && line "execute 1,000-function chain / COPY of its rows" execute-chain "COPY, same run; aim 3x or less"
wants execute && line "execute 1,000-function fan-out / COPY of its rows" execute-fan "COPY, same run; aim 3x or less"
wants logins && line "logins/s at the default Argon2 cost, 8 clients" logins "raw hashes below"
wants status && line "GET /status / pgbench, 1 client" status-1 "pgbench, same round trip; aim 0.8"
wants status && line "GET /status / pgbench, 16 clients" status-16 "pgbench, one thread per client; aim 0.5"
wants ping && line "ping CPU us/request over nginx's, 64 connections" ping-cpu "nginx, same run; aim 1.2x or less"
[ -s "$log/ratios" ] && cat "$log/ratios"
echo "load after: $(uptime)"
