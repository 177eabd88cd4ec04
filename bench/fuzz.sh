#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with -fsanitize=fuzzer,address,undefined; only the
# parsing libraries are built, in a build folder of their own) and runs each for a bounded time from
# its seed corpus (fuzz/corpus/<target>) and the corpus earlier runs grew, then prints executions and
# crashes per target. Crash inputs are kept in the build folder's crashes/<target>/. Exits 1 when a
# target crashed.
#   bash bench/fuzz.sh [seconds per target] [target...]
# 0 seconds builds the targets and runs none.
# QX_FUZZ_BUILD_DIR chooses the build folder (default build-fuzz at the root); QX_FUZZ_NO_INSTALL=1
# skips the package check; QX_FUZZ_SEED fixes libFuzzer's random seed (the test suite's brief run, so
# that it mutates the same way each time).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
seconds="${1:-60}"
shift || true
fuzz_build="${QX_FUZZ_BUILD_DIR:-$root/build-fuzz}"

if [ -z "${QX_FUZZ_NO_INSTALL:-}" ]; then
  bash "$root/scripts/install-deps" >&2
  # clang 19 is Debian 12's first clang whose C++23 mode reads the standard library's <expected>; only
  # the fuzz build needs it, so the main build's dependencies leave it out.
  if ! command -v clang++-19 >/dev/null || [ ! -f /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a ]
  then
    sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    # The package lists may be older than the packages they name, or absent on a new machine.
    "${sudo_cmd[@]}" apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends clang-19 \
      libclang-rt-19-dev >&2
  fi
fi
if [ ! -f "$fuzz_build/build.ninja" ]; then
  # -O1 and line tables ("-g" becomes "-g1"): the instrumented build is most of the cost of a short run.
  # No precompiled header: clang's holds the build folder's paths, so that no other clone's build would
  # find the objects compiled with it in the compiler cache.
  cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON -DQX_WERROR=OFF \
    -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF -DQX_UNITY_BUILD=ON -DQX_UNITY_BATCH_SIZE=8 -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" -DCMAKE_CXX_COMPILER=clang++-19 >&2
fi
# At most 6 compiles at once: one of the instrumented code takes up to 4 GB.
cmake --build "$fuzz_build" --parallel "$((jobs < 6 ? jobs : 6))" >&2
[ "$seconds" != 0 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$fuzz_build"/fuzz/fuzz-*; do targets+=("${binary##*/fuzz-}"); done
fi

status=0
reproducible=()
printf '%-16s %12s %10s %8s  %s\n' target executions exec/s crashes "first crash input"
for target in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$target"
  grown="$fuzz_build/corpus/$target"
  crashes="$fuzz_build/crashes/$target"
  mkdir -p "$grown" "$crashes" "$seeds"
  log="$fuzz_build/logs/$target.log"
  mkdir -p "${log%/*}"
  before="$(ls "$crashes")"
  # The grown corpus comes first: new inputs are written there, never into the seeds.
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "$fuzz_build/fuzz/fuzz-$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=8192 \
    ${QX_FUZZ_SEED:+-seed="$QX_FUZZ_SEED"} -print_final_stats=1 -artifact_prefix="$crashes/" "$grown" "$seeds" \
    >"$log" 2>&1 || true
  executions="$(awk '/^stat::number_of_executed_units:/ {print $NF}' "$log" | tail -1)"
  rate="$(awk '/^stat::average_exec_per_sec:/ {print $NF}' "$log" | tail -1)"
  # The inputs this run wrote (crash-, leak-, timeout-, oom-), the oldest first.
  new="$(comm -13 <(printf '%s\n' "$before" | sort) <(ls "$crashes" | sort) | grep . || true)"
  found="$(printf '%s' "$new" | grep -c . || true)"
  first=""
  if [ "$found" -gt 0 ]; then
    status=1
    first="$crashes/$(cd "$crashes" && ls -tr $new | head -1)"
    grep -m1 -E 'ERROR: (AddressSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error' "$log" >&2 || true
  elif ! grep -q 'stat::number_of_executed_units' "$log"; then
    # No statistics: the target did not run (it ended on its first input, or could not start).
    status=1
    first="did not run, see $log"
    found="?"
  fi
  printf '%-16s %12s %10s %8s  %s\n' "$target" "${executions:-0}" "${rate:-0}" "$found" "$first"
  if [ -f "$first" ]; then
    # The input itself, so that a crash met on another machine (a CI run) is reproduced from its output
    # alone: base64 -d into a file, then run the target on that file.
    reproducible+=("$target $(base64 -w0 "$first")")
  fi
done
for line in "${reproducible[@]}"; do
  printf 'crash input of %s (base64): %s\n' "${line%% *}" "${line#* }"
done
exit "$status"
