#include "device_name.h"

namespace merlon {

QString buildDefaultDeviceName()
{
    // The account's device list tells the user's machines apart by the system they run; the
    // provisioning service keeps the name as given and relies on nothing in it.
#if defined(Q_OS_MACOS)
    return QStringLiteral("Merlon macOS");
#elif defined(Q_OS_WIN)
    return QStringLiteral("Merlon Windows");
#else
    return QStringLiteral("Merlon Linux");
#endif
}

} // namespace merlon
