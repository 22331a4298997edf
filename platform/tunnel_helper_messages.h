// What the user reads when the tunnel helper cannot be used: one French sentence per cause,
// each saying what to do (start the service, join the group and log in again, restart or
// reinstall). The app's activation and the tunnel client both use them, so the window, the
// tray and the command-line client say the same thing. The technical cause (errno, the
// helper's own words) goes to the log and the error details, never into these sentences.
#pragma once

#include <QString>

namespace merlon {

// The package's names the advice refers to.
inline constexpr const char *tunnelHelperService = "merlon-tunneld";
inline constexpr const char *tunnelHelperGroup = "merlon-vpn";

enum class TunnelHelperProblem {
    notRunning,   // no socket, or nothing listens on it
    notAllowed,   // the socket is closed to this user, or the helper refused this user
    silent,       // connected, but no answer in time
    closed,       // the helper hung up without answering
    unreadable,   // the answer was not the helper's protocol
    incompatible, // the helper answered the greeting with an error (another version)
    unreachable,  // any other failure to connect
};

[[nodiscard]] QString tunnelHelperProblemText(TunnelHelperProblem problem);

// The problem behind a failed connect() to the helper's socket, by errno.
[[nodiscard]] TunnelHelperProblem tunnelHelperConnectProblem(int error);

// Whether the file system keeps this process (its effective user and groups) away from the
// helper's socket at `socketPath`: the socket or its folder is closed to it. Nothing is sent to
// the helper. A missing socket is not "closed" (the service may just be stopped).
[[nodiscard]] bool tunnelHelperSocketClosedToUs(const QString &socketPath);

} // namespace merlon
