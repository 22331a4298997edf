import QtQuick
import Merlon

// The waiting screen while the consent flag is read: the page colour and a busy indicator in
// its centre, shown at once; no title bar. When reading keeps failing (errorText set), the
// indicator gives way to that text and a retry button.
Rectangle {
    id: root
    objectName: "consentLoadingScreen"
    property string errorText: ""
    signal retry()
    color: AppTheme.background
    ConsentReadError {
        anchors.centerIn: parent
        visible: root.errorText !== ""
        text: root.errorText
        onRetry: root.retry()
    }
    BusyIndicatorRing {
        objectName: "busy"
        visible: root.errorText === ""
        anchors.centerIn: parent
        size: 36
        strokeWidth: 4
        color: AppTheme.primary
    }
}
