#!/usr/bin/env bash
# The Windows packages of the Windows build: the installer package
# Torvane-VERSION-x64.msi (with wixl) and the portable zip (CPack), holding
# the same files, and the installer's life under Wine: a silent install, the
# installed torvane-cli.exe on the emulated camera, a package of a higher
# version installed over it and a rebuild of that over it (one copy each
# time), a refused downgrade, and a silent removal that leaves nothing
# behind. The package and the zip a user downloads go to dist/, and the
# install tests run on those files. Each step prints an "msi:" line; the
# msiexec logs stay in build-windows/msi-test/.
#
# Runs on the build tools/windows.sh made (TORVANE_WINDOWS_BUILD, default
# build-windows), in its Wine prefix; tools/windows.sh calls it last. Needs
# wixl and msitools.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
build=${TORVANE_WINDOWS_BUILD:-build-windows}
if [ ! -f "$build/torvane/CMakeCache.txt" ]; then
  echo "msi: no Windows build in $build; run tools/windows.sh" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
tree=$build/torvane
work=$build/msi-test
rm -rf "$work"
mkdir -p "$work"
dist=$PWD/dist
mkdir -p "$dist"
# Older packages and the checksums over them go.
rm -f "$dist"/Torvane-*-x64.msi "$dist"/Torvane-*-x64.zip "$dist/SHA256SUMS"

# winemenubuilder would put the Start-menu shortcut on this machine's own
# desktop menus.
export WINEPREFIX=$build/wineprefix WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# tools/windows.sh keeps a Wine server running; alone, this script starts
# its own (wineserver -p fails when one runs already).
own_server=false
if wineserver -p >/dev/null 2>&1; then own_server=true; fi
# The build is set back to the project's package version whatever happens.
overridden=false
cleanup() {
  if $overridden; then cmake -DTORVANE_PACKAGE_VERSION= "$tree" >/dev/null 2>&1 || true; fi
  if $own_server; then wineserver -k >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

# strip stamps each program's PE header with the time: one stamp, the last
# commit's, makes the package's programs and the zip's the same files.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

log() { echo "msi: $*"; }
fail() { echo "msi: FAILED: $*" >&2; exit 1; }

program_files="$WINEPREFIX/drive_c/Program Files"
install_dir="$program_files/Torvane"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

# The Uninstall entries named Torvane, as "KEY VERSION" lines.
installed_entries() {
  wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | awk '
    /^HKEY/ { key = $0; name = ""; version = "" }
    $1 == "DisplayName" { name = $3 }
    $1 == "DisplayVersion" { version = $3 }
    /^$/ { if (name == "Torvane") print key, version; name = "" }
    END { if (name == "Torvane") print key, version }'
}

# Exit statuses reach Linux modulo 256: 1603 arrives as 67.
msiexec() {
  local status=0
  wine msiexec "$@" || status=$?
  return "$status"
}

# msiexec /i or /x of PACKAGE, silent, logged to LOG.log in the work
# folder; any exit but 0 fails the run.
msiexec_silent() {  # /i|/x PACKAGE LOG
  local status=0
  msiexec "$1" "$(winepath -w "$2")" /qn /l*v "$(winepath -w "$work/$3.log")" || status=$?
  [ "$status" = 0 ] || fail "msiexec $1 $(basename "$2") /qn: exit $status (log: $work/$3.log)"
}

# One copy of the programs and one Uninstall entry, of VERSION; WHEN names
# the step for the message. Leaves the entries in $entries.
expect_one_copy() {  # VERSION WHEN
  local files
  files=$(installed_files | xargs)
  [ "$files" = "./LICENSE.txt ./Torvane.exe ./torvane-cli.exe" ] || fail "installed $2: $files"
  entries=$(installed_entries)
  [ "$(grep -c . <<<"$entries")" = 1 ] && [ "${entries##* }" = "$1" ] ||
    fail "Uninstall entries $2: ${entries:-none}"
}

# Installed files, as names relative to the install directory.
installed_files() {
  if [ -d "$install_dir" ]; then (cd "$install_dir" && find . -mindepth 1 | sort); fi
}

# The Start-menu shortcut: per machine on Windows; Wine's installer puts a
# per-machine package's shortcuts into the user's menu.
shortcuts() {
  find "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu" \
    "$WINEPREFIX/drive_c/users" -path '*Start Menu*' -iname 'Torvane*.lnk' 2>/dev/null || true
}

# Anything left of an earlier, interrupted run goes first.
while read -r key _; do
  [ -n "$key" ] || continue
  msiexec /x "${key##*\\}" /qn || true
done < <(installed_entries)

start=$(date +%s)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $tree/CMakeCache.txt"
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))"

# The package of the project's version, built anew with this run's stamp.
cmake -DTORVANE_PACKAGE_VERSION= "$tree" >/dev/null
touch "$tree/packaging/windows/torvane.wxs"
cmake --build "$tree" --target torvane_msi >/dev/null
msi=$tree/Torvane-$version-x64.msi
[ -f "$msi" ] || fail "$msi was not built"
cp "$msi" "$dist/"
msi=$dist/Torvane-$version-x64.msi
# Read whole before matching: grep -q leaving early would fail the pipe.
suminfo=$(msiinfo suminfo "$msi")
properties=$(msiinfo export "$msi" Property)
shortcut=$(msiinfo export "$msi" Shortcut)
grep -q '^Template: x64;' <<<"$suminfo" || fail "$msi is not an x64 package"
grep -q "^ProductVersion	$version" <<<"$properties" || fail "$msi: ProductVersion is not $version"
grep -q "^ALLUSERS	1" <<<"$properties" || fail "$msi is not per machine"
grep -q "^ARPPRODUCTICON	torvane.ico" <<<"$properties" || fail "$msi: no icon in Programs and Features"
grep -q "^TorvaneStartMenu	ProgramMenuFolder	Torvane	TorvaneDialog	.*	torvane.ico	" <<<"$shortcut" ||
  fail "$msi: no Start-menu shortcut to the dialog with its icon"
log "built $(basename "$msi") ($(stat -c %s "$msi") bytes): $(msiextract -l "$msi" | tr -d '\r' | sed 's|.*/||' | sort | xargs)"

# A package of a higher version from the same programs: the build is
# configured with another package version for the moment, then set back.
overridden=true
cmake -DTORVANE_PACKAGE_VERSION="$next" "$tree" >/dev/null
cmake --build "$tree" --target torvane_msi >/dev/null
cp "$tree/Torvane-$next-x64.msi" "$work/"
# Built again, the same version is another product (a new product code).
touch "$tree/packaging/windows/torvane.wxs"
cmake --build "$tree" --target torvane_msi >/dev/null
cp "$tree/Torvane-$next-x64.msi" "$work/Torvane-$next-x64-rebuilt.msi"
rm -f "$tree/Torvane-$next-x64.msi"
cmake -DTORVANE_PACKAGE_VERSION= "$tree" >/dev/null
overridden=false
msi_next=$work/Torvane-$next-x64.msi
msi_rebuilt=$work/Torvane-$next-x64-rebuilt.msi
log "built $(basename "$msi_next") and a rebuild of it to test the upgrade"

# The portable zip.
rm -f "$tree"/Torvane-*-x64.zip
(cd "$tree" && cpack -G ZIP >/dev/null)
zip=$tree/Torvane-$version-x64.zip
[ -f "$zip" ] || fail "$zip was not built"
cp "$zip" "$dist/"
zip=$dist/Torvane-$version-x64.zip
zipped=$(cmake -E tar tf "$zip" | sed 's|^[^/]*/||' | grep -v '/$' | grep . | sort | xargs)
[ "$zipped" = "LICENSE.txt Torvane.exe torvane-cli.exe" ] || fail "$zip holds: $zipped"
# The same files in both.
mkdir "$work/from-msi" "$work/from-zip"
msiextract -C "$work/from-msi" "$msi" >/dev/null
(cd "$work/from-zip" && cmake -E tar xf "$zip")
for name in LICENSE.txt Torvane.exe torvane-cli.exe; do
  cmp -s "$work"/from-msi/*/"$name" "$work"/from-zip/*/"$name" || fail "$name differs between the package and the zip"
done
log "built $(basename "$zip"): $zipped, the package's files byte for byte"

# Install.
[ -z "$(installed_files)" ] || fail "$install_dir is not empty before the install"
msiexec_silent /i "$msi" install
expect_one_copy "$version" "after the install"
[ -n "$(shortcuts)" ] || fail "no Start-menu shortcut"
log "installed silently (msiexec /i /qn, exit 0): C:\\Program Files\\Torvane holds $(installed_files | xargs); one Uninstall entry, version $version; Start-menu shortcut"

# Run the installed command line on the emulated camera, to its end.
status=0
wine 'C:\Program Files\Torvane\torvane-cli.exe' update --simulate >"$work/update.log" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$work/update.log"; fail "installed torvane-cli.exe update --simulate: exit $status"; }
grep -q 'Update completed,please reboot your system.' "$work/update.log" ||
  { cat "$work/update.log"; fail "installed torvane-cli.exe update --simulate did not complete"; }
log "ran C:\\Program Files\\Torvane\\torvane-cli.exe update --simulate: \"$(grep -a 'Update completed' "$work/update.log" | tr -d '\r')\", exit 0"

# Upgrade: the higher version replaces the installed one.
msiexec_silent /i "$msi_next" upgrade
expect_one_copy "$next" "after the upgrade"
[ "$(shortcuts | grep -c .)" = 1 ] || fail "Start-menu shortcuts after the upgrade: $(shortcuts)"
status=0
wine 'C:\Program Files\Torvane\torvane-cli.exe' --version >"$work/version.log" 2>&1 || status=$?
[ "$status" = 0 ] || fail "upgraded torvane-cli.exe --version: exit $status"
log "upgraded $version to $next (msiexec /i /qn, exit 0): one copy, one Uninstall entry, version $next"

# A rebuild of the installed version replaces it as well.
key=${entries%% *}
msiexec_silent /i "$msi_rebuilt" rebuilt
expect_one_copy "$next" "after installing a rebuild of $next"
[ "${entries%% *}" != "$key" ] || fail "the rebuild of $next kept the product code $key"
log "reinstalled a rebuild of $next (another product code) over it: one copy, one Uninstall entry"

# A downgrade is refused (1603, seen modulo 256) and changes nothing.
status=0
msiexec /i "$(winepath -w "$msi")" /qn || status=$?
[ "$status" = 1603 ] || [ "$status" = $((1603 % 256)) ] || fail "installing $version over $next: exit $status, expected 1603"
expect_one_copy "$next" "after the refused downgrade"
log "refused to install $version over $next (exit 1603); $next stays"

# Uninstall: nothing may be left.
msiexec_silent /x "$msi_rebuilt" uninstall
[ ! -e "$install_dir" ] || fail "left after the uninstall: $install_dir $(installed_files | xargs)"
[ -z "$(installed_entries)" ] || fail "Uninstall entries left: $(installed_entries)"
[ -z "$(shortcuts)" ] || fail "shortcut left: $(shortcuts)"
log "uninstalled silently (msiexec /x /qn, exit 0) without residue: no C:\\Program Files\\Torvane, no Uninstall entry, no shortcut"
log "packages: $msi $zip ($(($(date +%s) - start)) s)"
