// The names of the channels between the host and the App library, written once for both sides.
//
// A channel name is a contract: the host registers a handler under it and the library calls it,
// so the two must spell it alike. These strings never change between releases; a new channel
// gets a new name here.
#pragma once

#include <QString>

namespace merlon::channels {

// Host → window: show, raise, quit (the tray's menu items and a second launch).
inline const QString window = QStringLiteral("merlon_vpn/window");
// Host → the tunnel helper's readiness: "activate" succeeds once merlon-tunneld answers on its
// socket (the part another platform plays with a system extension).
inline const QString systemExtension = QStringLiteral("merlon_vpn/system_extension");
// Links the product opens from within the app (the account pages, the notice).
inline const QString urlOpener = QStringLiteral("merlon_vpn/url_opener");
// The host's stored preferences (launch at login and the like).
inline const QString preferences = QStringLiteral("merlon_vpn/preferences");
// Links into the app handed over by the desktop.
inline const QString deepLinks = QStringLiteral("merlon_vpn/deep_links");

} // namespace merlon::channels
