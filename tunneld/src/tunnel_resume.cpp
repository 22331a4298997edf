#include "tunnel_resume.h"

#include "state_store.h"
#include "system_tools.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tunneld {

namespace {

// The first line names the interface, an optional second one the user who started it; the
// configuration text follows as sent.
constexpr char kHeader[] = "# merlon-tunneld interface ";
constexpr char kOwnerHeader[] = "# merlon-tunneld owner ";

} // namespace

TunnelResume::TunnelResume(QString stateDir) : m_dir(std::move(stateDir))
{
}

QString TunnelResume::path() const
{
    return m_dir + QStringLiteral("/tunnel.conf");
}

void TunnelResume::save(const QString &config, const QString &interface,
                        std::optional<TunnelOwner> owner)
{
    QByteArray text = kHeader + interface.toLatin1() + '\n';
    if (owner)
        text += kOwnerHeader + QByteArray::number(owner->uid) + '\n';
    text += config.toUtf8();
    if (text.size() > kMaxBytes)
        throw SystemError(QStringLiteral("the configuration is too large to keep for a restart"));
    // Flushed: after a power cut the user expects the tunnel they started.
    writeFileAtomically(path(), text, 0600, Durability::PowerLoss);
}

QString TunnelResume::setAside()
{
    const QString aside = path() + QStringLiteral(".unusable");
    // rename() moves a symlink or a FIFO itself, never what it points to.
    if (::rename(QFile::encodeName(path()).constData(), QFile::encodeName(aside).constData()) != 0)
        throw SystemError(QStringLiteral("cannot move %1 aside: %2")
                              .arg(path(), QString::fromLocal8Bit(std::strerror(errno))));
    return aside;
}

std::optional<TunnelResume::Saved> TunnelResume::load()
{
    std::optional<QByteArray> text;
    QString problem;
    try {
        text = readOwnFile(path(), kMaxBytes + 64);
        if (!text)
            return std::nullopt;
        if (!text->startsWith(kHeader) || text->indexOf('\n') < 0)
            problem = QStringLiteral("%1 was not written by this helper").arg(path());
    } catch (const SystemError &e) {
        problem = e.message();
    }
    if (!problem.isEmpty()) {
        // Left where it is, it would be refused again on every start.
        throw SystemError(QStringLiteral("%1; moved to %2 and not used").arg(problem, setAside()));
    }
    const qsizetype nl = text->indexOf('\n');
    Saved saved;
    saved.interface = QString::fromLatin1(
        text->mid(qsizetype(sizeof kHeader) - 1, nl - qsizetype(sizeof kHeader) + 1));
    QByteArray rest = text->mid(nl + 1);
    if (rest.startsWith(kOwnerHeader)) {
        const qsizetype end = rest.indexOf('\n');
        bool ok = false;
        const uint uid =
            rest.mid(qsizetype(sizeof kOwnerHeader) - 1, end - qsizetype(sizeof kOwnerHeader) + 1)
                .toUInt(&ok);
        if (end < 0 || !ok)
            throw SystemError(
                QStringLiteral("%1 was not written by this helper; it is not used").arg(path()));
        saved.owner = TunnelOwner{static_cast<uid_t>(uid)};
        rest = rest.mid(end + 1);
    }
    saved.config = QString::fromUtf8(rest);
    return saved;
}

void TunnelResume::forget()
{
    const QByteArray encoded = QFile::encodeName(path());
    if (::unlink(encoded.constData()) != 0) {
        if (errno == ENOENT)
            return;
        throw SystemError(QStringLiteral("cannot remove %1: %2")
                              .arg(path(), QString::fromLocal8Bit(std::strerror(errno))));
    }
    // A stop that a power cut undid would bring back a tunnel the user ended.
    const int fd = ::open(QFile::encodeName(m_dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

} // namespace tunneld
