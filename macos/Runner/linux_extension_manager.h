// The system-extension manager on Linux: "activating" the extension means making sure the
// privileged tunnel helper merlon-tunneld is reachable.
//
// A request connects to the helper's socket and sends "hello"; the request is completed when
// the helper answers it. When the socket cannot be reached (helper not installed or not
// running, no permission) the request fails in the domain "POSIX" with the errno value. When
// the helper refuses the client, closes without answering, answers nonsense, answers the
// greeting with an error or does not answer in time, it fails in the domain
// "merlon_vpn.TunnelHelper". Either way the description is a French sentence saying what to
// do (tunnel_helper_messages.h); the system's or the helper's own words go to the log.
// It never reports that the user's approval is needed and never asks about replacing.
#pragma once

#include "system_extension_manager.h"

#include <QObject>
#include <QString>

#include <chrono>

namespace merlon {

class LinuxExtensionManager : public QObject, public SystemExtensionManager {
    Q_OBJECT
public:
    static inline const QString posixDomain = QStringLiteral("POSIX");
    static inline const QString helperDomain = QStringLiteral("merlon_vpn.TunnelHelper");
    // Codes in helperDomain.
    enum HelperErrorCode : int {
        helperRefused = 1,       // the helper refused this user (an error before any answer)
        helperClosed = 2,        // the helper closed the connection without answering
        helperSilent = 3,        // no answer within the time limit
        helperMalformed = 4,     // the answer was not a protocol message
        helperIncompatible = 5,  // the helper answered the greeting with an error (another version)
    };

    explicit LinuxExtensionManager(QString socketPath,
                                   std::chrono::milliseconds answerTimeout = std::chrono::seconds(10),
                                   QObject *parent = nullptr);

    void submitRequest(const QString &identifier, SystemExtensionRequestDelegate *delegate) override;

    [[nodiscard]] const QString &socketPath() const { return m_socketPath; }

private:
    QString m_socketPath;
    std::chrono::milliseconds m_answerTimeout;
};

} // namespace merlon
