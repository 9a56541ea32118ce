#!/bin/sh
# The scenarios run inside the test VM, as root; every updater command runs
# as 'tester', an unprivileged member of group video. Argument: "probe"
# (the driver side only), "full" (updates through the Linux backend) or
# "locks" or "four" (only the cameras locked against a second writer, or
# only the four cameras at once and one after the other).
# Exits non-zero when any outcome differs from the expected one.
mode=$1
failures=0
camera_pid=
camera_log=/tmp/camera.log

say() { echo "vm: $*"; }
check() {  # WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    say "  ok   $1: $3"
  else
    say "  FAIL $1: expected '$2', got '$3'"
    failures=$((failures + 1))
    return 1
  fi
}
as_tester() { su tester -c "$*"; }
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# Plugs in an emulated camera and waits (bounded) for uvcvideo's capture and
# metadata nodes, two per VideoControl interface (NODES, default 2); gives
# them to group video as a udev rule would.
camera_start() {  # SPEC [NODES]
  want=${2:-2}
  torvane-usb-camera ${CAMERA_OPTIONS:-} ${CAMERA_REMOTE:+--remote "$CAMERA_REMOTE"} "$1" \
    > "$camera_log" 2>&1 &
  camera_pid=$!
  i=0
  while [ "$i" -lt 300 ]; do
    nodes=$(ls /sys/class/video4linux 2>/dev/null | wc -l)
    [ "$nodes" -ge "$want" ] && [ -e "/dev/video$((want - 1))" ] && break
    if ! kill -0 "$camera_pid" 2>/dev/null; then break; fi
    sleep 0.1
    i=$((i + 1))
  done
  if [ "$nodes" -lt "$want" ]; then
    say "  FAIL camera '$1' did not appear as $want video nodes"
    cat "$camera_log"
    failures=$((failures + 1))
    return 1
  fi
  chgrp video /dev/video*
  chmod 660 /dev/video*
  say "camera '$1' attached: $(head -1 "$camera_log")"
}

# Stops the camera (SIGTERM), which detaches it and writes its image file.
camera_stop() {
  [ -n "$camera_pid" ] || return 0
  kill -TERM "$camera_pid" 2>/dev/null
  wait "$camera_pid"
  check "camera exit" 0 "$?"
  camera_pid=
  camera_gone
}

# Waits (bounded) until the driver has let go of the camera's nodes.
camera_gone() {
  i=0
  while [ "$i" -lt 100 ] && [ -n "$(ls /sys/class/video4linux 2>/dev/null)" ]; do
    sleep 0.1
    i=$((i + 1))
  done
  check "video nodes after detach" "" "$(ls /sys/class/video4linux 2>/dev/null)"
}

# One updater command as tester; sets rc, last (the last status text),
# elapsed (ms) and requests (from the trace).
run_cli() {  # COMMAND...
  start=$(now_ms)
  as_tester "torvane-cli $* --trace /tmp/trace.txt" > /tmp/cli.out 2>&1
  rc=$?
  elapsed=$(($(now_ms) - start))
  # Status texts only: the program's own messages (standard error) start
  # with its name.
  last=$(grep -v '^progress\|^torvane-cli: ' /tmp/cli.out | tail -1)
  requests=$(grep -cv '^#\|^SLEEP' /tmp/trace.txt 2>/dev/null)
}

# An update expected to give EXIT with LAST as its last status text.
update() {  # LABEL EXIT LAST
  run_cli update
  say "$1: exit $rc, ${elapsed} ms, $requests requests: $last"
  check "$1 exit" "$2" "$rc"
  check "$1 text" "$3" "$last"
  [ "$rc" = "$2" ] || cat /tmp/cli.out
}

# The flash the in-process emulated camera (--simulate) ends with for the
# same spec after that many updates: what the camera on the bus must hold.
expected_flash() {  # SPEC UPDATES
  rm -f /tmp/expected.bin
  spec="--simulate=${1:+$1,}image=/tmp/expected.bin"
  torvane-cli info "$spec" > /dev/null 2>&1
  n=0
  while [ "$n" -lt "$2" ]; do
    torvane-cli update "$spec" --virtual-time > /dev/null 2>&1
    n=$((n + 1))
  done
  sha256sum /tmp/expected.bin | cut -d' ' -f1
}

check_flash() {  # LABEL FILE SPEC UPDATES
  check "$1 flash sha256" "$(expected_flash "$3" "$4")" "$(sha256sum "$2" | cut -d' ' -f1)"
}

# The flash's first byte as the updater reads it, on a copy of the file.
flash_byte0() {  # FILE SPEC
  cp "$1" /tmp/peek.bin
  torvane-cli info "--simulate=${2:+$2,}image=/tmp/peek.bin" | sed -n 's/^flash-byte0: //p'
}

probe_driver() {
  say "== the driver side: uvcvideo binds the emulated camera"
  camera_start "image=/tmp/probe.bin" || return
  as_tester "xu_probe /dev/video0 64" > /tmp/probe.out 2>&1
  check "xu_probe as tester" 0 "$?" || tail -40 "$camera_log"
  say "  $(cat /tmp/probe.out)"
  run_cli list
  say "list: exit $rc: $(cat /tmp/cli.out | tr '\n' ' ')"
  check "list exit" 0 "$rc"
  camera_stop
  check_flash "reads only" /tmp/probe.bin "" 0

  say "== --detach releases the port; the camera then exits on its own"
  camera_start "" || return
  port=$(sed -n 's/.*vhci port \([0-9]*\).*/\1/p' "$camera_log")
  torvane-usb-camera --detach "$port"
  check "--detach exit" 0 "$?"
  wait "$camera_pid"
  check "camera exit after --detach" 0 "$?"
  camera_pid=
  camera_gone
}

full() {
  say "== Ax camera, extension unit on property set A"
  camera_start "image=/tmp/ax.bin" || return
  run_cli list
  say "list: $(tr '\n' ' ' < /tmp/cli.out)"
  check "list exit" 0 "$rc"
  check "list offers xu" 1 "$(grep -c 'offers: xu ' /tmp/cli.out)"
  run_cli topology
  check "topology exit" 0 "$rc"
  run_cli info
  check "info exit" 0 "$rc"
  check "info binding" "binding: xu" "$(grep '^binding' /tmp/cli.out)"
  update "update (Ax, set A)" 0 "Update completed,please reboot your system."
  update "update again (Ax, set A)" 2 "FlashCode is v132, finished."
  camera_stop
  check_flash "Ax, set A" /tmp/ax.bin "" 2

  say "== Ax camera, extension unit on property set B"
  camera_start "binding=xu-b,image=/tmp/axb.bin" || return
  run_cli info
  check "info binding" "binding: xu-b" "$(grep '^binding' /tmp/cli.out)"
  update "update (Ax, set B)" 0 "Update completed,please reboot your system."
  update "update again (Ax, set B)" 2 "FlashCode is v132, finished."
  camera_stop
  check_flash "Ax, set B" /tmp/axb.bin "binding=xu-b" 2

  say "== 8x camera, device-assisted download"
  camera_start "chip=0x85,image=/tmp/8x.bin" || return
  update "update (8x, download)" 0 "Update completed,please reboot your system."
  camera_stop
  check_flash "8x, download" /tmp/8x.bin "chip=0x85" 1

  say "== 8x camera, host-driven programming"
  camera_start "chip=0x85,part=0x80,image=/tmp/8xhost.bin" || return
  update "update (8x, host programming)" 0 "Update completed,please reboot your system."
  camera_stop
  check_flash "8x, host programming" /tmp/8xhost.bin "chip=0x85,part=0x80" 1

  say "== host-driven programming with a 512-byte flash block: refused before any erase"
  camera_start "chip=0x85,part=0x80,readblock=512,image=/tmp/short.bin" || return
  update "update (block 512)" 1 "Upgrade failed"
  camera_stop
  check_flash "block 512, untouched" /tmp/short.bin "chip=0x85,part=0x80,readblock=512" 0

  say "== unplugged in the middle of the download, then repaired"
  camera_start "unplug=${UNPLUG_AT:-400},image=/tmp/unplug.bin" || return
  update "update (unplugged)" 1 "Upgrade failed"
  wait "$camera_pid"
  check "camera exit after unplug" 0 "$?"
  say "camera: $(tail -1 "$camera_log")"
  camera_pid=
  camera_gone
  byte0=$(flash_byte0 /tmp/unplug.bin "")
  say "flash byte 0 after the unplug: $byte0"
  if [ "$byte0" = 0x89 ]; then
    say "  FAIL the unplugged flash still carries the valid marker"
    failures=$((failures + 1))
  fi
  camera_start "image=/tmp/unplug.bin" || return
  update "update after re-attaching" 0 "Update completed,please reboot your system."
  camera_stop
  check_flash "repaired" /tmp/unplug.bin "" 1
}

# An update in the background, as tester (or as root with AS=root): NAME.out,
# NAME.trace, NAME.rc.
update_bg() {  # NAME [AS]
  if [ "${2:-}" = root ]; then
    (torvane-cli update --trace "/tmp/$1.trace" > "/tmp/$1.out" 2>&1; echo $? > "/tmp/$1.rc") &
  else
    (as_tester "torvane-cli update --trace /tmp/$1.trace" > "/tmp/$1.out" 2>&1; echo $? > "/tmp/$1.rc") &
  fi
}

# Two updates of one camera started together (with WITH_INFO, while
# another process runs info over and over; with FIRST_AS=root the first as
# root, the second as tester): exactly one writes, the other finds the
# camera locked and exits 1 having sent nothing.
race() {  # LABEL IMAGE [WITH_INFO [FIRST_AS]]
  say "== $1"
  camera_start "image=$2" || return
  rm -f /tmp/u1.* /tmp/u2.* /tmp/info.* /tmp/race.done
  if [ -n "${3:-}" ]; then
    (n=0
     while [ ! -e /tmp/race.done ] && [ "$n" -lt 500 ]; do
       as_tester "torvane-cli info" > "/tmp/info.$n.out" 2>&1
       echo "$?" > "/tmp/info.$n.rc"
       n=$((n + 1))
     done) &
    info_pid=$!
    # The updates start while info runs come and go, so that they find it
    # holding the camera and must wait for it.
    i=0
    while [ ! -e /tmp/info.0.rc ] && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  fi
  update_bg u1 "${4:-}"
  p1=$!
  update_bg u2
  p2=$!
  wait "$p1"
  wait "$p2"
  touch /tmp/race.done
  [ -n "${3:-}" ] && wait "$info_pid"
  r1=$(cat /tmp/u1.rc)
  r2=$(cat /tmp/u2.rc)
  say "$1: exits $r1 and $r2"
  if [ "$r1" = 0 ]; then won=u1; lost=u2; else won=u2; lost=u1; fi
  check "$1 exits" "0 1" "$(printf '%s\n' "$r1" "$r2" | sort | tr '\n' ' ' | sed 's/ $//')"
  check "$1 winner" "Update completed,please reboot your system." \
    "$(grep -v '^progress\|^reason' "/tmp/$won.out" | tail -1)"
  check "$1 refused" "Please plug in Zanfor 5830 webcam(2)." \
    "$(grep -v '^progress\|^reason\|^torvane-cli' "/tmp/$lost.out" | tail -1)"
  reason=$(grep 'reason: ' "/tmp/$lost.out")
  say "refused: $reason"
  [ -n "$reason" ] || sed "s/^/vm: refused update: /" "/tmp/$lost.out"
  check "$1 reason names the holder" 1 "$(echo "$reason" | grep -c 'is busy: process [0-9]')"
  if ! check "$1 requests of the refused update" 0 "$(grep -cv '^#\|^SLEEP' "/tmp/$lost.trace")"; then
    for t in u1 u2; do
      say "$t: $(tr '\n' ' ' < "/tmp/$t.out")"
      grep '^#' "/tmp/$t.trace" | head -20 | sed "s/^/vm: $t trace: /"
    done
  fi
  if [ -n "${3:-}" ]; then
    runs=$(ls /tmp/info.*.rc 2>/dev/null | wc -l)
    read_ok=$(cat /tmp/info.*.rc | grep -c '^0$')
    busy=$(grep -l 'is busy' /tmp/info.*.out 2>/dev/null | wc -l)
    say "info: $runs runs, $read_ok read the camera, $busy found it busy"
    check "$1 info runs that neither read nor found it busy" "$runs" "$((read_ok + busy))"
    # A flash read halfway through a download shows the pending marker.
    check "$1 info that read a half-written flash" 0 \
      "$(grep -l 'flash-byte0: 0xf9' /tmp/info.*.out 2>/dev/null | wc -l)"
  fi
  camera_stop
  check_flash "$1" "$2" "" 1
}

locks() {
  race "two updates started together" /tmp/race.bin
  race "two updates started together, info running throughout" /tmp/raceinfo.bin info
  # Root and a user of group video lock the same node, whatever folders
  # each of them may write.
  race "a root update beside a user's" /tmp/raceroot.bin "" root

  say "== one camera with two VideoControl interfaces (RGB and IR), one flash"
  camera_start "interfaces=2,image=/tmp/dual.bin" 4 || return
  run_cli list
  say "list: $(tr '\n' ' ' < /tmp/cli.out)"
  check "list exit" 0 "$rc"
  check "list shows the camera once" 1 "$(grep -c 'offers: xu ' /tmp/cli.out)"
  check "list names both nodes" 1 "$(grep -c 'nodes: /dev/video0, /dev/video2' /tmp/cli.out)"
  run_cli update --all
  say "update --all: exit $rc, ${elapsed} ms, $requests requests: $last"
  check "update --all exit" 0 "$rc"
  check "update --all cameras" 1 "$(grep -c '^camera [0-9]' /tmp/cli.out)"
  check "update --all downloads" 1 "$(grep -c '^Update completed' /tmp/cli.out)"
  camera_stop
  check_flash "two interfaces" /tmp/dual.bin "interfaces=2" 1
}

# Several cameras on the bus at once: one torvane-usb-camera each, plugged
# in one after the other so that camera K is list's number K (video nodes
# 2K-2 and 2K-1). SPEC, IMAGE and UNPLUG of camera K: spec_K, image_K,
# unplug_K. Their process IDs: pid_K.
cameras_start() {  # COUNT [FIRST NODES]
  k=${2:-1}
  while [ "$k" -le "$1" ]; do
    eval "spec=\$spec_$k image=\$image_$k unplug=\${unplug_$k:-}"
    camera_log=/tmp/camera$k.log
    camera_start "${spec:+$spec,}${unplug:+unplug=$unplug,}image=$image" "${3:-$((2 * k))}" ||
      return
    eval "pid_$k=$camera_pid"
    camera_pid=
    k=$((k + 1))
  done
  camera_log=/tmp/camera.log
}

# Stops cameras FIRST to COUNT (SIGTERM; each writes its image file).
cameras_stop() {  # COUNT
  k=1
  while [ "$k" -le "$1" ]; do
    eval "pid=\${pid_$k:-}"
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null
      wait "$pid"
      check "camera $k exit" 0 "$?"
      eval "pid_$k="
    fi
    k=$((k + 1))
  done
  camera_gone
}

# The four cameras' flashes against what --simulate ends with after UPDATES.
cameras_check() {  # LABEL UPDATES
  k=1
  while [ "$k" -le 4 ]; do
    eval "spec=\$spec_$k image=\$image_$k"
    check_flash "$1, camera $k" "$image" "$spec" "$2"
    k=$((k + 1))
  done
}

# update --all --jobs JOBS over the four cameras attached; sets rc, elapsed
# and the count of completed updates.
update_all() {  # LABEL JOBS
  cpu_before=$(cpu_ticks)
  packets_before=$(net_packets)
  run_cli update --all --jobs "$2"
  completed=$(grep -c 'Update completed,please reboot your system\.$' /tmp/cli.out)
  say "$1: exit $rc, ${elapsed} ms, $requests requests, $completed completed;" \
    "processor busy $(cpu_busy "$cpu_before" "$(cpu_ticks)")%," \
    "$(($(net_packets) - packets_before)) network packets"
}

# Where the time goes: the guest's processor ticks ("busy idle") and the
# packets its network card moved (0 with the cameras inside).
cpu_ticks() {
  awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $5 + $6 }' /proc/stat
}
cpu_busy() {  # "BUSY IDLE" "BUSY IDLE"
  echo "$1 $2" | awk '{ t = ($3 - $1) + ($4 - $2); printf "%d", t ? 100 * ($3 - $1) / t : 0 }'
}
net_packets() {
  awk -F'[: ]+' '$2 == "eth0" { print $4 + $12; found = 1 } END { if (!found) print 0 }' /proc/net/dev
}

four_cameras() {
  spec_1="" spec_2="chip=0x85" spec_3="" spec_4="chip=0x85"

  say "== four cameras: update --all --jobs 4, then --jobs 1 on fresh flashes"
  for k in 1 2 3 4; do eval "image_$k=/tmp/four4-$k.bin"; done
  cameras_start 4 || return
  run_cli list
  check "four cameras listed" 4 "$(grep -c 'offers: xu ' /tmp/cli.out)"
  update_all "four cameras, --jobs 4" 4
  jobs4=$elapsed
  check "--jobs 4 exit" 0 "$rc"
  check "--jobs 4 completed" 4 "$completed"
  # Every line before the closing summary names its camera, but the run's
  # own notice that nothing keeps the machine awake (the guest has no logind).
  sed '/^summary:/,$d' /tmp/cli.out | grep -v '^torvane-cli: the machine is not kept' > /tmp/cli.cameras
  check "--jobs 4 lines with a camera's prefix" "$(wc -l < /tmp/cli.cameras)" \
    "$(grep -c '^\[[1-4]\] ' /tmp/cli.cameras)"
  check "--jobs 4 summary: one line per camera" 4 "$(sed -n '/^summary:/,$p' /tmp/cli.out | grep -c '^  [1-4]: ')"
  [ "$rc" = 0 ] || cat /tmp/cli.out
  cameras_stop 4
  cameras_check "--jobs 4" 1

  for k in 1 2 3 4; do eval "image_$k=/tmp/four1-$k.bin"; done
  cameras_start 4 || return
  update_all "four cameras, --jobs 1" 1
  jobs1=$elapsed
  check "--jobs 1 exit" 0 "$rc"
  check "--jobs 1 completed" 4 "$completed"
  [ "$rc" = 0 ] || cat /tmp/cli.out
  cameras_stop 4
  cameras_check "--jobs 1" 1
  # Against one camera: a quarter of the four one after the other.
  say "four cameras: jobs 4 $jobs4 ms, jobs 1 $jobs1 ms, ratio" \
    "$(awk -v a="$jobs4" -v b="$jobs1" 'BEGIN { printf "%.2f", b ? a / b : 0 }')" \
    "(jobs 4 against one camera: $(awk -v a="$jobs4" -v b="$jobs1" \
      'BEGIN { printf "%.2f", b ? 4 * a / b : 0 }'))"

  say "== four cameras, the third unplugged in the middle of its download (--jobs 4)"
  for k in 1 2 3 4; do eval "image_$k=/tmp/fourcut-$k.bin"; done
  unplug_3=${UNPLUG_AT:-400}
  cameras_start 4 || return
  unplug_3=
  update_all "four cameras, one unplugged" 4
  check "one unplugged: exit" 1 "$rc"
  check "one unplugged: the others completed" 3 "$completed"
  check "one unplugged: the third failed" 1 "$(grep -c '^\[3\] Upgrade failed$' /tmp/cli.out)"
  check "one unplugged: the third was downloading" 1 \
    "$(grep -c '^\[3\] Downloading \.\.\.$' /tmp/cli.out)"
  wait "$pid_3"
  check "camera 3 exit after unplug" 0 "$?"
  pid_3=
  byte0=$(flash_byte0 /tmp/fourcut-3.bin "")
  say "camera 3's flash byte 0 after the unplug: $byte0"
  if [ "$byte0" = 0x89 ]; then
    say "  FAIL the unplugged flash still carries the valid marker"
    failures=$((failures + 1))
  fi
  cameras_start 3 3 8 || return
  update_all "four cameras, the third re-attached" 4
  # One camera written, none failed.
  check "re-attached: exit" 0 "$rc"
  check "re-attached: completed" 1 "$completed"
  check "re-attached: the others up to date" 3 "$(grep -c 'FlashCode is v132, finished\.$' /tmp/cli.out)"
  cameras_stop 4
  cameras_check "one unplugged, repaired" 1
}

# update --all --jobs 4 over four cameras, the second a 6x (a family this
# program leaves alone): the other three are written, so the run succeeds,
# closes with a summary line per camera, and the history holds each write.
six_among_four() {
  spec_1="" spec_2="chip=0x63" spec_3="chip=0x85" spec_4=""
  say "== four cameras, the second a 6x: update --all --jobs 4"
  for k in 1 2 3 4; do eval "image_$k=/tmp/six-$k.bin"; done
  mkdir -p /tmp/six
  chown tester /tmp/six
  history=/tmp/six/history.jsonl
  cameras_start 4 || return
  as_tester "TORVANE_HISTORY=$history torvane-cli update --all --jobs 4" > /tmp/six.out 2>&1
  rc=$?
  completed=$(grep -c 'Update completed,please reboot your system\.$' /tmp/six.out)
  say "6x among four: exit $rc, $completed completed"
  check "6x among four: exit" 0 "$rc"
  check "6x among four: completed" 3 "$completed"
  # The summary, loosely: after the cameras' own prefixed lines (or, where
  # the summary carries the prefixes too, among the last lines), a line
  # naming each camera's number.
  grep -v '^torvane-cli: ' /tmp/six.out > /tmp/six.stdout
  last=$(grep -n '^\[[1-4]\] ' /tmp/six.stdout | tail -1 | cut -d: -f1)
  tail -n +"$((${last:-0} + 1))" /tmp/six.stdout > /tmp/six.summary
  [ -s /tmp/six.summary ] || tail -4 /tmp/six.stdout > /tmp/six.summary
  for k in 1 2 3 4; do
    check "6x among four: a summary line for camera $k" yes \
      "$(grep -q "\(^\|[^0-9]\)$k\([^0-9]\|$\)" /tmp/six.summary && echo yes || echo no)"
  done
  [ "$rc" = 0 ] || cat /tmp/six.out
  as_tester "TORVANE_HISTORY=$history torvane-cli history --json" > /tmp/six.history 2>&1
  check "6x among four: history exit" 0 "$?"
  check "6x among four: the history's completed writes" 3 \
    "$(grep '"type": "history"' /tmp/six.history | grep -c '"outcome": "completed"')"
  cameras_stop 4
  # The 6x's flash stays as it was: --simulate writes nothing to it either.
  cameras_check "6x among four" 1
}

case "$mode" in
  probe) probe_driver ;;
  full) probe_driver; full; locks; four_cameras; six_among_four ;;
  locks) locks ;;
  four) four_cameras ;;
  *) say "unknown mode '$mode'"; exit 64 ;;
esac
say "$failures difference(s)"
[ "$failures" = 0 ]
