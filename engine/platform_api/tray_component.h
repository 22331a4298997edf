// The tray component: an icon with a menu in the system tray, reporting clicks.
#pragma once

#include "merlon_channels_export.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

namespace merlon {

struct TrayMenuItem {
    enum class Kind { Normal, Separator };
    QString key; // empty for separators
    Kind kind = Kind::Normal;
    QString label;
    bool disabled = false;

    friend bool operator==(const TrayMenuItem &, const TrayMenuItem &) = default;
};

class MERLON_CHANNELS_EXPORT TrayComponent : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TrayComponent() override = default;

    // `assetKey` names the icon in the application's assets.
    virtual QCoro::Task<void> setIcon(QString assetKey, bool isTemplate, QString position,
                                      int size) = 0;
    virtual QCoro::Task<void> setToolTip(QString toolTip) = 0;
    // Replaces the whole menu.
    virtual QCoro::Task<void> setContextMenu(QList<TrayMenuItem> items) = 0;
    virtual QCoro::Task<void> popUpContextMenu(bool bringAppToFront) = 0;

Q_SIGNALS:
    void mouseDown();
    void mouseUp();
    void rightMouseDown();
    void rightMouseUp();
    void menuItemClicked(const merlon::TrayMenuItem &item);
};

} // namespace merlon
