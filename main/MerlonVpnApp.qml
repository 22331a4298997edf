import QtQuick
import QtQuick.Controls.Basic
import Merlon

// The root of the window: the navigation stack whose first page is the authentication gate.
Item {
    id: app
    anchors.fill: parent

    Rectangle {
        anchors.fill: parent
        color: AppTheme.background
    }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: AuthGateView {}
    }

    Component.onCompleted: Navigator.stack = navigator
}
