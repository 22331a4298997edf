// Any answer body: Provisioning::fromJson either gives a record or raises its format error
// naming a key, and the configuration text built from a record always has its fixed shape.
#include "provisioning.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace merlon;
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    Provisioning provisioning;
    try {
        provisioning = Provisioning::fromJson(body);
    } catch (const ProvisioningFormatException &e) {
        if (e.message().isEmpty())
            __builtin_trap();
        return 0;
    }
    const QString key = QStringLiteral("YAnGuSyd/9sV7cDBvt2zeGa3EPhgJ7p7PTAyRr5Wc1A=");
    const QString text = provisioning.wireGuardConfig(key);
    if (provisioning.config && !provisioning.config->isEmpty()) {
        if (text != *provisioning.config)
            __builtin_trap();
        return 0;
    }
    if (!text.startsWith(QStringLiteral("[Interface]\nPrivateKey = ") + key + QStringLiteral("\nAddress = "))
        || !text.contains(QStringLiteral("\n\n[Peer]\nPublicKey = "))
        || !text.endsWith(QStringLiteral("\nPersistentKeepalive = ")
                          + QString::number(provisioning.device.server.keepaliveSeconds) + QLatin1Char('\n')))
        __builtin_trap();
    return 0;
}
