// One app per user session. The first launch listens on a local socket in the user's runtime
// folder ($XDG_RUNTIME_DIR, 0700); a later launch finds it, asks it to show its window and
// ends, so the user never gets a second tray icon or a second app on the same keychain and
// helper.
//
// The instance holds an advisory lock on a file beside the socket for its whole life; the
// kernel drops it when the process ends, however it ends. So a socket is replaced only when
// no live process owns it: an instance that is stopped or swapping and answers late keeps its
// socket, and a later launch leaves its request queued there and ends. claim() decides under a
// second, short lock, so two launches at the same moment cannot both become the first.
//
// The wire format is one line, "show", or "show TOKEN" where TOKEN is the launcher's
// xdg-activation token (Wayland compositors let a window come forward only with one), answered
// by "ok".
#pragma once

#include <QObject>
#include <QString>

namespace merlon {

class LocalListener;
class LocalStream;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        first,       // this process is the instance: it listens from now on
        handedOver,  // another instance runs and was asked to show its window; this one should end
        unavailable, // neither (no runtime folder, socket error): go on without the guard
    };

    // `folder` holds the socket and its locks; by default the user's runtime folder.
    explicit SingleInstance(QString folder = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // `activationToken` goes with the request when another instance is found (empty: none).
    [[nodiscard]] Claim claim(const QString &activationToken = {});
    [[nodiscard]] QString socketPath() const;

    // Whether an activation token can travel on the wire: printable ASCII, no space, bounded.
    [[nodiscard]] static bool isPlausibleToken(const QByteArray &token);

Q_SIGNALS:
    // Another launch asked for the window, with its launcher's activation token (or empty).
    void showRequested(const QString &activationToken);

private:
    enum class Answer { answered, queued, unreachable };
    Answer askRunningInstance(const QString &activationToken);
    void onNewConnection(LocalStream *client);

    QString m_folder;
    LocalListener *m_server = nullptr;
    int m_clients = 0; // conversations open now
    int m_ownerLock = -1; // held open (and locked) while this process is the instance
};

} // namespace merlon
