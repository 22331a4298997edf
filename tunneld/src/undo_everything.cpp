/*
 * Undoes what the helper changed and reports it: successes on standard output as they happen,
 * failures on standard error at the end. The store must open first; without it nothing else is
 * tried. After that, a SystemError from the firewall or the kept tunnel is collected and the next
 * step still runs.
 */
#include "undo_everything.h"

#include "firewall.h"
#include "state_store.h"
#include "system_tools.h"
#include "tunnel_manager.h"
#include "tunnel_resume.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tunneld {

namespace {

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    // Piped output is otherwise held back and could appear after the problems printed later.
    std::fflush(stdout);
}

void problem(const QString &line)
{
    std::fprintf(stderr, "merlon-tunneld: %s\n", qPrintable(line));
}

} // namespace

int undoEverything(StateStore &store, TunnelManager &manager, const UndoPaths &paths)
{
    try {
        store.open();
    } catch (const SystemError &e) {
        problem(e.message());
        return 2;
    }
    QStringList problems;
    if (!store.setAside().isEmpty())
        problems << store.setAside();
    for (const QString &done : manager.recover(&problems))
        say(done);

    // The table is the helper's by its name alone: no other program writes "inet merlon".
    Firewall firewall(paths.nftables);
    try {
        if (firewall.present()) {
            firewall.remove();
            say(QStringLiteral("removed the leak protection"));
        }
    } catch (const SystemError &e) {
        problems << e.message();
    }

    try {
        TunnelResume resume(store.directory());
        // forget() accepts a missing file in silence; this check keeps the message below from
        // claiming one was removed.
        if (QFile::exists(resume.path())) {
            resume.forget();
            say(QStringLiteral("forgot the kept tunnel"));
        }
    } catch (const SystemError &e) {
        problems << e.message();
    }

    // The published state would otherwise tell clients of a protection that no longer is. Only
    // a regular file of root's is the helper's.
    if (!paths.marker.isEmpty()) {
        struct stat st {};
        const QByteArray marker = QFile::encodeName(paths.marker);
        // lstat() does not follow a symlink, so a link at this path fails S_ISREG and stays.
        // ENOENT means the file went away in between, which counts as done.
        if (::lstat(marker.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
            ::unlink(marker.constData()) != 0 && errno != ENOENT)
            problems << QStringLiteral("cannot remove %1: %2")
                            .arg(paths.marker, QString::fromLocal8Bit(std::strerror(errno)));
    }

    for (const QString &p : problems)
        problem(QStringLiteral("not undone: %1").arg(p));
    return problems.isEmpty() ? 0 : 1;
}

} // namespace tunneld
