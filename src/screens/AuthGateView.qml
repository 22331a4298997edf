import QtQuick
import Merlon

// Placeholder until the gate chooses its screens.
Rectangle {
    color: AppTheme.background
    Text {
        anchors.centerIn: parent
        text: "Merlon-vpn"
        color: AppTheme.text
        font.pixelSize: 24
    }
}
