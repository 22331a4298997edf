// The device name sent with every registration of this installation.
#pragma once

#include <QString>

namespace merlon {

// "Merlon " and the system the program was built for ("Merlon Linux", "Merlon macOS"): fixed
// for the platform, never taken from the host name or the user.
[[nodiscard]] QString buildDefaultDeviceName();

} // namespace merlon
