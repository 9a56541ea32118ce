#!/usr/bin/env bash
# Runs a Windows program under Wine (the cross-build's emulator for ctest and
# test discovery). For a GoogleTest run the verdict is GoogleTest's own
# summary, not the exit status alone: a program that crashes under Wine can
# still exit 0. ctest runs a test program as GoogleTest shards (the shard in
# the environment). Where TORVANE_WINE_TALLY names a file, each GoogleTest
# run adds its count of tests run to it.
set -uo pipefail
gtest_run=0
if [ -n "${GTEST_SHARD_INDEX:-}" ]; then gtest_run=1; fi
for arg in "$@"; do
  case "$arg" in --gtest_filter=*) gtest_run=1 ;; esac
done
if [ "$gtest_run" = 0 ]; then exec wine "$@"; fi

# A Wine process that fails before the program starts (a rare start-up
# hiccup of Wine's own) is run once more; a program that started is never
# run twice.
for attempt in 1 2; do
  output=$(wine "$@" 2>&1)
  status=$?
  if [ "$status" = 0 ] || printf '%s\n' "$output" | grep -q '^\[==========\]'; then break; fi
  echo "wine-run: the program did not start (status $status), attempt $attempt" >&2
done
printf '%s\n' "$output"
if [ -n "${TORVANE_WINE_TALLY:-}" ]; then
  ran=$(printf '%s\n' "$output" | sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' | tail -n 1)
  skipped=$(printf '%s\n' "$output" | sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' | tail -n 1)
  echo "${ran:-0} ${skipped:-0}" >>"$TORVANE_WINE_TALLY"
fi
if [ "$status" != 0 ]; then exit "$status"; fi
if printf '%s\n' "$output" | grep -q '^\[  FAILED  \]'; then exit 1; fi
if ! printf '%s\n' "$output" | grep -q '^\[  PASSED  \] '; then
  echo "wine-run: no GoogleTest summary; the program did not finish" >&2
  exit 1
fi
exit 0
