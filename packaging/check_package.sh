#!/usr/bin/env bash
# Checks a built merlon-vpn .deb the way the archive would: lintian reports no error, and the
# desktop entry and the AppStream metainfo it ships validate.
#   packaging/check_package.sh PATH/TO/merlon-vpn_VERSION_ARCH.deb
set -euo pipefail
deb="$(realpath "${1:?usage: check_package.sh PACKAGE.deb}")"

for tool in lintian desktop-file-validate appstreamcli dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "check_package: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

tree="$(mktemp -d /tmp/merlon-package-check.XXXXXX)"
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"

status=0
# Warnings (no manual pages yet) are shown but do not fail the check.
lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges' || status=1

desktop=("$tree"/usr/share/applications/*.desktop)
metainfo=("$tree"/usr/share/metainfo/*.metainfo.xml)
[ -f "${desktop[0]}" ] || { echo "check_package: no desktop entry in the package" >&2; exit 1; }
[ -f "${metainfo[0]}" ] || { echo "check_package: no metainfo in the package" >&2; exit 1; }
desktop-file-validate "${desktop[@]}" || status=1
appstreamcli validate --no-net "${metainfo[@]}" || status=1

if [ "$status" -ne 0 ]; then
    echo "check_package: $deb has errors" >&2
else
    echo "check_package: $deb is clean"
fi
exit "$status"
