// Tells the helper's first start in a boot apart from a restart within it
// (an upgrade, `systemctl restart`, a crash): only the first one is "at boot",
// where bringing back the last tunnel is the user's choice.
//
// The kernel's boot id is kept in the state folder (`boot_id`); a start that
// finds another one there is the first of a new boot. No kept id (a first
// install, an upgrade from a version that kept none) counts as a restart, the
// behaviour that version had.
#pragma once

#include <QString>

namespace tunneld {

// Compares and then records the current boot id. `bootIdPath` is the kernel's
// (/proc/sys/kernel/random/boot_id); tests give a file of their own. A boot id
// that cannot be read counts as a restart. Never throws: a record that cannot
// be written is logged.
[[nodiscard]] bool firstStartOfBoot(const QString &stateDir, const QString &bootIdPath);

} // namespace tunneld
