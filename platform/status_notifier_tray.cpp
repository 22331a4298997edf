#include "status_notifier_tray.h"

#include "dbus_menu_exporter.h"
#include "tray_icon_image.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QtEndian>

#include <stdexcept>

namespace merlon {

namespace {

const QString itemPath = QStringLiteral("/StatusNotifierItem");
const QString menuPath = QStringLiteral("/MenuBar");

SniImage sniImage(const QImage &image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    SniImage result{argb.width(), argb.height(), QByteArray()};
    result.argb.resize(qsizetype(argb.width()) * argb.height() * 4);
    auto *out = reinterpret_cast<quint32 *>(result.argb.data());
    for (int y = 0; y < argb.height(); ++y) {
        const auto *line = reinterpret_cast<const quint32 *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            *out++ = qToBigEndian(line[x]);
    }
    return result;
}

} // namespace

StatusNotifierItemObject::StatusNotifierItemObject(StatusNotifierTray *tray)
    : QObject(tray), m_tray(tray)
{
}

SniImageList StatusNotifierItemObject::iconPixmap() const
{
    SniImageList images;
    for (const QImage &image : m_tray->m_iconImages)
        images << sniImage(image);
    return images;
}

SniToolTip StatusNotifierItemObject::toolTip() const
{
    return SniToolTip{QString(), {}, m_tray->m_toolTip, QString()};
}

void StatusNotifierItemObject::Activate(int, int)
{
    Q_EMIT m_tray->mouseDown();
    Q_EMIT m_tray->mouseUp();
}

void StatusNotifierItemObject::SecondaryActivate(int, int)
{
}

void StatusNotifierItemObject::ContextMenu(int, int)
{
    Q_EMIT m_tray->rightMouseDown();
    Q_EMIT m_tray->rightMouseUp();
}

void StatusNotifierItemObject::Scroll(int, const QString &)
{
}

bool StatusNotifierTray::hostAvailable(QDBusConnection bus)
{
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(watcherService).value();
}

StatusNotifierTray::StatusNotifierTray(QDBusConnection bus, QObject *parent)
    : TrayComponent(parent), m_bus(std::move(bus)),
      m_serviceName(QStringLiteral("org.kde.StatusNotifierItem-%1-1")
                        .arg(QCoreApplication::applicationPid())),
      m_item(new StatusNotifierItemObject(this)),
      m_menu(new DBusMenuExporter(
          [this](const TrayMenuItem &item) { Q_EMIT menuItemClicked(item); }, this)),
      m_watcher(new QDBusServiceWatcher(watcherService, m_bus,
                                        QDBusServiceWatcher::WatchForRegistration, this))
{
    registerDBusMenuTypes();
    const auto exported = QDBusConnection::ExportScriptableContents;
    if (!m_bus.registerObject(itemPath, m_item, exported) ||
        !m_bus.registerObject(menuPath, m_menu, exported) || !m_bus.registerService(m_serviceName))
        throw std::runtime_error(
            ("Cannot publish the tray item on the session bus: " + m_bus.lastError().message())
                .toStdString());
    // A panel that starts (or restarts) after the app learns of the item from its watcher.
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this,
            &StatusNotifierTray::registerWithWatcher);
}

StatusNotifierTray::~StatusNotifierTray()
{
    m_bus.unregisterService(m_serviceName);
    m_bus.unregisterObject(menuPath);
    m_bus.unregisterObject(itemPath);
}

void StatusNotifierTray::registerWithWatcher()
{
    // Until it has an icon the item is not announced: a panel would draw a blank or complain.
    if (m_iconImages.isEmpty())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        watcherService, QStringLiteral("/StatusNotifierWatcher"), watcherService,
        QStringLiteral("RegisterStatusNotifierItem"));
    call << m_serviceName;
    // Not waited for: without a watcher there is nobody to show the item yet, and the next
    // watcher to appear is told again.
    m_bus.send(call);
}

QCoro::Task<void> StatusNotifierTray::setIcon(QString assetKey, bool isTemplate, QString position,
                                              int size)
{
    Q_UNUSED(isTemplate); // no panel here tints a template image: see tray_icon_image.h
    Q_UNUSED(position);   // the panel places its items itself
    // The panel's own size, and twice it for panels drawn at a scale of two.
    const bool first = m_iconImages.isEmpty();
    m_iconImages = {trayIconImage(assetKey, size), trayIconImage(assetKey, 2 * size)};
    Q_EMIT m_item->NewIcon();
    if (first)
        registerWithWatcher();
    co_return;
}

QCoro::Task<void> StatusNotifierTray::setToolTip(QString toolTip)
{
    m_toolTip = toolTip;
    Q_EMIT m_item->NewToolTip();
    co_return;
}

QCoro::Task<void> StatusNotifierTray::setContextMenu(QList<TrayMenuItem> items)
{
    m_menu->setItems(items);
    co_return;
}

QCoro::Task<void> StatusNotifierTray::popUpContextMenu(bool bringAppToFront)
{
    Q_UNUSED(bringAppToFront);
    // The panel opens the exported menu itself (the item is a menu); the app has no window of
    // its own to draw it in beside the panel.
    co_return;
}

} // namespace merlon
