#!/usr/bin/env bash
# The picture of torvane-cli on a terminal in the README: tmux gives the
# program a pseudo-terminal, so it draws its progress bar. The pane is taken
# once while the download moves and once after a run whose download fails,
# and ImageMagick renders both in a monospaced font. With --all it takes
# update --all --jobs 4 over four emulated cameras, one of them a 6x that
# the update leaves alone: once while their live lines move, once at the
# summary.
#   tools/screenshot-terminal.sh [--all] [BUILD_DIR] [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
all=0
if [[ ${1-} == --all ]]; then
  all=1
  shift
fi
build=$(realpath "${1:-build}")
default_output=docs/torvane-cli-terminal.png
(( all )) && default_output=docs/torvane-cli-all.png
output=$(realpath -m "${2:-$default_output}")
session=torvane-terminal-$$
work=$(mktemp -d)
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/bin"
ln -s "$build/src/app/frontends/torvane-cli" "$work/bin/torvane-cli"

export TORVANE_HISTORY=$work/history.jsonl
width=118
(( all )) && width=140
# The first download block of a clean update: the failing run fails there,
# which leaves the flash marked for repair.
"$work/bin/torvane-cli" update --simulate --virtual-time --trace "$work/clean.trace" > /dev/null
block=$(awk '!/^#/ && !/^SLEEP/ { n++ } /^SET 10 / { print n; exit }' "$work/clean.trace")

tmux new-session -d -s "$session" -x "$width" -y 24 -c "$work" \
  "env -i HOME=$work TORVANE_HISTORY=$work/history.jsonl PATH=$work/bin:/usr/bin:/bin TERM=xterm-256color PS1='$ ' bash --norc --noprofile"
type_line() { tmux send-keys -t "$session" "$1" Enter; }
# Waits (bounded) until the pane shows text.
wait_for() {
  for _ in $(seq 1 300); do
    tmux capture-pane -p -t "$session" | grep -q -- "$1" && return 0
    sleep 0.02
  done
  echo "screenshot-terminal: '$1' never appeared" >&2
  return 1
}

render() {  # TEXT_FILE PNG
  # Trailing blank lines of the pane are not part of the picture.
  # ImageMagick reads % as an escape in the text; its policy refuses @FILE.
  local text
  text=$(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$1" | sed 's/%/%%/g')
  convert -background '#1e1e1e' -fill '#e0e0e0' -font DejaVu-Sans-Mono -pointsize 14 \
    -bordercolor '#1e1e1e' -border 12 label:"$text" "$2"
}

# As render, a line at a time: ImageMagick refuses a label of many lines
# that holds non-ASCII text (the summary's arrows).
render_lines() {  # TEXT_FILE PNG
  local i=0 line nbsp=
  local parts=()
  while IFS= read -r line; do
    i=$((i + 1))
    # A label drops leading spaces; no-break spaces keep the indent.
    while [[ $line == " "* ]]; do line=${line:1}; nbsp+=$'\u00a0'; done
    line=$nbsp$line
    nbsp=
    convert -background '#1e1e1e' -fill '#e0e0e0' -font DejaVu-Sans-Mono -pointsize 14 \
      label:"${line//%/%%} " "$work/line-$i.png"
    parts+=("$work/line-$i.png")
  done < <(sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$1")
  convert -background '#1e1e1e' -gravity West "${parts[@]}" -append \
    -bordercolor '#1e1e1e' -border 12 "$2"
  rm -f "${parts[@]}"
}

if (( all )); then
  type_line "clear"
  type_line "torvane-cli update --all --jobs 4 --simulate=chip=0x63,flash=slow --simulate=flash=slow --simulate=flash=slow --simulate=flash=slow"
  # While the three downloads are on their way.
  wait_for "Downloading ...  [0-9]*%"
  tmux capture-pane -p -t "$session" > "$work/moving.txt"
  wait_for "^summary:"
  wait_for "^\$ *$"
  tmux capture-pane -p -t "$session" > "$work/summary.txt"
  render_lines "$work/moving.txt" "$work/moving.png"
  render_lines "$work/summary.txt" "$work/summary.png"
  convert "$work/moving.png" "$work/summary.png" -background '#808080' -splice 0x2 -append \
    -strip "$output"
  echo "screenshot-terminal: $output"
  exit 0
fi

type_line "clear"
type_line "torvane-cli update --simulate=image=camera.bin,flash=slow"
wait_for " s left"
tmux capture-pane -p -t "$session" > "$work/moving.txt"
wait_for "reboot your system"
type_line "torvane-cli update --simulate=image=other.bin,fail=$block"
wait_for "it will repair the flash"
tmux capture-pane -p -t "$session" > "$work/failed.txt"

render "$work/moving.txt" "$work/moving.png"
render "$work/failed.txt" "$work/failed.png"
convert "$work/moving.png" "$work/failed.png" -background '#808080' -splice 0x2 -append \
  -strip "$output"
echo "screenshot-terminal: $output"
