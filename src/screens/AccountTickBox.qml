import QtQuick
import QtQuick.Controls.Basic
import Merlon

// A row with a wrapping text and a tick box at its end, toggled by a click anywhere on it;
// no inner margin. Stand-in until the theme's own control replaces it.
Item {
    id: root
    property alias text: label.text
    property bool checked: false
    signal toggled(bool checked)

    implicitHeight: Math.max(label.implicitHeight, box.implicitHeight)
    opacity: enabled ? 1.0 : 0.5

    Text {
        id: label
        anchors.left: parent.left
        anchors.right: box.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        wrapMode: Text.WordWrap
        color: AppTheme.text
        font.pixelSize: 14
    }

    Rectangle {
        id: box
        objectName: root.objectName + "Box"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 20
        implicitHeight: 20
        width: 20
        height: 20
        radius: 3
        color: root.checked ? AppTheme.primary : "transparent"
        border.width: 2
        border.color: root.checked ? AppTheme.primary : AppTheme.onSurfaceVariant
        Text {
            anchors.centerIn: parent
            visible: root.checked
            text: "\u2713"
            color: AppTheme.onPrimary
            font.pixelSize: 14
            font.bold: true
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: root.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: root.toggled(!root.checked)
    }
}
