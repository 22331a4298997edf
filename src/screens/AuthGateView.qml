import QtQuick
import QtQuick.Controls.Basic
import Merlon

// The home screen: shows the screen AuthGate chooses. Each screen has its own loader, active
// only while chosen, so a screen that stays chosen keeps its state (and gets the newer
// session), and a screen chosen again starts afresh.
Item {
    id: root
    objectName: "authGate"
    property alias gate: gate

    AuthGate { id: gate }

    // Without a place to keep the session no screen can work: say why and what to do instead.
    readonly property bool storeUsable: gate.storeProblem === ""

    // The user follows the advice (starts a keyring, runs `merlon-vpn-cli store file`) and then
    // retries, or launches the app again, which brings this window forward: ask the store again.
    Rectangle {
        anchors.fill: parent
        visible: !root.storeUsable
        color: AppTheme.background

        Connections {
            target: root.Window.window
            enabled: !root.storeUsable
            function onActiveChanged() {
                if (root.Window.window.active)
                    gate.retryStore()
            }
        }

        Flickable {
            id: storeFlick
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, storeColumn.implicitHeight + 48)
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Column {
                id: storeColumn
                width: Math.min(storeFlick.width - 48, 560)
                x: (storeFlick.width - width) / 2
                y: Math.max(24, (storeFlick.height - implicitHeight) / 2)
                spacing: 24

                Text {
                    objectName: "storeProblem"
                    width: parent.width
                    text: LineBreaks.keepCommandsWhole(gate.storeProblem)
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font: AppTheme.bodyLarge
                    color: AppTheme.onSurface
                    // Read out as the window opens.
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: gate.storeProblem // read as written, without the joiners
                }

                FilledButton {
                    id: storeRetry
                    objectName: "storeRetryButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Réessayer"
                    onClicked: gate.retryStore()
                }
            }
        }
        onVisibleChanged: if (visible) storeRetry.forceActiveFocus()
    }

    // Back on top of the stack (a page above it closed): the shown screen takes the keyboard.
    StackView.onActivated: {
        for (const loader of [loginLoader, consentLoader, vpnLoader])
            if (loader.item && loader.item.takeFocus)
                loader.item.takeFocus()
    }

    Loader {
        id: loginLoader
        objectName: "loginLoader"
        anchors.fill: parent
        active: root.storeUsable && gate.screen === AuthGate.Login
        visible: active
        sourceComponent: LoginScreenView {}
    }

    Loader {
        objectName: "consentLoadingLoader"
        anchors.fill: parent
        active: root.storeUsable && gate.screen === AuthGate.ConsentLoading
        visible: active
        sourceComponent: ConsentLoadingScreen {
            errorText: gate.consentReadError
            onRetry: gate.retryConsentRead()
        }
    }

    Loader {
        id: consentLoader
        objectName: "consentLoader"
        anchors.fill: parent
        active: root.storeUsable && gate.screen === AuthGate.Consent
        visible: active
        sourceComponent: VpnConsentScreenView {
            session: gate.session
            onAccepted: gate.onAccepted()
        }
    }

    // Loaded by URL so that the VPN page's own faults stay inside its loader. The page takes
    // the session through its `session` property (a QVariant holding an AuthSession).
    Loader {
        id: vpnLoader
        objectName: "vpnLoader"
        anchors.fill: parent
        active: root.storeUsable && gate.screen === AuthGate.Vpn
        visible: active
        source: "VpnScreenView.qml"
    }
    Binding {
        target: vpnLoader.item
        when: vpnLoader.item !== null
        property: "session"
        value: gate.session
    }
}
