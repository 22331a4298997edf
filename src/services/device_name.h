// The device name sent with every registration of this installation.
#pragma once

#include <QString>

namespace merlon {

// Always "Merlon macOS": the name is fixed, not taken from the host name or the user.
[[nodiscard]] QString buildDefaultDeviceName();

} // namespace merlon
