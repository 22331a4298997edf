import QtQuick
import QtQuick.Controls.Basic
import Merlon

// The waiting screen while the consent flag is read: the page colour and a busy indicator in
// its centre; no title bar, no text, no control.
Rectangle {
    objectName: "consentLoadingScreen"
    color: AppTheme.background
    BusyIndicator {
        objectName: "busy"
        anchors.centerIn: parent
        running: parent.visible
        palette.dark: AppTheme.primary
    }
}
