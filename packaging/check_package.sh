#!/usr/bin/env bash
# Checks a built merlon-vpn .deb the way the archive would: lintian reports no error, no
# hardening-* tag and nothing about manual pages (even with --pedantic), every ELF file is bound
# at load time (BIND_NOW) and the helper carries no RUNPATH, and the desktop entry and the
# AppStream metainfo it ships validate.
#   packaging/check_package.sh [--unoptimized] PATH/TO/merlon-vpn_VERSION_ARCH.deb
# --unoptimized: the package comes from a build without optimisation (Debug), where the
# compiler cannot fortify functions; lintian's hardening-no-fortify-functions is then expected.
set -euo pipefail
unoptimized=0
if [ "${1:-}" = --unoptimized ]; then
    unoptimized=1
    shift
fi
deb="$(realpath "${1:?usage: check_package.sh [--unoptimized] PACKAGE.deb}")"

for tool in lintian desktop-file-validate appstreamcli dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "check_package: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

tree="$(mktemp -d /tmp/merlon-package-check.XXXXXX)"
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"

status=0
# Other warnings are shown but do not fail the check.
report="$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1)" || status=1
grep -v '^running with root privileges' <<<"$report" || true
pedantic="$(lintian --pedantic --tag-display-limit 0 "$deb" 2>/dev/null || true)"

# Every program has its manual page, and man reads each without a complaint.
manual="$(grep -E ': (no-manual-page|manpage-|groff-message)' <<<"$pedantic" || true)"
if [ -n "$manual" ]; then
    echo "check_package: manual page tags:" >&2
    echo "$manual" >&2
    status=1
fi

# Debian's hardening: lintian's own view of every ELF file, then the two things it does not say.
allowed='^$'
[ "$unoptimized" = 1 ] && allowed='hardening-no-fortify-functions'
hardening="$(grep -E ': hardening-' <<<"$pedantic" | grep -v -E "$allowed" || true)"
if [ -n "$hardening" ]; then
    echo "check_package: hardening tags:" >&2
    echo "$hardening" >&2
    status=1
fi
while IFS= read -r -d '' file; do
    head -c 4 "$file" | grep -q 'ELF' || continue
    if ! readelf -d "$file" 2>/dev/null | grep -q -E 'BIND_NOW|FLAGS.*\bNOW\b'; then
        echo "check_package: ${file#"$tree"} is not linked with -z now (no BIND_NOW)" >&2
        status=1
    fi
done < <(find "$tree" -type f -print0)
if readelf -d "$tree/usr/sbin/merlon-tunneld" | grep -q -E 'RUNPATH|RPATH'; then
    echo "check_package: the helper carries a RUNPATH: $(readelf -d "$tree/usr/sbin/merlon-tunneld" | grep -E 'R(UN)?PATH')" >&2
    status=1
fi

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
