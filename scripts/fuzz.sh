#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, and runs one of them.
#
#   scripts/fuzz.sh build                 build every target
#   scripts/fuzz.sh list                  the target names
#   scripts/fuzz.sh run TARGET [SECONDS]  build, then fuzz TARGET for SECONDS (default 300),
#                                         starting from fuzz/corpus/TARGET; new inputs go to
#                                         build/fuzz/corpus/TARGET, crashes to build/fuzz/crashes/
#
# Environment: CC/CXX (default clang-14/clang++-14), JOBS (default 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
targets=(url page encoding sql dateformat decompress dbfile reply robots sqlparams pagetext)

configure_and_build() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER="${CC:-clang-14}" -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}" \
      -DOT_FUZZ=ON -DOT_TESTS=OFF -DOT_GUI=OFF -DOT_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" -j "${JOBS:-3}" --target "$@"
}

case "${1:-}" in
build)
  configure_and_build "${targets[@]/#/fuzz_}"
  ;;
list)
  printf '%s\n' "${targets[@]}"
  ;;
run)
  target="${2:?name a target: ${targets[*]}}"
  seconds="${3:-300}"
  [[ " ${targets[*]} " == *" $target "* ]] || { echo "unknown target: $target" >&2; exit 2; }
  configure_and_build "fuzz_$target"
  mkdir -p "$build/corpus/$target" "$build/crashes"
  export OT_LOOPBACK_ONLY=1
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$target-" "$build/corpus/$target" "$root/fuzz/corpus/$target"
  ;;
*)
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
  ;;
esac
