// The system extension channel "merlon_vpn/system_extension": "activate" makes sure the
// tunnel's privileged side is running and answers once it is.
#pragma once

#include "host_plugins.h"

namespace merlon::engine {
class BinaryMessenger;
}

namespace merlon {

inline const QString systemExtensionChannelName = QStringLiteral("merlon_vpn/system_extension");

void installSystemExtensionChannel(engine::BinaryMessenger *messenger,
                                   const HostPluginOptions &options);

} // namespace merlon
