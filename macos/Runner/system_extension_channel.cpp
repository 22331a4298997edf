#include "system_extension_channel.h"

#include "method_channel.h"

namespace merlon {

void installSystemExtensionChannel(engine::BinaryMessenger *messenger,
                                   const HostPluginOptions &options)
{
    Q_UNUSED(options);
    engine::MethodChannel(messenger, systemExtensionChannelName)
        .setMethodCallHandler([](const engine::MethodCall &, engine::MethodResult result) {
            result.notImplemented();
        });
}

} // namespace merlon
