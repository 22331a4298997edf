// An xdg-activation token of the app's own, for bringing its window forward on Wayland when the
// user's request came without one: a tray click reaches the app over D-Bus, not as Wayland input,
// and a launcher may start a second launch without a token. Qt asks for a token only while one of
// its windows has the focus, which a window on another workspace never has.
//
// The token is asked for on a connection of our own to the compositor (xdg_activation_v1, with
// the app's id and neither seat nor serial), then handed to Qt, which activates the window with
// it. What the compositor does with such a token is its policy: sway 1.7 follows its
// focus_on_window_activation setting, sway 1.10 and others mark the window urgent (the least a
// user sees), a compositor without xdg-activation gives no token at all.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QTimer;

namespace merlon {

class LocalStream;

class WaylandActivationTokenRequest : public QObject {
    Q_OBJECT
public:
    // `appId`: the app's id as its windows carry it (the desktop file's name).
    explicit WaylandActivationTokenRequest(QString appId, QObject *parent = nullptr);
    ~WaylandActivationTokenRequest() override;

    // Connects to the compositor of $WAYLAND_DISPLAY and asks; finished() follows, once.
    void start();

Q_SIGNALS:
    // The token, or empty when the compositor gave none (no xdg-activation, an error, no answer
    // within two seconds).
    void finished(const QString &token);

private:
    void onReadable();
    void handle(quint32 object, quint16 opcode, const QByteArray &arguments);
    void send(quint32 object, quint16 opcode, const QByteArray &arguments = {});
    void finish(const QString &token);

    QString m_appId;
    LocalStream *m_stream = nullptr;
    QTimer *m_deadline = nullptr;
    QByteArray m_in;
    quint32 m_activationName = 0;
    bool m_asked = false;
    bool m_done = false;
};

} // namespace merlon
