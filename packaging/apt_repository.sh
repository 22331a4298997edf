#!/usr/bin/env bash
# A small signed apt repository of Merlon VPN, one suite per Debian release (bookworm for the
# Debian 12 build, trixie for the Debian 13 one), made with Debian's reprepro:
#
#   packaging/apt_repository.sh REPOSITORY SUITE PACKAGE.deb...
#
# adds the packages to SUITE (each replaces the merlon-vpn that suite held: a suite serves the
# last build made for its release) and signs the suite's Release file. REPOSITORY/dists,
# REPOSITORY/pool and the public key REPOSITORY/merlon-vpn-archive-keyring.gpg are what a web
# server publishes; a user adds it as
#
#   Types: deb
#   URIs: <where REPOSITORY is served>
#   Suites: trixie
#   Components: main
#   Signed-By: /usr/share/keyrings/merlon-vpn-archive-keyring.gpg
#
# and gets each next version with `apt update && apt upgrade`. The signing key: with
# MERLON_REPOSITORY_KEY set, that key (a fingerprint in the caller's own GnuPG keyring, for a
# real repository); otherwise a test key made here the first time, kept only in
# REPOSITORY/private (mode 0700, not for publishing), so the repository can be rebuilt and
# signed again by the machine that made it. REPOSITORY/conf and REPOSITORY/db are reprepro's.
set -euo pipefail
repo="$(realpath -m "${1:?usage: apt_repository.sh REPOSITORY SUITE PACKAGE.deb...}")"
suite="${2:?usage: apt_repository.sh REPOSITORY SUITE PACKAGE.deb...}"
shift 2
[ $# -gt 0 ] || { echo "apt_repository: no package given" >&2; exit 2; }
[[ "$suite" =~ ^[a-z]+$ ]] || { echo "apt_repository: “$suite” is not a release code name" >&2; exit 2; }
for tool in reprepro gpg gpgconf dpkg; do
    command -v "$tool" >/dev/null || { echo "apt_repository: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

# The releases the repository has a suite for: the two this tree builds for, and any other a
# build was made on.
declare -A descriptions=([bookworm]="Debian 12" [trixie]="Debian 13")
mkdir -p "$repo/conf"
known="$(sed -n 's/^Codename: //p' "$repo/conf/distributions" 2>/dev/null || true)"

# gpg's agent listens on a socket in its home, whose path must stay short: a temporary home,
# with the key imported for this run only.
gnupg="$(mktemp -d /tmp/merlon-repo-gpg.XXXXXX)"
cleanup() {
    # Only the agent of the temporary home: a caller's own agent (MERLON_REPOSITORY_KEY) stays.
    [ -n "$gnupg" ] || return 0
    GNUPGHOME="$gnupg" gpgconf --kill gpg-agent >/dev/null 2>&1 || true
    rm -rf "$gnupg"
}
trap cleanup EXIT
if [ -n "${MERLON_REPOSITORY_KEY:-}" ]; then
    rm -rf "$gnupg"
    gnupg=""
    fingerprint="$MERLON_REPOSITORY_KEY"
    gpg --batch --list-secret-keys "$fingerprint" >/dev/null 2>&1 \
        || { echo "apt_repository: no secret key $fingerprint in the GnuPG keyring" >&2; exit 1; }
else
    export GNUPGHOME="$gnupg"
    secret="$repo/private/signing-key.asc"
    if [ ! -f "$secret" ]; then
        install -d -m 0700 "$repo/private"
        gpg --batch --quiet --passphrase '' --quick-generate-key \
            "Merlon VPN test repository (made by scripts/package on $(uname -n))" ed25519 sign never 2>/dev/null
        (umask 077 && gpg --batch --armor --export-secret-keys >"$secret.part") && mv "$secret.part" "$secret"
    else
        gpg --batch --quiet --import "$secret" 2>/dev/null
    fi
    fingerprint="$(gpg --batch --quiet --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')"
fi
[ -n "$fingerprint" ] || { echo "apt_repository: no signing key" >&2; exit 1; }

architecture="$(dpkg --print-architecture)"
{
    for codename in $(printf '%s\n' bookworm trixie $known "$suite" | awk 'NF && !seen[$0]++'); do
        printf 'Origin: Merlon VPN\nLabel: Merlon VPN\nCodename: %s\n' "$codename"
        printf 'Architectures: %s\nComponents: main\n' "$architecture"
        printf 'Description: Merlon VPN for %s\nSignWith: %s\n\n' "${descriptions[$codename]:-Debian $codename}" "$fingerprint"
    done
} >"$repo/conf/distributions"

reprepro=(reprepro --silent -b "$repo")
"${reprepro[@]}" export
for deb in "$@"; do
    name="$(dpkg-deb -f "$deb" Package)"
    # The suite's current build makes way first: a rebuild of the same version is another file.
    "${reprepro[@]}" remove "$suite" "$name" >/dev/null 2>&1 || true
    "${reprepro[@]}" includedeb "$suite" "$deb"
done
gpg --batch --quiet --yes --export "$fingerprint" 2>/dev/null >"$repo/merlon-vpn-archive-keyring.gpg"
echo "apt_repository: $suite in $repo now serves: $("${reprepro[@]}" list "$suite" | sed 's/^[^ ]* //' | paste -sd, -)"
