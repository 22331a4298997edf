// The root application: title "Merlon-vpn", the light theme only, English (United States) for
// the toolkit's own texts, and a new authentication gate as home screen.
#pragma once

#include <QString>

class QQuickItem;

namespace merlon {

namespace engine {
class Engine;
}

class MerlonVpnApp {
public:
    static inline const QString title = QStringLiteral("Merlon-vpn");
    static inline const QString rootUrl = QStringLiteral("qrc:/Merlon/main/MerlonVpnApp.qml");
    // The VPN screen, which the home screen loads by its URL.
    static inline const QString vpnScreenUrl = QStringLiteral("qrc:/Merlon/src/screens/VpnScreenView.qml");

    // Has the QML engine's loader thread load `url` (its imports and compiled units) while the
    // start-up goes on: a component made for it later finds it loaded, or waits only for the rest.
    static void preload(engine::Engine *engine, const QString &url);

    // Builds the root item and puts it into the engine's window. Gives the root item, or
    // nullptr when the QML could not be created (the errors are printed).
    static QQuickItem *run(engine::Engine *engine);
};

} // namespace merlon
