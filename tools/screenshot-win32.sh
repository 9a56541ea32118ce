#!/usr/bin/env bash
# Takes the picture of the Win32 dialog in docs/: under a virtual X server
# and Wine's virtual desktop, runs the dialog on an emulated camera, presses
# "Update" once and saves the window as it stands after the update.
# --details, --failure and --choose take the window with its details before
# a press, after a failed download, and with its camera chooser.
#
#   tools/screenshot-win32.sh [--details|--failure|--choose] [BUILD_DIR] [OUTPUT_PNG]
#   (defaults: build-windows, docs/torvane-dialog-win32.png or
#   docs/torvane-dialog-win32-MODE.png; needs xvfb-run, Wine and python3;
#   build with tools/windows.sh first)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=()
default_output=docs/torvane-dialog-win32.png
desktop=400x240
if [[ ${1-} == --* ]]; then
  mode=("$1")
  default_output=docs/torvane-dialog-win32-${1#--}.png
  desktop=800x480
  shift
fi
build=$(cd "${1:-build-windows}" && pwd)
output=${2:-$default_output}
helper=$(find "$build/torvane" -name torvane_win32_dialog_picture.exe | head -n 1)
if [[ -z "$helper" ]]; then
  echo "screenshot-win32.sh: torvane_win32_dialog_picture.exe not found; run tools/windows.sh" >&2
  exit 1
fi
mkdir -p "$(dirname "$output")"
output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
bmp=$build/dialog-picture.bmp
rm -f "$output" "$bmp"

# A prefix of its own that draws on the display (the test prefix has none).
export WINEPREFIX=$build/wineprefix-display WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
xvfb-run -a -s "-screen 0 800x600x24" bash -c '
  wineboot -i >/dev/null 2>&1
  wine explorer /desktop=torvane,$2 "$0" "$1" $3
  wineserver -w' "$helper" "$(winepath -w "$bmp" 2>/dev/null || echo "$bmp")" "$desktop" "${mode[@]}"
[[ -s "$bmp" ]] || { echo "screenshot-win32.sh: no picture was written" >&2; exit 1; }

python3 - "$bmp" "$output" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
offset = struct.unpack_from("<I", data, 10)[0]
width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
stride = (width * 3 + 3) // 4 * 4
rows = []
for y in range(abs(height)):
    src = height - 1 - y if height > 0 else y
    row = data[offset + src * stride: offset + src * stride + width * 3]
    rgb = bytearray(row)
    rgb[0::3], rgb[2::3] = row[2::3], row[0::3]  # BGR to RGB
    rows.append(b"\0" + bytes(rgb))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, abs(height), 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
open(sys.argv[2], "wb").write(png)
PY
echo "$output"
