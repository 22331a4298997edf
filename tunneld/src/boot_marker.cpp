/*
 * Checks the current boot id's form, compares it with the copy kept in the state folder and
 * refreshes that copy when they differ.
 */
#include "boot_marker.h"

#include "state_store.h"
#include "system_tools.h"

#include <QFile>
#include <QRegularExpression>
#include <QtDebug>

namespace tunneld {

bool firstStartOfBoot(const QString &stateDir, const QString &bootIdPath)
{
    static const QRegularExpression shape(QStringLiteral("^[0-9A-Za-z-]{1,64}$"));
    QFile file(bootIdPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "cannot read the boot id from" << bootIdPath;
        return false;
    }
    // The kernel's id and the kept copy both end in a newline, so both are trimmed before they are
    // compared.
    const QByteArray now = file.read(128).trimmed();
    if (!shape.match(QString::fromLatin1(now)).hasMatch()) {
        qWarning().noquote() << "the boot id in" << bootIdPath << "is not one";
        return false;
    }
    const QString kept = stateDir + QStringLiteral("/boot_id");
    std::optional<QByteArray> before;
    try {
        before = readOwnFile(kept, 128);
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
    }
    try {
        // A restart within the same boot finds equal ids and writes nothing.
        if (!before || before->trimmed() != now)
            writeFileAtomically(kept, now + '\n', 0600, Durability::ProcessDeath);
    } catch (const SystemError &e) {
        qWarning().noquote() << e.message();
    }
    // `before` was read ahead of the write, so it still holds the earlier boot's id; an empty one
    // gives false.
    return before && before->trimmed() != now;
}

} // namespace tunneld
