#!/usr/bin/env bash
# Takes the pictures of the dialog in docs/: runs the dialog on an emulated
# camera under a virtual X server through torvane-screenshot
# (tools/screenshot/), which presses "Update" once and saves the window as
# it stands after the update; with --about it saves the about box instead
# (its Chinese texts need a font with their glyphs, e.g. fonts-wqy-microhei).
#
#   tools/screenshot.sh [--about] [BUILD_DIR] [OUTPUT_PNG]
#   (defaults: build, docs/torvane-dialog.png or docs/torvane-about.png;
#   needs xvfb-run)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=()
default_output=docs/torvane-dialog.png
if [[ ${1-} == --about ]]; then
  mode=(--about)
  default_output=docs/torvane-about.png
  shift
fi
build=${1:-build}
output=${2:-$default_output}
program="$build/src/app/frontends/qt/torvane-screenshot"
if [[ ! -x "$program" ]]; then
  echo "screenshot.sh: $program not found; build the target torvane-screenshot first" >&2
  exit 1
fi
mkdir -p "$(dirname "$output")"
output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
rm -f "$output"
QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 800x600x24" "$program" "${mode[@]}" "$output" --simulate
[[ -s "$output" ]] || { echo "screenshot.sh: no picture was written" >&2; exit 1; }
echo "$output"
