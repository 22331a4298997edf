// Watches the kernel's link notifications (rtnetlink) of the current network
// namespace without polling. linkRemoved fires on the event loop when an
// interface is deleted, with its index.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace tunneld {

class LinkWatcher : public QObject {
    Q_OBJECT
public:
    explicit LinkWatcher(QObject *parent = nullptr);
    ~LinkWatcher() override;

    // False when the netlink socket could not be opened; the helper then relies
    // on the wireguard-go process alone to notice a lost interface.
    [[nodiscard]] bool isActive() const { return m_fd >= 0; }

Q_SIGNALS:
    void linkRemoved(int ifindex);

private:
    void readMessages();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace tunneld
