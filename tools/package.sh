#!/usr/bin/env bash
# Builds the Debian package from a Release build, checks it with lintian,
# installs it, runs the installed programs on the emulated camera and removes
# it again. Needs root (or sudo) for the install; .ci/run calls it.
#
#   tools/package.sh [BUILD_DIR]   (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi

# Debian's hardening flags, as a Debian build of the package would get them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVANE_WERROR=ON \
  -DTORVANE_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j "$jobs"
rm -f "$build"/torvane_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/torvane_*.deb)
echo "package: $deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

# Errors fail the run; warnings are shown.
lintian --fail-on error --display-info "$deb"
appstreamcli validate --no-net "$build"/packaging/*.metainfo.xml
desktop-file-validate src/app/frontends/qt/torvane.desktop

if dpkg -s torvane >/dev/null 2>&1; then
  echo "torvane is installed already; refusing to replace it" >&2
  exit 1
fi
cleanup() { $SUDO apt-get remove -y --purge torvane >/dev/null 2>&1 || true; }
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "./$deb"
scratch=$(mktemp -d)
trap 'cleanup; rm -rf "$scratch"' EXIT
(
  cd "$scratch"
  # The runs' history goes to the scratch folder, not the machine's, and
  # holds the two writes.
  export TORVANE_HISTORY="$scratch/history.jsonl"
  status=0
  /usr/bin/torvane-cli --simulate update || status=$?
  [ "$status" = 0 ] || { echo "installed torvane-cli update: exit $status" >&2; exit 1; }
  /usr/bin/torvane-cli update --simulate=image="$scratch/camera.bin"
  status=0
  /usr/bin/torvane-cli update --simulate=image="$scratch/camera.bin" || status=$?
  [ "$status" = 2 ] || { echo "second update: exit $status, expected 2" >&2; exit 1; }
  entries=$(/usr/bin/torvane-cli history | wc -l)
  [ "$entries" = 2 ] || { echo "history: $entries entries, expected 2" >&2; exit 1; }
)
man -w torvane-cli
man -w torvane
[ -x /usr/bin/torvane ] || { echo "torvane is not installed" >&2; exit 1; }

$SUDO apt-get remove -y --purge torvane
trap 'rm -rf "$scratch"' EXIT
left=$(dpkg -L torvane 2>/dev/null || true)
if [ -n "$left" ] || [ -e /usr/bin/torvane-cli ] || [ -e /usr/lib/udev/rules.d/70-torvane.rules ]; then
  echo "files left after removal" >&2
  exit 1
fi
echo "package: built, lintian clean of errors, installed, ran, removed"
