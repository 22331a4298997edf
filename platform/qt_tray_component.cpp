#include "qt_tray_component.h"

#include <QAction>
#include <QBitmap>
#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>

#include <stdexcept>

namespace merlon {

QtTrayComponent::QtTrayComponent(QObject *parent)
    : TrayComponent(parent), m_icon(new QSystemTrayIcon(this)), m_menu(new QMenu())
{
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                case QSystemTrayIcon::Trigger:
                    Q_EMIT mouseDown();
                    Q_EMIT mouseUp();
                    break;
                case QSystemTrayIcon::Context:
                    Q_EMIT rightMouseDown();
                    Q_EMIT rightMouseUp();
                    break;
                default:
                    break;
                }
            });
}

QtTrayComponent::~QtTrayComponent() { delete m_menu; }

QCoro::Task<void> QtTrayComponent::setIcon(QString assetKey, bool isTemplate, QString position,
                                           int size)
{
    Q_UNUSED(position); // the system tray places icons itself
    const QString path = QStringLiteral(":/") + assetKey;
    // Read in the format its name says, without probing: probing loads every image-format
    // plug-in Qt has, which start-up does not need.
    QImageReader reader(path, QFileInfo(path).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
    QPixmap pixmap = QPixmap::fromImage(reader.read());
    if (pixmap.isNull())
        throw std::runtime_error(("Tray icon asset not found: " + assetKey).toStdString());
    pixmap = pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (isTemplate) {
        // A template image keeps only its shape; the tray tints it to suit its background.
        QPixmap mask(pixmap.size());
        mask.fill(Qt::transparent);
        QPainter p(&mask);
        p.drawPixmap(0, 0, pixmap);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(mask.rect(), QGuiApplication::palette().windowText());
        p.end();
        pixmap = mask;
    }
    QIcon icon(pixmap);
    icon.setIsMask(isTemplate);
    m_icon->setIcon(icon);
    m_icon->show();
    co_return;
}

QCoro::Task<void> QtTrayComponent::setToolTip(QString toolTip)
{
    m_icon->setToolTip(toolTip);
    co_return;
}

QCoro::Task<void> QtTrayComponent::setContextMenu(QList<TrayMenuItem> items)
{
    m_menu->clear();
    for (const TrayMenuItem &item : items) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(item.label);
        action->setEnabled(!item.disabled);
        action->setData(item.key);
        connect(action, &QAction::triggered, this, [this, item]() { Q_EMIT menuItemClicked(item); });
    }
    co_return;
}

QCoro::Task<void> QtTrayComponent::popUpContextMenu(bool bringAppToFront)
{
    Q_UNUSED(bringAppToFront); // popping a menu up never activates the main window here
    // Under the icon when the tray tells where it is, else where the pointer pressed it; QMenu
    // keeps the menu on screen.
    const QRect area = m_icon->geometry();
    const QPoint at = area.isValid() ? area.bottomLeft() : QCursor::pos();
    m_menu->popup(at);
    co_return;
}

} // namespace merlon
