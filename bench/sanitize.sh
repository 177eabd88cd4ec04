#!/usr/bin/env bash
# An AddressSanitizer and UndefinedBehaviorSanitizer build of the server and its tests (a build folder
# of its own), then the db and e2e suites on it. The sanitizers write their reports to files (the
# servers the e2e tests start pass the options on), so that a report in a server whose test still
# passed is found too: a pool task that completes after its request was abandoned shows here as a
# heap-use-after-free. Prints the tests' result and each distinct report (kind and first frame of
# ours) with how often it came; exits 1 when there was a report or a failed test.
# With --thread, a ThreadSanitizer build instead (a folder of its own) that reports data races the
# same way.
#   bash bench/sanitize.sh [--thread] [ctest arguments; default -L "db|e2e"]
# QX_ASAN_BUILD_DIR (QX_TSAN_BUILD_DIR with --thread) chooses the build folder (default build-asan,
# build-tsan at the root). Leak reports are off: the process-wide singletons that live until exit
# would drown the rest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
mode=address
if [ "${1:-}" = --thread ]; then
  mode=thread
  shift
fi
if [ "$mode" = thread ]; then
  asan_build="${QX_TSAN_BUILD_DIR:-$root/build-tsan}"
else
  asan_build="${QX_ASAN_BUILD_DIR:-$root/build-asan}"
fi
ctest_args=("$@")
[ ${#ctest_args[@]} -gt 0 ] || ctest_args=(-L "db|e2e")

bash "$root/scripts/install-deps" >&2
# Without UBSan's null and non-null attribute checks: with them g++ 12 no longer takes the address of
# a constant as a constant expression (`if constexpr (Rule.regex != nullptr)`), so nothing builds; a
# null dereference still shows as AddressSanitizer's SEGV report.
sanitizers="address,undefined -fno-sanitize=null,nonnull-attribute,returns-nonnull-attribute"
link_sanitizers="address,undefined"
# g++ warns that ThreadSanitizer does not model atomic_thread_fence (Asio's handler fences): the
# handlers are handed between threads under the scheduler's mutex, which it does model.
[ "$mode" = address ] || sanitizers="thread -Wno-tsan" link_sanitizers=thread
cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_UNITY_BUILD=ON -DQX_UNITY_BATCH_SIZE=8 \
  -DQX_BUILD_BENCH=OFF -DQX_WERROR=OFF -DQX_FUZZ_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=$sanitizers -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=$link_sanitizers" >&2
cmake --build "$asan_build" --parallel "$jobs" >&2

reports="$asan_build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=0:abort_on_error=0:print_summary=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
# Each suppression in bench/tsan.supp says why it is not a fault of ours.
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$root/bench/tsan.supp"
# The sanitizer's runtime opens libraries for the server (its dlopen), so the server's own run path
# does not find the table engine: the library path says where it is.
export LD_LIBRARY_PATH="$root/.deps/duckdb/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
status=0
(cd "$asan_build" && ctest --output-on-failure --parallel "$jobs" --timeout 1800 "${ctest_args[@]}") \
  >"$reports/ctest.log" 2>&1 || status=1
grep -E '^[0-9]+% tests passed|^The following tests FAILED|^\s+[0-9]+ - ' "$reports/ctest.log" || true

# One line per distinct report: its kind and the first frame in our sources.
summary="$(for f in "$reports"/asan.* "$reports"/ubsan.* "$reports"/tsan.*; do
  [ -f "$f" ] || continue
  awk '
    /ERROR: AddressSanitizer:/ {kind=$3; print_next=1; next}
    /WARNING: ThreadSanitizer:/ {kind=$3 ($4 ~ /^\(/ ? "" : " " $4); print_next=1; next}
    /runtime error:/ {print; next}
    # ASan frames end in the file, ThreadSanitizer frames carry the module after it.
    print_next && /#[0-9]+ .*(server|tests|tools)\// {
      for (i = NF; i > 0; i--) if ($i ~ /(server|tests|tools)\//) break
      print kind " at " $i; print_next=0
    }
  ' "$f"
done | sed 's|'"$root"'/||g' | sort | uniq -c | sort -rn)"
if [ -n "$summary" ]; then
  status=1
  echo "sanitizer reports (count, kind, where; files in $reports):"
  echo "$summary"
else
  echo "sanitizer reports: none"
fi
exit "$status"
