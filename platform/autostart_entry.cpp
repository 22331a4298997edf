#include "autostart_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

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

bool AutostartEntry::isEnabled() { return QFileInfo(path()).isFile(); }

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
    const QString target = path();
    if (!QDir().mkpath(QFileInfo(target).path()))
        return QStringLiteral("Impossible de créer le dossier %1.").arg(QFileInfo(target).path());
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents(program)) < 0 || !file.commit())
        return QStringLiteral("Impossible d'écrire %1 : %2").arg(target, file.errorString());
    return {};
}

QString AutostartEntry::disable()
{
    QFile file(path());
    if (!file.exists() || file.remove())
        return {};
    return QStringLiteral("Impossible de supprimer %1 : %2").arg(path(), file.errorString());
}

} // namespace merlon
