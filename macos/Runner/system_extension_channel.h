// The system extension channel "merlon_vpn/system_extension", host side.
//
// "activate" (arguments ignored) reaches the process-wide SystemExtensionController and is
// answered when the activation's outcome is known: success with null, or the error
// "system-extension-activation-failed" whose message is "<description> (<domain>, code <n>)"
// and whose details are {"domain": text, "code": integer}. The answer may come much later, or
// never; there is no time limit here. Any other method name is not implemented, at once.
#pragma once

#include "channel_names.h"
#include "host_plugins.h"

#include <functional>

namespace merlon::engine {
class BinaryMessenger;
}

namespace merlon {

class SystemExtensionController;
struct SystemExtensionError;

inline const QString &systemExtensionChannelName = channels::systemExtension;
inline const QString systemExtensionActivationFailedCode =
    QStringLiteral("system-extension-activation-failed");

// Gives the controller to use; called for each "activate".
using SystemExtensionControllerProvider = std::function<SystemExtensionController *()>;

// Installs the handler with the process-wide controller, created on the first "activate" with a
// LinuxExtensionManager on options.tunnelSocketPath and kept until the process ends.
void installSystemExtensionChannel(engine::BinaryMessenger *messenger,
                                   const HostPluginOptions &options);
// Installs the handler with the controller that `provider` gives (tests).
void installSystemExtensionChannel(engine::BinaryMessenger *messenger,
                                   SystemExtensionControllerProvider provider);

// `error` as the failure log line gives it: description, domain and code.
[[nodiscard]] QString systemExtensionFailureMessage(const SystemExtensionError &error);

} // namespace merlon
