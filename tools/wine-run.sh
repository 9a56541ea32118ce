#!/usr/bin/env bash
# Runs a Windows program under Wine (the cross-build's emulator for ctest and
# test discovery). For a GoogleTest run the verdict is GoogleTest's own
# summary, not the exit status alone: a program that crashes under Wine can
# still exit 0.
set -uo pipefail
gtest_run=0
for arg in "$@"; do
  case "$arg" in --gtest_filter=*) gtest_run=1 ;; esac
done
if [ "$gtest_run" = 0 ]; then exec wine "$@"; fi

output=$(wine "$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" != 0 ]; then exit "$status"; fi
if printf '%s\n' "$output" | grep -q '^\[  FAILED  \]'; then exit 1; fi
if ! printf '%s\n' "$output" | grep -q '^\[  PASSED  \] '; then
  echo "wine-run: no GoogleTest summary; the program did not finish" >&2
  exit 1
fi
exit 0
