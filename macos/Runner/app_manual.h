// The desktop app's command line: the options main() parses and the manual that --help prints
// and merlon_vpn(1) shows, from one table.
#pragma once

#include "command_manual.h"

#include <QList>

namespace merlon {

[[nodiscard]] const QList<manual::Option> &appOptions();
[[nodiscard]] manual::Manual appManual();

} // namespace merlon
