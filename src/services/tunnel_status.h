// What the user reads about the tunnel, from its stage and its one state (tunnel_state.h): the
// status label, the notice that says what holds traffic and what lifts it, the tray's line, and
// which actions make sense. The VPN screen, the tray (through the screen's report) and the
// command-line status all take their words from here, so no two surfaces tell different stories.
//
// The rules:
// - the stage gives the label, except that while the leak protection holds traffic with no
//   tunnel the label reads "VPN déconnecté" whatever stage the helper last reported (a tunnel
//   that never completed a handshake is not "Connexion en cours" for ever);
// - a tunnel that reconnects keeps its routes and blocks traffic until the server answers: its
//   notice says so and stopping lifts it;
// - a block with the helper running names its reason and what lifts it (connect, disconnect, or
//   the "always require the VPN" setting);
// - a block left by a helper that stopped or crashed says that only starting the service lifts
//   it; connecting or disconnecting cannot work then, so neither is offered.
#pragma once

#include "tunnel_state.h"
#include "wireguard_service.h"

#include <QString>

namespace merlon {

struct TunnelStatus {
    QString label;
    QString notice;     // empty when there is nothing to add to the label
    QString trayNotice; // the tray's disabled line; empty: none
    QString trayNoticeKey;
    bool holdsTunnel = false; // connected or reconnecting: a tap stops
    bool trafficBlocked =
        false;                  // nothing leaves the machine but through a tunnel that is not there
    bool offersUnblock = false; // a stop lifts the block ("Débloquer le trafic")
    bool offersSettings = false; // turning "always require the VPN" off lifts it ("Ouvrir les paramètres")
    bool toggleAvailable = true; // connecting or disconnecting can reach the helper

    friend bool operator==(const TunnelStatus &, const TunnelStatus &) = default;

    [[nodiscard]] static TunnelStatus from(TunnelStage stage, const TunnelState &state);

    // The label of a stage alone, and what a stage alone adds to it (for `reconnect`, that
    // traffic is blocked and how to lift it; empty otherwise).
    [[nodiscard]] static QString labelFor(TunnelStage stage);
    [[nodiscard]] static QString noticeFor(TunnelStage stage);
    // The helper holds the tunnel up: connected, or reconnecting with traffic blocked.
    [[nodiscard]] static bool holdsTunnelIn(TunnelStage stage)
    {
        return stage == TunnelStage::connected || stage == TunnelStage::reconnect;
    }

    static inline const QString reconnectingTray =
        QStringLiteral("Reconnexion en cours, trafic bloqu\u00e9");
    static inline const QString blockedTray =
        QStringLiteral("Trafic bloqu\u00e9 par la protection contre les fuites");
    static inline const QString alwaysRequireTray =
        QStringLiteral("Trafic bloqu\u00e9\u00a0: \u00ab\u00a0Toujours exiger le VPN\u00a0\u00bb est activ\u00e9 "
                       "(d\u00e9sactivable dans les param\u00e8tres)");
    static inline const QString blockedWithoutHelperTray =
        QStringLiteral("Trafic bloqu\u00e9, service de tunnel arr\u00eat\u00e9");
    static inline const QString startServiceCommand =
        QStringLiteral("sudo systemctl start merlon-tunneld");
};

} // namespace merlon
