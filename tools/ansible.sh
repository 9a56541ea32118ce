#!/usr/bin/env bash
# Runs contrib/ansible/update-cameras.yml against this machine
# (-i localhost, -c local) on emulated cameras and checks each report:
#   1. the playbook installs the command line's Debian package (torvane-cli,
#      from dist/, as a user downloads it) and updates two cameras, an
#      Ax and an 8x (torvane-cli exit 0);
#   2. again on the same flashes: nothing to update (exit 2), which the
#      playbook does not count as a failure;
#   3. the first of two cameras unplugged during the update (exit 1): the
#      machine fails, and its report still names both cameras.
# Each report's history holds one entry per camera written, and none for a
# camera that needed no update.
# The package is removed again at the end. Needs root (or sudo) for the
# install, ansible-core and python3-apt; .ci/run calls it after
# tools/package.sh.
#
#   tools/ansible.sh [DEB]         (default: dist/torvane-cli_*.deb)
#   tools/ansible.sh --cli PATH    (a built torvane-cli, nothing installed)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi

cli=""
deb=""
if [ "${1:-}" = "--cli" ]; then
  cli=$(realpath "${2:?--cli needs a path}")
else
  deb=${1:-$(ls dist/torvane-cli_*.deb 2>/dev/null | head -n 1)}
  [ -n "$deb" ] && [ -f "$deb" ] || { echo "ansible: no .deb; run tools/package.sh" >&2; exit 1; }
  deb=$(realpath "$deb")
  for name in torvane torvane-cli; do
    if dpkg -s "$name" >/dev/null 2>&1; then
      echo "ansible: $name is installed already; refusing to replace it" >&2
      exit 1
    fi
  done
fi

scratch=$(mktemp -d)
cleanup() {
  if [ -n "$deb" ]; then $SUDO apt-get remove -y --purge torvane-cli >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
reports=$scratch/reports

# ARGS... : one run of the playbook; its exit status is left in $played.
play() {
  local args=$1 install=$2
  local extra=(-e "{\"torvane_cli_args\": \"$args\"}" -e "torvane_report_dir=$reports" -e torvane_become=false)
  if [ -n "$cli" ]; then
    extra+=(-e torvane_install=false -e "torvane_cli=$cli")
  else
    extra+=(-e "torvane_install=$install" -e "torvane_package=$deb")
  fi
  rm -rf "$reports"
  played=0
  ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ansible-playbook -i localhost, -c local \
    "${extra[@]}" "$root/contrib/ansible/update-cameras.yml" || played=$?
}

check() { python3 "$root/tools/check-ansible-report.py" "$reports/localhost.json" "$@"; }

cameras="--virtual-time --simulate=image=$scratch/ax.bin --simulate=chip=0x85,image=$scratch/8x.bin"

play "$cameras" true
[ "$played" = 0 ] || { echo "ansible: first run: ansible-playbook exit $played" >&2; exit 1; }
if [ -n "$deb" ]; then
  dpkg -s torvane-cli >/dev/null 2>&1 || { echo "ansible: the playbook did not install torvane-cli" >&2; exit 1; }
  # The machines get the command line only: no window, no Qt.
  ! dpkg -s torvane >/dev/null 2>&1 || { echo "ansible: the playbook installed the window" >&2; exit 1; }
fi
check --exit 0 --outcomes completed,completed
cat "$reports/localhost.json"
echo "ansible: installed the package and updated both cameras"

play "$cameras" false
[ "$played" = 0 ] || { echo "ansible: second run: ansible-playbook exit $played" >&2; exit 1; }
check --exit 2 --outcomes not-qualified,not-qualified
echo "ansible: nothing to update on the second run (exit 2), not a failure"

play "--virtual-time --simulate=unplug=600 --simulate=chip=0x85" false
[ "$played" != 0 ] || { echo "ansible: a failed camera did not fail the machine" >&2; exit 1; }
check --exit 1 --outcomes download-failed,completed
echo "ansible: a failed camera fails the machine (ansible-playbook exit $played) and is reported"
echo "ansible: playbook run against localhost three times, each report checked"
