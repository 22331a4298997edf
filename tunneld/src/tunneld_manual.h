// The helper's command line: every option it accepts, grouped as its manual lists them, and the
// manual itself. main() builds its parser from these options and prints the manual for --help;
// the build renders the same manual as merlon-tunneld(8).
#pragma once

#include "command_manual.h"

#include <QList>
#include <QString>

namespace tunneld {

struct OptionGroup {
    QString name; // "Access", "Tunnel", "Other"
    QList<merlon::manual::Option> options;
};

[[nodiscard]] const QList<OptionGroup> &optionGroups();
[[nodiscard]] merlon::manual::Manual manual();

} // namespace tunneld
