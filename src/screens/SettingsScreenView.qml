import QtQuick
import QtQuick.Controls.Basic
import Merlon

// The settings page, pushed above the first page by the VPN screen with the signed-in user's
// record: account and device tiles, the key regeneration (after a confirmation), the VPN's
// machine-wide switches and the sign-out, in one scrolling column. Logic lives in
// SettingsScreen.
Rectangle {
    id: page
    objectName: "settingsScreen"
    color: AppTheme.background

    // The user record (a QVariant holding an AuthUser).
    property var user
    property alias screenState: screen
    property alias confirmDialog: dialog

    SettingsScreen {
        id: screen
        user: page.user
        onConfirmationRequested: dialog.open()
    }

    // The keyboard starts on the first action once the page has moved in; Escape goes back
    // (while the dialog is open, Escape belongs to it).
    StackView.onActivated: regenerateButton.forceActiveFocus()
    Shortcut {
        sequence: "Escape"
        enabled: page.StackView.status === StackView.Active && !dialog.visible
        onActivated: Navigator.pop()
    }

    FocusScroller { flickable: flick }

    // An outcome appears under the regeneration button: scroll so that it shows whole, with the
    // sign-out below it, never leaving a control cut by the window's edge.
    // The text takes its height once laid out: follow the page's height until the user scrolls.
    property bool _revealPending: false
    Connections {
        target: screen
        function onMessageChanged() {
            page._revealPending = screen.hasMessage
            if (screen.hasMessage) {
                page._vpnRevealPending = false
                Qt.callLater(page.revealOutcome)
            }
        }
    }
    Connections {
        target: flick
        function onContentHeightChanged() {
            if (page._revealPending)
                Qt.callLater(page.revealOutcome)
            if (page._vpnRevealPending)
                Qt.callLater(page.revealVpnSettingsMessage)
        }
        function onMovementStarted() {
            page._revealPending = false
            page._vpnRevealPending = false
        }
    }
    // A refused change of a VPN switch says why under the switches: scroll it into view.
    property bool _vpnRevealPending: false
    property string _vpnMessageShown: ""
    Connections {
        target: screen
        function onVpnSettingsChanged() {
            if (screen.vpnSettingsMessage === page._vpnMessageShown)
                return
            page._vpnMessageShown = screen.vpnSettingsMessage
            page._vpnRevealPending = screen.vpnSettingsMessage !== ""
            if (page._vpnRevealPending) {
                page._revealPending = false // the newest outcome is the one to show
                Qt.callLater(page.revealVpnSettingsMessage)
            }
        }
    }
    // Followed until the user scrolls, the line goes, or another outcome comes.
    function revealVpnSettingsMessage() {
        if (!page._vpnRevealPending)
            return
        const bottom = vpnMessage.mapToItem(flick.contentItem, 0, vpnMessage.height).y + 16
        const maxY = Math.max(0, flick.contentHeight - flick.height)
        if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(maxY, bottom - flick.height)
    }
    function revealOutcome() {
        const bottom = signOutButton.mapToItem(flick.contentItem, 0, signOutButton.height).y + 16
        const maxY = Math.max(0, flick.contentHeight - flick.height)
        if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(maxY, bottom - flick.height)
    }

    MerlonTitleBar {
        id: titleBar
        objectName: "titleBar"
        anchors.left: parent.left
        anchors.right: parent.right
        title: "Settings"
        showBack: true
        onBackClicked: Navigator.pop()
    }

    Flickable {
        id: flick
        objectName: "settingsFlickable"
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            width: Math.min(560, flick.width - 48)
            x: (flick.width - width) / 2
            y: 16
            spacing: 0

            RoundedImage {
                objectName: "logo"
                width: 72
                height: 72
                radius: 16
                source: "qrc:/Merlon/assets/logo.png"
            }
            Item { width: 1; height: 24 }

            Text {
                objectName: "accountHeading"
                text: "Compte"
                font: AppTheme.titleMedium
                color: AppTheme.primary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { width: 1; height: 8 }

            Rectangle {
                width: parent.width
                height: accountTiles.implicitHeight
                radius: AppTheme.cornerRadius
                color: AppTheme.surface
                border.width: 1
                border.color: AppTheme.outlineVariant

                Column {
                    id: accountTiles
                    width: parent.width
                    ReadOnlyTile { objectName: "applicationTile"; width: parent.width; label: "Application"; value: screen.applicationText }
                    ReadOnlyTile { objectName: "emailTile"; width: parent.width; label: "Email"; value: screen.emailText }
                    ReadOnlyTile { objectName: "idTile"; width: parent.width; label: "Identifiant"; value: screen.userIdText }
                    ReadOnlyTile { objectName: "createdTile"; width: parent.width; label: "Cree le"; value: screen.createdAtText }
                    ReadOnlyTile { objectName: "lastSignInTile"; width: parent.width; label: "Derniere connexion"; value: screen.lastSignInText }
                }
            }
            Item { width: 1; height: 24 }

            Text {
                objectName: "deviceHeading"
                text: "Appareil"
                font: AppTheme.titleMedium
                color: AppTheme.primary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { width: 1; height: 8 }

            Rectangle {
                width: parent.width
                height: deviceTile.implicitHeight
                radius: AppTheme.cornerRadius
                color: AppTheme.surface
                border.width: 1
                border.color: AppTheme.outlineVariant

                ReadOnlyTile {
                    id: deviceTile
                    objectName: "deviceIdTile"
                    width: parent.width
                    label: "Device ID"
                    value: screen.deviceIdText
                }
            }
            Item { width: 1; height: 24 }

            FilledButton {
                id: regenerateButton
                objectName: "regenerateButton"
                width: parent.width
                text: "Regénerer les clefs de sécurité"
                iconName: "key"
                busy: screen.regenerating
                enabled: screen.canRegenerate
                onClicked: screen.regenerateKeys()
            }

            Item { width: 1; height: 12; visible: screen.hasMessage }
            Text {
                objectName: "message"
                visible: screen.hasMessage
                width: parent.width
                wrapMode: Text.WordWrap
                text: LineBreaks.keepCommandsWhole(screen.message)
                color: AppTheme.text
                font: AppTheme.bodyMedium
                Accessible.role: Accessible.AlertMessage
                Accessible.name: screen.message // read as written, without the joiners
            }
            Item { width: 1; height: 12 }

            OutlinedButton {
                id: signOutButton
                objectName: "signOutButton"
                width: parent.width
                text: "Se deconnecter"
                iconName: "sign-out"
                busy: screen.signingOut
                enabled: screen.canSignOut
                onClicked: screen.signOut()
            }

            // The VPN's machine-wide switches, below everything that concerns the account.
            Item { width: 1; height: 32 }

            Text {
                id: vpnHeading
                objectName: "vpnSettingsHeading"
                text: screen.vpnSettingsTexts.heading
                font: AppTheme.titleMedium
                color: AppTheme.primary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Item { width: 1; height: 8 }

            Rectangle {
                width: parent.width
                height: vpnTiles.implicitHeight
                radius: AppTheme.cornerRadius
                color: AppTheme.surface
                border.width: 1
                border.color: AppTheme.outlineVariant

                // Each switch shows what the helper has: a click asks for the change, and the
                // switch moves once the helper has it in force.
                Column {
                    id: vpnTiles
                    width: parent.width
                    SwitchTile {
                        objectName: "allowLanTile"
                        width: parent.width
                        text: screen.vpnSettingsTexts.allowLan
                        description: screen.vpnSettingsTexts.allowLanDescription
                        checked: screen.allowLan
                        enabled: screen.vpnSettingsAvailable && !screen.changingVpnSettings
                        busy: screen.changingVpnSettings
                        onToggled: {
                            const wanted = checked
                            checked = Qt.binding(function () { return screen.allowLan })
                            screen.setAllowLan(wanted)
                        }
                    }
                    SwitchTile {
                        objectName: "alwaysRequireTile"
                        width: parent.width
                        text: screen.vpnSettingsTexts.alwaysRequire
                        description: screen.vpnSettingsTexts.alwaysRequireDescription
                        checked: screen.alwaysRequire
                        enabled: screen.vpnSettingsAvailable && !screen.changingVpnSettings
                        busy: screen.changingVpnSettings
                        onToggled: {
                            const wanted = checked
                            checked = Qt.binding(function () { return screen.alwaysRequire })
                            screen.setAlwaysRequire(wanted)
                        }
                    }
                    SwitchTile {
                        objectName: "connectAtStartupTile"
                        width: parent.width
                        text: screen.vpnSettingsTexts.connectAtStartup
                        description: screen.vpnSettingsTexts.connectAtStartupDescription
                        checked: screen.connectAtStartup
                        enabled: screen.vpnSettingsAvailable && !screen.changingVpnSettings
                        busy: screen.changingVpnSettings
                        onToggled: {
                            const wanted = checked
                            checked = Qt.binding(function () { return screen.connectAtStartup })
                            screen.setConnectAtStartup(wanted)
                        }
                    }
                }
            }

            Item { width: 1; height: 12; visible: screen.vpnSettingsMessage !== "" }
            Text {
                id: vpnMessage
                objectName: "vpnSettingsMessage"
                visible: screen.vpnSettingsMessage !== ""
                width: parent.width
                wrapMode: Text.WordWrap
                text: screen.vpnSettingsMessage
                color: AppTheme.text
                font: AppTheme.bodyMedium
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
        }
    }

    ConfirmDialog {
        id: dialog
        objectName: "regenerateDialog"
        title: "Regénerer les clefs"
        text: "Vos clefs de sécurité vont être regénérées. Cela peut être nécessaire si vous pensez que vos clefs ont été compromises ou si vous voulez simplement repartir sur une configuration propre."
        cancelText: "Annuler"
        confirmText: "Regénerer"
        onAnswered: function (yes) { screen.answerConfirmation(yes) }
    }
}
