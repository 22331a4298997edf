import QtQuick
import Merlon

// The waiting screen while the consent flag is read: the page colour and a busy indicator in
// its centre, shown at once; no title bar, no text, no control.
Rectangle {
    objectName: "consentLoadingScreen"
    color: AppTheme.background
    BusyIndicatorRing {
        objectName: "busy"
        anchors.centerIn: parent
        size: 36
        strokeWidth: 4
        color: AppTheme.primary
    }
}
