import QtQuick
import Merlon

// The provisioned device: a framed box with the device symbol, its name and its tunnel address.
Rectangle {
    id: root

    property string deviceName
    property string assignedIp

    implicitWidth: 360
    implicitHeight: row.implicitHeight + 32
    radius: AppTheme.cornerRadius
    color: AppTheme.surface
    border.width: 1
    border.color: AppTheme.outlineVariant

    Row {
        id: row
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14

        AppIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: "device"
            size: 28
            color: AppTheme.primary
        }

        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            width: root.width - 32 - 28 - 14

            Text {
                objectName: "deviceName"
                width: parent.width
                text: root.deviceName
                font: AppTheme.titleMedium
                color: AppTheme.text
                elide: Text.ElideRight
            }
            Text {
                objectName: "assignedIp"
                width: parent.width
                text: "IP assignee: " + root.assignedIp
                font: AppTheme.bodyMedium
                color: AppTheme.onSurfaceVariant
                elide: Text.ElideRight
            }
        }
    }
}
