import QtQuick
import Merlon

// A framed section of the consent notice: icon, title and one bullet per item.
Rectangle {
    id: root
    property string title: ""
    property string iconName: ""
    property string fallbackGlyph: ""
    property var items: []

    color: AppTheme.surface
    radius: 8
    border.width: 1
    border.color: AppTheme.outline
    implicitHeight: body.implicitHeight + 32

    Column {
        id: body
        x: 16
        y: 16
        width: root.width - 32
        spacing: 0

        Row {
            spacing: 10
            Item {
                width: 24
                height: 24
                anchors.verticalCenter: parent.verticalCenter
                Image {
                    id: icon
                    anchors.fill: parent
                    sourceSize: Qt.size(24, 24)
                    source: root.iconName.length > 0 ? AppTheme.iconUrl(root.iconName, AppTheme.primary) : ""
                    visible: status === Image.Ready
                }
                Text {
                    anchors.centerIn: parent
                    visible: icon.status !== Image.Ready
                    text: root.fallbackGlyph
                    color: AppTheme.primary
                    font.pixelSize: 20
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.title
                color: AppTheme.text
                font.family: AppTheme.titleMedium.family
                font.pixelSize: AppTheme.titleMedium.pixelSize > 0 ? AppTheme.titleMedium.pixelSize : 16
                font.weight: 800
            }
        }
        Item { width: 1; height: 12 }

        Repeater {
            model: root.items
            delegate: Item {
                width: body.width
                height: bullet.implicitHeight + 8
                // ConsentBullet: "- " then the text, wrapping under itself.
                Row {
                    width: parent.width
                    Text {
                        id: dash
                        text: "- "
                        color: AppTheme.text
                        font: AppTheme.bodyMedium
                    }
                    Text {
                        id: bullet
                        width: parent.width - dash.width
                        wrapMode: Text.WordWrap
                        text: modelData
                        color: AppTheme.text
                        font: AppTheme.bodyMedium
                    }
                }
            }
        }
    }
}
