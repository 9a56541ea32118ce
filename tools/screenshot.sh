#!/usr/bin/env bash
# Takes the pictures of the dialog in docs/: runs the dialog on an emulated
# camera under a virtual X server through torvane-screenshot
# (tools/screenshot/), which presses "Update" once and saves the window as
# it stands after the update; with --about it saves the about box instead
# (its Chinese texts need a font with their glyphs, e.g. fonts-wqy-microhei).
# --details saves the window before a press with the details of its status
# box open (the camera and both versions), --failure the same after an
# update whose download fails (reason and next step), --choose the window
# asking which of two cameras to update.
#
#   tools/screenshot.sh [--about|--details|--failure|--choose] [BUILD_DIR] [OUTPUT_PNG]
#   (defaults: build, docs/torvane-dialog.png or docs/torvane-MODE.png;
#   needs xvfb-run)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=()
default_output=docs/torvane-dialog.png
cameras=(--simulate)
case ${1-} in
  --about) default_output=docs/torvane-about.png ;;
  --details) default_output=docs/torvane-dialog-details.png ;;
  # The flash stays busy after the status write: the download fails.
  --failure) default_output=docs/torvane-dialog-failure.png
             cameras=(--virtual-time --simulate=stuck=wip) ;;
  --choose) default_output=docs/torvane-dialog-choose.png
            cameras=(--simulate=chip=0x85 --simulate=chip=0xa3) ;;
esac
if [[ ${1-} == --* ]]; then
  mode=("$1")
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
  xvfb-run -a -s "-screen 0 1280x800x24" "$program" "${mode[@]}" "$output" "${cameras[@]}"
[[ -s "$output" ]] || { echo "screenshot.sh: no picture was written" >&2; exit 1; }
echo "$output"
