#!/usr/bin/env bash
# End to end through the real Linux driver: boots Debian's 6.1 and 6.12
# kernels under qemu with a busybox initramfs, plugs torvane-usb-camera into
# the kernel's virtual USB host controller and runs the updater against it
# through uvcvideo (tools/vm/scenarios.sh). Exits non-zero on any difference.
#
#   tools/vm/run.sh [--mode probe|full|locks|four] [--series 6.1] [--series 6.12]
#                   [--cameras host|guest] [--smp N]
#
# The cameras run on this machine (--cameras host, the default): the guest
# reaches them through qemu's user network, restricted to one forwarded
# address whose every connection starts a torvane-usb-camera --serve-guest
# here, and plugs them into its own virtual host controller; the guest's
# processor then carries only what a real machine's would. --cameras guest
# runs them inside, beside the updater. --smp gives the guest N processors
# (default 1).
#
# Needs apt (it installs qemu-system-x86 and busybox-static when missing and
# downloads the newest kernel package of each series; nothing is installed
# into the host's /boot). Work files go to build-vm/. TORVANE_VM_APPEND adds
# to the kernel command line; its NAME=value words reach the scenarios as
# environment (CAMERA_OPTIONS=--verbose logs every control transfer).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=$root/build-vm
mode=full
series=()
cameras=host
smp=1
vm_timeout=${TORVANE_VM_TIMEOUT:-300}
usage="usage: $0 [--mode probe|full|locks|four] [--series 6.1|6.12]... [--cameras host|guest] [--smp N]"

while [ $# -gt 0 ]; do
  case "$1" in
    --mode) mode=$2; shift 2 ;;
    --series) series+=("$2"); shift 2 ;;
    --cameras) cameras=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 64 ;;
  esac
done
case "$cameras" in host|guest) ;; *) echo "$usage" >&2; exit 64 ;; esac
case "$smp" in [1-9]) ;; *) echo "$usage" >&2; exit 64 ;; esac
[ ${#series[@]} -gt 0 ] || series=(6.1 6.12)

if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
if ! command -v qemu-system-x86_64 > /dev/null || ! command -v modinfo > /dev/null ||
   ! command -v xz > /dev/null || ! busybox cpio --help > /dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
    qemu-system-x86 busybox-static xz-utils kmod
fi

mkdir -p "$work/debs"

# Static programs for the initramfs: the camera, the updater, the probe.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_BUILD_TESTS=OFF \
  -DTORVANE_BUILD_GUI=OFF -DCMAKE_EXE_LINKER_FLAGS=-static "${launcher[@]}" > /dev/null
cmake --build "$work/build" --target torvane-cli torvane-usb-camera
gcc -static -O2 -Wall -Wextra -Werror -o "$work/xu_probe" tools/vm/xu_probe.c
cli=$(find "$work/build" -name torvane-cli -type f -perm -u+x | head -1)
camera=$(find "$work/build" -name torvane-usb-camera -type f -perm -u+x | head -1)

# The newest -amd64-unsigned package of a series, by name.
newest_package() {
  apt-cache search --names-only "^linux-image-$(echo "$1" | sed 's/\./\\./g')\.[0-9].*-amd64-unsigned\$" |
    cut -d' ' -f1 | grep -v -e '-rt-' -e '-cloud-' | sort -V | tail -1
}

# Module names (dashes as underscores) in load order: dependencies first.
module_order() {  # MODULE_DIR NAME...
  local dir=$1
  shift
  declare -A seen=()
  local order=()
  visit() {
    local name=${1//-/_}
    [ -n "${seen[$name]:-}" ] && return
    seen[$name]=1
    local file
    local pattern
    pattern="$(echo "$name" | sed 's/_/[-_]/g')\.ko(\.xz|\.zst)?"
    file=$(find "$dir" -regextype posix-extended -regex ".*/$pattern" | head -1)
    if [ -z "$file" ]; then
      # Built into this kernel (virtio_pci is in 6.12, a module in 6.1).
      grep -Eq "(^|/)$pattern\$" "$dir/modules.builtin" 2> /dev/null && return
      echo "module $name not found" >&2
      exit 1
    fi
    local dep
    for dep in $(modinfo -F depends "$file" | tr ',' ' '); do visit "$dep"; done
    order+=("$name:$file")
  }
  local m
  for m in "$@"; do visit "$m"; done
  printf '%s\n' "${order[@]}"
}

build_initramfs() {  # KERNEL_ROOT VERSION OUT
  local kroot=$1 version=$2 out=$3
  local tree=$work/initramfs-$version
  rm -rf "$tree"
  mkdir -p "$tree"/{bin,dev,proc,sys,tmp,etc,modules}
  cp /bin/busybox "$tree/bin/busybox"
  ln -s busybox "$tree/bin/sh"
  cp "$cli" "$camera" "$work/xu_probe" "$tree/bin/"
  cp tools/vm/init "$tree/init"
  cp tools/vm/scenarios.sh "$tree/scenarios.sh"
  chmod 755 "$tree/init"
  echo "$mode" > "$tree/mode"
  printf 'root:x:0:0:root:/tmp:/bin/sh\ntester:x:1000:1000:tester:/tmp:/bin/sh\n' > "$tree/etc/passwd"
  printf 'root:x:0:\nvideo:x:44:tester\ntester:x:1000:\n' > "$tree/etc/group"
  local entry name file
  : > "$tree/modules/order"
  while IFS= read -r entry; do
    name=${entry%%:*}
    file=${entry#*:}
    case "$file" in
      *.xz) xz -dc "$file" > "$tree/modules/$name.ko" ;;
      *.zst) zstd -dcq "$file" > "$tree/modules/$name.ko" ;;
      *) cp "$file" "$tree/modules/$name.ko" ;;
    esac
    echo "$name" >> "$tree/modules/order"
  done < <(module_order "$kroot/lib/modules/$version" vhci-hcd uvcvideo "${net_modules[@]}")
  (cd "$tree" && find . | busybox cpio -o -H newc -R 0:0 2> /dev/null | gzip -1) > "$out"
}

# The guest's network card, for cameras on this machine.
net_modules=()
[ "$cameras" = guest ] || net_modules=(virtio_pci virtio_net)
camera_address=10.0.2.100:3240

# One folder of camera sessions per VM. After the VM each session has ended
# on its own (qemu's end closes its connection); one that has not is ended
# here by its process ID, checked against its command line, and waited for.
sessions=
end_sessions() {
  [ -n "$sessions" ] && [ -d "$sessions" ] || return 0
  local folder pid left=0
  for folder in "$sessions"/session-*; do
    [ -e "$folder/pid" ] || continue
    pid=$(cat "$folder/pid")
    if tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null | grep -qF -- "--serve-guest $sessions"; then
      # Its lock goes when it has written its outcome and ended.
      if ! flock -w 5 "$folder/lock" true; then
        kill -TERM "$pid" 2> /dev/null || true
        flock -w 5 "$folder/lock" true || kill -KILL "$pid" 2> /dev/null || true
        left=$((left + 1))
      fi
    fi
  done
  [ "$left" = 0 ] || echo "vm: $left camera session(s) were still running after the VM; ended"
  if [ -s "$sessions/host.log" ]; then
    sed 's/^/vm: camera host: /' "$sessions/host.log"
  fi
  rm -rf "$sessions"
  sessions=
}
trap end_sessions EXIT

failed=0
summary=()
for s in "${series[@]}"; do
  package=$(newest_package "$s")
  if [ -z "$package" ]; then
    echo "vm: no linux-image package of series $s" >&2
    failed=1
    continue
  fi
  version=${package#linux-image-}
  version=${version%-unsigned}
  kroot=$work/kernel-$version
  if [ ! -d "$kroot/boot" ]; then
    (cd "$work/debs" && apt-get download "$package" > /dev/null)
    rm -rf "$kroot"
    dpkg-deb -x "$work"/debs/"$package"_*.deb "$kroot"
  fi
  build_initramfs "$kroot" "$version" "$work/initramfs-$version.gz"

  echo "=== $package ($mode, cameras on the $cameras, $smp processor(s))"
  log=$work/console-$version.log
  net=(-nic none)
  append=""
  if [ "$cameras" = host ]; then
    sessions=$(mktemp -d "$work/cameras.XXXXXX")
    # No host port is listened on: each guest connection gets its own
    # process on a socket pair, so parallel runs cannot collide, and
    # restrict=on keeps the guest off every other address. The time limit
    # bounds a session whose guest stops without closing it.
    net=(-netdev "user,id=n0,restrict=on,guestfwd=tcp:$camera_address-cmd:timeout -k 5 $((vm_timeout + 30)) $camera --serve-guest $sessions"
         -device virtio-net-pci,netdev=n0)
    append="CAMERA_REMOTE=$camera_address"
  fi
  start=$(date +%s)
  # Software emulation: the same on every machine (nested KVM stops at
  # instructions it cannot emulate, even with the host's processor model).
  timeout --foreground "$vm_timeout" qemu-system-x86_64 -nographic -no-reboot -m 768 -smp "$smp" \
    -accel tcg "${net[@]}" \
    -kernel "$kroot/boot/vmlinuz-$version" -initrd "$work/initramfs-$version.gz" \
    -append "console=ttyS0 quiet loglevel=3 edd=off no_timer_check panic=-1 $append ${TORVANE_VM_APPEND:-}" < /dev/null 2>&1 |
    tr -d '\r' | tee "$log" | grep --line-buffered '^vm: \|^TORVANE-VM-RESULT' || true
  took=$(($(date +%s) - start))
  end_sessions
  if grep -q '^TORVANE-VM-RESULT: PASS' "$log"; then
    summary+=("$version: PASS (${took} s)")
  else
    grep -q '^TORVANE-VM-RESULT' "$log" || echo "vm: no result within ${vm_timeout} s; console log in $log"
    summary+=("$version: FAIL (${took} s)")
    failed=1
  fi
done
printf 'vm: %s\n' "${summary[@]}"
exit "$failed"
