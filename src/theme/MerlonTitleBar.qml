import QtQuick
import Merlon

// Flat title bar on the page background: an optional back control, an optional logo
// (28 x 28) with a gap of 10, and the title at the leading side. Items declared inside it
// (e.g. IconButton) line up at the trailing side.
Rectangle {
    id: root

    property string title
    property bool showBack: false
    property bool showLogo: false
    default property alias actions: trailing.data

    signal backClicked()

    implicitWidth: 360
    implicitHeight: 64
    color: AppTheme.background

    Accessible.role: Accessible.TitleBar
    Accessible.name: title

    Row {
        id: leading
        anchors.left: parent.left
        anchors.leftMargin: root.showBack ? 8 : 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        IconButton {
            objectName: "backButton"
            visible: root.showBack
            anchors.verticalCenter: parent.verticalCenter
            iconName: "back"
            toolTipText: "Back"
            onClicked: root.backClicked()
        }
        Item { visible: root.showBack; width: 8; height: 1 }

        AppLogo {
            visible: root.showLogo
            size: 28
            anchors.verticalCenter: parent.verticalCenter
        }
        Item { visible: root.showLogo; width: 10; height: 1 }

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            font: AppTheme.titleLarge
            color: AppTheme.text
            elide: Text.ElideRight
            width: Math.min(implicitWidth, root.width - x - trailing.width - 32)
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }

    Row {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
    }
}
