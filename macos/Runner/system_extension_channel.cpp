#include "system_extension_channel.h"

#include "linux_extension_manager.h"
#include "method_channel.h"
#include "system_extension_controller.h"

#include <QCborMap>
#include <QtGlobal>

namespace merlon {

namespace {

SystemExtensionController *processController(const QString &socketPath)
{
    // One per process, created on first use and never destroyed.
    static SystemExtensionController *controller =
        new SystemExtensionController(new LinuxExtensionManager(socketPath));
    return controller;
}

} // namespace

QString systemExtensionFailureMessage(const SystemExtensionError &error)
{
    return QStringLiteral("%1 (%2, code %3)")
        .arg(error.description, error.domain, QString::number(error.code));
}

void installSystemExtensionChannel(engine::BinaryMessenger *messenger,
                                   const HostPluginOptions &options)
{
    const QString socketPath = options.tunnelSocketPath;
    installSystemExtensionChannel(messenger, [socketPath] { return processController(socketPath); });
}

void installSystemExtensionChannel(engine::BinaryMessenger *messenger,
                                   SystemExtensionControllerProvider provider)
{
    engine::MethodChannel(messenger, systemExtensionChannelName)
        .setMethodCallHandler([provider = std::move(provider)](const engine::MethodCall &call,
                                                               engine::MethodResult result) {
            if (call.method != QLatin1String("activate")) {
                result.notImplemented();
                return;
            }
            provider()->activate([result](const SystemExtensionOutcome &outcome) {
                if (outcome.succeeded()) {
                    result.success();
                    return;
                }
                const SystemExtensionError &error = *outcome.error;
                // The message names domain and code after the sentence the user reads, so a
                // report quoting the screen says which failure it was; the details carry them
                // again for code that decides by them.
                const QString message = systemExtensionFailureMessage(error);
                qWarning().noquote()
                    << QStringLiteral("Echec d'activation de la System Extension: %1").arg(message);
                QCborMap details;
                details.insert(QStringLiteral("domain"), error.domain);
                details.insert(QStringLiteral("code"), qint64(error.code));
                result.error(systemExtensionActivationFailedCode, message, details);
            });
        });
}

} // namespace merlon
