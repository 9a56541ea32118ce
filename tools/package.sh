#!/usr/bin/env bash
# Builds the two Debian packages from a Release build and leaves them in
# dist/: torvane-cli (the command line, the udev rule and its probe) and
# torvane (the window). Packs the build twice and compares the packages
# byte for byte, checks them with lintian and their contents and
# dependencies, then installs torvane-cli alone and both, runs the
# installed programs on the emulated camera and removes them again, with
# any package the install pulled in. Needs root (or sudo) for the install;
# .ci/run calls it.
#
#   tools/package.sh [BUILD_DIR]   (default: build-package)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-package}
dist=$root/dist
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
start=$(date +%s)
fail() { echo "package: FAILED: $*" >&2; exit 1; }

# Every time in the packages is the last commit's.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

# Debian's hardening flags, as a Debian build of the package would get them;
# the checkout's path is mapped away, so that the programs hold no build path.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -ffile-prefix-map=$root=."
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_WERROR=ON \
  -DTORVANE_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j "$jobs"
build=$(cd "$build" && pwd)

# Two packings of the one build, each into a folder of its own.
for pass in 1 2; do
  rm -rf "$build/pack-$pass"
  (cd "$build" && cpack -G DEB -B "$build/pack-$pass" >/dev/null)
done
debs=()
for name in torvane-cli torvane; do
  deb=$(ls "$build"/pack-1/"$name"_*.deb)
  cmp "$deb" "$build/pack-2/$(basename "$deb")" || fail "$name: two packings of one build differ"
  debs+=("$deb")
done
echo "package: reproducible: two packings give the same bytes (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"

# Each package's files, exactly.
expect_files() {  # DEB FILE...
  local deb=$1
  shift
  local have want
  have=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort)
  want=$(printf '%s\n' "$@" | sort)
  [ "$have" = "$want" ] || { diff <(echo "$want") <(echo "$have") >&2 || true; fail "$(basename "$deb"): files differ"; }
}
expect_files "${debs[0]}" /usr/bin/torvane-cli /usr/libexec/torvane/torvane-udev-probe \
  /usr/lib/udev/rules.d/70-torvane.rules /usr/share/bash-completion/completions/torvane-cli \
  /usr/share/man/man1/torvane-cli.1.gz /usr/share/doc/torvane-cli/copyright \
  /usr/share/doc/torvane-cli/changelog.gz
expect_files "${debs[1]}" /usr/bin/torvane /usr/share/applications/torvane.desktop \
  /usr/share/icons/hicolor/16x16/apps/torvane.png /usr/share/icons/hicolor/32x32/apps/torvane.png \
  /usr/share/icons/hicolor/48x48/apps/torvane.png /usr/share/icons/hicolor/scalable/apps/torvane.svg \
  /usr/share/metainfo/org.torvane.Torvane.metainfo.xml /usr/share/bash-completion/completions/torvane \
  /usr/share/man/man1/torvane.1.gz /usr/share/doc/torvane/copyright /usr/share/doc/torvane/changelog.gz

# The command line needs no Qt; the window needs the command line of its
# own version and a font with the about box's Chinese.
version=$(dpkg-deb -f "${debs[0]}" Version)
cli_depends=$(dpkg-deb -f "${debs[0]}" Depends)
gui_depends=$(dpkg-deb -f "${debs[1]}" Depends)
echo "package: torvane-cli Depends: $cli_depends"
echo "package: torvane Depends: $gui_depends"
! grep -qi 'qt' <<<"$cli_depends" || fail "torvane-cli depends on Qt"
grep -q "torvane-cli (= $version)" <<<"$gui_depends" || fail "torvane does not depend on torvane-cli (= $version)"
grep -q 'libqt6widgets6' <<<"$gui_depends" || fail "torvane does not depend on Qt Widgets"
grep -q 'fonts-wqy-microhei' <<<"$gui_depends" || fail "torvane does not depend on a CJK font"

# No path of the build machine in any file of either package.
unpacked=$build/pack-unpacked
rm -rf "$unpacked"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$unpacked"; done
leaks=$(find "$unpacked" -type f -exec sh -c 'strings -a "$1" | grep -qF -e "$2" -e "$3" && echo "$1"' \
  _ {} "$root" "$build" \;)
[ -z "$leaks" ] || fail "build paths in: $leaks"
rm -rf "$unpacked"

# Errors and warnings fail the run; informational tags are shown.
lintian --fail-on error,warning --display-info "${debs[@]}"
appstreamcli validate --no-net "$build"/packaging/*.metainfo.xml
desktop-file-validate src/app/frontends/qt/torvane.desktop

# What a user downloads: the packages in dist/ (the checksums go stale).
mkdir -p "$dist"
rm -f "$dist"/torvane_*.deb "$dist"/torvane-cli_*.deb "$dist/SHA256SUMS"
cp "${debs[@]}" "$dist/"
cli_deb=$dist/$(basename "${debs[0]}")
gui_deb=$dist/$(basename "${debs[1]}")
for deb in "$cli_deb" "$gui_deb"; do
  echo "package: $deb ($(stat -c %s "$deb") bytes)"
  dpkg-deb --info "$deb"
done

# The install tests, on the files in dist/.
for name in torvane torvane-cli; do
  if dpkg -s "$name" >/dev/null 2>&1; then
    fail "$name is installed already; refusing to replace it"
  fi
done
installed_packages() { dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }
# What each install brought besides our packages, to be purged again.
# dpkg refuses to purge a package that another one (another user's install
# meanwhile) depends on: that one stays.
pulled=""
install_deb() {  # DEB
  local before
  before=$(installed_packages)
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "$1"
  pulled="$pulled $(comm -13 <(echo "$before") <(installed_packages) | { grep -vxE 'torvane|torvane-cli' || true; } | xargs)"
}
scratch=$(mktemp -d)
cleanup() {
  $SUDO apt-get remove -y --purge torvane torvane-cli >/dev/null 2>&1 || true
  if [ -n "${pulled// /}" ]; then $SUDO dpkg --purge $pulled >/dev/null 2>&1 || true; fi
  pulled=""
  rm -rf "$scratch"
}
trap cleanup EXIT

# The command line alone: nothing of Qt comes with it.
simulated=$(DEBIAN_FRONTEND=noninteractive $SUDO apt-get install --simulate -y --no-install-recommends "$cli_deb")
! grep -E '^Inst ' <<<"$simulated" | grep -qi 'qt' || fail "installing torvane-cli would install Qt"
install_deb "$cli_deb"
[ ! -e /usr/bin/torvane ] || fail "torvane-cli installed the window"
(
  cd "$scratch"
  # The runs' history goes to the scratch folder, not the machine's, and
  # holds the two writes.
  export TORVANE_HISTORY="$scratch/history.jsonl"
  status=0
  /usr/bin/torvane-cli --simulate update || status=$?
  [ "$status" = 0 ] || fail "installed torvane-cli update: exit $status"
  /usr/bin/torvane-cli update --simulate=image="$scratch/camera.bin"
  status=0
  /usr/bin/torvane-cli update --simulate=image="$scratch/camera.bin" || status=$?
  [ "$status" = 2 ] || fail "second update: exit $status, expected 2"
  entries=$(/usr/bin/torvane-cli history | wc -l)
  [ "$entries" = 2 ] || fail "history: $entries entries, expected 2"
)
man -w torvane-cli
# The probe answers as udev would run it; this machine's own video nodes,
# if any, are shown with its answers.
status=0
/usr/libexec/torvane/torvane-udev-probe --explain /sys/nonexistent || status=$?
[ "$status" = 0 ] || fail "torvane-udev-probe: exit $status"
for node in /sys/class/video4linux/*; do
  [ -e "$node" ] || continue
  /usr/libexec/torvane/torvane-udev-probe --explain "$(realpath "$node")"
done
echo "package: torvane-cli installed alone and ran"

# The window with it, and the font its about box needs.
install_deb "$gui_deb"
[ -x /usr/bin/torvane ] || fail "torvane is not installed"
man -w torvane
# 確定 (its button), 關於 (its title) and 版.
cjk=$(fc-list ':charset=78ba 5b9a 95dc 65bc 7248' family)
[ -n "$cjk" ] || fail "no installed font has the about box's characters"
echo "package: the about box's characters come from: $(echo "$cjk" | head -n 3 | xargs)"

echo "package: the installs pulled in:${pulled:- nothing}"
$SUDO apt-get remove -y --purge torvane torvane-cli
left=$pulled
cleanup
trap - EXIT
for name in torvane torvane-cli; do
  [ -z "$(dpkg -L "$name" 2>/dev/null || true)" ] || fail "$name left after removal"
done
if [ -e /usr/bin/torvane-cli ] || [ -e /usr/lib/udev/rules.d/70-torvane.rules ] ||
  [ -e /usr/libexec/torvane ]; then
  fail "files left after removal"
fi
for name in $left; do
  ! dpkg -s "$name" >/dev/null 2>&1 || echo "package: $name stays: another package depends on it" >&2
done
echo "package: $(basename "$cli_deb") and $(basename "$gui_deb") in dist/: reproducible, lintian clean, installed, ran, removed ($(($(date +%s) - start)) s)"
