# Shared by the scripts: the build folder and a compiler cache that survives moving the clone.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QX_BUILD_DIR:-$root/build}"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs="${QX_JOBS:-$(nproc)}"

configure_and_build() {
  bash "$root/scripts/install-deps"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QX_BUILD_TYPE:-RelWithDebInfo}" \
      -DQX_UNITY_BUILD="${QX_UNITY_BUILD:-ON}"
  fi
  cmake --build "$build" --parallel "$jobs" "$@"
}
