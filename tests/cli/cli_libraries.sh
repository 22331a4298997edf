#!/usr/bin/env bash
# merlon-vpn-cli runs on servers without a display: nothing it loads may bring the window's
# stack (the App library, QML, Qt Quick, QtGui, EGL/GL, fontconfig, X11). The program itself
# loads QtCore alone; its commands module loads the services. ldd resolves the whole tree, so a
# library that pulls one of them in by the back door fails too.
#   cli_libraries.sh MERLON_VPN_CLI COMMANDS_MODULE
set -u
cli="${1:?usage: cli_libraries.sh MERLON_VPN_CLI COMMANDS_MODULE}"
module="${2:?usage: cli_libraries.sh MERLON_VPN_CLI COMMANDS_MODULE}"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

loaded_by() {
    local out
    out="$(ldd "$1")" || { fail "ldd $1"; return 1; }
    grep "not found" <<<"$out" >&2 && fail "$1 misses libraries (above)"
    printf '%s\n' "$out"
}

window='libApp\.so|libmerlon_engine|libQt6Qml|libQt6Quick|libQt6Gui|libQt6OpenGL|libEGL|libGL|libOpenGL|libfontconfig|libfreetype|libX11|libxcb|libxkbcommon'
services='libmerlon_services|libmerlon_channels|libQt6Network|libQt6DBus|libqt6keychain|libsodium'

program="$(loaded_by "$cli")"
grep -E "$window|$services" <<<"$program" >&2 && fail "$cli loads more than QtCore (above)"
grep -q "libQt6Core" <<<"$program" || fail "$cli does not load QtCore: is it the program?"

commands="$(loaded_by "$module")"
# The services library must be there: a module that loads nothing of ours proves nothing.
grep -q "libmerlon_services\.so" <<<"$commands" || fail "$module does not load libmerlon_services.so"
grep -E "$window" <<<"$commands" >&2 && fail "$module loads the window's libraries (above)"

[ "$status" -eq 0 ] && echo "PASS: the program loads QtCore alone, its commands no window library"
exit "$status"
