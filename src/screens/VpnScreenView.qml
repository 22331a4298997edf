import QtQuick
import Merlon

// The VPN screen: title bar with the logo and the settings button, the connection switch, the
// status label and the message centred in the space left, and the device summary at the
// bottom once a connection has succeeded. Logic lives in VpnScreen.
Rectangle {
    id: page
    objectName: "vpnScreen"
    color: AppTheme.background

    // The session the gate hands over (a QVariant holding an AuthSession).
    property var session
    property alias screenState: screen

    VpnScreen {
        id: screen
        session: page.session
    }

    // The keyboard starts on the connection switch; back from the settings it returns to the
    // settings button.
    property bool _settingsOpened: false
    function takeFocus() {
        if (_settingsOpened)
            settingsButton.forceActiveFocus()
        else
            connectionSwitch.forceActiveFocus()
        _settingsOpened = false
    }
    Component.onCompleted: takeFocus()

    // A notice, a button that goes with it or an outcome is scrolled into view as it comes,
    // with the status line above it when there is room.
    FocusScroller {
        flickable: middle
        alertsFrom: statusLabel
        alerts: [stageNotice, unblockButton, message]
    }

    Rectangle {
        id: titleBar
        objectName: "titleBar"
        anchors.left: parent.left
        anchors.right: parent.right
        height: 64
        color: AppTheme.background

        Accessible.role: Accessible.TitleBar
        Accessible.name: "Merlon-vpn"

        Row {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            RoundedImage {
                objectName: "logo"
                width: 28
                height: 28
                radius: 6
                anchors.verticalCenter: parent.verticalCenter
                source: "qrc:/Merlon/assets/logo.png"
            }
            Text {
                objectName: "title"
                anchors.verticalCenter: parent.verticalCenter
                text: "Merlon-vpn"
                font: AppTheme.titleLarge
                color: AppTheme.text
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }

        IconButton {
            id: settingsButton
            objectName: "settingsButton"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            iconName: "settings"
            toolTipText: "Settings"
            onClicked: {
                page._settingsOpened = true
                screen.openSettings()
            }
        }
    }

    Item {
        id: content
        anchors.top: titleBar.bottom
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(560, page.width - 48)

        // Centred while it fits; in a small window with a notice and a message it scrolls
        // rather than running under the title bar.
        Flickable {
            id: middle
            objectName: "vpnFlickable"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: summary.visible ? summary.top : parent.bottom
            // The last line never touches the device's frame.
            anchors.bottomMargin: summary.visible ? 12 : 0
            clip: true
            contentWidth: width
            // When it does not fit, the page scrolls at least far enough to take the switch
            // wholly out of view, so that what lies under it can show whole.
            contentHeight: group.height > height
                ? Math.max(group.height, connectionSwitch.height + group.spacing + height) : height
            interactive: group.height > height
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: group
                // The height of everything under the switch, with the gaps.
                readonly property real belowSwitch: spacing + statusLabel.height
                    + (stageNotice.visible ? spacing + stageNotice.height : 0)
                    + (unblockButton.visible ? spacing + unblockButton.height : 0)
                    + (message.visible ? spacing + message.height : 0)
                width: parent.width
                y: Math.max(0, (middle.height - height) / 2)
                spacing: middle.height < 440 ? 12 : 20

                ConnectionSwitch {
                    id: connectionSwitch
                    objectName: "connectionSwitch"
                    anchors.horizontalCenter: parent.horizontalCenter
                    // In a low window the switch gives up some of its size, so that the status
                    // line and what shows under it fit without scrolling; it stays a large target.
                    diameter: Math.max(88, Math.min(168, middle.height - group.belowSwitch - 2 * shadowReach))
                    connected: screen.connected
                    stopOffered: screen.holdsTunnel
                    transitioning: screen.isTransitioning
                    // With the tunnel service stopped under a block, no tap can reach it; the
                    // notice says what does.
                    enabled: screen.toggleAvailable
                    opacity: enabled ? 1 : 0.45
                    onToggled: function (wanted) { screen.toggle(wanted) }
                }

                Text {
                    id: statusLabel
                    objectName: "statusLabel"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: screen.statusLabel
                    // Read out as it changes ("VPN connecté").
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                    color: AppTheme.text
                    font.family: AppTheme.headlineSmall.family
                    font.pixelSize: AppTheme.headlineSmall.pixelSize > 0 ? AppTheme.headlineSmall.pixelSize : 24
                    font.bold: true
                }

                Text {
                    id: stageNotice
                    objectName: "stageNotice"
                    visible: screen.stageNotice.length > 0
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: LineBreaks.keepCommandsWhole(screen.stageNotice)
                    color: AppTheme.error
                    font: AppTheme.bodyLarge
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: screen.stageNotice // read as written, without the joiners
                }

                // A failed tunnel left the leak protection holding traffic: the switch connects
                // again, this stops and lifts it.
                OutlinedButton {
                    id: unblockButton
                    objectName: "unblockButton"
                    visible: screen.offersUnblock
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Débloquer le trafic"
                    enabled: !screen.isTransitioning
                    onClicked: screen.unblock()
                }

                // "Always require the VPN" holds traffic: a stop would not lift it, turning the
                // setting off does, in the settings this opens.
                OutlinedButton {
                    objectName: "openSettingsButton"
                    visible: screen.offersSettings
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Ouvrir les paramètres"
                    onClicked: {
                        // Back from the settings the keyboard lands on the settings button: this
                        // one is gone once the block is lifted.
                        page._settingsOpened = true
                        screen.openSettings()
                    }
                }

                Text {
                    id: message
                    objectName: "message"
                    visible: screen.hasMessage
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: LineBreaks.keepCommandsWhole(screen.message)
                    color: screen.messageIsSuccess ? Qt.rgba(76 / 255, 175 / 255, 80 / 255, 1) : AppTheme.error
                    font: AppTheme.bodyLarge
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: screen.message // read as written, without the joiners
                }
            }
        }

        DeviceSummary {
            id: summary
            objectName: "deviceSummary"
            visible: screen.hasProvisioning
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 24
            deviceName: screen.deviceName
            assignedIp: screen.assignedIp
        }
    }
}
