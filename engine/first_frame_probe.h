// Measurement hook for the start-up benchmark (bench/startup.py), shared by the app and the
// floor windows it is compared with so that both are measured the same way.
//
// reportWhenDrawn(window, name) waits for the first frame that shows the item whose objectName
// is `name` (visible, with a size), then prints one line
//     drawn name=<name> monotonic_ns=<CLOCK_MONOTONIC at that frame's swap> rss_kb=<..> pss_kb=<..>
// and ends the process with status 0. The clock is the one the benchmark reads before it starts
// the process, so the figure runs from exec to the frame, measured from outside; memory is read
// after the clock has been taken. With MERLON_BENCH_SMAPS=<file> set, /proc/self/smaps is
// copied there at that frame too, for the ledger's PSS by library (bench/ledger.py).
#pragma once

#include "startup_phase.h"

#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace merlon::bench {

// Resident and proportional set size of this process, in KiB (-1 when unreadable).
inline std::pair<long, long> residentAndProportionalKb()
{
    long rss = -1, pss = -1;
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray &l : rollup.readAll().split('\n')) {
            const QList<QByteArray> words = l.simplified().split(' ');
            if (words.size() >= 2 && words[0] == "Rss:")
                rss = words[1].toLong();
            else if (words.size() >= 2 && words[0] == "Pss:")
                pss = words[1].toLong();
        }
    }
    return {rss, pss};
}

inline QQuickItem *findVisibleItem(QQuickItem *item, const QString &name)
{
    if (!item || !item->isVisible())
        return nullptr;
    if (item->objectName() == name && item->width() > 0 && item->height() > 0)
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findVisibleItem(child, name))
            return found;
    }
    return nullptr;
}

inline void reportWhenDrawn(QQuickWindow *window, const QString &name)
{
    // Set on the GUI thread before a frame is synchronised, read where that frame is swapped
    // (the render thread under the threaded render loop).
    auto armed = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(window, &QQuickWindow::afterAnimating, window, [window, name, armed] {
        if (!*armed && findVisibleItem(window->contentItem(), name)) {
            *armed = true;
            markStartupPhase("layout");
        }
    });
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [name, armed] {
        if (!*armed)
            return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const auto [rss, pss] = residentAndProportionalKb();
        std::printf("drawn name=%s monotonic_ns=%lld rss_kb=%ld pss_kb=%ld\n", qPrintable(name),
                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, rss, pss);
        std::fflush(stdout);
        if (const QByteArray target = qgetenv("MERLON_BENCH_SMAPS"); !target.isEmpty()) {
            QFile smaps(QStringLiteral("/proc/self/smaps"));
            QFile copy(QString::fromLocal8Bit(target));
            if (smaps.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly | QIODevice::Truncate))
                copy.write(smaps.readAll());
        }
        ::_exit(0);
    }, Qt::DirectConnection);
}

} // namespace merlon::bench
