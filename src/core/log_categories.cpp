/*
 * Defines the four logging categories; QtInfoMsg keeps debug output off unless logging rules
 * enable it.
 */
#include "log_categories.h"

namespace merlon {

Q_LOGGING_CATEGORY(lcAuth, "merlon.auth", QtInfoMsg)
Q_LOGGING_CATEGORY(lcIdentity, "merlon.identity", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProvisioning, "merlon.provisioning", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTunnel, "merlon.tunnel", QtInfoMsg)

} // namespace merlon
