// Measurement hook for the start-up benchmark: once the window has drawn its first frame,
// print the time since the process started and the resident memory, then end the process.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QQuickWindow>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace merlon::bench {

// Milliseconds since this process started (from /proc, so exec time is included).
inline double processAgeMs()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    const double startTicks = fields.value(19).toDouble(); // field 22 of the whole line
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
    return nowMs - startTicks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

inline long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &l : status.readAll().split('\n'))
        if (l.startsWith("VmRSS:"))
            return l.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// After the next frame of `window`, prints "first_frame_ms=<t> rss_kb=<kb>" and exits 0.
inline void exitAfterNextFrame(QQuickWindow *window)
{
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
        std::printf("first_frame_ms=%.1f rss_kb=%ld\n", processAgeMs(), residentKb());
        std::fflush(stdout);
        ::_exit(0);
    }, Qt::SingleShotConnection);
    window->update();
}

} // namespace merlon::bench
