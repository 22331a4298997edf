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

    Rectangle {
        anchors.fill: parent
        visible: !root.storeUsable
        color: AppTheme.background

        Text {
            objectName: "storeProblem"
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 560)
            text: gate.storeProblem
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: AppTheme.bodyLarge
            color: AppTheme.onSurface
            // Read out as the window opens.
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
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
