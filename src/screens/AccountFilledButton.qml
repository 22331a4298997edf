import QtQuick
import QtQuick.Controls.Basic
import Merlon

// A filled button with an optional leading icon; while busy it shows a small busy indicator
// (in place of the icon when there is one, else in place of the text). Stand-in until the
// theme's own button replaces it.
Button {
    id: root
    property bool busy: false
    property string iconName: ""
    property int busySize: 20

    implicitHeight: AppTheme.buttonMinHeight > 0 ? Math.max(AppTheme.buttonMinHeight, 48) : 48
    leftPadding: 24
    rightPadding: 24

    background: Rectangle {
        radius: AppTheme.cornerRadius > 0 ? AppTheme.cornerRadius : 8
        color: root.enabled ? (root.down ? Qt.darker(AppTheme.primary, 1.1) : AppTheme.primary)
                            : Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.12)
    }

    contentItem: Item {
        id: content
        implicitWidth: row.implicitWidth
        implicitHeight: Math.max(row.implicitHeight, root.busySize)
        readonly property color ink: root.enabled ? AppTheme.onPrimary
                                   : Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.38)
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            visible: !(root.busy && root.iconName.length === 0)
            Item {
                visible: root.iconName.length > 0
                width: root.busySize
                height: root.busySize
                anchors.verticalCenter: parent.verticalCenter
                Image {
                    id: icon
                    anchors.fill: parent
                    visible: !root.busy && status === Image.Ready
                    sourceSize: Qt.size(width, height)
                    source: root.iconName.length > 0 ? AppTheme.iconUrl(root.iconName, AppTheme.onPrimary) : ""
                }
                Text {
                    anchors.centerIn: parent
                    visible: !root.busy && icon.status !== Image.Ready
                    text: "\u2714"
                    color: content.ink
                }
                BusyIndicator {
                    objectName: "buttonBusy"
                    anchors.fill: parent
                    visible: root.busy
                    running: root.busy
                    padding: 0
                    palette.dark: AppTheme.onPrimary
                }
            }
            Text {
                text: root.text
                color: content.ink
                font.pixelSize: 14
                font.weight: Font.Medium
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        BusyIndicator {
            objectName: "buttonBusy"
            anchors.centerIn: parent
            width: root.busySize
            height: root.busySize
            padding: 0
            palette.dark: AppTheme.onPrimary
            visible: root.busy && root.iconName.length === 0
            running: visible
        }
    }
}
