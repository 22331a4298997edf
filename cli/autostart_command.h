// `merlon-vpn-cli autostart on|off`: adds or removes the per-user autostart entry that starts
// the desktop app hidden in the tray at log-in. Needs no session, keychain or helper.
#pragma once

namespace merlon::cli {

// Returns the exit status.
[[nodiscard]] int runAutostart(bool on);

} // namespace merlon::cli
