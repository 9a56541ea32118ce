#!/usr/bin/env bash
# The Windows build: cross-builds both programs and the tests with MinGW-w64
# (statically linked, warnings as errors), runs the tests and the
# simulated update under Wine, and ends with the installer package and the
# zip (tools/msi.sh), which land in dist/. Installs nothing: .ci/run installs the packages
# (MinGW-w64, Wine, wixl, msitools).
#
# TORVANE_WINDOWS_BUILD names the build directory (default build-windows);
# the Wine prefix lives inside it, so a fresh directory is a fresh Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${TORVANE_WINDOWS_BUILD:-build-windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
toolchain=$root/cmake/mingw-w64-x86_64.cmake

export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Paths below the checkout count as relative and the build directory is
  # left out of the hash, so that any build directory, fresh or not, of any
  # checkout hits the same cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=true
fi

# A persistent Wine server for the whole run: a cold Wine costs a second or
# more per process. Wine's services are started here, before the build:
# started by the build's first Wine run, they would hold ninja's output pipe
# open and the build would never end.
# The prefix is this build's own: a server left from an earlier run goes.
mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true
wineserver -w
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  # No display: windows are created and laid out but never shown.
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
fi
wine cmd /c exit >/dev/null 2>&1

# GoogleTest for the target, from Debian's sources.
gtest_install=$build/googletest-install
if [ ! -f "$gtest_install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja "${launcher[@]}" \
    --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_install" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$build/googletest" -j "$jobs" >/dev/null
  cmake --install "$build/googletest" >/dev/null
fi

cmake -S . -B "$build/torvane" -G Ninja "${launcher[@]}" --toolchain "$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DTORVANE_WERROR=ON -DTORVANE_BUILD_GUI=OFF \
  -DGTest_DIR="$gtest_install/lib/cmake/GTest" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/tools/wine-run.sh"
cmake --build "$build/torvane" -j "$jobs"

log=$build/ctest.log
export TORVANE_WINE_TALLY=$build/wine-tally
: >"$TORVANE_WINE_TALLY"
set +e
ctest --test-dir "$build/torvane" --output-on-failure -j "$jobs" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
unset TORVANE_WINE_TALLY
# ctest counts its entries (a few shards per program); the tests are
# GoogleTest's.
summary=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
read -r ran skipped < <(awk '{ r += $1; s += $2 } END { print r + 0, s + 0 }' "$build/wine-tally")
echo "Tests run under Wine: $ran (skipped: $skipped; ctest entries failed: ${summary%% *} of ${summary##* })"
if [ "$status" != 0 ]; then exit "$status"; fi

cli=$(find "$build/torvane" -name torvane-cli.exe | head -n 1)
# Wine's DirectShow lists no video capture device: the real enumeration
# finds no camera.
set +e
wine "$cli" update | tee "$build/no-camera.log"
status=${PIPESTATUS[0]}
set -e
[ "$status" = 1 ] && grep -q 'Please plug in Zanfor 5830 webcam(2).' "$build/no-camera.log"

# The simulated update, start to finish, as a Windows program.
wine "$cli" update --simulate | tee "$build/update.log"
grep -q 'Update completed,please reboot your system.' "$build/update.log"
echo "torvane-cli.exe update --simulate completed under Wine"

# The installer package and the portable zip, in the same Wine.
"$root/tools/msi.sh"
