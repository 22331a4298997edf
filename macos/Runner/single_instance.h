// One app per user session. The first launch listens on a local socket in the user's runtime
// folder ($XDG_RUNTIME_DIR, 0700); a later launch finds it, asks it to show its window and
// ends, so the user never gets a second tray icon or a second app on the same keychain and
// helper.
//
// claim() decides under a lock file beside the socket, so two launches at the same moment
// cannot both become the first. A socket left by a crashed instance answers nothing and is
// replaced. The wire format is one line, "show", answered by "ok".
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace merlon {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        first,       // this process is the instance: it listens from now on
        handedOver,  // another instance was asked to show its window; this one should end
        unavailable, // neither (no runtime folder, socket error): go on without the guard
    };

    // `folder` holds the socket and its lock; by default the user's runtime folder.
    explicit SingleInstance(QString folder = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    [[nodiscard]] Claim claim();
    [[nodiscard]] QString socketPath() const;

Q_SIGNALS:
    // Another launch asked for the window.
    void showRequested();

private:
    bool askRunningInstance();
    void onNewConnection();

    QString m_folder;
    QLocalServer *m_server = nullptr;
};

} // namespace merlon
