#!/usr/bin/env bash
# Fuzzes each harness for a bounded time (FUZZ_SECONDS, default 60) from the
# corpus kept in fuzz/corpus, in a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer. New inputs go to build-fuzz/corpus, findings
# to build-fuzz/findings/HARNESS; once a finding's fault is mended, its
# input goes to fuzz/regressions/HARNESS, which the ordinary tests replay.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc 2>/dev/null || echo 2)
harnesses=(camera_answers settings_text uvc_descriptors)
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVANE_FUZZ=ON -DTORVANE_BUILD_TESTS=OFF -DTORVANE_BUILD_GUI=OFF "${launcher[@]}"
cmake --build build-fuzz -j "$jobs" --target "${harnesses[@]/#/torvane_fuzz_}"

status=0
for harness in "${harnesses[@]}"; do
  work="build-fuzz/corpus/$harness"
  findings="build-fuzz/findings/$harness"
  mkdir -p "$work" "$findings" "fuzz/regressions/$harness"
  echo "fuzz: $harness for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "./build-fuzz/fuzz/torvane_fuzz_$harness" "$work" "fuzz/corpus/$harness" \
         "fuzz/regressions/$harness" -max_total_time="$seconds" -timeout=30 \
         -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1; then
    echo "fuzz: $harness found a fault; its input is in $findings" >&2
    status=1
  fi
done
exit "$status"
