// The logging categories of the services and the screens. Their warnings and information
// reach the journal or the terminal in every build, Release included (only debug messages
// are off by default): an installed package records why a refresh failed or a stored key pair
// was replaced. Turn one up or down with QT_LOGGING_RULES, e.g. "merlon.auth.info=false".
//
// Nothing secret is ever logged through them: no token, password, private key or
// configuration text.
//
// The shared logger (logger.h) is another thing: the one entry the tunnel service writes at
// every connect, which Release builds drop.
#pragma once

#include <QLoggingCategory>

namespace merlon {

Q_DECLARE_LOGGING_CATEGORY(lcAuth)         // "merlon.auth": the session, its refresh, the gate
Q_DECLARE_LOGGING_CATEGORY(lcIdentity)     // "merlon.identity": the device identity
Q_DECLARE_LOGGING_CATEGORY(lcProvisioning) // "merlon.provisioning": the provisioning API
Q_DECLARE_LOGGING_CATEGORY(lcTunnel)       // "merlon.tunnel": the tunnel as the app follows it

} // namespace merlon
