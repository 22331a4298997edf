/*
 * Supplies the fixed device name as a literal built at compile time.
 */
#include "device_name.h"

namespace merlon {

QString buildDefaultDeviceName()
{
    return QStringLiteral("Merlon macOS");
}

} // namespace merlon
