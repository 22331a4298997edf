#!/usr/bin/env bash
# merlon-vpn-cli runs on servers without a display: nothing it loads may bring the window's
# stack (the App library, QML, Qt Quick, QtGui, EGL/GL, fontconfig, X11). ldd resolves the
# whole tree, so a library that pulls one of them in by the back door fails too.
#   cli_libraries.sh MERLON_VPN_CLI
set -u
cli="${1:?usage: cli_libraries.sh MERLON_VPN_CLI}"
loaded="$(ldd "$cli")" || { echo "FAIL: ldd $cli" >&2; exit 1; }
if grep -q "not found" <<<"$loaded"; then
    echo "FAIL: $cli misses libraries:" >&2
    grep "not found" <<<"$loaded" >&2
    exit 1
fi
# The services library must be there: a client that loads nothing of ours proves nothing.
grep -q "libmerlon_services\.so" <<<"$loaded" || { echo "FAIL: $cli does not load libmerlon_services.so" >&2; exit 1; }
forbidden='libApp\.so|libmerlon_engine|libQt6Qml|libQt6Quick|libQt6Gui|libQt6OpenGL|libEGL|libGL|libOpenGL|libfontconfig|libfreetype|libX11|libxcb|libxkbcommon'
if grep -E "$forbidden" <<<"$loaded" >&2; then
    echo "FAIL: $cli loads the window's libraries (above)" >&2
    exit 1
fi
echo "PASS: $cli loads no window library"
