#include "autostart_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace merlon {

namespace {

// An Exec argument: quoted when it holds anything but plain characters, with the characters
// the freedesktop desktop entry format reserves inside quotes escaped, and "%" doubled
// (field codes).
QString execArgument(const QString &argument)
{
    QString escaped = argument;
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    static const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+%");
    bool needsQuotes = escaped.isEmpty();
    for (const QChar c : escaped)
        needsQuotes = needsQuotes || !plain.contains(c);
    if (!needsQuotes)
        return escaped;
    QString quoted;
    for (const QChar c : escaped) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // Inside a desktop file's string value a backslash is itself escaped once more.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

QString AutostartEntry::path()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart/") + fileName);
}

bool AutostartEntry::isEnabled()
{
    const QFileInfo info(path());
    return info.isFile() && !info.isSymLink();
}

QByteArray AutostartEntry::contents(const QString &program)
{
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Merlon VPN\n"
                                  "Comment=Start Merlon VPN in the tray at log-in\n"
                                  "Comment[fr]=Lancer Merlon VPN dans la zone de notification à l'ouverture de session\n"
                                  "Exec=%1 --hidden\n"
                                  "Icon=com.varnel.merlonVpn\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n")
                       .arg(execArgument(program));
    return text.toUtf8();
}

QString AutostartEntry::enable(const QString &program)
{
    // A line break would end the Exec line and start a key of its own (a second Exec=), and the
    // format has no escape for most control characters: such a path is refused, never written.
    for (const QChar c : program) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            return QStringLiteral(
                "Le chemin du programme contient un caractère de contrôle\u00a0: l'entrée de "
                "démarrage n'est pas écrite.");
    }
    const QString target = path();
    const QString folder = QFileInfo(target).path();
    if (!QDir().mkpath(folder))
        return QStringLiteral("Impossible de créer le dossier %1.").arg(folder);
    // A new file renamed over the entry: an entry that is a symlink is replaced by the file, never
    // written through (QSaveFile would follow it and create or change its target).
    QTemporaryFile file(folder + QStringLiteral("/.") + fileName + QStringLiteral(".XXXXXX"));
    file.setAutoRemove(true);
    if (!file.open() || file.write(contents(program)) < 0 || !file.flush())
        return QStringLiteral("Impossible d'écrire %1\u00a0: %2").arg(target, file.errorString());
    (void)file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ReadGroup | QFileDevice::ReadOther);
    if (::fsync(file.handle()) != 0 || ::rename(QFile::encodeName(file.fileName()).constData(),
                                                QFile::encodeName(target).constData()) != 0)
        return QStringLiteral("Impossible d'écrire %1\u00a0: %2")
            .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
    file.setAutoRemove(false);
    return {};
}

QString AutostartEntry::disable()
{
    // unlink() removes a symlink itself, never its target.
    if (::unlink(QFile::encodeName(path()).constData()) == 0 || errno == ENOENT)
        return {};
    return QStringLiteral("Impossible de supprimer %1\u00a0: %2")
        .arg(path(), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace merlon
