import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Merlon

// Round 40 x 40 button holding one icon of assets/icons, with a tool-tip (shown on hover and on
// keyboard focus) that is also its accessible name. Space and Enter press it.
T.Button {
    id: root

    property string iconName
    property string toolTipText
    property color iconColor: AppTheme.text
    property real iconSize: 24

    implicitWidth: 40
    implicitHeight: 40
    padding: 0
    focusPolicy: Qt.StrongFocus

    Accessible.role: Accessible.Button
    Accessible.name: toolTipText

    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    ToolTip.visible: toolTipText !== "" && (hovered || visualFocus)
    ToolTip.delay: 500
    ToolTip.text: toolTipText

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: AppTheme.text
            opacity: !root.enabled ? 0 : root.down ? 0.12 : (root.hovered || root.visualFocus) ? 0.08 : 0
        }
        // Keyboard focus ring.
        Rectangle {
            objectName: "focusRing"
            // Only for someone finding their way with the keyboard: not after a click, nor
            // where a screen puts the focus when it opens.
            visible: root.activeFocus && FocusVisibility.keyboard
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: AppTheme.secondary
        }
    }

    contentItem: Item {
        AppIcon {
            anchors.centerIn: parent
            name: root.iconName
            size: root.iconSize
            color: root.enabled ? root.iconColor
                                : Qt.rgba(root.iconColor.r, root.iconColor.g, root.iconColor.b, 0.38)
        }
    }
}
