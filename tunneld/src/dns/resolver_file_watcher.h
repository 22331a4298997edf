// Keeps an eye on a resolver file the helper wrote, for as long as the tunnel needs it.
//
// A network manager that writes /etc/resolv.conf itself (NetworkManager on a desktop without
// systemd-resolved or resolvconf) replaces it by rename on every DHCP renewal or roam, with the
// LAN's resolver in it, which the leak protection then blocks. The watcher listens to the file's
// folder with inotify, so it sees a replacement (a rename over the path, a new file) as well as a
// rewrite in place, and reads the path itself each time: what counts is what the path holds
// now, never an inode or mount that was there when the watch began. When the path no longer
// holds what we wrote, overwritten() hands over what it holds; the owner keeps that as the
// machine's own (to put back at the end) and writes its file again, which the watcher then
// sees as its own and leaves alone. Where another program writes the file for us (NetworkManager
// with the tunnel's servers as its global DNS), a test of the content stands for our exact bytes.
//
// A burst of changes is read once, a short moment after the last one. If something rewrites the
// file again and again, overwritten() fires at most kMaxPerWindow times per kWindowMs and once
// more when the window ends, so two writers never spin the helper's loop. Nothing blocks: inotify
// is read on the event loop and the file is a few hundred bytes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QSocketNotifier;

namespace tunneld {

class ResolverFileWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int kSettleMs = 50;
    static constexpr int kMaxPerWindow = 10;
    static constexpr int kWindowMs = 60'000;
    // Largest file read; a resolver file is a few hundred bytes.
    static constexpr qint64 kMaxBytes = 64 * 1024;

    explicit ResolverFileWatcher(QObject *parent = nullptr);
    ~ResolverFileWatcher() override;

    // Starts watching `path` (replacing any earlier watch), whose content should stay `ours`.
    // False, with the reason logged, when the folder cannot be watched.
    bool watch(const QString &path, const QByteArray &ours);
    // The same, for a file that is right whenever isOurs() says so.
    bool watch(const QString &path, std::function<bool(const QByteArray &)> isOurs);
    void stop();
    [[nodiscard]] const QString &path() const { return m_path; }

Q_SIGNALS:
    // The path holds `theirs` instead of what we wrote (empty when it is gone or unreadable).
    void overwritten(const QByteArray &theirs);

private:
    void readEvents();
    void check();

    QString m_path;
    QByteArray m_name; // the file's name in its folder
    std::function<bool(const QByteArray &)> m_isOurs;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_settle;
    QTimer m_windowEnd;
    QList<qint64> m_recent; // monotonic times of the latest overwritten() signals
};

} // namespace tunneld
