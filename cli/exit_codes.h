// Exit statuses of merlon-vpn-cli. Scripts rely on them: never renumber.
#pragma once

namespace merlon::cli {

enum ExitCode : int {
    exitSuccess = 0,
    exitCancelled = 1,      // the user answered no to a confirmation
    exitUsage = 2,          // bad command line or unreadable input
    exitNotSignedIn = 3,    // no session: run `login` first
    exitNoConsent = 4,      // the data-use notice has not been accepted: run `consent`
    exitServiceError = 5,   // authentication service, provisioning API or keychain failed
    exitTunnelError = 6,    // system extension activation or tunnel helper failed
};

} // namespace merlon::cli
