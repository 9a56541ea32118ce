#!/usr/bin/env bash
# Leaves in dist/ what a user downloads, with its checksums:
#   torvane-cli_VERSION_amd64.deb, torvane_VERSION_amd64.deb  (tools/package.sh)
#   Torvane-VERSION-x64.msi, Torvane-VERSION-x64.zip          (tools/windows.sh)
#   SHA256SUMS                                                (sha256sum -c SHA256SUMS)
# Each of the two scripts builds, tests and installs its packages on the
# way (see them); this runs both, then writes the checksums.
#
#   tools/dist.sh          build everything, then the checksums
#   tools/dist.sh --sums   only the checksums, over the four files the two
#                          scripts left (.ci/run, after running them itself)
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") ./tools/windows.sh && ./tools/package.sh ;;
  --sums) ;;
  *) echo "usage: tools/dist.sh [--sums]" >&2; exit 64 ;;
esac

version=$(sed -n 's/^project(torvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
files=("torvane-cli_${version}_$arch.deb" "torvane_${version}_$arch.deb"
       "Torvane-$version-x64.msi" "Torvane-$version-x64.zip")
cd dist
rm -f SHA256SUMS
for file in "${files[@]}"; do
  [ -f "$file" ] || { echo "dist: $file is missing" >&2; exit 1; }
done
# Nothing else that a user might take for part of the release.
extra=$(ls -A | grep -vxF -f <(printf '%s\n' "${files[@]}") || true)
[ -z "$extra" ] || { echo "dist: not part of the release: $(echo "$extra" | xargs)" >&2; exit 1; }
sha256sum "${files[@]}" > SHA256SUMS
sha256sum --quiet -c SHA256SUMS
echo "dist: $(pwd)"
ls -l "${files[@]}" SHA256SUMS
cat SHA256SUMS
