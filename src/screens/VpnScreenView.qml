import QtQuick
import Merlon

// Placeholder page of the VPN screen until the real one lands; the gate hands it the session.
Rectangle {
    objectName: "vpnScreen"
    property var session
    color: AppTheme.background
    Text {
        objectName: "title"
        anchors.centerIn: parent
        text: "Merlon-vpn"
        color: AppTheme.text
        font.pixelSize: 24
    }
}
