import QtQuick
import QtQuick.Templates as T
import Merlon

// Outlined button: secondary text and icon, a 1.0 border in the outline colour, radius 8,
// at least 64 x 48.
// iconName: an icon of assets/icons shown before the text. busy: a spinner in the text colour
// replaces the icon (or the text when there is no icon); busy does not disable the button by
// itself, so bind enabled as the screen needs. Disabled (and not busy): the Material disabled look.
T.Button {
    id: root

    property string iconName: ""
    property bool busy: false
    property real busySize: 20
    property real busyStrokeWidth: 2
    property real iconSize: 18

    readonly property color foreground: enabled || busy
        ? AppTheme.secondary : Qt.rgba(AppTheme.text.r, AppTheme.text.g, AppTheme.text.b, 0.38)

    implicitWidth: Math.max(AppTheme.buttonMinWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(AppTheme.buttonMinHeight, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: iconName !== "" ? 16 : 24
    rightPadding: 24
    topPadding: 10
    bottomPadding: 10
    focusPolicy: Qt.StrongFocus

    // Busy and disabled reach screen readers through the theme's control interface.
    Accessible.role: Accessible.Button
    Accessible.name: text

    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    background: Rectangle {
        objectName: "buttonBackground"
        radius: AppTheme.cornerRadius
        color: "transparent"
        border.width: AppTheme.outlinedButtonBorderWidth
        border.color: root.enabled || root.busy
            ? AppTheme.outline : Qt.rgba(AppTheme.text.r, AppTheme.text.g, AppTheme.text.b, 0.12)

        // Hover, press and keyboard focus layers.
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: AppTheme.secondary
            opacity: !root.enabled ? 0 : root.down ? 0.12 : (root.hovered || root.visualFocus) ? 0.08 : 0
        }
        Rectangle {
            objectName: "focusRing"
            // Only for someone finding their way with the keyboard: not after a click, nor
            // where a screen puts the focus when it opens.
            visible: root.activeFocus && FocusVisibility.keyboard
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: AppTheme.secondary
        }
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: Math.max(row.implicitHeight, root.busySize)

        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8

            Item {
                visible: root.iconName !== ""
                width: root.busy ? root.busySize : root.iconSize
                height: width
                anchors.verticalCenter: parent.verticalCenter
                AppIcon {
                    visible: !root.busy
                    name: root.iconName
                    color: root.foreground
                    size: root.iconSize
                }
                BusyIndicatorRing {
                    visible: root.busy
                    size: root.busySize
                    strokeWidth: root.busyStrokeWidth
                    color: root.foreground
                }
            }

            Text {
                visible: !(root.busy && root.iconName === "")
                anchors.verticalCenter: parent.verticalCenter
                text: root.text
                font: AppTheme.buttonText
                color: root.foreground
                elide: Text.ElideRight
            }

            BusyIndicatorRing {
                visible: root.busy && root.iconName === ""
                anchors.verticalCenter: parent.verticalCenter
                size: root.busySize
                strokeWidth: root.busyStrokeWidth
                color: root.foreground
            }
        }
    }
}
